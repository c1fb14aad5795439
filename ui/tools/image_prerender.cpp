// Decodes the images the main window shows at its first frame at the sizes
// they are drawn at, as the client would at its start, and writes them as a
// C++ source of pixel arrays (ui/prerendered_images.h).
// usage: ksv_image_prerender ICON_FOLDER OUTPUT.cpp
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QString>
#include <QTextStream>
#include <cstdio>
#include <vector>

#include "ui/prerendered_images.h"

namespace {

struct Out {
    QString resource;
    QImage image;
};

QImage read_scaled(const QString& file, int edge) {
    QImageReader reader(file);
    reader.setScaledSize(QSize(edge, edge));
    return reader.read().convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: ksv_image_prerender ICON_FOLDER OUTPUT.cpp\n");
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    const auto file_of = [&](const QString& resource) {
        return folder + "/" + resource.section('/', -1);
    };
    std::vector<Out> images;
    // The window icon: decoded at its largest edge, the others scaled from it.
    const QString title = ":/icon/icon/Kes.png";
    const QImage largest = read_scaled(file_of(title), ksv::images::TITLE_ICON_EDGES[0]);
    if (largest.isNull()) {
        std::fprintf(stderr, "cannot read %s\n", qPrintable(file_of(title)));
        return 1;
    }
    for (const int edge : ksv::images::TITLE_ICON_EDGES) {
        images.push_back({title, edge == largest.width()
                                     ? largest
                                     : largest.scaled(edge, edge, Qt::KeepAspectRatio,
                                                      Qt::SmoothTransformation)});
    }
    // The tool images: each edge decoded straight at that size.
    for (const char* tool : ksv::images::TOOL_IMAGES) {
        for (const int edge : ksv::images::TOOL_EDGES) {
            const QImage image = read_scaled(file_of(tool), edge);
            if (image.isNull()) {
                std::fprintf(stderr, "cannot read %s\n", qPrintable(file_of(tool)));
                return 1;
            }
            images.push_back({tool, image});
        }
    }
    QFile out(QString::fromLocal8Bit(argv[2]));
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        std::fprintf(stderr, "cannot write %s\n", argv[2]);
        return 1;
    }
    QTextStream s(&out);
    s << "// Made by ksv_image_prerender from the images of ui/icon; not edited by hand.\n"
      << "#include \"ui/prerendered_images.h\"\n\nnamespace ksv::images {\nnamespace {\n";
    for (std::size_t i = 0; i < images.size(); ++i) {
        const QImage& image = images[i].image;
        s << "const std::uint32_t pixels" << i << "[] = {";
        for (int y = 0; y < image.height(); ++y) {
            const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
            for (int x = 0; x < image.width(); ++x) {
                s << (x % 8 == 0 ? "\n    " : " ") << "0x" << QString::number(row[x], 16) << "u,";
            }
        }
        s << "\n};\n";
    }
    s << "}  // namespace\n\nconst PrerenderedImage PRERENDERED_IMAGES[] = {\n";
    for (std::size_t i = 0; i < images.size(); ++i) {
        s << "    {\"" << images[i].resource << "\", " << images[i].image.width() << ", "
          << images[i].image.height() << ", pixels" << i << "},\n";
    }
    s << "};\nconst int PRERENDERED_IMAGE_COUNT = " << images.size()
      << ";\n\n}  // namespace ksv::images\n";
    return 0;
}
