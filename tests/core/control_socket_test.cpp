// The control socket of a running headless Vornel, driven by the real `vornel --ctl` and by
// raw clients: traffic counted in every tunnel kind, every command, the socket file's mode,
// stale and live socket files, and hostile clients while the tunnels keep working.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "command.h"
#include "control_client.h"
#include "controller_harness.h"
#include "loopback.h"
#include "temp_dir.h"
#include "test_certs.h"
#include "vornel_process.h"

namespace {

using namespace std::chrono_literals;

// Splits on '\n' with getline: a last line without '\n' still counts, and an empty text gives no
// lines, so an empty `list` reply counts as zero connections.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Sends every chunk it reads back twice, over TLS when the server has a certificate: its
// clients receive twice what they send.
loopback::Server::Handler echoTwice() {
    // Reads up to 16 KiB at a time and writes each chunk twice. It returns on end of stream, on an
    // error or on a failed write. A tunnel's bytes to the client are therefore exactly twice its
    // bytes from the client, which the traffic test compares with Vornel's counters.
    return [](int fd, SSL* ssl) {
        char buffer[16384];
        for (;;) {
            // SSL_read and the int-cast recv result are both treated alike: zero or less ends the
            // handler.
            const int n = ssl != nullptr ? SSL_read(ssl, buffer, sizeof buffer)
                                         : static_cast<int>(::recv(fd, buffer, sizeof buffer, 0));
            if (n <= 0) return;
            for (int i = 0; i < 2; ++i) {
                const bool sent = ssl != nullptr
                                      ? loopback::tlsWriteAll(ssl, buffer, static_cast<size_t>(n))
                                      : loopback::writeAll(fd, buffer, static_cast<size_t>(n));
                if (!sent) return;
            }
        }
    };
}

std::string tunnelRow(const std::string& label, int port, int backendPort, int sslin = 0,
                      int sslout = 0) {
    return label + "|0|127.0.0.1|" + std::to_string(port) + "|127.0.0.1|" +
           std::to_string(backendPort) + "|" + std::to_string(sslin) + "|" + std::to_string(sslout);
}

std::string listening(const std::string& label, int port) {
    return "[" + label + "] Listening on 127.0.0.1 (127.0.0.1), port " + std::to_string(port);
}

// A headless Vornel with the control socket in its temporary folder.
class ControlSocket : public ::testing::Test {
  protected:
    // Starts Vornel with `services` and waits for the control socket and the last service.
    void start(const std::vector<std::string>& services,
               const std::string& certfile = "/nonexistent.pem") {
        // The control socket path goes in through iniText's extra main-section text. The default
        // certificate path does not exist, which the plain-only settings of most tests tolerate.
        writeFile(ini, iniText(certfile, services, {}, "controlsocket=" + socket + "\n"));
        process = std::make_unique<VornelProcess>(
            std::vector<std::string>{"--headless", "--config", ini});
        // The control socket line comes first; if it never appears, standard error is shown to
        // tell why.
        ASSERT_TRUE(process->waitForLine("Control socket listening on " + socket))
            << process->standardError();
        // The label is the text of the last row before its first '|'.
        const std::string last = services.back();
        const std::string label = last.substr(0, last.find('|'));
        // The leading "] " ties the bracketed label to the end of the time stamp, so a longer
        // label that ends with the same text cannot match.
        ASSERT_TRUE(process->waitForLineContaining("] [" + label + "] Listening on "));
    }
    // Starts Vornel with one tunnel, "echo" on `port`, and returns a connection through it.
    int startEchoTunnel() {
        // One round trip before returning, so the connection is already being served when the test
        // goes on.
        start({tunnelRow("echo", port, echo.port())});
        const int fd = loopback::connectTo(port);
        EXPECT_TRUE(loopback::roundTrip(fd, "first"));
        return fd;
    }
    ctltest::Reply ctl(const std::string& args) { return ctltest::run(socket, args); }
    // Runs each command in turn: each must succeed and print its text.
    void expectReplies(const std::vector<std::pair<std::string, std::string>>& steps) {
        // Steps run in order, so each reply depends on the state the previous commands left.
        for (const auto& [command, out] : steps) {
            const ctltest::Reply r = ctl(command);
            EXPECT_EQ(r.exitCode, 0) << command << ": " << r.err;
            EXPECT_EQ(r.out, out) << command;
        }
    }
    // For state that settles only after the test's own action (counters, a closed connection
    // leaving the list); `done` decides which reply is the awaited one.
    ctltest::Reply ctlUntil(const std::string& args,
                            const std::function<bool(const ctltest::Reply&)>& done) {
        return ctltest::runUntil(socket, args, done);
    }
    // SIGTERM, then the exit code; the tests expect 0 from a clean shutdown.
    int endProcess() {
        process->signal(SIGTERM);
        return process->waitExit();
    }

    // Declaration order matters: `dir` must be built before `ini` and `socket`, which are paths
    // inside it.
    TempDir dir;
    const std::string ini = dir.file("brenx.ini");
    const std::string socket = dir.file("control");
    // The backend that every plain echo tunnel of the fixture connects to.
    loopback::Server echo{loopback::Server::echo()};
    const int port = loopback::unusedPort();
    // Set by start; null before it.
    std::unique_ptr<VornelProcess> process;
};

// Each connection's line of `list`, by service: its fields after the number.
std::map<std::string, std::vector<std::string>> listed(const ctltest::Reply& r) {
    // Keeps only seven-field rows, keyed by the service name in field 1; the other fields are
    // number, client, remote, bytes from and to the client, and duration. A second row of the same
    // service replaces the first, so each service should hold one connection here.
    std::map<std::string, std::vector<std::string>> rows;
    for (std::vector<std::string>& f : r.rows()) {
        // Moved out of the temporary that rows() returned, which lives until the loop ends.
        if (f.size() == 7) rows[f[1]] = std::move(f);
    }
    return rows;
}

}  // namespace

// Every combination of TLS towards the client and towards the backend, plus a service never
// connected to. Each kind sends a different amount, so its counters identify its row.
TEST_F(ControlSocket, TrafficIsCountedInEveryTunnelKind) {
    TempDir certs;
    testcerts::writeSelfSigned(certs.file("vornel.pem"));
    testcerts::writeSelfSigned(certs.file("backend.pem"));
    loopback::Server plainBackend(echoTwice());
    loopback::Server tlsBackend(echoTwice(), certs.file("backend.pem"));
    struct Kind {
        std::string label;
        int sslin, sslout;
        size_t bytes;
        // Each Kind takes its own free port when it is built.
        int port = loopback::unusedPort();
        int fd = -1;
        SSL* ssl = nullptr;
    };
    // 1000 + 7000 + 30000 + 50000 = 88000 bytes from the clients and 176000 back, the totals that
    // statsLines expects.
    Kind kinds[] = {{"plain", 0, 0, 1000},
                    {"tlsin", 1, 0, 7000},
                    {"tlsout", 0, 1, 30000},
                    {"both", 1, 1, 50000}};
    std::vector<std::string> rows;
    for (const Kind& k : kinds) {
        rows.push_back(tunnelRow(k.label, k.port,
                                 k.sslout != 0 ? tlsBackend.port() : plainBackend.port(), k.sslin,
                                 k.sslout));
    }
    const int idlePort = loopback::unusedPort();
    // The idle service is never connected: it shows as zeros in stats and is absent from list.
    rows.push_back(tunnelRow("idle", idlePort, plainBackend.port()));
    start(rows, certs.file("vornel.pem"));

    // Known transfers, all four connections open at once.
    for (Kind& k : kinds) {
        k.fd = loopback::connectTo(k.port);
        ASSERT_GE(k.fd, 0) << k.label;
        // With sslin the client speaks TLS to Vornel, so the test's side must do the handshake.
        if (k.sslin != 0) {
            k.ssl = loopback::tlsConnect(k.fd);
            ASSERT_NE(k.ssl, nullptr) << k.label;
        }
        const std::string data = loopback::randomBytes(k.bytes, static_cast<unsigned>(k.bytes));
        std::string received;
        if (k.ssl != nullptr) {
            ASSERT_TRUE(loopback::tlsWriteAll(k.ssl, data.data(), data.size()));
            // Reading all 2 × bytes before going on means every byte has made the whole round trip
            // through Vornel.
            received = loopback::tlsReadExactly(k.ssl, 2 * k.bytes);
        } else {
            ASSERT_TRUE(loopback::writeAll(k.fd, data.data(), data.size()));
            received = loopback::readExactly(k.fd, 2 * k.bytes);
        }
        EXPECT_EQ(received.size(), 2 * k.bytes) << k.label;
    }
    // True only when every kind's row shows the exact counts and no other row exists, so the idle
    // service must not be listed.
    auto counted = [&](const ctltest::Reply& r) {
        const auto rows = listed(r);
        for (const Kind& k : kinds) {
            const auto found = rows.find(k.label);
            if (found == rows.end() || found->second[4] != std::to_string(k.bytes) ||
                found->second[5] != std::to_string(2 * k.bytes))
                return false;
        }
        return rows.size() == std::size(kinds);
    };
    const ctltest::Reply list = ctlUntil("list", counted);
    // The predicate is checked again on the returned reply, which need not satisfy it.
    ASSERT_TRUE(counted(list)) << list.out << list.err;
    EXPECT_EQ(list.exitCode, 0);
    EXPECT_EQ(list.err, "");
    const std::string name = loopback::loopbackName();
    std::set<std::string> numbers;
    for (const Kind& k : kinds) {
        const std::vector<std::string> f = listed(list).at(k.label);
        // Each connection must have its own number, checked after the loop.
        numbers.insert(f[0]);
        // The client column is the address and local port of the test's own socket.
        EXPECT_EQ(f[2], "127.0.0.1:" + std::to_string(loopback::localPortOf(k.fd)));
        EXPECT_EQ(
            f[3],
            name + ":" + std::to_string(k.sslout != 0 ? tlsBackend.port() : plainBackend.port()));
        // The duration is a non-negative decimal with a point; its value changes, so it is not
        // compared.
        EXPECT_GE(std::stod(f[6]), 0.0);
        EXPECT_NE(f[6].find('.'), std::string::npos);
    }
    EXPECT_EQ(numbers.size(), std::size(kinds));

    // The connection objects are expected to have their keys in a fixed order, up to the duration
    // key, whose value is left out of the comparison.
    const ctltest::Reply json = ctl("list --json");
    EXPECT_EQ(json.exitCode, 0);
    EXPECT_EQ(json.out.rfind("{\"connections\":[{\"number\":", 0), 0u) << json.out;
    EXPECT_EQ(json.out.substr(json.out.size() - 3), "]}\n");
    for (const Kind& k : kinds) {
        const std::string backendPort =
            std::to_string(k.sslout != 0 ? tlsBackend.port() : plainBackend.port());
        const std::string part =
            "\"service\":\"" + k.label +
            "\",\"type\":\"Tunnel\",\"client_address\":\"127.0.0.1\","
            "\"client_port\":" +
            std::to_string(loopback::localPortOf(k.fd)) + ",\"remote_host\":\"" + name +
            "\",\"remote_port\":" + backendPort +
            ",\"bytes_from_client\":" + std::to_string(k.bytes) +
            ",\"bytes_to_client\":" + std::to_string(2 * k.bytes) + ",\"duration\":";
        EXPECT_NE(json.out.find(part), std::string::npos) << part << "\n" << json.out;
    }

    // The stats lines after the uptime line, in settings order. Only `open` changes when the
    // connections close; `served` and the byte counts stay.
    auto statsLines = [&](bool open) {
        std::vector<std::string> lines;
        for (const Kind& k : kinds) {
            lines.push_back("service " + k.label + " open " + (open ? "1" : "0") +
                            " served 1 bytes_from_client " + std::to_string(k.bytes) +
                            " bytes_to_client " + std::to_string(2 * k.bytes));
        }
        lines.push_back("service idle open 0 served 0 bytes_from_client 0 bytes_to_client 0");
        lines.push_back(std::string("total open ") + (open ? "4" : "0") +
                        " served 4 bytes_from_client 88000 bytes_to_client 176000");
        return lines;
    };
    ctltest::Reply stats = ctl("stats");
    EXPECT_EQ(stats.exitCode, 0);
    std::vector<std::string> lines = splitLines(stats.out);
    ASSERT_FALSE(lines.empty());
    // The first line is "uptime " and a number of seconds greater than zero; the rest must match
    // exactly.
    EXPECT_EQ(lines[0].rfind("uptime ", 0), 0u);
    EXPECT_GT(std::stod(lines[0].substr(7)), 0.0);
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), statsLines(true));
    const ctltest::Reply statsJson = ctl("stats --json");
    EXPECT_NE(statsJson.out.find("{\"service\":\"both\",\"open\":1,\"served\":1,"
                                 "\"bytes_from_client\":50000,\"bytes_to_client\":100000}"),
              std::string::npos)
        << statsJson.out;
    EXPECT_NE(statsJson.out.find("\"total\":{\"open\":4,\"served\":4,\"bytes_from_client\":88000,"
                                 "\"bytes_to_client\":176000}}\n"),
              std::string::npos)
        << statsJson.out;

    // Closed: the line after each closing line has the same counts, and stats keeps them.
    for (Kind& k : kinds) {
        // The TLS session is closed before its socket.
        if (k.ssl != nullptr) loopback::tlsClose(k.ssl);
        loopback::closeFd(k.fd);
    }
    for (const Kind& k : kinds) {
        // On closing, each tunnel logs a Traffic line with the same counts as list showed.
        EXPECT_TRUE(process->waitForLineContaining(
            "] [" + k.label + "] Traffic: " + std::to_string(k.bytes) + " bytes from the client, " +
            std::to_string(2 * k.bytes) + " bytes to the client, "))
            << k.label;
    }
    // Repeated until every service shows open 0, since closings reach the counters after the
    // client has closed.
    stats = ctlUntil("stats", [&](const ctltest::Reply& r) {
        const std::vector<std::string> l = splitLines(r.out);
        return l.size() > 1 &&
               std::vector<std::string>(l.begin() + 1, l.end()) == statsLines(false);
    });
    lines = splitLines(stats.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), statsLines(false));
    // No connection left, so list prints nothing.
    EXPECT_EQ(ctl("list").out, "");
    EXPECT_EQ(endProcess(), 0);
}

// Three connections on one tunnel; the middle one is found by its local port and cut, and the
// other two must keep working.
TEST_F(ControlSocket, CutEndsExactlyTheNamedConnection) {
    start({tunnelRow("echo", port, echo.port())});
    int fds[3];
    for (int& fd : fds) {
        fd = loopback::connectTo(port);
        ASSERT_TRUE(loopback::roundTrip(fd, "ping"));
    }
    const ctltest::Reply list =
        ctlUntil("list", [](const ctltest::Reply& r) { return splitLines(r.out).size() == 3; });
    ASSERT_EQ(splitLines(list.out).size(), 3u) << list.out;
    std::string number;
    for (const std::vector<std::string>& f : list.rows()) {
        if (f[2] == "127.0.0.1:" + std::to_string(loopback::localPortOf(fds[1]))) number = f[0];
    }
    ASSERT_FALSE(number.empty()) << list.out;

    const ctltest::Reply cut = ctl("cut " + number);
    EXPECT_EQ(cut.exitCode, 0) << cut.err;
    // The reply repeats the command with the number.
    EXPECT_EQ(cut.out, "cut " + number + "\n");
    // Vornel closes the client side within 5 s of answering.
    EXPECT_TRUE(loopback::waitClosed(fds[1], 5000));
    // The log names the service and the client of the cut connection.
    EXPECT_TRUE(process->waitForLine("Control socket: cut " + number + " ([echo] 127.0.0.1, port " +
                                     std::to_string(loopback::localPortOf(fds[1])) + ")"));
    EXPECT_TRUE(process->waitForLine("[echo] Closing connection from 127.0.0.1, port " +
                                     std::to_string(loopback::localPortOf(fds[1]))));
    EXPECT_TRUE(loopback::roundTrip(fds[0], "first"));
    EXPECT_TRUE(loopback::roundTrip(fds[2], "third"));
    // Repeated until the cut connection has left the list.
    const ctltest::Reply after =
        ctlUntil("list", [](const ctltest::Reply& r) { return splitLines(r.out).size() == 2; });
    EXPECT_EQ(splitLines(after.out).size(), 2u) << after.out;
    for (const std::vector<std::string>& f : after.rows()) EXPECT_NE(f[0], number);

    // A connection that is gone, and arguments that name none: an error, and nothing cut.
    const struct {
        // Numbers are parsed strictly: a zero, a sign, trailing text or overflow is "not a
        // connection number"; a well-formed number with no open connection, including the one just
        // cut, gets its own message; a wrong argument count gets another. All exit 1 with nothing
        // on standard output.
        std::string args;
        std::string err;
    } refused[] = {{"cut " + number, "vornel: no open connection " + number + " (see list)\n"},
                   {"cut 99999", "vornel: no open connection 99999 (see list)\n"},
                   {"cut", "vornel: cut takes one connection number (see list)\n"},
                   {"cut 1 2", "vornel: cut takes one connection number (see list)\n"},
                   {"cut x", "vornel: not a connection number: \"x\"\n"},
                   {"cut 0", "vornel: not a connection number: \"0\"\n"},
                   {"cut -1", "vornel: not a connection number: \"-1\"\n"},
                   {"cut 1x", "vornel: not a connection number: \"1x\"\n"},
                   {"cut 99999999999999999999999",
                    "vornel: not a connection number: \"99999999999999999999999\"\n"}};
    for (const auto& c : refused) {
        const ctltest::Reply r = ctl(c.args);
        EXPECT_EQ(r.exitCode, 1) << c.args;
        EXPECT_EQ(r.out, "") << c.args;
        EXPECT_EQ(r.err, c.err) << c.args;
    }
    // None of the refused commands touched the remaining two connections.
    EXPECT_TRUE(loopback::roundTrip(fds[0], "still"));
    EXPECT_TRUE(loopback::roundTrip(fds[2], "here"));
    for (int fd : fds) loopback::closeFd(fd);
    EXPECT_EQ(endProcess(), 0);
}

// Pause leaves open connections alone. A new connection completes in the listening queue, yet it
// is neither served nor logged until resume.
TEST_F(ControlSocket, PauseHoldsNewConnectionsAndResumeServesThem) {
    const int open = startEchoTunnel();

    expectReplies({{"pause", "paused\n"}, {"pause", "already paused\n"}});
    // Held in the listening queue: connected, but not served.
    const int held = loopback::connectTo(port);
    ASSERT_GE(held, 0);
    ASSERT_TRUE(loopback::writeAll(held, "held", 4));
    // Nothing comes back within 700 ms: the held connection is not relayed.
    EXPECT_EQ(loopback::readExactly(held, 4, 700), "");
    const std::string heldLine =
        "[echo] Connection from 127.0.0.1, port " + std::to_string(loopback::localPortOf(held));
    // No connection line within 100 ms.
    EXPECT_FALSE(process->waitForLine(heldLine, 1, 100ms));
    EXPECT_TRUE(loopback::roundTrip(open, "open ones go on"));

    expectReplies({{"resume", "resumed\n"}});
    // The bytes written while paused arrive after resume: the held connection was kept, not
    // dropped.
    EXPECT_EQ(loopback::readExactly(held, 4, 5000), "held");
    EXPECT_TRUE(process->waitForLine(heldLine));
    expectReplies({{"resume", "not paused\n"}});
    EXPECT_TRUE(process->waitForLine("Control socket: pause"));
    EXPECT_TRUE(process->waitForLine("Control socket: resume"));
    loopback::closeFd(open);
    loopback::closeFd(held);
    EXPECT_EQ(endProcess(), 0);
}

// The stop and start commands, with the reply each gives in every state, including a stop while
// paused.
TEST_F(ControlSocket, StopAndStartWorkAsTheRunControlButtons) {
    const int open = startEchoTunnel();

    // Stop ends every connection and the listener before it answers.
    expectReplies({{"stop", "stopped\n"}});
    // The reply came only after the connection was closed, so a short wait is enough.
    EXPECT_TRUE(loopback::waitClosed(open, 1000));
    EXPECT_TRUE(process->waitForLine("[echo] Stopped listening on 127.0.0.1 (127.0.0.1), port " +
                                     std::to_string(port)));
    // After stop the port refuses connections.
    EXPECT_LT(loopback::connectTo(port), 0);

    // Repeated commands report the state instead of failing. Because stop clears the pause, resume
    // after the last start answers "not paused".
    expectReplies({{"stop", "already stopped\n"},
                   {"start", "started\n"},
                   {"start", "already started\n"},
                   {"pause", "paused\n"},
                   {"start", "already started (paused)\n"},
                   // Stop while paused releases the pause, as the Stop button does.
                   {"stop", "stopped\n"},
                   {"start", "started\n"},
                   {"resume", "not paused\n"}});
    // The listening line is expected three times: the first start and the two start commands.
    EXPECT_TRUE(process->waitForLine(listening("echo", port), 3));
    const int again = loopback::connectTo(port);
    EXPECT_TRUE(loopback::roundTrip(again, "served again"));
    loopback::closeFd(again);
    // The descriptor of the connection Vornel ended is still the test's to close.
    loopback::closeFd(open);
    EXPECT_EQ(endProcess(), 0);
}

// Reload by command: an added service starts listening, and an unreadable file keeps the running
// settings.
TEST_F(ControlSocket, ReloadReadsTheSettingsFileAsSighupDoes) {
    const int added = loopback::unusedPort();
    start({tunnelRow("echo", port, echo.port())});
    // The rewritten file keeps the same controlsocket line, so the socket stays where the test
    // expects it.
    writeFile(
        ini, iniText("/nonexistent.pem",
                     {tunnelRow("echo", port, echo.port()), tunnelRow("added", added, echo.port())},
                     {}, "controlsocket=" + socket + "\n"));
    expectReplies({{"reload", "reloaded\n"}});
    EXPECT_TRUE(process->waitForLine("Reloading the settings file " + ini + " (control socket)"));
    // The reload log names each added service.
    EXPECT_TRUE(process->waitForLine("Reload: [added] added"));
    EXPECT_TRUE(process->waitForLine(listening("added", added)));
    const int fd = loopback::connectTo(added);
    EXPECT_TRUE(loopback::roundTrip(fd, "added"));
    loopback::closeFd(fd);

    // A file that cannot be read: an error, and the settings in use stay.
    std::filesystem::remove(ini);
    // A directory at the settings path makes reading fail whatever the test's user is.
    std::filesystem::create_directory(ini);
    const ctltest::Reply r = ctl("reload");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    // The error starts with "vornel: Settings file" and its path, and says the settings in use
    // stay; exit code 1, nothing on standard output.
    EXPECT_EQ(r.err.rfind("vornel: Settings file " + ini + " cannot be read: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("; the settings in use stay as they are\n"), std::string::npos) << r.err;
    // The service added by the first reload still works after the failed one.
    const int still = loopback::connectTo(added);
    EXPECT_TRUE(loopback::roundTrip(still, "still"));
    loopback::closeFd(still);
    // Removes the directory again; remove deletes an empty one.
    std::filesystem::remove(ini);
    EXPECT_EQ(endProcess(), 0);
}

TEST_F(ControlSocket, UnknownCommandsAndBadArgumentsChangeNothing) {
    const int open = startEchoTunnel();
    // Commands are case-sensitive ("LIST"); a backslash is shown as \x5c in the error; an empty
    // command has its own message; any extra argument is refused.
    const struct {
        std::string args;
        std::string err;
    } cases[] = {{"bogus", "vornel: unknown command \"bogus\" (try help)\n"},
                 {"LIST", "vornel: unknown command \"LIST\" (try help)\n"},
                 {"'\\'", "vornel: unknown command \"\\x5c\" (try help)\n"},
                 {"list --xml", "vornel: list takes no argument but --json\n"},
                 {"list --json extra", "vornel: list takes no argument but --json\n"},
                 {"stats -j", "vornel: stats takes no argument but --json\n"},
                 {"pause now", "vornel: pause takes no argument\n"},
                 {"resume 1", "vornel: resume takes no argument\n"},
                 {"stop all", "vornel: stop takes no argument\n"},
                 {"start x", "vornel: start takes no argument\n"},
                 {"reload x", "vornel: reload takes no argument\n"},
                 {"''", "vornel: empty command (try help)\n"}};
    for (const auto& c : cases) {
        const ctltest::Reply r = ctl(c.args);
        EXPECT_EQ(r.exitCode, 1) << c.args;
        EXPECT_EQ(r.out, "") << c.args;
        EXPECT_EQ(r.err, c.err) << c.args;
    }
    // Still running, not paused, the connection untouched, nothing logged for any of them.
    expectReplies({{"resume", "not paused\n"}, {"start", "already started\n"}});
    EXPECT_EQ(splitLines(ctl("list").out).size(), 1u);
    EXPECT_TRUE(loopback::roundTrip(open, "untouched"));
    // None of the refused commands was logged as a control socket action.
    for (const std::string& m : process->messages()) {
        EXPECT_EQ(m.find("Control socket: "), std::string::npos) << m;
    }
    // The help text begins with the usage of list.
    const ctltest::Reply help = ctl("help");
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_EQ(help.out.rfind("list [--json]", 0), 0u) << help.out;

    // The client's own errors: exit code 2, nothing sent.
    const struct {
        // Errors found by the client itself exit with 2 and reach no server: a missing command, a
        // command with a line break (printf puts a newline into it), a socket path with no file,
        // and a path that is a regular file, where connect reports the connection refused.
        std::string command;
        std::string err;
    } local[] = {
        {"--ctl " + shellQuote(socket),
         "vornel: option --ctl needs a socket path and a command (try --help)\n"},
        {"--ctl " + shellQuote(socket) + " \"$(printf 'list\\nstop')\"",
         "vornel: a control command is printable ASCII text on one line\n"},
        {"--ctl " + shellQuote(dir.file("none")) + " list",
         "vornel: cannot connect to the control socket " + dir.file("none") +
             ": No such file or directory\n"},
        {"--ctl " + shellQuote(ini) + " list",
         "vornel: cannot connect to the control socket " + ini + ": Connection refused\n"}};
    for (const auto& c : local) {
        // r.output holds what the client printed, here only its error text.
        const CommandResult r = runCommand(shellQuote(VornelProcess::binary()) + " " + c.command);
        EXPECT_EQ(r.exitCode, 2) << c.command;
        EXPECT_EQ(r.output, c.err) << c.command;
    }
    EXPECT_EQ(ctl("resume").out, "not paused\n");
    loopback::closeFd(open);
    EXPECT_EQ(endProcess(), 0);
}

TEST_F(ControlSocket, TheSocketFileIsPrivateToItsOwnerAndRemovedAtTheEnd) {
    // Whatever the umask the program starts with.
    const mode_t umask = ::umask(0);
    start({tunnelRow("echo", port, echo.port())});
    ::umask(umask);
    struct stat st {};
    ASSERT_EQ(::lstat(socket.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // All mode bits, special ones included, must be exactly 0600.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    // Only root can switch to another user, so the refusal is checked only then.
    if (::geteuid() == 0) {
        // Another user is refused by the file's mode.
        const pid_t child = ::fork();
        if (child == 0) {
            // The group is set before the user: once the user id is dropped, setgid would no
            // longer be permitted. Exit 100 marks a failed switch.
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
            // Connecting to a Unix socket needs write permission on its file, so another user gets
            // EACCES.
            const int fd = ctltest::connectUnix(socket);
            ::_exit(fd < 0 && errno == EACCES ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    EXPECT_EQ(ctl("help").exitCode, 0);
    EXPECT_EQ(endProcess(), 0);
    // The socket file is gone once Vornel has exited.
    EXPECT_NE(::lstat(socket.c_str(), &st), 0);
}

TEST_F(ControlSocket, StaleSocketFileIsReplacedOtherFilesAreLeftAlone) {
    // A socket bound at the path and closed, so its file stays with no listener behind it.
    const int stale = ctltest::bindUnix(socket, false);
    ASSERT_GE(stale, 0);
    ::close(stale);  // its file stays, with nobody behind it
    start({tunnelRow("echo", port, echo.port())});
    // Vornel finds nobody listening, replaces the file and says so.
    EXPECT_TRUE(
        process->waitForLine("Control socket " + socket + ": a stale socket file was replaced"));
    EXPECT_EQ(ctl("resume").out, "not paused\n");
    EXPECT_EQ(endProcess(), 0);

    // Each of these is an error with its reason; Vornel runs on without a control socket and
    // leaves the file as it was.
    const std::string longPath = dir.file(std::string(120, 'x'));
    struct Case {
        std::string what;
        std::string path;
        std::string reason;
    } cases[] = {{"a live socket", socket, "another program is listening on it"},
                 {"a file", dir.file("file"), "it exists and is not a socket (left as it is)"},
                 {"no folder", dir.file("none/control"), "No such file or directory"},
                 {"too long", longPath, "the path is longer than 107 bytes"}};
    // A listening socket of the test at the same path, which Vornel must not take over.
    const int live = ctltest::bindUnix(socket, true);
    ASSERT_GE(live, 0);
    writeFile(dir.file("file"), "keep me");
    // For each bad path, the services still start, the error follows the listening line within 100
    // ms, the tunnel works, and no control socket is reported listening.
    for (const Case& c : cases) {
        writeFile(ini, iniText("/nonexistent.pem", {tunnelRow("echo", port, echo.port())}, {},
                               "controlsocket=" + c.path + "\n"));
        VornelProcess p({"--headless", "--config", ini});
        EXPECT_TRUE(p.waitForLine(listening("echo", port))) << c.what;
        EXPECT_TRUE(p.waitForLine("Unable to open the control socket " + c.path + ": " + c.reason,
                                  1, 100ms))
            << c.what;
        const int fd = loopback::connectTo(port);
        EXPECT_TRUE(loopback::roundTrip(fd, "runs on")) << c.what;
        loopback::closeFd(fd);
        p.signal(SIGTERM);
        EXPECT_EQ(p.waitExit(), 0) << c.what;
        for (const std::string& m : p.messages()) {
            // rfind at 0 returning npos means no message starts with the text.
            EXPECT_EQ(m.rfind("Control socket listening", 0), std::string::npos) << c.what;
        }
    }
    // The live socket is still the other program's.
    const int client = ctltest::connectUnix(socket);
    EXPECT_GE(client, 0);
    pollfd ready{live, POLLIN, 0};
    EXPECT_EQ(::poll(&ready, 1, 1000), 1);
    ::close(client);
    ::close(live);
    EXPECT_EQ(readFile(dir.file("file")), "keep me");
}

// Too many clients, silent ones, several commands on one line, garbage and an endless line, while
// the tunnel keeps being served throughout.
TEST_F(ControlSocket, HostileClientsAreAnsweredAndClosedWhileVornelServes) {
    const int tunnel = startEchoTunnel();

    // Many at once (before any other client, so that no slot is still being given back):
    // those beyond the cap are turned away at once; the others are served.
    std::vector<int> idle;
    // Forty connections at once against a cap of eight.
    for (int i = 0; i < 40; ++i) idle.push_back(ctltest::connectUnix(socket));
    int turnedAway = 0;
    for (int i = 0; i < 40; ++i) {
        ASSERT_GE(idle[i], 0) << i;
        // The first eight are accepted and kept waiting for a command, so a short 200 ms read
        // returns nothing from them; the others get up to 5 s to receive the refusal and the
        // close. Exactly 32 refusals are expected.
        if (loopback::readUntilClosed(idle[i], i < 8 ? 200 : 5000) ==
            "ERR too many control connections: at most 8 at once\n") {
            ++turnedAway;
        }
    }
    EXPECT_EQ(turnedAway, 32);
    // While all slots are taken, the command-line client exits 1 with the server's reason.
    const ctltest::Reply busy = ctl("list");
    EXPECT_EQ(busy.exitCode, 1);
    EXPECT_EQ(busy.err, "vornel: too many control connections: at most 8 at once\n");
    EXPECT_TRUE(loopback::roundTrip(tunnel, "served meanwhile"));
    // The eight that say nothing are closed after 10 s, with a word why.
    EXPECT_EQ(loopback::readUntilClosed(idle[0], 15000),
              "ERR no complete command line within 10 s\n");
    for (int f : idle) loopback::closeFd(f);
    // Repeated until the slots freed by the closed clients take a command again.
    const ctltest::Reply list =
        ctlUntil("list", [](const ctltest::Reply& r) { return r.exitCode == 0; });
    EXPECT_EQ(list.exitCode, 0) << list.err;
    EXPECT_EQ(splitLines(list.out).size(), 1u);

    // Several commands on one connection, CR LF or LF: one reply each, in order.
    int fd = ctltest::connectUnix(socket);
    ASSERT_GE(fd, 0);
    // 15 bytes: "resume\r\n" (8), "bogus\n" (6) and an empty line (1). On the raw socket each
    // reply starts with OK or ERR.
    ASSERT_TRUE(loopback::writeAll(fd, "resume\r\nbogus\n\n", 15));
    EXPECT_EQ(loopback::readUntil(fd, "empty command (try help)\n", 5000),
              "OK not paused\nERR unknown command \"bogus\" (try help)\n"
              "ERR empty command (try help)\n");
    loopback::closeFd(fd);

    // Garbage: one error, then the end.
    fd = ctltest::connectUnix(socket);
    // Sends 8 bytes (sizeof counts the array's closing zero, which the minus one drops), with a
    // zero byte, 0xff and 0x01 inside one line; the server answers once and closes.
    const char garbage[] = "li\x00st\xff\x01\n";
    ASSERT_TRUE(loopback::writeAll(fd, garbage, sizeof garbage - 1));
    EXPECT_EQ(loopback::readUntilClosed(fd, 5000),
              "ERR not a command line: only printable ASCII text is understood\n");
    loopback::closeFd(fd);

    // An endless line: cut at 4 KiB, whatever the client goes on sending.
    fd = ctltest::connectUnix(socket);
    // Floods 64 × 64 KiB and stops at the first failed send; MSG_NOSIGNAL turns a closed peer into
    // an error instead of SIGPIPE.
    std::thread writer([fd] {
        const std::string chunk(65536, 'a');
        for (int i = 0; i < 64; ++i) {
            if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) return;
        }
    });
    // The line is refused at 4096 bytes and the connection closed, however much more is on its
    // way.
    EXPECT_EQ(loopback::readUntilClosed(fd, 10000), "ERR line too long: at most 4096 bytes\n");
    ::shutdown(fd, SHUT_RDWR);
    writer.join();
    loopback::closeFd(fd);
    // The tunnel still works after all the hostile clients.
    EXPECT_TRUE(loopback::roundTrip(tunnel, "after"));
    loopback::closeFd(tunnel);
    EXPECT_EQ(endProcess(), 0);
}
