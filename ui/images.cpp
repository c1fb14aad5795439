#include "ui/images.h"

#include <QCoreApplication>
#include <map>
#include <string>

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

// One icon per image, loaded at its first drawing (at the size drawn) and
// shared by every window and widget that shows it.
const QIcon& icon(const char* resource) {
    auto& icons = the_cache().icons;
    const auto found = icons.find(resource);
    if (found != icons.end())
        return found->second;
    return icons.emplace(resource, QIcon(QString::fromLatin1(resource))).first->second;
}

}  // namespace

const QIcon& title_icon() {
    return icon(TITLEICON);
}

const QIcon& tray_icon(const char* resource) {
    return icon(resource);
}

const QIcon& tool_icon(const char* resource, QSize) {
    return icon(resource);
}

const QPixmap& pixmap(const char* resource) {
    auto& pixmaps = the_cache().pixmaps;
    const auto found = pixmaps.find(resource);
    if (found != pixmaps.end())
        return found->second;
    return pixmaps.emplace(resource, QPixmap(QString::fromLatin1(resource))).first->second;
}

}  // namespace ksv::images
