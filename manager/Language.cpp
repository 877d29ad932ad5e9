#include "manager/Language.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QRegularExpression>
#include <QTranslator>

#include <memory>

namespace {

// The language part of a UI language name: "en" of "en-Latn-US" or "en_GB".
QString LanguagePart(const QString& name) {
  const qsizetype cut = name.indexOf(QRegularExpression(QStringLiteral("[-_]")));
  return (cut < 0 ? name : name.left(cut)).toLower();
}

std::unique_ptr<QTranslator> g_own;
std::unique_ptr<QTranslator> g_qt;
QString g_installed = QStringLiteral("ru");

}  // namespace

QString ChooseLanguage(const std::string& option, const QStringList& uiLanguages) {
  if (option == "en" || option == "ru") return QString::fromStdString(option);
  // Bound: the list's length.
  for (const QString& name : uiLanguages) {
    const QString language = LanguagePart(name);
    if (language == QLatin1String("en")) return QStringLiteral("en");
    if (language == QLatin1String("ru")) return QStringLiteral("ru");
  }
  return QStringLiteral("ru");
}

bool InstallLanguage(const QString& language) {
  for (std::unique_ptr<QTranslator>* t : {&g_own, &g_qt}) {
    if (*t) QCoreApplication::removeTranslator(t->get());
    t->reset();
  }
  g_installed = language;
  bool found = true;
  if (language == QLatin1String("en")) {
    // The texts are Russian in the source: English is a translation.
    g_own = std::make_unique<QTranslator>();
    found = g_own->load(QStringLiteral(":/i18n/quillmoor_en.qm"));
    if (found) QCoreApplication::installTranslator(g_own.get());
    else g_own.reset();
  } else {
    // Qt's own texts are English in the source: the file dialog, the
    // buttons of message boxes, the menus of the edits.
    g_qt = std::make_unique<QTranslator>();
    found = g_qt->load(QLocale(QLocale::Russian, QLocale::Russia), QStringLiteral("qtbase"), QStringLiteral("_"),
                       QLibraryInfo::path(QLibraryInfo::TranslationsPath));
    if (found) QCoreApplication::installTranslator(g_qt.get());
    else g_qt.reset();
  }
  return found;
}

QString InstalledLanguage() { return g_installed; }
