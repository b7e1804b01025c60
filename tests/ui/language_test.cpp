// The windows in Japanese (the default, byte for byte) and in English (complete), chosen by
// the `language` key or in the general settings dialog, with Qt's own texts following; the
// About box with the version; and a translation file that covers every window text.
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QHeaderView>
#include <QLabel>
#include <QLocale>
#include <QProcess>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>
#include <filesystem>

#include "app/app_controller.h"
#include "config/settings.h"
#include "controller_harness.h"
#include "desktop_harness.h"
#include "ui/about_dialog.h"
#include "ui/connections_dialog.h"
#include "ui/general_settings_dialog.h"
#include "ui/services_dialog.h"
#include "ui/ui_language.h"

namespace {

// One text of a window: the widget's object name (or a window title, "title"), and its text
// in both languages.
struct Label {
    // A widget object name, or "title" for the window's own title. The services row labels leave
    // it empty.
    const char* object;
    const char* ja;
    const char* en;
};

// startStopButton is left out because its text follows the run state; it is checked on its own.
const Label kMainWindow[] = {
    {"generalSettingsButton", "一般設定", "General Settings"},
    {"servicesButton", "サービス設定", "Service Settings"},
    {"connectionsButton", "接続状況", "Connection Status"},
    {"pauseButton", "一時停止", "Pause"},
    {"clearLogButton", "ログ消去", "Clear Log"},
    {"exitButton", "終了", "Exit"},
};
// Both Browse buttons have the same text, so each is checked by its own object name.
const Label kGeneralSettings[] = {
    {"title", "一般設定", "General Settings"},
    {"autominimize", "起動時にタスクトレイに入れる", "Hide in the system tray at start-up"},
    {"autohide", "タスクトレイアイコンを隠す", "Hide the tray icon"},
    {"certfileLabel", "サーバ-証明書ファイル :", "Server certificate file:"},
    {"certfileBrowse", "参照", "Browse..."},
    {"logfileLabel", "ログファイル （ログを保存する場合）:", "Log file (to keep the log):"},
    {"logfileBrowse", "参照", "Browse..."},
    {"languageLabel", "表示言語 :", "Language:"},
    {"okButton", "決定", "OK"},
    {"cancelButton", "キャンセル", "Cancel"},
};
const Label kServices[] = {
    {"title", "サービス設定", "Service Settings"},
    {"enabled", "設定を有効にする", "Enable this service"},
    {"outhostLabel", "接続先ホスト", "Destination host"},
    {"outportLabel", "接続先ポート", "Destination port"},
    {"ftptypeLabel", "FTPサーバーの種類", "FTP server type"},
    {"ftpreject", "不安定なサーバーには接続しない", "Refuse servers that cannot switch to SSL"},
    {"ftpdata", "データ接続を中継してSSLで保護する",
     "Relay data connections and protect them with SSL"},
    {"sslout", "SSLを使用してサーバーに接続する", "Connect to the server using SSL"},
    {"sslin", "SSLを使用して待ち受ける", "Listen using SSL"},
    {"verify", "サーバーの証明書を検証する", "Verify the server's certificate"},
    {"cafileLabel", "CA証明書（ファイルまたはフォルダ）", "CA certificates (file or folder)"},
    {"verifynameLabel", "証明書で確認するホスト名", "Name to verify"},
    {"certfileLabel", "このサービスの証明書ファイル", "Certificate file of this service"},
    {"clientcaLabel", "クライアント証明書のCA", "CA of client certificates"},
    {"ftpallowLabel", "接続を許可するFTPサーバー", "Allowed FTP servers"},
    {"okButton", "決定", "OK"},
    {"cancelButton", "キャンセル", "Cancel"},
    {"addButton", "追加", "Add"},
    {"deleteButton", "削除", "Delete"},
};
// The services dialog's row labels carry no object names: they are found by their text.
const Label kServicesRowLabels[] = {
    {"", "設定の名前", "Name"},
    {"", "サービスの種類", "Service type"},
    {"", "ローカルホスト", "Local host"},
    {"", "ローカルポート", "Local port"},
};
const Label kConnections[] = {
    {"title", "接続状況", "Connection Status"},
    {"forceDisconnectButton", "強制切断", "Disconnect"},
    {"closeButton", "閉じる", "Close"},
};
// A different version number shown in the About box fails this table.
const Label kAbout[] = {
    {"title", "Vornelについて", "About Vornel"},
    {"name", "Vornel", "Vornel"},
    {"version", "バージョン 1.17", "Version 1.17"},
    {"closeButton", "閉じる", "Close"},
};

// "title" reads the window title. Any other name reads a child's button or label text, and
// anything else gives a "<no name>" text that never matches. So a missing or renamed widget fails
// the comparison.
QString textOf(QWidget* window, const char* object) {
    if (QByteArray(object) == "title") return window->windowTitle();
    QObject* child = window->findChild<QObject*>(QString::fromLatin1(object));
    if (auto* button = qobject_cast<QAbstractButton*>(child)) return button->text();
    if (auto* label = qobject_cast<QLabel*>(child)) return label->text();
    return QStringLiteral("<no %1>").arg(QString::fromLatin1(object));
}

template <size_t N>
bool compareLabels(QWidget* window, const Label (&labels)[N], bool english, bool quiet = false) {
    bool ok = true;
    for (const Label& l : labels) {
        const QString expected = QString::fromUtf8(english ? l.en : l.ja);
        const QString actual = textOf(window, l.object);
        if (actual != expected) {
            if (!quiet)
                qWarning().noquote() << window->metaObject()->className() << l.object << "reads"
                                     << actual << "instead of" << expected;
            ok = false;
        }
    }
    return ok;
}

template <size_t N>
bool hasRowLabels(QWidget* window, const Label (&labels)[N], bool english) {
    QStringList texts;
    // Collects the text of every QLabel in the window at any depth. Each expected text only has to
    // be somewhere in that list, so order and placement do not matter.
    for (const QLabel* label : window->findChildren<QLabel*>()) texts << label->text();
    for (const Label& l : labels) {
        if (!texts.contains(QString::fromUtf8(english ? l.en : l.ja))) {
            qWarning().noquote() << "no label" << (english ? l.en : l.ja) << "in" << texts;
            return false;
        }
    }
    return true;
}

QStringList comboTexts(QWidget* window, const char* object) {
    QStringList out;
    auto* box = window->findChild<QComboBox*>(QString::fromLatin1(object));
    // A missing combo gives an empty list, which fails the comparison instead of dereferencing
    // null.
    for (int i = 0; box != nullptr && i < box->count(); ++i) out << box->itemText(i);
    return out;
}

// The tunnel is labelled "web", so its "[web] Listening" line tells when start-up has finished.
std::string iniWithLanguage(const char* language) {
    std::string ini = iniText("/nonexistent.pem", {"web|0|127.0.0.1|0|127.0.0.1|9"});
    // The key goes right after the first line of the generated text. A null language adds no key
    // at all.
    if (language != nullptr)
        ini.insert(ini.find('\n') + 1, std::string("language=") + language + "\n");
    return ini;
}

}  // namespace

class LanguageTest : public QObject {
    Q_OBJECT

  private slots:
    // Runs after each test function and each data row, so the next one starts from Japanese.
    void cleanup() { ui_language::apply("ja"); }

    void everyWindowInEitherLanguage_data() {
        QTest::addColumn<QString>("setting");  // the [main] language value; "-" for none
        QTest::addColumn<bool>("english");
        // "-" stands for no key at all, since the column holds a string.
        QTest::newRow("no language key: Japanese") << "-" << false;
        QTest::newRow("language=ja") << "ja" << false;
        QTest::newRow("language=en") << "en" << true;
    }
    void everyWindowInEitherLanguage() {
        QFETCH(QString, setting);
        QFETCH(bool, english);
        const std::string value = setting.toStdString();
        DesktopHarness h(iniWithLanguage(setting == QLatin1String("-") ? nullptr : value.c_str()));
        QVERIFY(h.waitForLog(QStringLiteral("[web] Listening on 127.0.0.1 (127.0.0.1), port 0")));
        QCOMPARE(ui_language::current(), english ? QStringLiteral("en") : QStringLiteral("ja"));

        QVERIFY(compareLabels(&h.window(), kMainWindow, english));
        // The Start/Stop label reads "&Stop" in both languages, mnemonic mark included.
        QCOMPARE(h.button("startStopButton")->text(), QStringLiteral("&Stop"));
        // The tray menu's third and fourth actions are About and Exit.
        const QList<QAction*> tray = h.window().trayMenu().actions();
        QCOMPARE(tray.at(2)->text(),
                 english ? QStringLiteral("About Vornel") : QStringLiteral("Vornelについて"));
        QCOMPARE(tray.at(3)->text(), english ? QStringLiteral("Exit") : QStringLiteral("終了"));

        auto* general = h.open<GeneralSettingsDialog>("generalSettingsButton");
        QVERIFY(general != nullptr);
        QVERIFY(compareLabels(general, kGeneralSettings, english));
        // The language combo's own entries are translated as well. In English, the Japanese entry
        // keeps its own name with "(Japanese)" added.
        QCOMPARE(comboTexts(general, "language"),
                 english
                     ? QStringList({QStringLiteral("日本語 (Japanese)"), QStringLiteral("English"),
                                    QStringLiteral("The system's language")})
                     : QStringList({QStringLiteral("日本語"), QStringLiteral("English"),
                                    QStringLiteral("システムの言語に合わせる")}));
        // Rejected, so nothing is saved and the language stays as it was.
        general->reject();

        auto* services = h.open<ServicesDialog>("servicesButton");
        QVERIFY(services != nullptr);
        QVERIFY(compareLabels(services, kServices, english));
        QVERIFY(hasRowLabels(services, kServicesRowLabels, english));
        // The service type names are the same in both languages.
        QCOMPARE(comboTexts(services, "type"),
                 QStringList({QStringLiteral("SSL Tunnel"), QStringLiteral("FTP Proxy")}));
        QTest::keyClick(services, Qt::Key_Escape);

        auto* connections = h.open<CConnectionsDlg>("connectionsButton");
        QVERIFY(connections != nullptr);
        QVERIFY(compareLabels(connections, kConnections, english));
        // The connection list's column headers stay in English in both languages.
        QTreeWidgetItem* header = connections->findChild<QTreeWidget*>()->headerItem();
        QCOMPARE(header->text(0), QStringLiteral("Num."));
        QCOMPARE(header->text(4), QStringLiteral("Type"));
        connections->accept();

        // The About box is not opened by a main window button, so it is opened directly and then
        // fetched as the active modal widget.
        h.window().showAbout();
        auto* about = DesktopHarness::openDialog<AboutDialog>();
        QVERIFY(about != nullptr);
        QVERIFY(compareLabels(about, kAbout, english));
        about->accept();

        // Qt's own texts (message boxes, file dialogs) follow from Qt's translations.
        QDialogButtonBox box(QDialogButtonBox::Cancel);
        // The '&' is removed so only the words are compared.
        QCOMPARE(box.button(QDialogButtonBox::Cancel)->text().remove(QLatin1Char('&')),
                 english ? QStringLiteral("Cancel") : QStringLiteral("キャンセル"));
    }

    void theGeneralSettingsDialogSwitchesTheOpenWindowsAndSavesTheChoice() {
        DesktopHarness h(iniWithLanguage(nullptr));
        QVERIFY(h.waitForLog(QStringLiteral("[web] Listening on 127.0.0.1 (127.0.0.1), port 0")));
        // Each choice is saved in turn from the Japanese default: English, back to Japanese, then
        // auto.
        for (const char* choice : {"en", "ja", "auto"}) {
            auto* dialog = h.open<GeneralSettingsDialog>("generalSettingsButton");
            QVERIFY(dialog != nullptr);
            auto* box = dialog->findChild<QComboBox*>(QStringLiteral("language"));
            // The item is picked by its data value rather than its text, so this works in
            // whichever language the combo is shown.
            box->setCurrentIndex(box->findData(QString::fromLatin1(choice)));
            QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("okButton")),
                              Qt::LeftButton);
            QVERIFY(DesktopHarness::waitUntil(
                [] { return DesktopHarness::openDialog<QDialog>() == nullptr; }, 5000));
            // For "auto", the expected language comes from resolve, which follows the system
            // locale.
            const bool english = ui_language::resolve(choice) == QLatin1String("en");
            // The open window changes through the event loop, so it is polled quietly first and
            // then checked once more with warnings.
            QTRY_VERIFY(compareLabels(&h.window(), kMainWindow, english, true));
            QVERIFY(compareLabels(&h.window(), kMainWindow, english));
            Settings saved;
            SettingsStore::load(saved, h.iniPath());
            // The stored value is the choice itself, "auto" included, not the language it resolves
            // to.
            QCOMPARE(QString::fromStdString(saved.language), QString::fromLatin1(choice));
            QCOMPARE(QString::fromStdString(h.app().settings().language),
                     QString::fromLatin1(choice));
        }
    }

    void autoFollowsTheSystemLocale() {
        QCOMPARE(ui_language::resolve("auto", QLocale(QLocale::Japanese, QLocale::Japan)),
                 QStringLiteral("ja"));
        QCOMPARE(ui_language::resolve("auto", QLocale(QLocale::English, QLocale::UnitedStates)),
                 QStringLiteral("en"));
        QCOMPARE(ui_language::resolve("auto", QLocale(QLocale::German, QLocale::Germany)),
                 QStringLiteral("en"));
        QCOMPARE(ui_language::resolve("en"), QStringLiteral("en"));
        QCOMPARE(ui_language::resolve("ja"), QStringLiteral("ja"));
        // Unknown codes fall back to Japanese, while "auto" with a locale other than Japanese,
        // German for example, gives English.
        QCOMPARE(ui_language::resolve("fr"), QStringLiteral("ja"));  // unknown: the default
    }

    // lupdate over the code, into a copy of the translation: every window text must already
    // be there with its English text.
    void theEnglishTranslationCoversEveryWindowText() {
        TempDir dir;
        const std::string ts = dir.file("vornel_en.ts");
        // A copy is updated, so the translation file in the source tree is never changed.
        std::filesystem::copy_file(VORNEL_SOURCE_DIR "/src/ui/translations/vornel_en.ts", ts);
        QProcess lupdate;
        lupdate.setProcessChannelMode(QProcess::MergedChannels);
        // Scans src/ui with src as the include path, with Japanese as the source language and
        // English as the target, and without writing source locations into the file.
        lupdate.start(QStringLiteral(VORNEL_LUPDATE),
                      {QStringLiteral("-I"), QStringLiteral(VORNEL_SOURCE_DIR "/src"),
                       QStringLiteral("-source-language"), QStringLiteral("ja_JP"),
                       QStringLiteral("-target-language"), QStringLiteral("en"),
                       QStringLiteral("-no-obsolete"), QStringLiteral("-locations"),
                       QStringLiteral("none"), QStringLiteral(VORNEL_SOURCE_DIR "/src/ui"),
                       QStringLiteral("-ts"), QString::fromStdString(ts)});
        QVERIFY(lupdate.waitForFinished(60000));
        QCOMPARE(lupdate.exitCode(), 0);
        const QString output = QString::fromUtf8(lupdate.readAll());
        // "(0 new and " in lupdate's summary means the copy already held every text found in the
        // code.
        QVERIFY2(output.contains(QStringLiteral("(0 new and ")), qPrintable(output));
        const std::string text = readFile(ts);
        // An entry marked unfinished or vanished fails the test, and the whole file is printed.
        QVERIFY2(text.find("type=\"unfinished\"") == std::string::npos, text.c_str());
        QVERIFY2(text.find("type=\"vanished\"") == std::string::npos, text.c_str());
    }
};

QTEST_MAIN(LanguageTest)
#include "language_test.moc"
