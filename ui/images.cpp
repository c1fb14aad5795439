#include "ui/images.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <map>
#include <string>

#include "ui/prerendered_images.h"
#include "ui/ui_constants.h"

namespace ksv {
void init_ui_resources();
}

namespace ksv::images {

// The build's pixels of `resource` at edge × edge, or a null image. The
// image refers to the compiled-in pixels; nothing is decoded or copied.
QImage prerendered(const char* resource, int edge) {
    for (int i = 0; i < PRERENDERED_IMAGE_COUNT; ++i) {
        const PrerenderedImage& p = PRERENDERED_IMAGES[i];
        if (p.width == edge && std::strcmp(p.resource, resource) == 0) {
            return QImage(reinterpret_cast<const uchar*>(p.pixels), p.width, p.height,
                          p.width * static_cast<int>(sizeof(std::uint32_t)),
                          QImage::Format_ARGB32_Premultiplied);
        }
    }
    return {};
}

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

// The largest edge a window or tray icon is drawn at by desktops (task
// switchers included). The compiled-in images are far larger (up to
// 1200 px): decoding them whole, and handing a 900 px window icon to the
// window system (3 MB of pixels per window), was most of the start-up cost.
constexpr int LARGEST_ICON_EDGE = 128;

// The image of `resource` decoded straight at `edge` × `edge` pixels (the PNG
// reader scales while it decodes, so the full-size image is never made).
QImage read_scaled(const char* resource, int edge) {
    QImageReader reader(QString::fromLatin1(resource));
    reader.setScaledSize(QSize(edge, edge));
    return reader.read();
}

QIcon icon_from_edges(const QImage& largest, std::initializer_list<int> edges) {
    QIcon icon;
    if (largest.isNull())
        return icon;
    icon.addPixmap(QPixmap::fromImage(largest));
    for (const int edge : edges) {
        if (edge < largest.width())
            icon.addPixmap(QPixmap::fromImage(
                largest.scaled(edge, edge, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
    }
    return icon;
}

// The frames of a multi-size icon file up to LARGEST_ICON_EDGE; its larger
// frames (256 px) are never decoded.
QIcon icon_from_frames(const char* resource) {
    QIcon icon;
    QImageReader reader(QString::fromLatin1(resource));
    const int frames = reader.imageCount();
    for (int i = 0; i < frames; ++i) {
        if (!reader.jumpToImage(i))
            break;
        const QSize size = reader.size();
        if (size.isValid() && size.width() > LARGEST_ICON_EDGE)
            continue;
        const QImage frame = reader.read();
        if (!frame.isNull())
            icon.addPixmap(QPixmap::fromImage(frame));
    }
    // A file without small frames still gives an icon.
    if (icon.isNull())
        icon = QIcon(QString::fromLatin1(resource));
    return icon;
}

// An icon of the build's pixels at each of `edges`; null unless all are there.
QIcon prerendered_icon(const char* resource, std::initializer_list<int> edges) {
    QIcon icon;
    for (const int edge : edges) {
        const QImage image = prerendered(resource, edge);
        if (image.isNull())
            return {};
        icon.addPixmap(QPixmap::fromImage(image));
    }
    return icon;
}

template <typename Make>
const QIcon& cached_icon(const std::string& key, Make make) {
    auto& icons = the_cache().icons;
    const auto found = icons.find(key);
    if (found != icons.end())
        return found->second;
    return icons.emplace(key, make()).first->second;
}

int device_pixel_ratio() {
    const qreal ratio = qApp != nullptr ? qApp->devicePixelRatio() : 1.0;
    return ratio > 1.0 ? 2 : 1;
}

}  // namespace

const QIcon& title_icon() {
    static_assert(TITLE_ICON_EDGES[0] == LARGEST_ICON_EDGE);
    return cached_icon(TITLEICON, [] {
        QIcon icon = prerendered_icon(TITLEICON, {128, 64, 48, 32, 24, 16});
        if (icon.isNull())
            icon = icon_from_edges(read_scaled(TITLEICON, LARGEST_ICON_EDGE), {64, 48, 32, 24, 16});
        return icon;
    });
}

const QIcon& tray_icon(const char* resource) {
    return cached_icon(resource, [resource] { return icon_from_frames(resource); });
}

const QIcon& tool_icon(const char* resource, QSize size) {
    const int edge = std::max(size.width(), size.height());
    return cached_icon(std::string(resource) + "@" + std::to_string(edge), [resource, edge] {
        // Sharp on high-density screens too: the double size is kept as well.
        const int ratio = device_pixel_ratio();
        QIcon icon = ratio == 1 ? prerendered_icon(resource, {edge})
                                : prerendered_icon(resource, {edge * ratio, edge});
        if (icon.isNull())
            icon = icon_from_edges(read_scaled(resource, edge * ratio), {edge});
        if (icon.isNull())
            icon = QIcon(QString::fromLatin1(resource));
        return icon;
    });
}

const QPixmap& pixmap(const char* resource) {
    auto& pixmaps = the_cache().pixmaps;
    const auto found = pixmaps.find(resource);
    if (found != pixmaps.end())
        return found->second;
    return pixmaps.emplace(resource, QPixmap(QString::fromLatin1(resource))).first->second;
}

}  // namespace ksv::images
