// Peers that would hold the program: silent TLS peers, idle tunnels, FTP clients that leave
// and FTP servers that go quiet (ended by handshaketimeout, idletimeout and the client's
// hang-up), and floods of connections (refused at maxconn and maxconnections). Each deadline
// and limit ends what it should and nothing else.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdlib>
#include <set>

#include "ftp_scripted_server.h"
#include "soak_support.h"
#include "vornel_process.h"

namespace {

using namespace soak;
using ftptest::ProxyClient;
using ftptest::Script;
using ftptest::ScriptedFtpServer;

std::string service(const std::string& label, int inport, int outport, bool sslin = false,
                    bool sslout = false, int maxconn = 0) {
    return label + "|0|127.0.0.1|" + std::to_string(inport) + "|127.0.0.1|" +
           std::to_string(outport) + "|" + (sslin ? "1" : "0") + "|" + (sslout ? "1" : "0") +
           "|0|0|" + std::to_string(maxconn);
}

// The lowest descriptor number that process `pid` has free: the one its next descriptor
// gets, and so the limit below which it can have none more.
int lowestFreeDescriptor(pid_t pid) {
    std::set<int> open;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] != '.') open.insert(std::atoi(e->d_name));
        }
        ::closedir(d);
    }
    int lowest = 0;
    while (open.count(lowest) != 0) ++lowest;
    return lowest;
}

bool startedAll(ControllerHarness& h, const std::vector<std::pair<std::string, int>>& services) {
    h.start();
    for (const auto& [label, port] : services) {
        if (!h.waitForLine(listeningLine(label, port), 1, 20s)) return false;
    }
    return true;
}

bool hasLineWith(const ControllerHarness& h, const std::string& prefix, const std::string& suffix) {
    for (const std::string& line : h.view.lines()) {
        if (line.rfind(prefix, 0) == 0 && line.size() >= suffix.size() &&
            line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0) {
            return true;
        }
    }
    return false;
}

TEST(Deadlines, SilentTlsPeersAreCutAtTheHandshakeTimeoutAndOtherConnectionsGoOn) {
    TempDir certs;
    const std::string pem = certs.file("server.pem");
    testcerts::writeSelfSigned(pem);
    Backend echo;
    loopback::Listener silentServer;  // takes connections, never says a word
    const int inPort = loopback::unusedPort(), outPort = loopback::unusedPort(),
              plainPort = loopback::unusedPort();
    ControllerHarness h(iniText(pem,
                                {service("in", inPort, echo.port(), true),
                                 service("out", outPort, silentServer.port, false, true),
                                 service("plain", plainPort, echo.port())},
                                {}, "handshaketimeout=1\n"));
    ASSERT_TRUE(startedAll(h, {{"in", inPort}, {"out", outPort}, {"plain", plainPort}}));
    auto plain = connectStream(plainPort, false);
    ASSERT_TRUE(plain);
    ASSERT_EQ(echoRound(*plain, "before"), "");

    struct Case {
        const char* label;
        int port;
        const char* line;
    } cases[] = {
        {"in", inPort, "[in] TLS handshake with the client timed out after 1 s"},
        {"out", outPort, "[out] TLS handshake with the server timed out after 1 s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        int fd = loopback::connectTo(c.port);  // a plain client that says nothing
        ASSERT_GE(fd, 0);
        const int clientPort = localPortOf(fd);
        EXPECT_TRUE(h.waitForLine(c.line, 1, 10s));
        EXPECT_TRUE(h.waitForLine(closingLine(c.label, clientPort), 1, 5s));
        EXPECT_TRUE(loopback::waitClosed(fd, 5000));
        loopback::closeFd(fd);
    }
    EXPECT_EQ(echoRound(*plain, "after"), "");
}

TEST(Deadlines, AnIdleTunnelIsClosedAndOneThatMovesIsNot) {
    TunnelRig rig(Backend::Mode::Echo, 0, "idletimeout=1\n");
    ASSERT_TRUE(rig.start());
    for (Tunnel t : kAllTunnels) {
        SCOPED_TRACE(labelOf(t));
        auto idle = connectStream(rig.port(t), clientSpeaksTls(t));
        auto busy = connectStream(rig.port(t), clientSpeaksTls(t));
        ASSERT_TRUE(idle && busy);
        ASSERT_EQ(echoRound(*idle, "idle"), "");
        const int idlePort = localPortOf(idle->fd());
        // The busy one moves every 300 ms for 2.4 s, well past the 1 s idle time-out.
        for (int i = 0; i < 8; ++i) {
            ASSERT_EQ(echoRound(*busy, "tick"), "") << "round " << i;
            rig.h->pump(300ms);
        }
        EXPECT_TRUE(idle->waitEnded(5000));
        EXPECT_TRUE(
            rig.h->waitForLine(std::string("[") + labelOf(t) +
                               "] No data either way for 1 s: closing the idle connection"));
        EXPECT_TRUE(rig.h->waitForLine(closingLine(labelOf(t), idlePort)));
        EXPECT_EQ(echoRound(*busy, "still here"), "");
    }
}

// One FTP proxy service with a login limit of `seconds`.
struct FtpProxyRig {
    explicit FtpProxyRig(int seconds = 1) : port(loopback::unusedPort()) {
        h = std::make_unique<ControllerHarness>(
            iniText("", {"ftp|1|127.0.0.1|" + std::to_string(port) + "|unused.invalid|21"}, {},
                    "handshaketimeout=" + std::to_string(seconds) + "\n"));
        ready = startedAll(*h, {{"ftp", port}});
    }
    int port;
    std::unique_ptr<ControllerHarness> h;
    bool ready = false;
};

TEST(Deadlines, AnFtpClientThatLeavesEndsItsSessionAtOnce) {
    FtpProxyRig rig;
    ASSERT_TRUE(rig.ready);
    ProxyClient client(rig.port);
    ASSERT_TRUE(client.connected());
    const int clientPort = client.localPort();
    client.close();
    const auto closedAt = Clock::now();
    ASSERT_TRUE(rig.h->waitForLine(closingLine("ftp", clientPort), 1, 10s));
    EXPECT_LT(Clock::now() - closedAt, 3s);
}

TEST(Deadlines, AnFtpServerThatGoesQuietEndsTheLoginAtTheHandshakeTimeout) {
    TempDir certs;
    testcerts::writeSelfSigned(certs.file("server.pem"));
    Script script;
    script.tlsStart = ftptest::TlsStart::Stall;  // answers 220 and 234, then nothing
    ScriptedFtpServer server(script, certs.file("server.pem"));
    FtpProxyRig rig;
    ASSERT_TRUE(rig.ready);
    ProxyClient client(rig.port);
    ASSERT_EQ(client.readReply(), "220 Vornel FTP proxy server by Zad...\r\n");
    const auto sent = Clock::now();
    EXPECT_EQ(client.command("USER anonymous@127.0.0.1:" + std::to_string(server.port())),
              "530 Unable to connect...\r\n");
    EXPECT_LT(Clock::now() - sent, 5s);
    EXPECT_TRUE(rig.h->waitFor([&] {
        return hasLineWith(
            *rig.h, "[ftp] FTP login to ",
            "(127.0.0.1), port " + std::to_string(server.port()) + " timed out after 1 s");
    }));
    EXPECT_TRUE(server.waitEnded(1, 5s));
    // The client may try again.
    EXPECT_EQ(client.command("NOOP"), "530 Not logged in.\r\n");
}

TEST(Deadlines, AClientThatHangsUpDuringTheLoginEndsIt) {
    Script script;
    script.welcome = ftptest::kSilent;  // never says a word
    ScriptedFtpServer server(script, "");
    FtpProxyRig rig(60);  // ample time: only the client's hang-up can end the login early
    ASSERT_TRUE(rig.ready);
    ProxyClient client(rig.port);
    ASSERT_EQ(client.readReply(), "220 Vornel FTP proxy server by Zad...\r\n");
    const int clientPort = client.localPort();
    ASSERT_TRUE(
        client.sendRaw("USER anonymous@127.0.0.1:" + std::to_string(server.port()) + "\r\n"));
    ASSERT_TRUE(rig.h->waitFor([&] { return server.accepted() == 1; }));
    client.close();
    const auto closedAt = Clock::now();
    ASSERT_TRUE(rig.h->waitForLine(closingLine("ftp", clientPort), 1, 10s));
    EXPECT_LT(Clock::now() - closedAt, 3s);
    EXPECT_TRUE(hasLineWith(*rig.h, "[ftp] The client hung up during the FTP login to ",
                            "port " + std::to_string(server.port())));
    EXPECT_TRUE(server.waitEnded(1, 5s));
}

// A connection over a limit is closed at once without a byte: true when that happens.
bool refusedAtOnce(int port) {
    int fd = loopback::connectTo(port);
    if (fd < 0) return false;
    const bool closed = loopback::readUntilClosed(fd, 3000).empty() && loopback::waitClosed(fd, 10);
    loopback::closeFd(fd);
    return closed;
}

TEST(Limits, AServiceAtItsLimitRefusesMoreWhileAnotherServiceServes) {
    Backend echo;
    const int limitedPort = loopback::unusedPort(), otherPort = loopback::unusedPort();
    ControllerHarness h(iniText("", {service("limited", limitedPort, echo.port(), false, false, 2),
                                     service("other", otherPort, echo.port())}));
    ASSERT_TRUE(startedAll(h, {{"limited", limitedPort}, {"other", otherPort}}));
    auto first = connectStream(limitedPort, false);
    auto second = connectStream(limitedPort, false);
    ASSERT_TRUE(first && second);
    ASSERT_EQ(echoRound(*first, "one"), "");
    ASSERT_EQ(echoRound(*second, "two"), "");

    // A flood over the limit: every connection closed at once, one line for the first, one
    // line with the count of the rest, never a line per connection.
    constexpr int kFlood = 30;
    for (int i = 0; i < kFlood; ++i) EXPECT_TRUE(refusedAtOnce(limitedPort)) << "connection " << i;
    auto other = connectStream(otherPort, false);
    ASSERT_TRUE(other);
    EXPECT_EQ(echoRound(*other, "other service"), "");
    EXPECT_TRUE(h.waitForLine("[limited] " + std::to_string(kFlood - 1) +
                                  " more connection(s) refused at the limit of open connections",
                              1, 5s));
    size_t refusalLines = 0;
    for (const std::string& line : h.view.lines()) {
        if (line.find("refused: the service's limit of 2 open connections is reached") !=
            std::string::npos) {
            ++refusalLines;
        }
    }
    EXPECT_EQ(refusalLines, 1u);
    size_t accepted = 0;
    for (const std::string& line : h.view.lines()) {
        if (line.rfind("[limited] Connection from", 0) == 0 &&
            line.find("refused") == std::string::npos) {
            ++accepted;
        }
    }
    EXPECT_EQ(accepted, 2u);

    // Once one of its connections has closed, the service takes a new one.
    first->close();
    ASSERT_TRUE(h.waitFor([&] { return h.app->workerRegistry().openConnections() == 2; }));
    auto third = connectStream(limitedPort, false);
    ASSERT_TRUE(third);
    EXPECT_EQ(echoRound(*third, "three"), "");
}

TEST(Limits, TheLimitOfAllServicesTogetherRefusesTheNextConnectionAnywhere) {
    Backend echo;
    const int a = loopback::unusedPort(), b = loopback::unusedPort();
    ControllerHarness h(iniText("", {service("a", a, echo.port()), service("b", b, echo.port())},
                                {}, "maxconnections=2\n"));
    ASSERT_TRUE(startedAll(h, {{"a", a}, {"b", b}}));
    auto onA = connectStream(a, false);
    auto onB = connectStream(b, false);
    ASSERT_TRUE(onA && onB);
    ASSERT_EQ(echoRound(*onA, "a"), "");
    ASSERT_EQ(echoRound(*onB, "b"), "");
    EXPECT_TRUE(refusedAtOnce(b));
    EXPECT_TRUE(h.waitFor([&] {
        return hasLineWith(h, "[b] Connection from 127.0.0.1, port ",
                           "refused: the limit of 2 open connections is reached");
    }));
    onA->close();
    ASSERT_TRUE(h.waitFor([&] { return h.app->workerRegistry().openConnections() == 1; }));
    auto again = connectStream(b, false);
    ASSERT_TRUE(again);
    EXPECT_EQ(echoRound(*again, "b again"), "");
}

TEST(Limits, AFloodOfSilentClientsNeverRunsTheProgramOutOfDescriptors) {
    // 400 descriptors: the program takes (400 - 64) / 4 = 84 connections in all, each holding
    // at most three descriptors, so accepting never fails for want of one, and the plain
    // service stays usable while the TLS service's own limit holds its silent clients.
    Backend echo;
    TempDir dir;
    const std::string pem = dir.file("server.pem");
    testcerts::writeSelfSigned(pem);
    const int tlsPort = loopback::unusedPort(), plainPort = loopback::unusedPort();
    writeFile(dir.file("brenx.ini"),
              iniText(pem, {service("tls", tlsPort, echo.port(), true, false, 50),
                            service("plain", plainPort, echo.port())}));
    VornelProcess::Options options;
    options.openFileLimit = 400;
    VornelProcess program({"--headless", "--config", dir.file("brenx.ini")}, options);
    ASSERT_TRUE(program.waitForLine(listeningLine("plain", plainPort), 1, 20s));
    std::vector<int> silent;
    auto openSilent = [&](int port, int n) {
        for (int i = 0; i < n; ++i) {
            int fd = loopback::connectTo(port);
            if (fd >= 0) silent.push_back(fd);
        }
    };
    auto countMessages = [&](const std::string& prefix, const std::string& part) {
        size_t n = 0;
        for (const std::string& m : program.messages()) {
            if (m.rfind(prefix, 0) == 0 && m.find(part) != std::string::npos) ++n;
        }
        return n;
    };
    openSilent(tlsPort, 60);
    ASSERT_TRUE(program.waitForLineContaining("[tls] 9 more connection(s) refused", 10s));
    EXPECT_EQ(countMessages("[tls] Connection from", "refused: the service's limit of 50"), 1u);
    auto plain = connectStream(plainPort, false);
    ASSERT_TRUE(plain);
    EXPECT_EQ(echoRound(*plain, "still served"), "");

    // Past what the descriptors allow for all services together.
    openSilent(plainPort, 60);
    ASSERT_TRUE(program.waitForLineContaining("refused: the limit of 84 open connections", 10s));
    EXPECT_EQ(countMessages("error accepting", ""), 0u);
    EXPECT_LT(resourcesOf(program.pid()).descriptors, 400 - 32);
    for (int fd : silent) loopback::closeFd(fd);
    program.signal(SIGTERM);
    EXPECT_EQ(program.waitExit(20s), 0);
}

// A program out of descriptors cannot accept. The first failure is logged ("error
// accepting !" and the reason), the service then sits out a while instead of trying again
// at once, so further failures are only counted, and once descriptors are free again the
// client that waited is served. The program takes its connection limit from the descriptor
// limit when it starts listening, and that limit keeps it well clear of running out; so the
// limit is lowered afterwards, from outside (prlimit), to just the descriptors it holds.
TEST(Limits, AcceptWithoutADescriptorIsLoggedBacksOffAndServesOnceDescriptorsAreFree) {
    Backend echo;
    TempDir dir;
    const int port = loopback::unusedPort();
    writeFile(dir.file("brenx.ini"), iniText("", {service("svc", port, echo.port())}));
    VornelProcess program({"--headless", "--config", dir.file("brenx.ini")});
    ASSERT_TRUE(program.waitForLine(listeningLine("svc", port), 1, 20s)) << program.standardError();
    const pid_t pid = program.pid();
    rlimit before{};
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &before), 0);
    rlimit full = before;
    full.rlim_cur = static_cast<rlim_t>(lowestFreeDescriptor(pid));
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &full, nullptr), 0);

    const int client = loopback::connectTo(port);  // completed by the kernel, waiting in line
    ASSERT_GE(client, 0);
    EXPECT_TRUE(program.waitForLine("error accepting !"));
    EXPECT_TRUE(program.waitForLine("[svc] accept() failed: Too many open files"));
    // A second later, the failures since: the listener tried again after each back-off of
    // half a second, not at every turn of its loop (that would be thousands).
    const std::string counted = "[svc] accept() failed ";
    ASSERT_TRUE(program.waitForMessages(
        [&](const std::vector<std::string>& messages) {
            return countWithPrefix(messages, counted) >= 1;
        },
        10s));
    int failures = 0;
    for (const std::string& m : program.messages()) {
        if (m.rfind(counted, 0) == 0 && m.find(" more time(s)") != std::string::npos) {
            failures = std::atoi(m.c_str() + counted.size());
        }
    }
    EXPECT_GE(failures, 1);
    EXPECT_LE(failures, 4);
    EXPECT_EQ(program.countStartingWith("error accepting !"), 1u);

    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &before, nullptr), 0);
    EXPECT_TRUE(program.waitForLine(connectionLine("svc", localPortOf(client)), 1, 5s));
    EXPECT_TRUE(loopback::writeAll(client, "served", 6));
    EXPECT_EQ(loopback::readExactly(client, 6), "served");
    loopback::closeFd(client);
    program.signal(SIGTERM);
    EXPECT_EQ(program.waitExit(20s), 0) << program.standardError();
}

}  // namespace
