// The window's language: which one a user gets from --lang and from the
// desktop's languages, the English window, Qt's own texts in the same
// language, and an English translation that covers every text of the window.
#include <QDomDocument>
#include <QFile>
#include <QLocale>
#include <QMenu>
#include <QRegularExpression>
#include <QtTest>

#include <memory>

#include "manager/Application.h"
#include "manager/Language.h"
#include "manager/Manager.h"
#include "manager/PanelKeys.h"
#include "panels/Panel.h"
#include "tests/panels/PanelDisk.h"

class LanguageTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<paneltest::Machine> machine_;
  std::unique_ptr<TForm1> form_;

  void Start() {
    form_.reset();
    Form1 = nullptr;
    machine_.reset();
    machine_ = std::make_unique<paneltest::Machine>();
    form_ = std::make_unique<TForm1>();
    Form1 = form_.get();
    form_->show();
    QVERIFY(QTest::qWaitForWindowExposed(form_.get()));
  }

  QStringList MenuTexts(int panel, int line) {
    QStringList t;
    if (std::unique_ptr<QMenu> menu = form_->Input()->LineMenu(panel, line))
      for (const QAction* a : menu->actions()) t << a->text();
    return t;
  }

 private slots:
  void cleanup() {
    form_.reset();
    Form1 = nullptr;
    machine_.reset();
    InstallLanguage(QStringLiteral("ru"));
  }

  void choice_data() {
    QTest::addColumn<QString>("option");
    QTest::addColumn<QStringList>("uiLanguages");
    QTest::addColumn<QString>("expected");
    // The desktop's languages as Qt reads them from the locale names.
    QTest::newRow("C locale") << "" << QLocale::c().uiLanguages() << "ru";
    QTest::newRow("ru_RU") << "" << QLocale("ru_RU").uiLanguages() << "ru";
    QTest::newRow("en_US") << "" << QLocale("en_US").uiLanguages() << "en";
    QTest::newRow("en_GB") << "" << QLocale("en_GB").uiLanguages() << "en";
    QTest::newRow("de_DE: neither, Russian") << "" << QLocale("de_DE").uiLanguages() << "ru";
    QTest::newRow("empty list") << "" << QStringList() << "ru";
    // LANGUAGE=de:en:ru and the like: the first of the two that comes counts.
    QTest::newRow("German, then English") << "" << QStringList{"de-DE", "de", "en-US", "en"} << "en";
    QTest::newRow("Russian before English") << "" << QStringList{"ru-RU", "en-US"} << "ru";
    QTest::newRow("English before Russian") << "" << QStringList{"en", "ru"} << "en";
    QTest::newRow("underscore form") << "" << QStringList{"EN_us"} << "en";
    QTest::newRow("a language that only begins like English") << "" << QStringList{"eo", "enm-GB"} << "ru";
    QTest::newRow("--lang en over ru_RU") << "en" << QLocale("ru_RU").uiLanguages() << "en";
    QTest::newRow("--lang ru over en_US") << "ru" << QLocale("en_US").uiLanguages() << "ru";
    QTest::newRow("--lang en in the C locale") << "en" << QLocale::c().uiLanguages() << "en";
  }

  void choice() {
    QFETCH(QString, option);
    QFETCH(QStringList, uiLanguages);
    QFETCH(QString, expected);
    QCOMPARE(ChooseLanguage(option.toStdString(), uiLanguages), expected);
  }

  // The English window: captions, buttons, headings and the line menu in
  // English; the window's title and the figures' places as they were.
  void englishWindow() {
    QVERIFY(InstallLanguage(QStringLiteral("en")));
    Start();
    QCOMPARE(form_->windowTitle(), QString("TORVIK 547031"));
    QCOMPARE(form_->Button2->text(), QString("Compare folders"));
    QCOMPARE(form_->Button1->text(), QString("Disk data"));
    QCOMPARE(form_->GroupBox1->title(), QString("Characteristics"));
    QCOMPARE(form_->Compare->title(), QString("Comparison"));
    QCOMPARE(form_->Label1->text(), QString("Free"));
    QCOMPARE(form_->Label2->text(), QString("Used"));
    QCOMPARE(form_->Label3->text(), QString("Name"));
    QCOMPARE(form_->Label8->text(), QString("Size (MB):"));
    QCOMPARE(form_->Edit1->text(), QString("C:\\"));
    QVERIFY(MenuTexts(1, 1).contains(QStringLiteral("Open\tEnter")));
    // Qt's own texts stay in their English.
    QCOMPARE(QCoreApplication::translate("QFileDialog", "Directory:"), QString("Directory:"));
  }

  // The Russian window is the one of the form, and Qt's own dialogs speak
  // Russian with it.
  void russianWindow() {
    QVERIFY(InstallLanguage(QStringLiteral("ru")));
    Start();
    QCOMPARE(form_->Button2->text(), QString("Сравнение папок"));
    QCOMPARE(form_->GroupBox1->title(), QString("Характеристики"));
    QVERIFY(MenuTexts(1, 1).contains(QStringLiteral("Открыть\tEnter")));
    const QString qtText = QCoreApplication::translate("QFileDialog", "Directory:");
    QVERIFY2(qtText.contains(QRegularExpression(QStringLiteral("\\p{Cyrillic}"))), qPrintable(qtText));
    QVERIFY(QCoreApplication::translate("QPlatformTheme", "Cancel") != QString("Cancel"));
  }

  // Every text of the window has its English, and each keeps the source's
  // placeholders: a new text without one would show Russian in the English
  // window, a lost %2 would drop a figure.
  void translationCoversEveryText() {
    QFile file(QStringLiteral(QM_SOURCE_DIR "/manager/translations/quillmoor_en.ts"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QDomDocument doc;
    QVERIFY(doc.setContent(&file));
    QCOMPARE(doc.documentElement().attribute("sourcelanguage"), QString("ru"));
    QCOMPARE(doc.documentElement().attribute("language"), QString("en"));
    const QDomNodeList messages = doc.elementsByTagName("message");
    QVERIFY(messages.size() > 0);
    const QRegularExpression placeholder(QStringLiteral("%\\d"));
    for (int i = 0; i < messages.size(); ++i) {
      const QDomElement m = messages.at(i).toElement();
      const QString source = m.firstChildElement("source").text();
      const QDomElement translation = m.firstChildElement("translation");
      QVERIFY2(translation.attribute("type").isEmpty(), qPrintable(source));
      QVERIFY2(!translation.text().isEmpty(), qPrintable(source));
      QStringList want, got;
      for (auto it = placeholder.globalMatch(source); it.hasNext();) want << it.next().captured();
      for (auto it = placeholder.globalMatch(translation.text()); it.hasNext();) got << it.next().captured();
      want.sort();
      got.sort();
      QVERIFY2(want == got, qPrintable(source));
    }
  }
};

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  ManagerApplication app(argc, argv);
  LanguageTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "LanguageTest.moc"
