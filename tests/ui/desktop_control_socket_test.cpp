// The desktop program offers the same control socket as headless mode: a script lists the
// window's connections, cuts one and drives its run control, and the window shows what the
// script did; the window's own buttons and the socket share one state.
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <QPushButton>
#include <QTest>

#include "app/app_controller.h"
#include "controller_harness.h"
#include "desktop_harness.h"
#include "ftp_external_programs.h"
#include "loopback.h"
#include "vornel_process.h"

namespace {

struct Reply {
    int exitCode = -1;
    QString out;
    QString err;
};

// `vornel --ctl` as a script runs it, while this thread goes on serving the window. The
// program is started from a thread of its own by the tests' fork-and-exec, whose child runs
// nothing before exec (QProcess's does, which ThreadSanitizer refuses after threads exist).
Reply ctl(const std::string& socket, const QStringList& command) {
    std::vector<std::string> argv = {VornelProcess::binary(), "--ctl", socket};
    for (const QString& word : command) argv.push_back(word.toStdString());
    std::future<ftptest::ProgramResult> done =
        std::async(std::launch::async, [argv] { return ftptest::runProgram(argv, 30000); });
    DesktopHarness::waitUntil(
        [&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 35000);
    const ftptest::ProgramResult r = done.get();
    return {r.exitCode, QString::fromStdString(r.out), QString::fromStdString(r.err)};
}

}  // namespace

class DesktopControlSocketTest : public QObject {
    Q_OBJECT

  private slots:
    void aScriptListsCutsAndDrivesTheWindowsRunControl() {
        loopback::Server backend(loopback::Server::echo());
        TempDir sockets;
        const std::string socket = sockets.file("control");
        DesktopHarness h(iniText("/nonexistent.pem", {tunnelTo("tun", backend.port())}, {},
                                 "controlsocket=" + socket + "\n"));
        QVERIFY(h.waitForLog(
            QStringLiteral("Control socket listening on %1").arg(QString::fromStdString(socket))));
        QVERIFY(h.waitForLog(QStringLiteral("[tun] Listening on 127.0.0.1 (127.0.0.1), port 0")));
        QPushButton* pause = h.button("pauseButton");
        QPushButton* startStop = h.button("startStopButton");

        const int kept = loopback::connectTo(h.boundPort(0));
        const int cut = loopback::connectTo(h.boundPort(0));
        QVERIFY(loopback::roundTrip(kept, "kept"));
        QVERIFY(loopback::roundTrip(cut, "cut"));
        Reply r = ctl(socket, {QStringLiteral("list")});
        QCOMPARE(r.exitCode, 0);
        const QStringList lines = r.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 2);
        QString number;
        for (const QString& line : lines) {
            const QStringList fields = line.split(QLatin1Char(' '));
            QCOMPARE(fields.size(), 7);
            QCOMPARE(fields[1], QStringLiteral("tun"));
            if (fields[2].endsWith(QStringLiteral(":%1").arg(loopback::localPortOf(cut))))
                number = fields[0];
        }
        QVERIFY2(!number.isEmpty(), qPrintable(r.out));
        r = ctl(socket, {QStringLiteral("cut"), number});
        QCOMPARE(r.out, QStringLiteral("cut %1\n").arg(number));
        QVERIFY(loopback::waitClosed(cut, 5000));
        QVERIFY(loopback::roundTrip(kept, "still"));

        // The Pause button shows what the script did, and the script sees the button's state.
        struct Step {
            const char* command;
            const char* out;
            bool pressed;
        };
        const Step steps[] = {{"pause", "paused\n", true},
                              {"pause", "already paused\n", true},
                              {"resume", "resumed\n", false}};
        for (const Step& s : steps) {
            r = ctl(socket, {QString::fromLatin1(s.command)});
            QCOMPARE(r.exitCode, 0);
            QCOMPARE(r.out, QString::fromLatin1(s.out));
            QCOMPARE(pause->isChecked(), s.pressed);
            QCOMPARE(h.app().isPaused(), s.pressed);
        }
        QTest::mouseClick(pause, Qt::LeftButton);
        QVERIFY(h.app().isPaused());
        QCOMPARE(ctl(socket, {QStringLiteral("resume")}).out, QStringLiteral("resumed\n"));
        QVERIFY(!pause->isChecked());

        // Stop and start: the Start/Stop button's label follows.
        r = ctl(socket, {QStringLiteral("stop")});
        QCOMPARE(r.out, QStringLiteral("stopped\n"));
        QCOMPARE(startStop->text(), QStringLiteral("&Start"));
        QVERIFY(loopback::waitClosed(kept, 5000));
        r = ctl(socket, {QStringLiteral("start")});
        QCOMPARE(r.out, QStringLiteral("started\n"));
        QTRY_COMPARE_WITH_TIMEOUT(startStop->text(), QStringLiteral("&Stop"), 10000);

        QVERIFY(h.exit());
        struct stat st {};
        QVERIFY(::lstat(socket.c_str(), &st) != 0);
        loopback::closeFd(kept);
        loopback::closeFd(cut);
    }
};

QTEST_MAIN(DesktopControlSocketTest)
#include "desktop_control_socket_test.moc"
