#include "ui/images.h"

#include <QCoreApplication>
#include <QImage>
#include <QImageReader>
#include <algorithm>
#include <map>
#include <string>
#include <utility>

#include "app/log.h"
#include "ui/ui_constants.h"

namespace ksv {
void init_ui_resources();
}

namespace ksv::images {

namespace {

struct Cache {
    std::map<std::string, QIcon> icons;
    std::map<std::string, QPixmap> pixmaps;
};

Cache* cache = nullptr;

void drop_cache() {
    delete cache;
    cache = nullptr;
}

Cache& the_cache() {
    if (cache == nullptr) {
        init_ui_resources();
        cache = new Cache;
        // Pixmaps must not outlive the application object.
        qAddPostRoutine(drop_cache);
    }
    return *cache;
}

// Reads the image, at `decode_size` when it is larger than that: the reader
// then averages the rows as it goes and never holds the full-size image.
QImage read_image(const char* resource, int decode_size = 0) {
    QImageReader reader(QString::fromLatin1(resource));
    const QSize full = reader.size();
    if (decode_size > 0 && full.isValid() &&
        (full.width() > decode_size || full.height() > decode_size)) {
        reader.setScaledSize(full.scaled(decode_size, decode_size, Qt::KeepAspectRatio));
    }
    QImage image;
    if (!reader.read(&image)) {
        KLOG_ERROR("Could not read the image {}: {}", resource, reader.errorString().toStdString());
    }
    return image;
}

// One pixmap per size, each smoothly scaled from the decoded image.
QIcon icon_of_sizes(const QImage& image, std::initializer_list<int> sizes) {
    QIcon icon;
    if (image.isNull())
        return icon;
    for (const int size : sizes) {
        const QImage scaled =
            image.width() == size && image.height() == size
                ? image
                : image.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        icon.addPixmap(QPixmap::fromImage(scaled));
    }
    return icon;
}

}  // namespace

const QIcon& title_icon() {
    auto& icons = the_cache().icons;
    const auto found = icons.find(TITLEICON);
    if (found != icons.end())
        return found->second;
    // Twice the largest size kept: every size is averaged down from it.
    const QImage image = read_image(TITLEICON, 512);
    return icons.emplace(TITLEICON, icon_of_sizes(image, {16, 24, 32, 48, 64, 128, 256}))
        .first->second;
}

const QIcon& tray_icon(const char* resource) {
    auto& icons = the_cache().icons;
    const auto found = icons.find(resource);
    if (found != icons.end())
        return found->second;
    return icons.emplace(resource, QIcon(QString::fromLatin1(resource))).first->second;
}

const QIcon& tool_icon(const char* resource, QSize size) {
    auto& icons = the_cache().icons;
    const std::string key = std::string(resource) + "@" + std::to_string(size.width()) + "x" +
                            std::to_string(size.height());
    const auto found = icons.find(key);
    if (found != icons.end())
        return found->second;
    const int side = std::max(size.width(), size.height());
    // Decoded at four times the largest size kept (three times the drawn
    // size), then averaged down: as sharp as scaling the full image.
    const QImage image = read_image(resource, 4 * 3 * side);
    return icons.emplace(key, icon_of_sizes(image, {side, 2 * side, 3 * side})).first->second;
}

const QPixmap& pixmap(const char* resource) {
    auto& pixmaps = the_cache().pixmaps;
    const auto found = pixmaps.find(resource);
    if (found != pixmaps.end())
        return found->second;
    return pixmaps.emplace(resource, QPixmap(QString::fromLatin1(resource))).first->second;
}

}  // namespace ksv::images
