// The shared images: every icon decodes, and none hands the window system
// or the tray more pixels than a desktop draws (the compiled-in files are up
// to 1200 px; a 900 px window icon is 3 MB of pixels per window).
#include <QImage>
#include <QImageReader>

#include "ui/images.h"
#include "ui/prerendered_images.h"
#include "ui/ui_constants.h"
#include "ui_test_env.h"

namespace ksv {
namespace {

// The share of pixels that are not fully transparent in the icon drawn at edge × edge.
double covered(const QIcon& icon, int edge) {
    const QImage image = icon.pixmap(QSize(edge, edge)).toImage();
    if (image.isNull())
        return 0;
    int opaque = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            opaque += qAlpha(image.pixel(x, y)) > 0 ? 1 : 0;
    return static_cast<double>(opaque) / (image.width() * image.height());
}

TEST(Images, EveryIconDrawsAtDesktopSizesFromSmallFrames) {
    test::ui_app();
    struct Case {
        const char* name;
        const QIcon& icon;
        int largest_allowed;
    };
    const Case cases[] = {
        {"window icon", images::title_icon(), 128},
        {"tray disconnected", images::tray_icon(SYSTRAYICON), 128},
        {"tray connected", images::tray_icon(SYSTRAYCONNICO), 128},
        {"tray busy", images::tray_icon(SYSTRAYBUSYICO), 128},
        {"add tool", images::tool_icon(ADDPROFILEPNG, QSize(13, 13)), 26},
        {"delete tool", images::tool_icon(DELETEPROFILEPNG, QSize(13, 13)), 26},
        {"more tool", images::tool_icon(MOREPNG, QSize(13, 13)), 26},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.icon.isNull());
        const auto sizes = c.icon.availableSizes();
        ASSERT_FALSE(sizes.isEmpty());
        for (const QSize& s : sizes)
            EXPECT_LE(s.width(), c.largest_allowed) << s.width() << " px";
        // Drawn at a tray's or a button's size, the motif is there.
        EXPECT_GT(covered(c.icon, 16), 0.05);
    }
    // The tray icons keep their small frames: a 16 px tray gets a 16 px frame.
    EXPECT_TRUE(images::tray_icon(SYSTRAYICON).availableSizes().contains(QSize(16, 16)));
    // Asked again, each gives the same picture; the tray's three states are
    // three different pictures.
    const auto drawn = [](const QIcon& icon) { return icon.pixmap(QSize(16, 16)).toImage(); };
    EXPECT_EQ(drawn(images::title_icon()), drawn(images::title_icon()));
    for (const char* tray : {SYSTRAYICON, SYSTRAYCONNICO, SYSTRAYBUSYICO}) {
        SCOPED_TRACE(tray);
        EXPECT_EQ(drawn(images::tray_icon(tray)), drawn(images::tray_icon(tray)));
        EXPECT_EQ(images::tray_icon(tray).availableSizes(),
                  images::tray_icon(tray).availableSizes());
    }
    EXPECT_NE(drawn(images::tray_icon(SYSTRAYICON)), drawn(images::tray_icon(SYSTRAYCONNICO)));
    EXPECT_NE(drawn(images::tray_icon(SYSTRAYICON)), drawn(images::tray_icon(SYSTRAYBUSYICO)));
    EXPECT_NE(drawn(images::tray_icon(SYSTRAYCONNICO)), drawn(images::tray_icon(SYSTRAYBUSYICO)));
}

// The first frame's images come compiled in as the pixels a decode at start
// would give: the window icon at each of its sizes, the tool images at
// their drawn size and its double.
TEST(Images, TheFirstFramesImagesAreCompiledInAsAStartWouldDecodeThem) {
    test::ui_app();
    const auto decoded = [](const char* resource, int edge) {
        QImageReader reader(QString::fromLatin1(resource));
        reader.setScaledSize(QSize(edge, edge));
        return reader.read().convertToFormat(QImage::Format_ARGB32_Premultiplied);
    };
    const QImage largest = decoded(TITLEICON, images::TITLE_ICON_EDGES[0]);
    for (const int edge : images::TITLE_ICON_EDGES) {
        SCOPED_TRACE(edge);
        const QImage built = images::prerendered(TITLEICON, edge);
        ASSERT_FALSE(built.isNull());
        EXPECT_EQ(built.size(), QSize(edge, edge));
        EXPECT_EQ(built, edge == largest.width() ? largest
                                                 : largest.scaled(edge, edge, Qt::KeepAspectRatio,
                                                                  Qt::SmoothTransformation));
        EXPECT_TRUE(images::title_icon().availableSizes().contains(QSize(edge, edge)));
    }
    for (const char* tool : images::TOOL_IMAGES) {
        for (const int edge : images::TOOL_EDGES) {
            SCOPED_TRACE(std::string(tool) + " " + std::to_string(edge));
            const QImage built = images::prerendered(tool, edge);
            ASSERT_FALSE(built.isNull());
            EXPECT_EQ(built, decoded(tool, edge));
        }
    }
    // The window shows the compiled-in pixels.
    EXPECT_EQ(images::tool_icon(MOREPNG, QSize(13, 13))
                  .pixmap(QSize(13, 13))
                  .toImage()
                  .convertToFormat(QImage::Format_ARGB32_Premultiplied),
              images::prerendered(MOREPNG, 13));
    EXPECT_TRUE(images::prerendered(MOREPNG, 14).isNull());
    EXPECT_TRUE(images::prerendered(BACKG, 13).isNull());
}

}  // namespace
}  // namespace ksv
