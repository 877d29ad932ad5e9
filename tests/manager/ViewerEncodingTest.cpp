// The viewer's encodings in its window: F8 and the button go through UTF-8,
// CP866, CP1251, KOI8-R and ISO-8859-1, the text of each reads as iconv
// reads it, the status line and the button name the encoding, and nothing
// on the page is left to a glyph the page's font does not have.
#include <QFontMetrics>
#include <QPushButton>
#include <QtTest>

#include <cstring>
#include <memory>
#include <string>

#include "manager/Application.h"
#include "manager/Viewer.h"
#include "tests/support/Child.h"

namespace {

// A file held in memory.
class MemoryBytes final : public FileBytes {
 public:
  explicit MemoryBytes(std::string bytes) : bytes_(std::move(bytes)) {}
  std::uint64_t Size() const override { return bytes_.size(); }
  std::uint64_t Readable() const override { return bytes_.size(); }
  bool ReadAt(std::uint64_t offset, std::span<std::uint8_t> out) override {
    std::memcpy(out.data(), bytes_.data() + offset, out.size());
    return true;
  }

 private:
  std::string bytes_;
};

// text converted by iconv from UTF-8 into the encoding.
std::string Iconv(const std::string& text, const char* from, const char* to) {
  testsupport::ChildOptions o;
  o.input = text;
  const testsupport::ChildResult r = testsupport::RunProgram({"iconv", "-f", from, "-t", to}, o);
  return r.out;
}

// Presses F8 until the button names the encoding; false when it never does.
bool GoTo(ViewerWindow& w, const QString& encoding) {
  for (int i = 0; i < 5; ++i) {  // bound: the five encodings
    if (w.EncodingButton()->text().startsWith(encoding + QLatin1Char(' '))) return true;
    QTest::keyClick(&w, Qt::Key_F8);
  }
  return false;
}

// Characters of the page that its font cannot draw.
QString Undrawable(const ViewerWindow& w) {
  const QFontMetrics metrics(w.PageFont());
  QString missing;
  for (const QString& line : w.Lines())
    for (const char32_t c : line.toUcs4())
      if (c != U' ' && !metrics.inFontUcs4(c)) missing += QString::fromUcs4(&c, 1);
  return missing;
}

}  // namespace

class ViewerEncodingTest : public QObject {
  Q_OBJECT

 private slots:
  void textReadsAsIconvReadsIt_data() {
    QTest::addColumn<QString>("encoding");
    QTest::addColumn<QString>("iconvName");
    QTest::addColumn<QString>("text");
    const QString russian = QStringLiteral("Съешь же ещё этих мягких французских булок, да выпей чаю. ЁЖ 5");
    QTest::newRow("CP866") << "CP866" << "CP866" << russian;
    QTest::newRow("CP866, frames of a DOS screen") << "CP866" << "CP866" << QStringLiteral("╔══╗ ║ок║ ╚══╝ ░▒▓█ №1");
    QTest::newRow("CP1251") << "CP1251" << "CP1251" << russian;
    QTest::newRow("CP1251, quotes and dashes") << "CP1251" << "CP1251" << QStringLiteral("«Ёлка» — №2 ‰ €");
    QTest::newRow("KOI8-R") << "KOI8-R" << "KOI8-R" << russian;
    QTest::newRow("ISO-8859-1") << "ISO-8859-1" << "ISO-8859-1" << QStringLiteral("Ærøskøbing: café, naïve, ½ × ¼ §");
    QTest::newRow("UTF-8") << "UTF-8" << "UTF-8" << russian;
  }

  void textReadsAsIconvReadsIt() {
    QFETCH(QString, encoding);
    QFETCH(QString, iconvName);
    QFETCH(QString, text);
    const std::string bytes = Iconv(text.toStdString() + "\n", "UTF-8", iconvName.toLatin1().constData());
    QVERIFY2(!bytes.empty(), "iconv converted nothing");
    ViewerWindow w(QStringLiteral("TEXT.TXT"), std::make_unique<MemoryBytes>(bytes + "second line\n"));
    w.resize(1200, 400);  // the line is not broken at the page's width
    w.show();
    QVERIFY(GoTo(w, encoding));
    QVERIFY2(w.Lines().value(0) == text, qPrintable(w.Lines().value(0)));
    QCOMPARE(w.Lines().value(1), QString("second line"));
    QVERIFY2(w.Status().endsWith(encoding), qPrintable(w.Status()));
    QCOMPARE(w.EncodingButton()->text(), encoding + " (F8)");
    QCOMPARE(Undrawable(w), QString());
  }

  // F8 and the button go round the five encodings in the same order.
  void keyAndButtonCycle() {
    ViewerWindow w(QStringLiteral("A.TXT"), std::make_unique<MemoryBytes>("abc\n"));
    w.show();
    const QStringList order{"UTF-8", "CP866", "CP1251", "KOI8-R", "ISO-8859-1", "UTF-8"};
    QStringList byKey, byButton;
    byKey << w.EncodingButton()->text().section(' ', 0, 0);
    for (int i = 1; i < order.size(); ++i) {
      QTest::keyClick(&w, Qt::Key_F8);
      byKey << w.EncodingButton()->text().section(' ', 0, 0);
    }
    byButton << w.EncodingButton()->text().section(' ', 0, 0);
    for (int i = 1; i < order.size(); ++i) {
      w.EncodingButton()->click();
      byButton << w.EncodingButton()->text().section(' ', 0, 0);
    }
    QCOMPARE(byKey, order);
    QCOMPARE(byButton, order);
  }

  // Every byte value in every encoding, and bytes that decode as UTF-8 to
  // scripts no font of the package has: the page holds only glyphs its font
  // draws, and the ASCII after such a run still reads as ASCII.
  void everyByteIsDrawable() {
    std::string all;
    for (int b = 0; b < 256; ++b)
      if (b != '\n') all += static_cast<char>(b);
    // Tifinagh, Ol Chiki, Yi and a private-use character in UTF-8, then ASCII.
    const std::string rare = "\xE2\xB4\xB0\xE1\xB1\x9A\xEA\x80\x80\xEE\x80\x80 plain ASCII after";
    ViewerWindow w(QStringLiteral("ALL.BIN"), std::make_unique<MemoryBytes>(all + "\n" + rare + "\n"));
    w.resize(1400, 400);
    w.show();
    for (int i = 0; i < 5; ++i) {
      QVERIFY2(Undrawable(w).isEmpty(), qPrintable(w.EncodingButton()->text() + ": " + Undrawable(w)));
      QTest::keyClick(&w, Qt::Key_F8);
    }
    QVERIFY(GoTo(w, "UTF-8"));
    const QString last = w.Lines().value(w.Lines().size() - 1);
    QVERIFY2(last.endsWith(" plain ASCII after"), qPrintable(last));
  }

  // The control characters are drawn with the PC character set's glyphs,
  // each one column: 0x01 as ☺, 0x1B as ←, DEL as ⌂.
  void controlCharacters() {
    ViewerWindow w(QStringLiteral("CTL.BIN"), std::make_unique<MemoryBytes>(std::string("a\x01" "b\x1B" "c\x7F" "d\n")));
    w.show();
    QCOMPARE(w.Lines().value(0), QStringLiteral("a☺b←c⌂d"));
    QCOMPARE(Undrawable(w), QString());
  }
};

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  ManagerApplication app(argc, argv);
  ViewerEncodingTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "ViewerEncodingTest.moc"
