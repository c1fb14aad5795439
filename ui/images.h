// The client's compiled-in images, each decoded once and kept at the sizes
// it is drawn at. The title image (900 px) is the window icon of every
// window and dialog, and the tool images are 612 and 1200 px drawn at 13 px:
// decoding them for each window and keeping the full-size copies made up
// most of the client's start-up. GUI thread only (QPixmap); the cache is
// emptied when the application object goes away.
#pragma once

#include <QIcon>
#include <QPixmap>
#include <QSize>

namespace ksv::images {

// The window icon (":/icon/icon/Kes.png") at the usual icon sizes, 16 to 256 px.
const QIcon& title_icon();
// One of the tray icons (the ICO resources with their own sizes).
const QIcon& tray_icon(const char* resource);
// A tool button's image drawn at `size` and at twice and three times that
// size for high-density screens, smoothly scaled from the full image.
const QIcon& tool_icon(const char* resource, QSize size);
// A still image as it is (the background brush of the log and error windows).
const QPixmap& pixmap(const char* resource);

// Starts decoding the images that the main window shows at once (the window
// icon and the three tool images) on a worker thread, so that the decoding
// runs while the rest of the start-up does; title_icon() and tool_icon() then
// take the decoded images (waiting for them if need be). Call on the GUI
// thread once the application object exists (not before: image plugins are
// looked up on the workers while the application object sets up its plugin
// paths otherwise); without it every image is decoded at its first use.
void start_decoding_startup_images();

}  // namespace ksv::images
