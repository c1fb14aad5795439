#include "ui/images.h"

#include <QCoreApplication>
#include <QImage>
#include <QImageReader>
#include <algorithm>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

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

std::mutex pending_mutex;
void drop_pending();

void drop_cache() {
    drop_pending();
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

// Images being decoded on the start-up worker, by resource and decode size.
// QImage (unlike QPixmap) may be made on any thread.
struct Pending {
    std::string resource;
    int decode_size = 0;
    std::shared_future<QImage> image;
};
std::vector<Pending> pending;

// Images decoded ahead but never asked for are waited for and let go.
void drop_pending() {
    std::vector<Pending> left;
    {
        std::lock_guard lock(pending_mutex);
        left.swap(pending);
    }
}

// The image decoded ahead for (resource, decode_size), if one was started;
// the pending entry is then dropped.
std::optional<QImage> take_pending(const char* resource, int decode_size) {
    std::shared_future<QImage> image;
    {
        std::lock_guard lock(pending_mutex);
        const auto found = std::find_if(pending.begin(), pending.end(), [&](const Pending& p) {
            return p.resource == resource && p.decode_size == decode_size;
        });
        if (found == pending.end())
            return std::nullopt;
        image = found->image;
        pending.erase(found);
    }
    return image.get();
}

QImage decoded(const char* resource, int decode_size) {
    if (auto image = take_pending(resource, decode_size))
        return *image;
    return read_image(resource, decode_size);
}

// Twice the largest size of the window icon: every size is averaged down from it.
constexpr int kTitleDecodeSize = 512;
// A tool image is decoded at four times the largest size kept (three times
// the drawn size), then averaged down: as sharp as scaling the full image.
int tool_decode_size(int side) {
    return 4 * 3 * side;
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
    const QImage image = decoded(TITLEICON, kTitleDecodeSize);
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
    const QImage image = decoded(resource, tool_decode_size(side));
    return icons.emplace(key, icon_of_sizes(image, {side, 2 * side, 3 * side})).first->second;
}

const QPixmap& pixmap(const char* resource) {
    auto& pixmaps = the_cache().pixmaps;
    const auto found = pixmaps.find(resource);
    if (found != pixmaps.end())
        return found->second;
    return pixmaps.emplace(resource, QPixmap(QString::fromLatin1(resource))).first->second;
}

void start_decoding_startup_images() {
    the_cache();  // registers the images
    std::lock_guard lock(pending_mutex);
    if (!pending.empty())
        return;
    const std::vector<std::pair<const char*, int>> wanted = {
        {TITLEICON, kTitleDecodeSize},
        {ADDPROFILEPNG, tool_decode_size(13)},
        {DELETEPROFILEPNG, tool_decode_size(13)},
        {MOREPNG, tool_decode_size(13)}};
    for (const auto& [resource, size] : wanted) {
        // One task each: on a machine with cores to spare they decode side by side.
        try {
            pending.push_back(
                {resource, size, std::async(std::launch::async, [resource = resource, size = size] {
                                     return read_image(resource, size);
                                 }).share()});
        } catch (const std::system_error& e) {
            // No thread: the image is decoded at its first use instead.
            KLOG_WARNING("Could not start decoding the image {}: {}", resource, e.what());
        }
    }
}

}  // namespace ksv::images
