// The client's compiled-in images, one shared copy each: the window icon of
// every window and dialog, the tray and tool images and the still images.
// Each icon is decoded once, at the sizes it is drawn at. GUI
// thread only (QPixmap); the cache is emptied when the application object
// goes away.
#pragma once

#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QSize>

namespace ksv::images {

// The window icon (":/icon/icon/Kes.png").
const QIcon& title_icon();
// One of the tray icons (the ICO resources with their own sizes).
const QIcon& tray_icon(const char* resource);
// A tool button's image (`size` is the size it is drawn at).
const QIcon& tool_icon(const char* resource, QSize size);
// The pixels the build decoded of `resource` at edge × edge (the window
// icon's sizes, the tool images'), or a null image; nothing is decoded.
QImage prerendered(const char* resource, int edge);
// A still image as it is (the background brush of the log and error windows).
const QPixmap& pixmap(const char* resource);

}  // namespace ksv::images
