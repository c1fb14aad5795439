/*
 * Runs the modal message boxes and file choosers, or answers them from queues filled ahead of
 * time. The three shorthand calls all go through show, which records the box, runs the hook, looks
 * for a prepared answer and builds a real QMessageBox only when there is none. The shared state
 * sits in file-level variables behind one mutex, which is held just for short reads and writes and
 * is free again before a hook, a box or a chooser runs.
 */
#include "ui/message_box.h"

#include <QFileDialog>
#include <deque>
#include <mutex>

namespace ksv {

namespace {

// Used on the GUI thread only; the mutex keeps tests that peek from elsewhere honest.
std::mutex seam_mutex;
std::deque<QMessageBox::StandardButton> next_answers;
std::optional<QMessageBox::StandardButton> default_answer;
std::vector<MessageBox::Record> records;
std::deque<QString> next_file_names;
int running_boxes = 0;
std::function<void(const MessageBox::Record&)> on_show;

// Queued answers are used up in order, while the default stays. With Yes and No queued and Ok as
// default, four boxes in a row get Yes, No, Ok, Ok.
std::optional<QMessageBox::StandardButton> take_answer() {
    std::lock_guard lock(seam_mutex);
    if (!next_answers.empty()) {
        const auto answer = next_answers.front();
        next_answers.pop_front();
        return answer;
    }
    return default_answer;
}

}  // namespace

QMessageBox::StandardButton MessageBox::show(QWidget* parent, QMessageBox::Icon icon,
                                             const QString& title, const QString& text,
                                             QMessageBox::StandardButtons buttons,
                                             Qt::TextFormat format,
                                             QMessageBox::StandardButton default_button) {
    const Record record{icon, title, text, default_button};
    std::function<void(const Record&)> hook;
    {
        // The hook is copied out and called after the lock is gone. It may itself call shown or
        // setNextAnswer, which take the same non-recursive mutex and would otherwise deadlock.
        std::lock_guard lock(seam_mutex);
        records.push_back(record);
        hook = on_show;
    }
    if (hook)
        hook(record);
    // Looked up after the hook has run, so a hook can still queue the answer for the very box it
    // was called with.
    if (const auto answer = take_answer())
        return *answer;
    QMessageBox box(icon, title, text, buttons, parent);
    box.setObjectName("ksvMessageBox");
    box.setTextFormat(format);
    // Set explicitly so that Escape means No even when the box also has a Cancel button.
    if (buttons.testFlag(QMessageBox::No))
        box.setEscapeButton(QMessageBox::No);
    if (default_button != QMessageBox::NoButton)
        box.setDefaultButton(default_button);
    {
        std::lock_guard lock(seam_mutex);
        ++running_boxes;
    }
    // exec runs a nested event loop, so another box can open before this one returns. That is why
    // running_boxes is a count and not a flag.
    box.exec();
    {
        std::lock_guard lock(seam_mutex);
        --running_boxes;
    }
    QAbstractButton* clicked = box.clickedButton();
    if (clicked == nullptr) {
        // Closed by its frame: counts as the escape answer.
        return buttons.testFlag(QMessageBox::No) ? QMessageBox::No : QMessageBox::Ok;
    }
    return box.standardButton(clicked);
}

QMessageBox::StandardButton MessageBox::information(QWidget* parent, const QString& title,
                                                    const QString& text,
                                                    QMessageBox::StandardButtons buttons,
                                                    QMessageBox::StandardButton default_button) {
    return show(parent, QMessageBox::Information, title, text, buttons, Qt::PlainText,
                default_button);
}

QMessageBox::StandardButton MessageBox::question(QWidget* parent, const QString& title,
                                                 const QString& text) {
    return show(parent, QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No);
}

QMessageBox::StandardButton MessageBox::critical(QWidget* parent, const QString& title,
                                                 const QString& text) {
    return show(parent, QMessageBox::Critical, title, text, QMessageBox::Ok);
}

void MessageBox::setNextAnswer(QMessageBox::StandardButton button) {
    std::lock_guard lock(seam_mutex);
    next_answers.push_back(button);
}

void MessageBox::setDefaultAnswer(std::optional<QMessageBox::StandardButton> button) {
    std::lock_guard lock(seam_mutex);
    default_answer = button;
}

std::vector<MessageBox::Record> MessageBox::shown() {
    std::lock_guard lock(seam_mutex);
    return records;
}

// Drops the records and the queued answers together. The default answer, the queued file names and
// the hook stay in force.
void MessageBox::clearShown() {
    std::lock_guard lock(seam_mutex);
    records.clear();
    next_answers.clear();
}

int MessageBox::running() {
    std::lock_guard lock(seam_mutex);
    return running_boxes;
}

void MessageBox::setOnShow(std::function<void(const Record&)> hook) {
    std::lock_guard lock(seam_mutex);
    on_show = std::move(hook);
}

QString FileDialog::getOpenFileName(QWidget* parent, const QString& caption, const QString& dir,
                                    const QString& filter) {
    {
        // This inner scope releases the mutex before the real chooser starts, which blocks until
        // the user is done.
        std::lock_guard lock(seam_mutex);
        if (!next_file_names.empty()) {
            QString name = next_file_names.front();
            next_file_names.pop_front();
            return name;
        }
    }
    return QFileDialog::getOpenFileName(parent, caption, dir, filter);
}

void FileDialog::setNextFileName(const QString& path) {
    std::lock_guard lock(seam_mutex);
    next_file_names.push_back(path);
}

}  // namespace ksv
