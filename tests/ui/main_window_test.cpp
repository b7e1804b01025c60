// The main window and the tray icon over a real controller: title, tooltip and picture
// across real connections, run control from the buttons and the tray menu, the exit paths,
// hiding into the tray, and the desktop program's own orderly end on signals.
#include <signal.h>

#include <QAction>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QThread>
#include <chrono>
#include <thread>

#include "app/app_controller.h"
#include "controller_harness.h"
#include "desktop_harness.h"
#include "loopback.h"
#include "ui/about_dialog.h"
#include "ui/vornel_icons.h"
#include "vornel_process.h"

namespace {

// Builds the title that the window and the tray tooltip must both show, so a single format serves
// both checks; for example, title(2) ends in "Connections : 2".
QString title(int count) {
    return QStringLiteral("Vornel v1.17 - Connections : %1").arg(count);
}

// Writes the text and then reads back exactly as many bytes, waiting up to 5000 ms. It returns
// true only when the echo matches, which proves the client's data went through the tunnel to the
// echo backend and back.
bool roundTrip(int fd, const std::string& text) {
    return loopback::writeAll(fd, text.data(), text.size()) &&
           loopback::readExactly(fd, text.size(), 5000) == text;
}

// The tests count these exact log lines to tell how many times the "tun" listener has come up and
// gone down.
const QString kListening = QStringLiteral("[tun] Listening on 127.0.0.1 (127.0.0.1), port 0");
const QString kStopped = QStringLiteral("[tun] Stopped listening on 127.0.0.1 (127.0.0.1), port 0");

}  // namespace

class MainWindowTest : public QObject {
    Q_OBJECT

  private slots:
    // Opens and closes real client connections one at a time. After each one it checks that the
    // title, the tray tooltip and the lower half of the tray picture show the new count, and that
    // exit hides the tray icon.
    void titleTooltipAndTrayPictureFollowTheConnectionCount() {
        loopback::Server backend(loopback::Server::echo());
        DesktopHarness h(iniText("/nonexistent.pem", {tunnelTo("tun", backend.port())}));
        MainWindow& w = h.window();
        QCOMPARE(w.windowTitle(), title(0));
        QVERIFY(h.waitForLog(kListening));
        // boundPort(0) gives the listening port of the first service, and clients connect there
        // rather than to the backend.
        const int port = h.boundPort(0);

        // Each row: connections open afterwards, opened (+) or closed (-) one at a time.
        struct Step {
            int delta;
            int count;
        };
        // The count column must match the running total, because the loop never computes it:
        // starting from 0, the rows go +1 to 1, +1 to 2, -1 to 1 and -1 to 0.
        const Step steps[] = {{+1, 1}, {+1, 2}, {-1, 1}, {-1, 0}};
        std::vector<int> clients;
        for (const Step& step : steps) {
            if (step.delta > 0) {
                int fd = loopback::connectTo(port);
                QVERIFY(fd >= 0);
                // The round trip makes sure the proxied connection carries data before the title
                // is awaited, so the count cannot be checked too early.
                QVERIFY(roundTrip(fd, "hello"));
                clients.push_back(fd);
            } else {
                // Closes the newest client. No closing row comes before enough opening rows, so
                // clients is never empty here.
                loopback::closeFd(clients.back());
                clients.pop_back();
            }
            // The title changes asynchronously, so it is polled for up to 10 s. The tooltip and
            // the picture are then compared directly, since they are expected to change together
            // with the title.
            QTRY_COMPARE_WITH_TIMEOUT(w.windowTitle(), title(step.count), 10000);
            QCOMPARE(w.trayIcon().toolTip(), title(step.count));
            // Any nonzero count must give the active colour and zero the idle one, so 1 and 2 look
            // the same.
            QCOMPARE(lowerHalfColour(w.trayIcon().icon()), step.count != 0
                                                               ? vornel_icons::kActiveLowerHalf
                                                               : vornel_icons::kIdleLowerHalf);
        }
        // exit() reports whether the program ended, and once it has, the tray icon must no longer
        // be visible.
        QVERIFY(h.exit());
        QVERIFY(!w.trayIcon().isVisible());
    }

    // Drives pause, stop and start from the buttons and from the tray menu. After each action it
    // checks the Start/Stop label, the Pause button, the controller's paused flag and the running
    // counts of listener start and stop lines, then tries Clear log.
    void startStopPauseAndTrayMenuFollowRunControl() {
        loopback::Server backend(loopback::Server::echo());
        DesktopHarness h(iniText("/nonexistent.pem", {tunnelTo("tun", backend.port())}));
        QPushButton* pause = h.button("pauseButton");
        QPushButton* startStop = h.button("startStopButton");
        QVERIFY(pause->isCheckable());
        // The button reads "&Stop" only once the listener runs, so this wait also waits for
        // start-up; the ampersand marks the keyboard mnemonic.
        QTRY_COMPARE_WITH_TIMEOUT(startStop->text(), QStringLiteral("&Stop"), 10000);
        QAction* trayStartStop = h.window().trayMenu().actions().at(0);
        // Emits aboutToShow before triggering, as a real menu opening would, so the entry is
        // refreshed before it is used.
        auto clickTrayStartStop = [&] {
            emit h.window().trayMenu().aboutToShow();
            trayStartStop->trigger();
        };

        // Each row acts, then the label, the Pause button and the held listener must agree,
        // and the tray menu's first entry shows the label.
        struct Step {
            const char* what;
            std::function<void()> act;
            const char* label;
            bool paused;
            int listening;  // "Listening on" lines so far
            int stopped;    // "Stopped listening" lines so far
        };
        // Pausing keeps the listener, so the counts stay at 1 Listening and 0 Stopped. "stop while
        // paused" stops it and also clears the pause. Each start adds one Listening line, so the
        // last row expects 3 Listening and 2 Stopped lines.
        const Step steps[] = {
            {"pause", [&] { QTest::mouseClick(pause, Qt::LeftButton); }, "&Stop", true, 1, 0},
            {"release", [&] { QTest::mouseClick(pause, Qt::LeftButton); }, "&Stop", false, 1, 0},
            {"pause again", [&] { QTest::mouseClick(pause, Qt::LeftButton); }, "&Stop", true, 1, 0},
            {"stop while paused", [&] { QTest::mouseClick(startStop, Qt::LeftButton); }, "&Start",
             false, 1, 1},
            {"start", [&] { QTest::mouseClick(startStop, Qt::LeftButton); }, "&Stop", false, 2, 1},
            {"stop from the tray", clickTrayStartStop, "&Start", false, 2, 2},
            {"start from the tray", clickTrayStartStop, "&Stop", false, 3, 2},
        };
        for (const Step& step : steps) {
            step.act();
            QTRY_COMPARE_WITH_TIMEOUT(startStop->text(), QString::fromUtf8(step.label), 10000);
            // Waits until the line has appeared that many times in total, and on failure prints
            // the step's name.
            QVERIFY2(h.waitForLog(kListening, step.listening), step.what);
            QVERIFY2(h.waitForLog(kStopped, step.stopped), step.what);
            QCOMPARE(pause->isChecked(), step.paused);
            QCOMPARE(h.app().isPaused(), step.paused);
            // The tray entry's text is refreshed only when the menu is about to show, so the
            // signal is emitted before the label is read.
            emit h.window().trayMenu().aboutToShow();
            QCOMPARE(trayStartStop->text(), QString::fromUtf8(step.label));
        }

        // Clear log empties the view; the next message starts it afresh.
        h.click("clearLogButton");
        // Polled, since the view empties through events rather than at once.
        QTRY_VERIFY(h.logLines().isEmpty());
        h.app().logMessage("after clearing");
        // The new message must be the only line, which shows that nothing cleared came back.
        QTRY_COMPARE(h.logLines(), QStringList{QStringLiteral("after clearing")});
    }

    // Each row picks one way out. hiddenAtOnce says whether the window is hidden straight away,
    // and only the tray menu's Exit leaves it shown.
    void exitPathsEndOnlyAfterEveryConnectionHasClosed_data() {
        QTest::addColumn<int>("path");
        QTest::addColumn<bool>("hiddenAtOnce");
        QTest::newRow("Exit button") << 0 << true;
        QTest::newRow("close box") << 1 << true;
        QTest::newRow("tray menu Exit") << 2 << false;
        QTest::newRow("signal") << 3 << true;
    }
    // With one live connection, takes the row's way out. It then requires the program to end
    // within 20 s with the controller closing and the tray icon gone, the client to see its socket
    // closed from the far side, and the log to record both the closed connection and the stopped
    // listener.
    void exitPathsEndOnlyAfterEveryConnectionHasClosed() {
        QFETCH(int, path);
        QFETCH(bool, hiddenAtOnce);
        loopback::Server backend(loopback::Server::echo());
        DesktopHarness h(iniText("/nonexistent.pem", {tunnelTo("tun", backend.port())}));
        MainWindow& w = h.window();
        QVERIFY(h.waitForLog(kListening));
        const int client = loopback::connectTo(h.boundPort(0));
        QVERIFY(roundTrip(client, "bye"));
        // A count of 1 confirms that the connection is held open before exit begins, so shutdown
        // has a connection to close.
        QTRY_COMPARE_WITH_TIMEOUT(w.windowTitle(), title(1), 10000);

        switch (path) {
            case 0:
                h.click("exitButton");
                break;
            case 1:
                w.close();
                break;
            case 2:
                emit w.trayMenu().aboutToShow();
                // Exit is the last action of the tray menu.
                w.trayMenu().actions().last()->trigger();
                break;
            default:
                // Calls the window's signal route directly;
                // desktopProgramShutsDownInOrderOnSignals sends real signals to a separate
                // process.
                w.exitOnSignal();
                break;
        }
        // Checked right after the action and before waiting, so the hide must happen
        // synchronously.
        QCOMPARE(w.isVisible(), !hiddenAtOnce);
        // The program may end only after the connection has been closed; the log checks below
        // confirm that it was closed.
        QVERIFY(DesktopHarness::waitUntil([&] { return h.ended(); }, 20000));
        QVERIFY(h.app().isClosing());
        QVERIFY(!w.trayIcon().isVisible());
        QVERIFY(loopback::waitClosed(client, 5000));
        loopback::closeFd(client);
        const std::string log = h.app().activityLog().viewText();
        QVERIFY(log.find("[tun] Closing connection from 127.0.0.1") != std::string::npos);
        QVERIFY(log.find(kStopped.toStdString()) != std::string::npos);
    }

    // Crosses tray present and absent with the three ways of hiding, giving six rows.
    void escapeMinimiseAndAutominimizeHideIntoTheTrayOnlyWhenThereIsOne_data() {
        QTest::addColumn<bool>("tray");
        QTest::addColumn<int>("how");  // 0 Escape, 1 minimise, 2 autominimize at start-up
        QTest::newRow("Escape, tray") << true << 0;
        QTest::newRow("minimise, tray") << true << 1;
        QTest::newRow("autominimize, tray") << true << 2;
        QTest::newRow("Escape, no tray") << false << 0;
        QTest::newRow("minimise, no tray") << false << 1;
        QTest::newRow("autominimize, no tray") << false << 2;
    }
    // With a tray, the window must end up hidden rather than minimised, and one tray click must
    // show it again. Without a tray, it must end up minimised and still visible. No row may start
    // closing the program.
    void escapeMinimiseAndAutominimizeHideIntoTheTrayOnlyWhenThereIsOne() {
        QFETCH(bool, tray);
        QFETCH(int, how);
        // Without services [main] is the last section of the file.
        DesktopHarness h(iniText("/nonexistent.pem", {}) + (how == 2 ? "autominimize=1\n" : ""));
        MainWindow& w = h.window();
        w.setTrayAvailable(tray);  // before the posted autominimize runs
        if (how == 0) QTest::keyClick(&w, Qt::Key_Escape);
        if (how == 1) w.showMinimized();
        if (tray) {
            // Hidden, not minimised: a tray click brings it back as it was.
            QTRY_VERIFY(!w.isVisible());
            QVERIFY(!w.isMinimized());
            QVERIFY(w.trayIcon().isVisible());
            // Trigger is a plain click on the tray icon.
            w.trayActivated(QSystemTrayIcon::Trigger);
            QVERIFY(w.isVisible());
        } else {
            // Polled, because the minimise, like the posted autominimize, may take effect only
            // after events are processed.
            QTRY_VERIFY(w.isMinimized());
            QVERIFY(w.isVisible());
        }
        QVERIFY(!h.app().isClosing());
    }

    // Checks that a tray click toggles the window and a context click does not. An open About
    // dialog must block the click and disable every tray entry. After Exit from the tray, clicks
    // must be ignored until the program ends.
    void trayClicksToggleTheWindowUnlessADialogIsOpenOrTheProgramCloses() {
        loopback::Server backend(loopback::Server::echo());
        DesktopHarness h(iniText("/nonexistent.pem", {tunnelTo("tun", backend.port())}));
        MainWindow& w = h.window();
        QVERIFY(h.waitForLog(kListening));

        w.trayActivated(QSystemTrayIcon::Trigger);
        QVERIFY(!w.isVisible());
        // The context activation must leave the window hidden.
        w.trayActivated(QSystemTrayIcon::Context);
        QVERIFY(!w.isVisible());
        w.trayActivated(QSystemTrayIcon::Trigger);
        QVERIFY(w.isVisible());

        w.showAbout();
        // Finds the modal dialog that showAbout opened.
        auto* about = DesktopHarness::openDialog<AboutDialog>();
        QVERIFY(about != nullptr);
        w.trayActivated(QSystemTrayIcon::Trigger);
        QVERIFY(w.isVisible());
        emit w.trayMenu().aboutToShow();
        // While the dialog is open, every entry of the tray menu must be disabled once the menu is
        // refreshed.
        for (QAction* action : w.trayMenu().actions()) QVERIFY(!action->isEnabled());
        QTest::mouseClick(about->findChild<QPushButton*>(QStringLiteral("closeButton")),
                          Qt::LeftButton);
        // Once no modal dialog remains, the entries must be enabled again.
        QTRY_VERIFY(DesktopHarness::openDialog<QDialog>() == nullptr);
        emit w.trayMenu().aboutToShow();
        for (QAction* action : w.trayMenu().actions()) QVERIFY(action->isEnabled());

        // Exit from the tray leaves the window as it is. The first pass of shutdown asks the
        // listener to stop; until it has, clicks on the icon do nothing.
        w.trayMenu().actions().last()->trigger();
        // Delivers the calls queued to the window now rather than waiting for the event loop. This
        // runs the first shutdown pass, so isClosing is set while ended is still false.
        QCoreApplication::sendPostedEvents(&w, QEvent::MetaCall);
        QVERIFY(h.app().isClosing());
        QVERIFY(!h.ended());
        w.trayActivated(QSystemTrayIcon::Trigger);
        QVERIFY(w.isVisible());
        QVERIFY(DesktopHarness::waitUntil([&] { return h.ended(); }, 20000));
    }

    // Tasks posted from another thread for a later time run on the window's thread, not
    // before their time, and one whose time has passed runs at once.
    void timedTasksRunOnTheWindowThreadNoSoonerThanDue() {
        // No services, since only the window's task queue is used.
        DesktopHarness h(iniText("/nonexistent.pem", {}));
        MainWindow& w = h.window();
        using Clock = std::chrono::steady_clock;
        struct Ran {
            Clock::time_point at;
            bool onWindowThread = false;
            int order = 0;
        };
        Ran later, past;
        int ranCount = 0;
        // The later task falls due 150 ms from now.
        const Clock::time_point due = Clock::now() + std::chrono::milliseconds(150);
        // Posts from a plain std::thread to exercise posting across threads. The second task is
        // already one second overdue, so it must run first: past.order is 1 and later.order is 2.
        std::thread poster([&] {
            w.postAt(due, [&] {
                later = {Clock::now(), QThread::currentThread() == w.thread(), ++ranCount};
            });
            w.postAt(Clock::now() - std::chrono::seconds(1), [&] {
                past = {Clock::now(), QThread::currentThread() == w.thread(), ++ranCount};
            });
        });
        // Joined before waiting, so both posts have been made and the references captured by the
        // thread are no longer touched by it.
        poster.join();
        QVERIFY(DesktopHarness::waitUntil([&] { return ranCount == 2; }, 5000));
        QCOMPARE(past.order, 1);
        QCOMPARE(later.order, 2);
        // Proves that the later task did not run before its due time.
        QVERIFY(later.at >= due);
        QVERIFY(later.onWindowThread);
        QVERIFY(past.onWindowThread);
    }

    // Both SIGTERM and SIGINT must lead to the same orderly end.
    void desktopProgramShutsDownInOrderOnSignals_data() {
        QTest::addColumn<int>("signal");
        QTest::newRow("SIGTERM") << SIGTERM;
        QTest::newRow("SIGINT") << SIGINT;
    }
    // Runs the desktop program as a separate process with a temporary config and log file, and
    // waits for its listener line in the log. It then sends the row's signal and requires exit
    // status 0 within 20 s and a Stopped line in the log.
    void desktopProgramShutsDownInOrderOnSignals() {
        QFETCH(int, signal);
        TempDir dir;
        const std::string logfile = dir.file("vornel.log");
        loopback::Server backend(loopback::Server::echo());
        writeFile(dir.file("brenx.ini"),
                  iniText("/nonexistent.pem", {tunnelTo("tun", backend.port())}, logfile));
        VornelProcess program({"--config", dir.file("brenx.ini")});
        QVERIFY(DesktopHarness::waitUntil(
            [&] { return readFile(logfile).find(kListening.toStdString()) != std::string::npos; }));
        program.signal(signal);
        QCOMPARE(program.waitExit(std::chrono::seconds(20)), 0);
        QVERIFY(readFile(logfile).find(kStopped.toStdString()) != std::string::npos);
    }
};

// Supplies main, which creates the application object that the widgets need before the test slots
// run.
QTEST_MAIN(MainWindowTest)
#include "main_window_test.moc"
