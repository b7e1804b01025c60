// Headless mode as a service manager sees it: exit codes that tell a failed start, --help,
// and SIGHUP re-reading the settings file while connections keep running.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "command.h"
#include "controller_harness.h"
#include "loopback.h"
#include "temp_dir.h"
#include "vornel_process.h"

using namespace std::chrono_literals;

namespace {

std::string tunnel(const std::string& label, int inport, int outport) {
    return label + "|0|127.0.0.1|" + std::to_string(inport) + "|127.0.0.1|" +
           std::to_string(outport);
}

// The exact line the program prints once a service's listener is up.
std::string listening(const std::string& label, int port) {
    return "[" + label + "] Listening on 127.0.0.1 (127.0.0.1), port " + std::to_string(port);
}

// True only when the written text comes back unchanged, byte count and content, before the read
// times out.
bool echoes(int fd, const std::string& text) {
    return loopback::writeAll(fd, text.data(), text.size()) &&
           loopback::readExactly(fd, text.size(), 5000) == text;
}

// Opens a new connection each time, so it shows that the port is served now, apart from any
// connection already open.
bool tunnelEchoes(int port) {
    const int fd = loopback::connectTo(port);
    if (fd < 0) return false;
    const bool ok = echoes(fd, "through");
    loopback::closeFd(fd);
    return ok;
}

// True when the connect fails, meaning nothing listens on the port any more.
bool refused(int port) {
    const int fd = loopback::connectTo(port);
    if (fd < 0) return true;
    loopback::closeFd(fd);
    return false;
}

}  // namespace

// Each case starts its own headless process. It must end with code 1, print the version and
// settings path first, and print the case's reason last.
TEST(HeadlessConventions, ExitCodeOneWhenTheStartCannotServeAnything) {
    TempDir dir;
    loopback::Listener taken;
    const std::string ini = dir.file("brenx.ini");
    const std::string version = "Vornel v1.17, settings file ";
    struct Case {
        const char* what;
        std::string config;  // the --config value
        std::string text;    // written to `config` unless empty
        // The final message, the one that says why nothing can be served.
        std::string lastLine;
    } cases[] = {
        {"the --config file is missing", dir.file("absent.ini"), "",
         "Settings file " + dir.file("absent.ini") + " cannot be read: No such file or directory"},
        {"the --config file is a folder", dir.path(), "",
         "Settings file " + dir.path() + " cannot be read: Is a directory"},
        {"no services", ini, "[main]\ncount=0\n", "No services defined !"},
        {"every service disabled", ini, "[main]\ncount=1\n[Service-0]\nlabel=off\nenabled=0\n",
         "Not one service is enabled: there is nothing to listen on"},
        {"every enabled service fails to bind", ini,
         iniText("", {tunnel("busy", taken.port, 9), "nohost|0|nowhere.invalid|1|127.0.0.1|9"}),
         "Not one enabled service could be listened on: Vornel ends"},
    };
    for (const Case& c : cases) {
        // The missing-file and folder cases write nothing. The other cases overwrite the same ini
        // path, so each one sees only its own text.
        if (!c.text.empty()) writeFile(c.config, c.text);
        VornelProcess p({"--headless", "--config", c.config});
        EXPECT_EQ(p.waitExit(), 1) << c.what;
        const std::vector<std::string> m = p.messages();
        ASSERT_FALSE(m.empty()) << c.what;
        // The first line names the --config value even when that file cannot be read.
        EXPECT_EQ(m.front(), version + c.config) << c.what;
        // Printing every message on failure shows which lines came instead.
        EXPECT_EQ(m.back(), c.lastLine) << c.what << "\n" << ::testing::PrintToString(m);
    }
}

// One of two services fails because its port is held, yet the program keeps running. SIGTERM and
// SIGINT must each then end it with code 0, each in a fresh process.
TEST(HeadlessConventions, OneServiceListeningKeepsItRunningAndSignalsEndItWithZero) {
    TempDir dir;
    loopback::Listener taken;
    const int free = loopback::unusedPort();
    writeFile(dir.file("brenx.ini"),
              iniText("", {tunnel("busy", taken.port, 9), tunnel("ok", free, 9)}));
    for (int sig : {SIGTERM, SIGINT}) {
        VornelProcess p({"--headless", "--config", dir.file("brenx.ini")});
        ASSERT_TRUE(p.waitForLine(listening("ok", free)));
        EXPECT_TRUE(p.waitForLineContaining("[busy] Reason: Address already in use"));
        // This 300 ms wait must time out: the give-up line must not appear while one service still
        // listens.
        EXPECT_FALSE(p.waitForLineContaining("Not one enabled service", 300ms));
        p.signal(sig);
        EXPECT_EQ(p.waitExit(), 0) << sig;
    }
}

// Only substrings of the help text are checked, so the wording around them may change.
TEST(HeadlessConventions, HelpNamesOptionsSearchOrderSignalsAndExitCodes) {
    const CommandResult r = runCommand(shellQuote(VornelProcess::binary()) + " --help");
    EXPECT_EQ(r.exitCode, 0);
    for (const char* part :
         {"--headless", "--config PATH", "--check", "--version", "brenx.ini beside the executable",
          "$XDG_CONFIG_HOME/vornel/brenx.ini", "~/.config/vornel/brenx.ini", "SIGINT, SIGTERM",
          "SIGHUP", "Exit codes:", "  2  a wrong command"}) {
        EXPECT_NE(r.output.find(part), std::string::npos) << part << "\n" << r.output;
    }
}

// After the reload, keep stays, change moves to a new port, gone is dropped and new is added,
// while one connection through keep is used throughout.
TEST(HeadlessConventions, SighupAddsChangesAndRemovesServicesWhileAConnectionKeepsFlowing) {
    TempDir dir;
    loopback::Server echo(loopback::Server::echo());
    // Five distinct ports, so every listener in the old and the new settings can be told apart by
    // its port.
    const int keep = loopback::unusedPort(), changed = loopback::unusedPort(),
              moved = loopback::unusedPort(), gone = loopback::unusedPort(),
              added = loopback::unusedPort();
    const std::string ini = dir.file("brenx.ini");
    writeFile(
        ini, iniText("", {tunnel("keep", keep, echo.port()), tunnel("change", changed, echo.port()),
                          tunnel("gone", gone, echo.port())}));
    VornelProcess p({"--headless", "--config", ini});
    // gone is the last service in the first file; the test waits for its listener before
    // connecting through keep.
    ASSERT_TRUE(p.waitForLine(listening("gone", gone))) << p.standardError();
    const int open = loopback::connectTo(keep);
    ASSERT_GE(open, 0);
    ASSERT_TRUE(echoes(open, "before"));

    // The file is rewritten before SIGHUP, so the signal re-reads the new service list.
    writeFile(ini,
              iniText("", {tunnel("keep", keep, echo.port()), tunnel("change", moved, echo.port()),
                           tunnel("new", added, echo.port())}));
    p.signal(SIGHUP);
    // The open connection carries data the whole time the services are being replaced.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    int rounds = 0;
    // Polls in 20 ms steps for the new service, sending a numbered echo through the open
    // connection each round. Any failed echo ends the test, and the 10 s deadline bounds the loop.
    while (!p.waitForLine(listening("new", added), 1, 20ms) &&
           std::chrono::steady_clock::now() < deadline) {
        ASSERT_TRUE(echoes(open, "during-" + std::to_string(rounds++)));
    }
    ASSERT_TRUE(p.waitForLine(listening("new", added)));
    EXPECT_TRUE(p.waitForLine("Reloading the settings file " + ini + " (SIGHUP)"));
    // The reload names each difference; for change it shows the old and the new inport.
    EXPECT_TRUE(p.waitForLine("Reload: [change] changed: inport " + std::to_string(changed) +
                              " -> " + std::to_string(moved)));
    EXPECT_TRUE(p.waitForLine("Reload: [gone] removed"));
    EXPECT_TRUE(p.waitForLine("Reload: [new] added"));
    EXPECT_TRUE(p.waitForLine(listening("change", moved)));
    EXPECT_TRUE(p.waitForLine(listening("keep", keep), 2));
    EXPECT_TRUE(echoes(open, "after"));
    EXPECT_TRUE(tunnelEchoes(added));
    EXPECT_TRUE(tunnelEchoes(moved));
    EXPECT_TRUE(tunnelEchoes(keep));
    // The removed service, and the old port of the moved one, must no longer accept connections.
    EXPECT_TRUE(refused(gone));
    EXPECT_TRUE(refused(changed));

    // The same file again changes nothing; an unreadable one keeps what runs.
    p.signal(SIGHUP);
    // A second SIGHUP with the same file must report that nothing changed.
    EXPECT_TRUE(p.waitForLine("Reload: the services are unchanged"));
    // Deleting the file makes the next reload fail to read it, yet the running services and the
    // open connection must carry on.
    std::filesystem::remove(ini);
    p.signal(SIGHUP);
    EXPECT_TRUE(p.waitForLine("Reload: the settings in use stay as they are"));
    EXPECT_TRUE(
        p.waitForLine("Settings file " + ini + " cannot be read: No such file or directory"));
    EXPECT_TRUE(echoes(open, "still"));
    EXPECT_TRUE(tunnelEchoes(added));

    p.signal(SIGTERM);
    EXPECT_EQ(p.waitExit(), 0);
    // On SIGTERM the program closes the connection it still carries, which the test sees as the
    // peer's end within the wait.
    EXPECT_TRUE(loopback::waitClosed(open, 2000));
    loopback::closeFd(open);
}
