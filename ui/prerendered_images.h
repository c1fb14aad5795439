// The images the main window shows at its first frame, decoded when the
// client is built (ui/tools/image_prerender.cpp) at the sizes they are drawn
// at and compiled in as pixels: the window icon's sizes and the tool
// buttons' images. A start then decodes none of them; any other size is
// decoded from the resource as before.
#pragma once

#include <cstdint>

namespace ksv::images {

// The window icon's sizes, largest first (decoded at the largest, the rest
// scaled smoothly from it).
inline constexpr int TITLE_ICON_EDGES[] = {128, 64, 48, 32, 24, 16};
// The tool buttons' images: their drawn edge and the double for
// high-density screens.
inline constexpr const char* TOOL_IMAGES[] = {":/icon/icon/add.png", ":/icon/icon/remove.png",
                                              ":/icon/icon/more.png"};
inline constexpr int TOOL_EDGES[] = {13, 26};

// One image: premultiplied ARGB pixels (QImage::Format_ARGB32_Premultiplied), rows top down.
struct PrerenderedImage {
    const char* resource;  // the resource it was decoded from
    int width;
    int height;
    const std::uint32_t* pixels;
};

// The images of this build (a generated file); `count` entries.
extern const PrerenderedImage PRERENDERED_IMAGES[];
extern const int PRERENDERED_IMAGE_COUNT;

}  // namespace ksv::images
