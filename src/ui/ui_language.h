#pragma once

#include <QLocale>
#include <QString>
#include <string>

// The language of the windows. Japanese is what the code itself holds; English comes from the
// translation compiled into the program (translations/vornel_en.ts). "auto" follows the
// system locale. Qt's own texts (file dialogs, message box buttons) follow too, from Qt's
// translations where they are installed. User-interface thread; needs a QCoreApplication.
namespace ui_language {

// "ja" or "en" for a `language` setting: "ja", "en", or "auto" (the system locale's
// language when it is one of these two, else English). Anything else is Japanese.
QString resolve(const std::string& setting, const QLocale& system = QLocale::system());

// Installs the translators for `setting`, replacing those installed before; every window
// then receives a LanguageChange event and retranslates itself.
void apply(const std::string& setting);

// The language applied last ("ja" before any apply).
QString current();

}  // namespace ui_language
