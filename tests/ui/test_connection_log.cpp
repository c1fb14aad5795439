// The connection log window keeps a bounded amount of OpenVPN's text: the
// newest pieces as written, the oldest dropped first with a line that says
// so, however long a connection goes on or however large one piece is.
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>

#include "ui/dialogs.h"
#include "ui_test_env.h"

namespace ksv::test {
namespace {

class ConnectionLogTest : public UiTest {
  protected:
    void SetUp() override {
        UiTest::SetUp();
        window = std::make_unique<PopupWindowC>();
    }
    void TearDown() override {
        window.reset();
        UiTest::TearDown();
    }
    QString text() const { return window->log_output->toPlainText(); }
    int characters() const { return window->log_output->document()->characterCount(); }
    std::unique_ptr<PopupWindowC> window;
    PopupWindowC& log() { return *window; }
};

TEST_F(ConnectionLogTest, PiecesAreShownAsWrittenEachAParagraph) {
    log().set_log_text("first\nsecond");
    log().append_log_text("third  with  spaces\r\nfourth\n");
    log().append_log_text("<b>R&D</b>");
    EXPECT_EQ(text(), "first\nsecond\nthird  with  spaces\nfourth\n\n<b>R&D</b>");
    EXPECT_EQ(log().log_output->document()->blockCount(), 3);
    EXPECT_EQ(log().dropped(), 0);
    // Nothing is kept for an undo.
    EXPECT_FALSE(log().log_output->document()->isUndoRedoEnabled());
    log().set_log_text("");
    EXPECT_EQ(text(), "");
    log().append_log_text("again");
    EXPECT_EQ(text(), "again");
}

TEST_F(ConnectionLogTest, TheOldestPiecesGoFirstAndTheFirstLineSaysHowMuch) {
    log().set_log_text("");
    const QString line = QString("2024-01-01 00:00:00 us=1 Data Channel: cipher AES-256-GCM\n");
    QString piece;
    while (piece.size() < 10000)
        piece += line;
    // Far more than the window keeps, piece after piece.
    for (int i = 0; i < 200; ++i)
        log().append_log_text(QString("piece %1\n").arg(i) + piece);
    EXPECT_LE(characters(), PopupWindowC::MAX_CHARS + 200);
    EXPECT_GT(characters(), PopupWindowC::MAX_CHARS / 2);
    EXPECT_GT(log().dropped(), 0);
    const QTextBlock first = log().log_output->document()->firstBlock();
    EXPECT_EQ(first.text(), PopupWindowC::dropped_line(log().dropped()));
    // The newest piece is there whole, the oldest are gone.
    EXPECT_TRUE(text().endsWith(QString("piece 199\n") + piece));
    EXPECT_FALSE(text().contains("piece 0\n"));
    // Only one such line, whatever more is dropped.
    log().append_log_text(piece);
    EXPECT_EQ(text().count(" characters of earlier text were dropped"), 1);
    // A new text starts afresh.
    log().set_log_text("new attempt");
    EXPECT_EQ(text(), "new attempt");
    EXPECT_EQ(log().dropped(), 0);
}

TEST_F(ConnectionLogTest, OfAPieceLargerThanTheWindowItsEndIsKeptFromALineStart) {
    QString big;
    int n = 0;
    while (big.size() < 3 * PopupWindowC::MAX_CHARS)
        big += QString("line %1 of a very long piece\n").arg(n++);
    log().set_log_text("before\n");
    log().append_log_text(big);
    EXPECT_LE(characters(), PopupWindowC::MAX_CHARS + 200);
    const QStringList lines = text().split('\n');
    ASSERT_GT(lines.size(), 2);
    EXPECT_EQ(lines[0], PopupWindowC::dropped_line(log().dropped()));
    // The kept end of the piece begins with a whole line.
    const int first = text().indexOf(" of a very long piece");
    const int line_start = text().lastIndexOf('\n', first) + 1;
    EXPECT_TRUE(text().mid(line_start).startsWith("line "))
        << text().mid(line_start, 80).toStdString();
    EXPECT_TRUE(text().endsWith(QString("line %1 of a very long piece\n").arg(n - 1)));
    EXPECT_FALSE(text().contains("line 0 of"));
}

}  // namespace
}  // namespace ksv::test
