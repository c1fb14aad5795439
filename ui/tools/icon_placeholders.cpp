// Draws stand-in images for a build whose ui/icon/ lacks the rendered
// images: same names and sizes, plain shapes. Never used when the real
// images are present. usage: ksv_icon_placeholders OUTPUT_FOLDER
#include <QColor>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QString>
#include <cstdio>

namespace {

QImage disc(int size, QColor color) {
    QImage image(size, size, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(color);
    p.setPen(Qt::NoPen);
    p.drawEllipse(QRectF(size * 0.08, size * 0.08, size * 0.84, size * 0.84));
    return image;
}

bool save(const QImage& image, const QString& path, const char* format) {
    if (!image.save(path, format)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    if (argc != 2)
        return 2;
    const QString out = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(out);
    const QColor grey(90, 100, 120), green(40, 170, 80), yellow(230, 180, 30);
    bool ok = save(disc(900, grey), out + "/Kes.png", "PNG");
    ok = save(disc(256, grey), out + "/Kes.ico", "ICO") && ok;
    ok = save(disc(256, green), out + "/KesGreen.ico", "ICO") && ok;
    ok = save(disc(256, yellow), out + "/KesYellow.ico", "ICO") && ok;
    ok = save(disc(27, green), out + "/conn3.png", "PNG") && ok;
    ok = save(disc(27, grey), out + "/disconn3.png", "PNG") && ok;
    // Qt writes no GIF; a still PNG plays as a one-frame movie.
    ok = save(disc(30, yellow), out + "/loading.gif", "PNG") && ok;
    ok = save(disc(612, grey), out + "/add.png", "PNG") && ok;
    ok = save(disc(98, grey), out + "/remove.png", "PNG") && ok;
    ok = save(disc(1200, grey), out + "/more.png", "PNG") && ok;
    QImage back(688, 324, QImage::Format_RGB32);
    back.fill(QColor(40, 48, 64));
    ok = save(back, out + "/backg.png", "PNG") && ok;
    ok = save(disc(75, grey), out + "/About.png", "PNG") && ok;
    return ok ? 0 : 1;
}
