// A deliberate data race for ThreadSanitizer's suppression file: one thread
// reads the characters of a QObject's name while another renames the
// object, so that Qt frees those characters inside QObject::setObjectName.
// Nothing orders the two: the report must come, whatever the suppression
// file hides of Qt's own work. Built only in the ThreadSanitizer build, and
// run by test_tsan_suppressions.cpp.
#include <QObject>
#include <QString>

#include <chrono>
#include <cstdio>
#include <thread>

int main() {
    QObject object;
    object.setObjectName(QString(256, QLatin1Char('a')));
    // The characters as the object holds them (its copy is then the only one).
    const char16_t* characters = nullptr;
    {
        const QString name = object.objectName();
        characters = reinterpret_cast<const char16_t*>(name.utf16());
    }
    unsigned sum = 0;
    std::thread reader([&] {
        for (int i = 0; i < 256; ++i) {
            sum += characters[i];
        }
    });
    std::thread renamer([&] {
        // No synchronisation, only time: the read is over (and recorded)
        // before the characters are freed.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        object.setObjectName(QStringLiteral("renamed"));
    });
    reader.join();
    renamer.join();
    std::printf("read %u\n", sum);
    return 0;
}
