// The general settings dialog over a real controller: what OK saves and logs, which log
// file gets the certificate warning, and that Cancel, Escape and the close box change
// nothing.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <unistd.h>

#include "app/app_controller.h"
#include "config/ini_file.h"
#include "controller_harness.h"
#include "desktop_harness.h"
#include "ui/general_settings_dialog.h"
#include "ui/modal_prompts.h"

namespace {

// The whole log line that the certificate change produces. It is compared exactly against view
// lines and found as a substring in log files.
const char* const kRestartMessage =
    "You have to restart this application to update the certificate information !";

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

}  // namespace

class GeneralSettingsDialogTest : public QObject {
    Q_OBJECT

  private slots:
    void confirmedSettingsAreSavedAndTheCertificateChangeLogged_data() {
        QTest::addColumn<QString>("certfile");  // empty: left as it is
        QTest::addColumn<QString>("logfile");   // empty: left as it is
        QTest::addColumn<bool>("tickAutominimize");
        QTest::addColumn<int>("close");  // 0 OK, 1 Cancel, 2 Escape, 3 close box
        QTest::addColumn<bool>("restartMessage");
        QTest::newRow("certificate, OK") << "new.pem"
                                         << "" << false << 0 << true;
        QTest::newRow("log file, OK") << ""
                                      << "new.log" << false << 0 << false;
        QTest::newRow("both, OK") << "new.pem"
                                  << "new.log" << false << 0 << true;
        QTest::newRow("start in the tray, OK") << ""
                                               << "" << true << 0 << false;
        QTest::newRow("everything, Cancel") << "new.pem"
                                            << "new.log" << true << 1 << false;
        QTest::newRow("everything, Escape") << "new.pem"
                                            << "new.log" << true << 2 << false;
        QTest::newRow("everything, close box") << "new.pem"
                                               << "new.log" << true << 3 << false;
    }
    void confirmedSettingsAreSavedAndTheCertificateChangeLogged() {
        QFETCH(QString, certfile);
        QFETCH(QString, logfile);
        QFETCH(bool, tickAutominimize);
        QFETCH(int, close);
        QFETCH(bool, restartMessage);

        TempDir scratch;
        const std::string oldLog = scratch.file("old.log");
        // The log starts in old.log, and the certificate path does not exist. With no services,
        // the "No services defined !" line shows that start-up has finished.
        DesktopHarness h(iniText("/nonexistent.pem", {}, oldLog));
        QVERIFY(h.waitForLog("No services defined !"));
        // Captured before the dialog opens, so the Cancel, Escape and close-box rows can prove the
        // file is unchanged byte for byte.
        const std::string iniBefore = readFile(h.iniPath());
        // An empty column leaves the field alone, so the expected saved value is the old one. For
        // example, row "log file, OK" expects certfile "/nonexistent.pem" and logfile
        // scratch/new.log.
        const std::string newCert =
            certfile.isEmpty() ? "/nonexistent.pem" : scratch.file(certfile.toStdString());
        const std::string newLog = logfile.isEmpty() ? oldLog : scratch.file(logfile.toStdString());

        auto* d = h.open<GeneralSettingsDialog>("generalSettingsButton");
        QVERIFY(d != nullptr);
        auto* certEdit = d->findChild<QLineEdit*>(QStringLiteral("certfile"));
        auto* logEdit = d->findChild<QLineEdit*>(QStringLiteral("logfile"));
        auto* autominimize = d->findChild<QCheckBox*>(QStringLiteral("autominimize"));
        QCOMPARE(certEdit->text(), QStringLiteral("/nonexistent.pem"));
        QCOMPARE(logEdit->text(), QString::fromStdString(oldLog));
        QVERIFY(!autominimize->isChecked());
        // The autohide box exists in the dialog but is not shown in it.
        QVERIFY(!d->findChild<QCheckBox*>(QStringLiteral("autohide"))->isVisibleTo(d));
        if (!certfile.isEmpty()) {
            // Selecting everything first makes the typed path replace the old text rather than
            // extend it.
            certEdit->selectAll();
            QTest::keyClicks(certEdit, QString::fromStdString(newCert));
        }
        if (!logfile.isEmpty()) {
            logEdit->selectAll();
            QTest::keyClicks(logEdit, QString::fromStdString(newLog));
        }
        if (tickAutominimize) DesktopHarness::toggle(autominimize);

        switch (close) {
            case 0:
                QTest::mouseClick(d->findChild<QPushButton*>("okButton"), Qt::LeftButton);
                break;
            case 1:
                QTest::mouseClick(d->findChild<QPushButton*>("cancelButton"), Qt::LeftButton);
                break;
            case 2:
                QTest::keyClick(d, Qt::Key_Escape);
                break;
            default:
                d->close();
                break;
        }
        // Polled, because the dialog may close only through the event loop.
        QTRY_VERIFY(DesktopHarness::openDialog<QDialog>() == nullptr);
        // A message logged after the dialog closes shows which log file is now in use. Waiting for
        // it in the view lets the file checks below run after it was logged.
        h.app().logMessage("probe");
        QVERIFY(h.waitForLog("probe"));

        // Only rows that change the certificate and press OK ("certificate, OK" and "both, OK")
        // put the warning in the view, and only once.
        QCOMPARE(h.countLog(kRestartMessage), restartMessage ? 1 : 0);
        // The warning goes to the log file as it was; the next message to the new one.
        const std::string inUse = close == 0 ? newLog : oldLog;
        // The warning lands in oldLog even in "both, OK", where the log file changes in the same
        // save. So the certificate change is logged before the new log file takes over.
        QCOMPARE(contains(readFile(oldLog), kRestartMessage), restartMessage);
        if (newLog != oldLog) QVERIFY(!contains(readFile(newLog), kRestartMessage));
        // "] probe\n" matches a stamped line whose message is exactly "probe".
        QVERIFY(contains(readFile(inUse), "] probe\n"));
        // When no new log file was typed, newLog equals oldLog equals inUse, and both of these
        // checks are skipped.
        if (inUse != oldLog) QVERIFY(!contains(readFile(oldLog), "probe"));
        if (inUse != newLog) QVERIFY(!contains(readFile(newLog), "probe"));

        // Any way of closing other than OK must leave the INI file exactly as it was.
        if (close != 0) {
            QCOMPARE(readFile(h.iniPath()), iniBefore);
            return;
        }
        // The file is read back through IniFile rather than compared as text, so only the three
        // keys checked here matter.
        IniFile ini;
        ini.load(h.iniPath());
        QCOMPARE(ini.getString("main", "certfile", ""), newCert);
        QCOMPARE(ini.getString("main", "logfile", ""), newLog);
        QCOMPARE(ini.getInt("main", "autominimize"), tickAutominimize ? 1 : 0);
        // The running controller takes the new certificate path too, not only the file.
        QCOMPARE(h.app().settings().certfile, newCert);
    }

    // A save that fails is never silent: a log line and a message box name the file and the
    // reason.
    void failedSaveIsLoggedAndShownInAMessageBox() {
        DesktopHarness h(iniText("/nonexistent.pem", {}));
        QVERIFY(h.waitForLog("No services defined !"));
        // The INI file becomes a dangling symlink into a directory "missing" that does not exist.
        // The expected message shows that the save looks for its temporary file in the link
        // target's directory, and fails there.
        QVERIFY(::unlink(h.iniPath().c_str()) == 0);
        QVERIFY(::symlink("missing/brenx.ini", h.iniPath().c_str()) == 0);
        const QString expected =
            QString::fromStdString("Unable to save the settings to " + h.iniPath() +
                                   ": cannot create a temporary file in " + h.file("missing") +
                                   ": No such file or directory");

        // The box is answered beforehand, so it never waits for a click.
        MessageBox::setNextAnswer(QMessageBox::Ok);
        auto* d = h.open<GeneralSettingsDialog>("generalSettingsButton");
        QVERIFY(d != nullptr);
        // Ticking a box gives OK something to save.
        DesktopHarness::toggle(d->findChild<QCheckBox*>(QStringLiteral("autominimize")));
        QTest::mouseClick(d->findChild<QPushButton*>("okButton"), Qt::LeftButton);
        QVERIFY(h.waitForLog(expected));
        // Polled, because the box may appear only after the log line. Its answer was set
        // beforehand, so nothing has to click it.
        QTRY_COMPARE_WITH_TIMEOUT(MessageBox::lastText(), expected, 10000);
        QCOMPARE(MessageBox::lastCaption(), QStringLiteral("Vornel"));
        // The new value stays in the controller's settings even though the file could not be
        // written.
        QCOMPARE(h.app().settings().autominimize, 1);
    }

    // The Browse buttons ask for a file in a dialog that starts at the file in the field and
    // filters by kind; the chosen file goes into the field, and OK saves it. A cancelled
    // dialog leaves the field as it was.
    void browseButtonsFillTheFieldAndCancelLeavesIt_data() {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("chosen");  // empty: the dialog is cancelled
        QTest::addColumn<QStringList>("filters");
        QTest::addColumn<QString>("suffix");
        const QStringList pem{"PEM file (*.pem)"};
        // In the recorded request, each log filter carries its pattern twice. The open dialog in
        // logFileBrowseShowsAllFilesUnderAllFiles shows each filter's name only once.
        const QStringList log{"LOG file (*.log) (*.log)", "All files (*.*) (*)"};
        QTest::newRow("certificate, chosen") << "certfileBrowse"
                                             << "certfile"
                                             << "chosen.pem" << pem << "pem";
        QTest::newRow("certificate, cancelled") << "certfileBrowse"
                                                << "certfile"
                                                << "" << pem << "pem";
        QTest::newRow("log file, chosen") << "logfileBrowse"
                                          << "logfile"
                                          << "chosen.log" << log << "log";
        QTest::newRow("log file, cancelled") << "logfileBrowse"
                                             << "logfile"
                                             << "" << log << "log";
    }
    void browseButtonsFillTheFieldAndCancelLeavesIt() {
        QFETCH(QString, button);
        QFETCH(QString, field);
        QFETCH(QString, chosen);
        QFETCH(QStringList, filters);
        QFETCH(QString, suffix);

        TempDir files;
        const std::string oldCert = files.file("old.pem"), oldLog = files.file("old.log");
        DesktopHarness h(iniText(oldCert, {}, oldLog));
        QVERIFY(h.waitForLog("No services defined !"));
        auto* d = h.open<GeneralSettingsDialog>("generalSettingsButton");
        QVERIFY(d != nullptr);
        auto* edit = d->findChild<QLineEdit*>(field);
        const QString before = edit->text();
        // With chosen empty, the next file dialog is answered with an empty name and so acts as a
        // cancelled one.
        const QString path =
            chosen.isEmpty() ? QString() : QString::fromStdString(files.file(chosen.toStdString()));
        FileDialog::setNextFileName(path);
        QTest::mouseClick(d->findChild<QPushButton*>(button), Qt::LeftButton);

        // The request records what the Browse button asked for: the starting file, the filters and
        // the default suffix.
        const FileDialog::Request asked = FileDialog::lastRequest();
        // The dialog starts at the field's current text, for example files/old.pem for
        // certfileBrowse.
        QCOMPARE(asked.selectedFile, before);
        QCOMPARE(asked.nameFilters, filters);
        QCOMPARE(asked.defaultSuffix, suffix);
        QCOMPARE(edit->text(), chosen.isEmpty() ? before : path);

        // OK saves whatever the field now holds. The INI key therefore equals the chosen path, or
        // the old value after a cancel.
        QTest::mouseClick(d->findChild<QPushButton*>("okButton"), Qt::LeftButton);
        QTRY_VERIFY(DesktopHarness::openDialog<QDialog>() == nullptr);
        IniFile ini;
        ini.load(h.iniPath());
        QCOMPARE(QString::fromStdString(ini.getString("main", field.toStdString(), "")),
                 chosen.isEmpty() ? before : path);
    }

    // The log file's browse dialog offers "LOG file (*.log)" and "All files (*.*)"; the
    // second shows every file, also those without a dot in their names.
    void logFileBrowseShowsAllFilesUnderAllFiles() {
        TempDir files;
        // One file matches *.log, one has no dot in its name, and one has a different suffix.
        for (const char* name : {"app.log", "server", "notes.txt"})
            writeFile(files.file(name), "x");
        DesktopHarness h(iniText("/nonexistent.pem", {}, files.file("app.log")));
        QVERIFY(h.waitForLog("No services defined !"));
        auto* d = h.open<GeneralSettingsDialog>("generalSettingsButton");
        QVERIFY(d != nullptr);

        // The file dialog runs its own event loop: a timer inside it drives it.
        QStringList filters;
        // logNames holds the listing under the first filter and allNames the listing under the
        // second. ticks limits how long each listing is waited for.
        QStringList logNames, allNames;
        int ticks = 0;
        QTimer poll;
        poll.setInterval(20);
        // Each tick does nothing until a QFileDialog is the active modal window and its type combo
        // and list view can be found.
        QObject::connect(&poll, &QTimer::timeout, [&] {
            auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            if (dialog == nullptr) return;
            auto* combo = dialog->findChild<QComboBox*>(QStringLiteral("fileTypeCombo"));
            auto* view = dialog->findChild<QListView*>(QStringLiteral("listView"));
            if (combo == nullptr || view == nullptr) return;
            QStringList shown;
            // Reads the names the list view shows under its current root, that is, the current
            // directory.
            for (int r = 0; r < view->model()->rowCount(view->rootIndex()); ++r) {
                shown << view->model()->index(r, 0, view->rootIndex()).data().toString();
            }
            ++ticks;
            // The filter names are recorded once, on the first tick that finds the dialog.
            if (filters.isEmpty()) {
                for (int i = 0; i < combo->count(); ++i) filters << combo->itemText(i);
            }
            if (logNames.isEmpty()) {
                // The listing may fill in after the dialog opens. So each tick waits until app.log
                // shows, or until 200 ticks (about 4 s at 20 ms) have passed, and then keeps
                // whatever is shown.
                if (!shown.contains(QStringLiteral("app.log")) && ticks < 200) return;
                logNames = shown;
                combo->setFocus();
                // The tick returns right away, so the next tick reads the list under the new
                // filter.
                QTest::keyClick(combo, Qt::Key_Down);  // the second entry, as a person picks it
                return;
            }
            // Waits the same way for "server", the file without a dot. The limit of 400 ticks is
            // counted from the first tick.
            if (!shown.contains(QStringLiteral("server")) && ticks < 400) return;
            allNames = shown;
            // Rejecting the file dialog ends its event loop, which lets the click below return.
            dialog->reject();
        });
        poll.start();
        // The click returns only when the file dialog's own loop ends. The timer keeps firing
        // inside that loop and drives the dialog.
        QTest::mouseClick(d->findChild<QPushButton*>("logfileBrowse"), Qt::LeftButton);
        poll.stop();

        QCOMPARE(filters, (QStringList{"LOG file (*.log)", "All files (*.*)"}));
        logNames.sort();
        allNames.sort();
        // Under the first filter only app.log shows. Under "All files" the dotless server also
        // shows, together with notes.txt.
        QCOMPARE(logNames, (QStringList{"app.log"}));
        QCOMPARE(allNames, (QStringList{"app.log", "notes.txt", "server"}));
        // Escape closes the settings dialog without saving anything.
        QTest::keyClick(d, Qt::Key_Escape);
        QTRY_VERIFY(DesktopHarness::openDialog<QDialog>() == nullptr);
    }
};

QTEST_MAIN(GeneralSettingsDialogTest)
#include "general_settings_dialog_test.moc"
