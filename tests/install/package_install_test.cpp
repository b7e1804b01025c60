// The Debian package, built with Debian's own build flags: its dependencies and hardening,
// and, as root on a machine without Vornel installed, installed for real: `vornel
// --version` from the installed path, the man page, the service user, the units, and the
// system service's command line run as its unit runs it (user, capability, settings file,
// control socket), reloaded with SIGHUP and stopped with SIGTERM. Removed again (purged) at
// the end.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "command.h"
#include "loopback.h"
#include "temp_dir.h"
#include "vornel_process.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The value of `key=` in a unit file, or "".
std::string unitValue(const std::string& unit, const std::string& key) {
    // Returns the rest of the first line starting exactly with "key=". Leading blanks are not
    // skipped and later duplicates are ignored. Gives "" when no line matches.
    std::istringstream in(unit);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
    }
    return {};
}

// A port below 1024 that nothing listens on, or 0 (probed as root).
int freeLowPort() {
    // Tries ports 1023 down to 601. A port that accepts a connection is skipped, and the first one
    // where connectTo fails is returned. It returns 0 only if all of them accepted.
    for (int port = 1023; port > 600; --port) {
        const int fd = loopback::connectTo(port);
        if (fd >= 0) {
            loopback::closeFd(fd);
            continue;
        }
        return port;
    }
    return 0;
}

class Package : public ::testing::Test {
  protected:
    // Builds the package once for the whole suite. The last line of the script's output is taken
    // as the .deb path. For "...\n/p/x.deb\n", searching from size-2 skips the final newline, and
    // the substring drops it. This assumes the output ends with a newline. A failed build leaves
    // deb_ empty, and SetUp then fails each test and prints the build output.
    static void SetUpTestSuite() {
        const CommandResult r = runCommand(shellQuote(VORNEL_SOURCE_DIR "/scripts/build-deb.sh") +
                                           " " + shellQuote(VORNEL_BUILD_DIR "/package"));
        buildOutput_ = new std::string(r.output);
        const size_t last = r.output.find_last_of('\n', r.output.size() - 2);
        deb_ =
            new std::string(r.exitCode == 0 ? r.output.substr(last + 1, r.output.size() - last - 2)
                                            : std::string());
    }
    static void TearDownTestSuite() {
        delete buildOutput_;
        delete deb_;
    }
    // Runs before every test, so each one stops early when the build produced no file.
    void SetUp() override {
        ASSERT_FALSE(deb_->empty()) << *buildOutput_;
        ASSERT_TRUE(fs::is_regular_file(*deb_)) << *deb_;
    }
    // dpkg-deb prints the field with its trailing newline, which is why the expected values end in
    // "\n".
    static std::string field(const std::string& name) {
        return runCommand("dpkg-deb -f " + shellQuote(*deb_) + " " + name).output;
    }

    static std::string* buildOutput_;
    static std::string* deb_;
};

std::string* Package::buildOutput_ = nullptr;
std::string* Package::deb_ = nullptr;

}  // namespace

TEST_F(Package, NamesItsDependenciesAndConfigurationFile) {
    EXPECT_EQ(field("Package"), "vornel\n");
    EXPECT_EQ(field("Version"), VORNEL_VERSION "\n");
    const std::string depends = field("Depends");
    for (const char* dependency : {"libqt6widgets6", "libqt6gui6", "libssl3", "libc6", "passwd"}) {
        EXPECT_NE(depends.find(dependency), std::string::npos) << depends;
    }
    EXPECT_NE(field("Recommends").find("fonts-noto-cjk"), std::string::npos);
    // Reads the conffiles entry straight out of the package's control archive, without extracting
    // to disk.
    const CommandResult conffiles =
        runCommand("dpkg-deb --ctrl-tarfile " + shellQuote(*deb_) + " | tar -xO ./conffiles");
    EXPECT_EQ(conffiles.output, "/etc/vornel/brenx.ini\n");
}

TEST_F(Package, IsBuiltHardenedWithDebiansFlags) {
    TempDir dir;
    // Unpacks the package's files without installing them, so readelf can inspect the shipped
    // binary.
    ASSERT_EQ(
        runCommand("dpkg-deb -x " + shellQuote(*deb_) + " " + shellQuote(dir.path())).exitCode, 0);
    const std::string binary = shellQuote(dir.file("usr/bin/vornel"));
    const std::string header = runCommand("readelf -h " + binary).output;
    EXPECT_NE(header.find("DYN (Position-Independent Executable file)"), std::string::npos)
        << header;
    const std::string dynamic = runCommand("readelf -d " + binary).output;
    EXPECT_NE(dynamic.find("BIND_NOW"), std::string::npos) << dynamic;
    // The checks cover a position-independent executable, immediate binding, a RELRO segment,
    // stack-protector calls and at least one fortified "_chk" import.
    EXPECT_NE(runCommand("readelf -l " + binary).output.find("GNU_RELRO"), std::string::npos);
    const std::string symbols = runCommand("readelf --dyn-syms -W " + binary).output;
    EXPECT_NE(symbols.find("__stack_chk_fail"), std::string::npos);
    EXPECT_NE(symbols.find("_chk@"), std::string::npos) << "no fortified calls";
}

TEST_F(Package, InstallsAndTheServiceStartsReloadsAndStops) {
    // Installing is skipped without root and when a vornel package is already installed, so an
    // existing install is never purged.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "installing the package needs root (CI runs as root); built and "
                        "checked, not installed";
    }
    if (runCommand("dpkg-query -W -f='${Status}' vornel").output.find("installed") !=
        std::string::npos) {
        GTEST_SKIP() << "a vornel package is installed on this machine already: left alone";
    }
    const CommandResult install = runCommand("dpkg -i " + shellQuote(*deb_));
    ASSERT_EQ(install.exitCode, 0) << install.output;
    // The destructor runs however the test leaves this scope, including a failed ASSERT, and
    // purges the package.
    struct Purge {
        ~Purge() { runCommand("dpkg --purge vornel"); }
    } purge;

    const CommandResult version = runCommand("/usr/bin/vornel --version");
    EXPECT_EQ(version.output, "Vornel v" VORNEL_VERSION "\n");
    EXPECT_EQ(runCommand("command -v vornel").output, "/usr/bin/vornel\n");
    EXPECT_EQ(runCommand("man -w vornel").output, "/usr/share/man/man1/vornel.1.gz\n");
    EXPECT_EQ(runCommand("id -u vornel").exitCode, 0);
    // The settings folder and file belong to root with group vornel, at modes 750 and 640.
    EXPECT_EQ(runCommand("stat -c '%U:%G %a' /etc/vornel /etc/vornel/brenx.ini").output,
              "root:vornel 750\nroot:vornel 640\n");
    for (const char* unit :
         {"/usr/lib/systemd/system/vornel.service", "/usr/lib/systemd/user/vornel.service"}) {
        const CommandResult verify = runCommand(std::string("systemd-analyze verify ") + unit);
        EXPECT_EQ(verify.exitCode, 0) << unit << "\n" << verify.output;
    }

    // The system unit's command line, run the way the unit runs it, on a port below 1024.
    const std::string unit = readFile("/usr/lib/systemd/system/vornel.service");
    const std::string user = unitValue(unit, "User");
    ASSERT_EQ(user, "vornel");
    ASSERT_EQ(unitValue(unit, "AmbientCapabilities"), "CAP_NET_BIND_SERVICE");
    // `low` checks that the unit's capability allows binding below 1024. `added` is the port of
    // the service that appears on reload.
    const int low = freeLowPort(), added = loopback::unusedPort();
    ASSERT_NE(low, 0);
    // Both services forward to this echo server, so data sent through the proxy comes back
    // unchanged.
    loopback::Server echo(loopback::Server::echo());
    auto service = [&](int n, const std::string& label, int port) {
        return "[Service-" + std::to_string(n) + "]\nlabel=" + label +
               "\nenabled=1\ninhost=127.0.0.1\ninport=" + std::to_string(port) +
               "\nouthost=127.0.0.1\noutport=" + std::to_string(echo.port()) + "\n";
    };
    // The runtime folder as systemd makes it for the unit (RuntimeDirectory=), for the control
    // socket that the installed settings name.
    const std::string runtime = "/run/" + unitValue(unit, "RuntimeDirectory");
    ASSERT_EQ(runtime, "/run/vornel");
    ASSERT_EQ(runCommand("install -d -o vornel -g vornel -m " +
                         unitValue(unit, "RuntimeDirectoryMode") + " " + runtime)
                  .exitCode,
              0);
    struct RemoveRuntime {
        ~RemoveRuntime() { runCommand("rm -rf /run/vornel"); }
    } removeRuntime;
    const std::string main = "[main]\ncontrolsocket=/run/vornel/control\n";
    // Overwrites the installed settings with one service on the low port. The later rewrite keeps
    // this service and adds a second.
    writeFile("/etc/vornel/brenx.ini", main + "count=1\n" + service(0, "low", low));
    // Rebuilds the unit's start from its own values: working folder, user and group, no extra
    // groups, and net_bind_service as both inheritable and ambient. exec replaces the shell with
    // the program, so signals sent to the process reach it directly.
    const std::string start = "cd " + unitValue(unit, "WorkingDirectory") +
                              " && exec setpriv --reuid=" + user +
                              " --regid=" + unitValue(unit, "Group") +
                              " --clear-groups --inh-caps=+net_bind_service "
                              "--ambient-caps=+net_bind_service " +
                              unitValue(unit, "ExecStart");
    VornelProcess::Options shell;
    shell.program = "/bin/sh";
    VornelProcess running({"-c", start}, shell);
    ASSERT_TRUE(running.waitForLine("[low] Listening on 127.0.0.1 (127.0.0.1), port " +
                                    std::to_string(low)))
        << running.standardError();
    // A connection opened before the reload. It must still relay data afterwards.
    const int open = loopback::connectTo(low);
    ASSERT_GE(open, 0);
    // The control socket: the service user's own, reached by root.
    EXPECT_EQ(runCommand("stat -c '%U %a' /run/vornel/control").output, "vornel 600\n");
    CommandResult list;
    // Polls for up to 100 × 50 ms = 5 s until `list` shows the low service. It stops early if the
    // command fails.
    for (int i = 0; i < 100; ++i) {
        list = runCommand("/usr/bin/vornel --ctl /run/vornel/control list");
        if (list.exitCode != 0 || list.output.find(" low 127.0.0.1:") != std::string::npos) break;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(list.exitCode, 0) << list.output;
    EXPECT_NE(list.output.find(" low 127.0.0.1:"), std::string::npos) << list.output;
    writeFile("/etc/vornel/brenx.ini",
              main + "count=2\n" + service(0, "low", low) + service(1, "added", added));
    running.signal(SIGHUP);  // what ExecReload sends
    EXPECT_TRUE(running.waitForLine("Reload: [added] added"));
    EXPECT_TRUE(running.waitForLine("[added] Listening on 127.0.0.1 (127.0.0.1), port " +
                                    std::to_string(added)));
    // The connection made before SIGHUP still relays, so the reload kept the existing service and
    // its sessions.
    EXPECT_TRUE(loopback::writeAll(open, "kept", 4));
    EXPECT_EQ(loopback::readExactly(open, 4, 5000), "kept");
    running.signal(SIGTERM);
    EXPECT_EQ(running.waitExit(), 0);
    // symlink_status also catches a leftover socket file, which must be gone after a clean exit.
    EXPECT_FALSE(fs::exists(fs::symlink_status("/run/vornel/control")));
    loopback::closeFd(open);
}
