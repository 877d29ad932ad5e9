// The language of the window. Its texts are written in Russian, the
// program's own language; an English translation (translations/quillmoor_en.ts,
// built into the program) stands beside them. The command line and its
// output stay English whatever the window speaks.
#pragma once

#include <QString>
#include <QStringList>

#include <string>

// "ru" or "en". option is what --lang gave ("ru", "en", or empty when it was
// not given), and wins when given. Otherwise English when the user's UI
// languages (QLocale::uiLanguages(), most wanted first) name English before
// Russian, else Russian: a list naming neither (the C locale, German)
// keeps the Russian window.
QString ChooseLanguage(const std::string& option, const QStringList& uiLanguages);

// Installs the translators of language into the running application: the
// window's own texts for English, Qt's own dialogs and buttons (qtbase_ru
// from the system's Qt translations) for Russian. Replaces what an earlier
// call installed. False when a translation that language needs was not
// found (the window then shows its texts untranslated).
bool InstallLanguage(const QString& language);

// The language last installed ("ru" before any call).
QString InstalledLanguage();
