/*
 * Switches the program's translations at run time. apply resolves the setting to en or ja and does
 * nothing when the application property already holds that language; otherwise it removes both
 * named translators and installs the one the language needs. The property on the application
 * object records the applied language, and current reads it back.
 */
#include "ui/ui_language.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>

namespace ui_language {
namespace {

// The translators live as children of the application, found again by these names.
constexpr const char* kOwnTranslator = "vornelTranslator";
constexpr const char* kQtTranslator = "qtTranslator";
constexpr const char* kLanguageProperty = "vornelLanguage";

void removeTranslators() {
    QCoreApplication* app = QCoreApplication::instance();
    // Only direct children bearing one of the two names are removed; other translators stay
    // installed.
    for (QTranslator* t : app->findChildren<QTranslator*>(QString(), Qt::FindDirectChildrenOnly)) {
        if (t->objectName() == QLatin1String(kOwnTranslator) ||
            t->objectName() == QLatin1String(kQtTranslator)) {
            QCoreApplication::removeTranslator(t);
            delete t;
        }
    }
}

// The translator is named and made a child of the application, so that removeTranslators can find
// it again.
void install(const char* name, const QString& file, const QString& directory = {}) {
    auto* translator = new QTranslator(QCoreApplication::instance());
    translator->setObjectName(QLatin1String(name));
    if (translator->load(file, directory)) {
        QCoreApplication::installTranslator(translator);
    } else {
        delete translator;  // a missing Qt translation leaves Qt's texts in English
    }
}

}  // namespace

QString resolve(const std::string& setting, const QLocale& system) {
    // Any setting other than en and auto falls through to ja.
    if (setting == "en") return QStringLiteral("en");
    if (setting == "auto") {
        return system.language() == QLocale::Japanese ? QStringLiteral("ja") : QStringLiteral("en");
    }
    return QStringLiteral("ja");
}

void apply(const std::string& setting) {
    const QString language = resolve(setting);
    QCoreApplication* app = QCoreApplication::instance();
    const QVariant applied = app->property(kLanguageProperty);
    // Applying the language already in place skips the removal, so no needless LanguageChange
    // events are sent.
    if (applied.isValid() && applied.toString() == language) return;
    removeTranslators();
    // English loads the program's own translation from the resources. Japanese loads only Qt's
    // Japanese texts from Qt's translation directory, because the program's source texts are
    // already in Japanese.
    if (language == QLatin1String("en")) {
        install(kOwnTranslator, QStringLiteral(":/i18n/vornel_en.qm"));
    } else {
        install(kQtTranslator, QStringLiteral("qtbase_ja"),
                QLibraryInfo::path(QLibraryInfo::TranslationsPath));
    }
    // Installing or removing a translator sends every widget a LanguageChange event.
    app->setProperty(kLanguageProperty, language);
}

QString current() {
    const QVariant applied = QCoreApplication::instance()->property(kLanguageProperty);
    // Before any apply has run, ja is reported.
    return applied.isValid() ? applied.toString() : QStringLiteral("ja");
}

}  // namespace ui_language
