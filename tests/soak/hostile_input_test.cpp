// Hostile input: what is not TLS on TLS ports, TLS on the FTP proxy port, crowds of clients
// that never speak, FTP lines without end, and settings files that are empty, binary, huge
// or absurd. Nothing may crash, hang or spin, and nothing may reach a backend.
#include <signal.h>

#include <openssl/bio.h>

#include <gtest/gtest.h>

#include "soak_support.h"
#include "vornel_process.h"

namespace {

using namespace soak;

// The first flight of a real TLS client: its ClientHello record(s).
std::string realClientHello() {
    // Memory BIOs stand in for a socket, so SSL_connect can only write its first flight into `out`
    // and then stop for want of a reply. SSL_set_bio hands both BIOs to `ssl`, and SSL_free
    // releases them with it.
    SSL* ssl = SSL_new(clientTlsContext());
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, in, out);
    SSL_set_tlsext_host_name(ssl, "vornel.test");
    // The result is not checked. With no peer the handshake cannot finish, and only the bytes
    // queued in `out` are used.
    SSL_connect(ssl);
    std::string hello;
    char buffer[4096];
    int n;
    // Drains `out` until BIO_read reports nothing left (zero or less), so a first flight spread
    // over several records is all collected.
    while ((n = BIO_read(out, buffer, sizeof buffer)) > 0)
        hello.append(buffer, static_cast<size_t>(n));
    SSL_free(ssl);
    // Clears the error queue left by the unfinished handshake, so it does not show up in later
    // OpenSSL calls made on this thread.
    ERR_clear_error();
    return hello;
}

// One garbage input for the TLS ports. `bytes` is a plain function pointer, which the captureless
// lambdas in the table convert to, and it is only called inside the test, when the client context
// is in use.
struct TlsGarbageCase {
    const char* name;
    std::string (*bytes)();
};

// Each entry becomes one test instance, named after `name`.
const TlsGarbageCase kTlsGarbage[] = {
    {"PlainText", [] { return std::string("GET / HTTP/1.0\r\nHost: vornel\r\n\r\n"); }},
    {"RandomBytes", [] { return loopback::randomBytes(4096, 4242); }},
    {"TruncatedClientHello",
     [] {
         std::string hello = realClientHello();
         // Halving cuts the hello inside a record, so the server sees a partial record and then
         // end of input.
         return hello.substr(0, hello.size() / 2);
     }},
    {"RecordHeaderOnly", [] { return std::string("\x16\x03\x01\x40\x00", 5); }},
    {"OversizedRecordLength",
     [] { return std::string("\x16\x03\x01\xff\xff", 5) + std::string(2000, 'z'); }},
    {"SslVersion2Hello",
     [] {
         return std::string("\x80\x2e\x01\x00\x02\x00\x15\x00\x00\x00\x10", 11) +
                std::string(37, '\x01');
     }},
    {"ConnectAndCloseAtOnce", [] { return std::string(); }},
};

// gtest uses this to print a case by its name rather than dumping the struct.
void PrintTo(const TlsGarbageCase& c, std::ostream* os) {
    *os << c.name;
}

class TlsPortGarbage : public ::testing::TestWithParam<TlsGarbageCase> {};

// Each case is sent to both tunnels that accept TLS, one connection each. Every client must get
// exactly one SSL_accept line and one closing line, and neither tunnel may connect out.
TEST_P(TlsPortGarbage, FailsTheHandshakeWithALogLineAndNeverConnectsOut) {
    TunnelRig rig;
    ASSERT_TRUE(rig.start());
    const std::string bytes = GetParam().bytes();
    std::vector<ClientId> ids;
    for (Tunnel t : {Tunnel::TlsIn, Tunnel::TlsBoth}) {
        int fd = loopback::connectTo(rig.port(t));
        ASSERT_GE(fd, 0);
        // The client's local port is what identifies its connection in the log, so it is recorded
        // with the tunnel label.
        ids.push_back({labelOf(t), localPortOf(fd)});
        loopback::writeAll(fd, bytes.data(), bytes.size());
        ::shutdown(fd, SHUT_WR);
        EXPECT_TRUE(loopback::waitClosed(fd, 10000)) << labelOf(t);
        loopback::closeFd(fd);
    }
    // Waits until every session has ended before the log is read, so no closing line is still to
    // come.
    ASSERT_TRUE(rig.waitAllClosed());
    const auto lines = rig.h->view.lines();
    for (const ClientId& id : ids) {
        // The prefix stops at "= ", so the line matches whatever value SSL_accept returned.
        EXPECT_EQ(countWithPrefix(lines, "[" + id.label + "] SSL_accept() = "), 1u)
            << id.label << ::testing::PrintToString(lines);
    }
    expectEachClosedOnce(lines, ids);
    EXPECT_EQ(countWithPrefix(lines, "[tlsin] Connecting to"), 0u);
    EXPECT_EQ(countWithPrefix(lines, "[tlsboth] Connecting to"), 0u);
    // Both backends together must have accepted nothing.
    EXPECT_EQ(rig.plainBackend->accepted() + rig.tlsBackend->accepted(), 0);
    EXPECT_EQ(rig.h->view.counts.back(), 0);
    ASSERT_TRUE(rig.h->shutdown());
}

// The name generator uses `name` as the instance name, so each name must stay a valid gtest
// identifier.
INSTANTIATE_TEST_SUITE_P(HostileInput, TlsPortGarbage, ::testing::ValuesIn(kTlsGarbage),
                         [](const auto& info) { return std::string(info.param.name); });

// Four connections, two per TLS tunnel, stall mid-handshake. One sends nothing and one sends the
// first third of a hello. A stop request must end each one without any SSL_accept line being
// logged.
TEST(HostileInput, HandshakesThatStallEndOnAForcedDisconnectWithoutAnAcceptLine) {
    TunnelRig rig;
    ASSERT_TRUE(rig.start());
    const std::string hello = realClientHello();
    std::vector<ClientId> ids;
    std::vector<int> fds;
    for (Tunnel t : {Tunnel::TlsIn, Tunnel::TlsBoth}) {
        // `size_t{0}` gives both braced values the same type, as the initializer list needs.
        for (size_t sent : {size_t{0}, hello.size() / 3}) {
            int fd = loopback::connectTo(rig.port(t));
            ASSERT_GE(fd, 0);
            loopback::writeAll(fd, hello.data(), sent);
            ids.push_back({labelOf(t), localPortOf(fd)});
            fds.push_back(fd);
        }
    }
    // Four live workers means every connection has been accepted before any stop is requested.
    ASSERT_TRUE(
        rig.h->waitFor([&] { return rig.h->app->workerRegistry().listLive().size() == 4; }));
    // The handshakes have taken in what was sent: they wait for the rest.
    for (int fd : fds) ASSERT_TRUE(loopback::waitPeerRead(fd));
    for (const ClientId& id : ids) {
        // Maps the client's port to its worker's serial. Zero means no worker was found.
        uint64_t serial = rig.serialOf(id.port);
        ASSERT_NE(serial, 0u);
        EXPECT_TRUE(rig.h->app->requestStop(serial));
    }
    for (int fd : fds) {
        EXPECT_TRUE(loopback::waitClosed(fd, 10000));
        loopback::closeFd(fd);
    }
    ASSERT_TRUE(rig.waitAllClosed());
    const auto lines = rig.h->view.lines();
    // Without the "= " suffix this counts any SSL_accept line at all, whatever its result.
    EXPECT_EQ(countWithPrefix(lines, "[tlsin] SSL_accept()"), 0u);
    EXPECT_EQ(countWithPrefix(lines, "[tlsboth] SSL_accept()"), 0u);
    expectEachClosedOnce(lines, ids);
    EXPECT_EQ(rig.plainBackend->accepted() + rig.tlsBackend->accepted(), 0);
}

// One FTP proxy service and nothing else.
std::unique_ptr<ControllerHarness> ftpProxyHarness(int port) {
    // The certificate path points nowhere. The helper only needs the FTP service to log its
    // listening line within 20 s.
    auto h = std::make_unique<ControllerHarness>(
        iniText("/nonexistent.pem", {"ftp|1|127.0.0.1|" + std::to_string(port)}));
    h->start();
    // A null result makes the caller's ASSERT_TRUE fail rather than use a controller that never
    // came up.
    if (!h->waitForLine(listeningLine("ftp", port), 1, 20s)) return nullptr;
    return h;
}

// Every FTP session sends this first, so expected replies start with it.
const std::string kGreeting = "220 Vornel FTP proxy server by Zad...\r\n";

// Reads from `fd` until `expected` has arrived (or a time-out), then anything else that comes
// within `quietMs`.
std::string readReplies(int fd, const std::string& expected, int quietMs = 300) {
    // Collects the expected replies, then makes one poll of `quietMs` and at most one non-blocking
    // read. Any extra reply then lands in the result and makes the caller's comparison fail. With
    // `quietMs` at 0 the poll does not wait.
    std::string got = loopback::readUntil(fd, expected, 10000);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, quietMs) > 0) {
        char buffer[4096];
        // MSG_DONTWAIT keeps the read from blocking, for instance when poll woke on a hang-up.
        ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) got.append(buffer, static_cast<size_t>(n));
    }
    return got;
}

// The proxy treats the TLS bytes as text lines. Each CRLF inside the hello ends one line, and the
// final CRLF sent after it ends the last. A hello holding two CRLFs therefore gets three "530 Not
// logged in." replies after the greeting.
TEST(HostileInput, TlsClientHelloOnTheFtpProxyPortGetsOnlyNotLoggedInReplies) {
    const int port = loopback::unusedPort();
    auto h = ftpProxyHarness(port);
    ASSERT_TRUE(h);
    std::string hello = realClientHello();
    size_t lineEnds = 0;
    // The search resumes two bytes past each match, so CRLFs are counted without overlap.
    for (size_t at = hello.find("\r\n"); at != std::string::npos; at = hello.find("\r\n", at + 2))
        ++lineEnds;

    int fd = loopback::connectTo(port);
    ASSERT_GE(fd, 0);
    const int clientPort = localPortOf(fd);
    loopback::writeAll(fd, hello.data(), hello.size());
    // Ends the fragment after the hello's last CRLF, so it is answered as a line too.
    loopback::writeAll(fd, "\r\n", 2);
    std::string expected = kGreeting;
    // `<=` gives one reply more than the count of CRLFs found.
    for (size_t i = 0; i <= lineEnds; ++i) expected += "530 Not logged in.\r\n";
    EXPECT_EQ(readReplies(fd, expected), expected);

    // A real TLS client gives up on the greeting; nothing else happens (the log is looked at
    // after a while in which something would have shown).
    auto tls = connectStream(port, true);
    // A TLS client connecting here gets the plain-text greeting, so its handshake fails.
    EXPECT_FALSE(tls);
    h->pump(300ms);
    const auto lines = h->view.lines();
    EXPECT_EQ(countWithPrefix(lines, "[ftp] Connecting to"), 0u);
    EXPECT_EQ(countWithPrefix(lines, "[ftp] Unable to"), 0u);
    // The first session is still open here, so it must have no closing line yet.
    EXPECT_EQ(h->view.countLines(closingLine("ftp", clientPort)), 0u);

    // Both sessions end on the stop of shutdown, each logged once.
    loopback::closeFd(fd);
    // Shutdown stops the session still open, which must give exactly one closing line.
    ASSERT_TRUE(h->shutdown());
    EXPECT_EQ(h->view.countLines(closingLine("ftp", clientPort)), 1u);
    expectEveryLoggedConnectionClosedOnce(h->view.lines());
    EXPECT_EQ(h->view.counts.back(), 0);
}

// `length` bytes of 'A' are sent, followed by CRLF when `thenLineEnd` is set. `closed` says
// whether the proxy must then drop the connection.
struct LongLineCase {
    const char* name;
    size_t length;
    bool thenLineEnd;
    std::string expectedAfterGreeting;
    bool closed;
};

// 65536 bytes followed by CRLF are still answered as a line. 65537 bytes with no line end already
// get "Line too long" and a close.
const LongLineCase kLongLines[] = {
    {"JustUnderTheCapIsStillALine", 64 * 1024, true, "530 Not logged in.\r\n", false},
    {"OneByteOverTheCapEndsTheConversation", 64 * 1024 + 1, false, "530 Line too long !\r\n", true},
    {"AMegabyteWithoutLineEnd", 1 << 20, false, "530 Line too long !\r\n", true},
};

void PrintTo(const LongLineCase& c, std::ostream* os) {
    *os << c.name;
}

class FtpLongLine : public ::testing::TestWithParam<LongLineCase> {};

TEST_P(FtpLongLine, IsCappedWithAClearReply) {
    const LongLineCase& c = GetParam();
    const int port = loopback::unusedPort();
    auto h = ftpProxyHarness(port);
    ASSERT_TRUE(h);
    int fd = loopback::connectTo(port);
    ASSERT_GE(fd, 0);
    const int clientPort = localPortOf(fd);
    // Writing runs on its own thread. A megabyte cannot fit in the socket buffers while nobody
    // reads, and the reply and close arrive before the write ends.
    std::thread writer([&] {
        std::string text(c.length, 'A');
        if (c.thenLineEnd) text += "\r\n";
        loopback::writeAll(fd, text.data(), text.size());
    });
    std::string expected = kGreeting + c.expectedAfterGreeting;
    std::string got = readReplies(fd, expected);
    // Joined only after reading, since the write can complete only once the proxy has read the
    // data or closed.
    writer.join();
    EXPECT_EQ(got, expected);
    if (c.closed) {
        EXPECT_TRUE(loopback::waitClosed(fd, 10000));
        EXPECT_TRUE(h->waitForLine(closingLine("ftp", clientPort)));
    }
    loopback::closeFd(fd);
    ASSERT_TRUE(h->shutdown());
    // In both kinds of case the connection is logged closed exactly once, at shutdown at the
    // latest.
    EXPECT_EQ(h->view.countLines(closingLine("ftp", clientPort)), 1u);
    EXPECT_EQ(h->view.counts.back(), 0);
}

INSTANTIATE_TEST_SUITE_P(HostileInput, FtpLongLine, ::testing::ValuesIn(kLongLines),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HostileInput, HundredsOfClientsThatNeverSpeakCostNoCpu) {
    // Clients per service. There are three services, so the default of 100 gives 300 connections.
    const int perService = envInt("VORNEL_SOAK_IDLE_CLIENTS", 100);
    TunnelRig rig;
    ASSERT_TRUE(rig.start());
    // An FTP proxy beside the tunnels, in the same controller, is added through the services
    // list like the dialog would.
    const int ftpPort = loopback::unusedPort();
    std::vector<ServiceDefinition> list = rig.h->app->settings().services;
    ServiceDefinition ftp = ServiceDefinition::makeNew();
    ftp.label = "ftp";
    ftp.type = FtpProxy;
    ftp.inhost = "127.0.0.1";
    ftp.inport = ftpPort;
    list.push_back(ftp);
    // applyServices is retried until it returns true, for up to 30 s.
    ASSERT_TRUE(rig.h->waitFor([&] { return rig.h->app->applyServices(list); }, 30s));
    ASSERT_TRUE(rig.h->waitForLine(listeningLine("ftp", ftpPort), 1, 20s));

    std::vector<int> fds;
    std::vector<ClientId> ids;
    for (int i = 0; i < perService; ++i) {
        // Typing the first element as a pair makes the braced list an initializer list of pairs.
        for (auto [label, port] : {std::pair<std::string, int>{"plain", rig.port(Tunnel::Plain)},
                                   {"tlsin", rig.port(Tunnel::TlsIn)},
                                   {"ftp", ftpPort}}) {
            int fd = loopback::connectTo(port);
            ASSERT_GE(fd, 0);
            fds.push_back(fd);
            ids.push_back({label, localPortOf(fd)});
        }
    }
    const size_t total = fds.size();
    ASSERT_TRUE(rig.h->waitFor(
        [&] {
            // The plain tunnel connects out for each client, so its backend count shows that all
            // those connections went through. TLS clients send no hello here.
            return rig.h->app->workerRegistry().listLive().size() == total &&
                   rig.plainBackend->accepted() == perService;
        },
        60s));
    // Every FTP session has greeted its client and waits for a line.
    for (size_t i = 0; i < fds.size(); ++i) {
        if (ids[i].label == "ftp") {
            // Reads only the greeting, without waiting for more.
            ASSERT_EQ(readReplies(fds[i], kGreeting, 0), kGreeting);
        }
    }

    // Two seconds in which nothing happens: what the idle connections cost.
    const double cpuBefore = processCpuSeconds();
    const auto wallBefore = Clock::now();
    rig.h->pump(2s);
    const double cpu = processCpuSeconds() - cpuBefore;
    const double wall = std::chrono::duration<double>(Clock::now() - wallBefore).count();
    std::printf("[   INFO   ] %zu idle clients: %.3f s of CPU in %.3f s\n", total, cpu, wall);
    // A sanity bound, not a benchmark: idle connections must not keep a core busy.
    EXPECT_LT(cpu / wall, 0.20) << cpu << " s of CPU in " << wall << " s with " << total
                                << " idle clients";

    for (int fd : fds) loopback::closeFd(fd);
    // Shutdown gets 60 s, since every session must be stopped.
    ASSERT_TRUE(rig.h->shutdown(60s));
    expectEachClosedOnce(rig.h->view.lines(), ids);
    EXPECT_EQ(rig.h->view.counts.back(), 0);
}

// Settings files that must neither crash nor hang the real program at start-up.
struct IniCase {
    // Each case supplies a settings text, a log line the program must print, and whether the port
    // then echoes.
    const char* name;
    // The file's text; `port` is free on 127.0.0.1 and `backend` is an echo server there.
    std::string (*text)(int port, int backend);
    // A line the program must print, and whether `port` then serves the echo backend.
    std::string (*expectedLine)(int port);
    bool serves;
};

// The section header is exactly 11 characters. TheSamePortTwice relies on that when it renames the
// header.
std::string service0(int port, int backend, const std::string& label = "svc") {
    return "[Service-0]\nenabled=1\nlabel=" + label +
           "\ninhost=127.0.0.1\ninport=" + std::to_string(port) +
           "\nouthost=127.0.0.1\noutport=" + std::to_string(backend) + "\n";
}

const IniCase kIniCases[] = {
    {"Empty", [](int, int) { return std::string(); },
     [](int) { return std::string("No services defined !"); }, false},
    {"Binary", [](int, int) { return loopback::randomBytes(64 * 1024, 99); },
     [](int) { return std::string("No services defined !"); }, false},
    {"BinaryWithNulsAroundAService",
     [](int port, int backend) {
         // The leading bytes include a NUL, so the length-taking constructor is needed. The
         // service between the junk must still be read.
         return std::string("\0\xff\xfe", 3) + "\n[main]\ncount=1\n" + service0(port, backend) +
                loopback::randomBytes(1000, 5);
     },
     [](int port) { return listeningLine("svc", port); }, true},
    {"TwentyMegabytes",
     [](int port, int backend) {
         std::string text = "[main]\ncount=2000000000\n" + service0(port, backend) + "[junk]\n";
         // Reserving space up front stops the string from reallocating again and again as it grows
         // to 20 MiB of "k=v" lines.
         text.reserve(21 << 20);
         while (text.size() < (20u << 20)) text += "k=v\n";
         return text;
     },
     [](int port) { return listeningLine("svc", port); }, true},
    {"NegativeCount",
     [](int port, int backend) { return "[main]\ncount=-5\n" + service0(port, backend); },
     [](int) { return std::string("No services defined !"); }, false},
    {"CountOfTwoBillion",
     [](int port, int backend) { return "[main]\ncount=2000000000\n" + service0(port, backend); },
     [](int port) { return listeningLine("svc", port); }, true},
    {"PortAboveSixteenBitsUsesTheLowBits",
     [](int port, int backend) {
         std::string s = service0(port, backend);
         // Swaps the inport digits for port + 65536. The log must name that number while the
         // program serves on `port`.
         s.replace(s.find("inport=") + 7, std::to_string(port).size(),
                   std::to_string(port + 65536));
         return "[main]\ncount=1\n" + s;
     },
     [](int port) {
         return "[svc] Listening on 127.0.0.1 (127.0.0.1), port " + std::to_string(port + 65536);
     },
     true},
    {"HundredKilobyteLabel",
     [](int port, int backend) {
         return "[main]\ncount=1\n" + service0(port, backend, std::string(100 * 1024, 'L'));
     },
     [](int port) {
         // The log cuts a message to 1 KiB, with a mark that says how long it was.
         const std::string whole = listeningLine(std::string(100 * 1024, 'L'), port);
         // The expected line is the first 1024 bytes of the full line plus a mark giving the full
         // length in bytes.
         return whole.substr(0, 1024) + " [... cut, " + std::to_string(whole.size()) +
                " bytes in all]";
     },
     true},
    {"TheSamePortTwice",
     [](int port, int backend) {
         std::string second = service0(port, backend, "twin");
         // Renames the copy to a second section. Both then ask for the same port, so only the
         // first can bind and it still serves.
         second.replace(0, 11, "[Service-1]");
         return "[main]\ncount=2\n" + service0(port, backend) + second;
     },
     [](int port) {
         return "[twin] Unable to bind to 127.0.0.1 (127.0.0.1), port " + std::to_string(port);
     },
     true},
};

void PrintTo(const IniCase& c, std::ostream* os) {
    *os << c.name;
}

class HostileSettingsFile : public ::testing::TestWithParam<IniCase> {};

TEST_P(HostileSettingsFile, LoadsWithoutCrashOrHangAndServesWhatItCan) {
    const IniCase& c = GetParam();
    loopback::Server backend(loopback::Server::echo());
    const int port = loopback::unusedPort();
    TempDir dir;
    writeFile(dir.file("brenx.ini"), c.text(port, backend.port()));
    // Runs the real program in its own process, headless, with this file.
    VornelProcess vornel({"--headless", "--config", dir.file("brenx.ini")});
    ASSERT_TRUE(vornel.waitForLine(c.expectedLine(port), 1, 60s))
        << vornel.standardError() << ::testing::PrintToString(vornel.messages().size());
    if (c.serves) {
        int fd = loopback::connectTo(port);
        ASSERT_GE(fd, 0);
        // One four-byte round trip through the echo backend shows the port serves.
        EXPECT_TRUE(loopback::writeAll(fd, "ping", 4));
        EXPECT_EQ(loopback::readExactly(fd, 4), "ping");
        loopback::closeFd(fd);
    }
    // Without a service that listens, headless mode ends by itself with exit code 1.
    if (c.serves) vornel.signal(SIGTERM);
    // SIGTERM must give exit code 0. A program with nothing listening must stop by itself with 1.
    EXPECT_EQ(vornel.waitExit(60s), c.serves ? 0 : 1) << vornel.standardError();
}

INSTANTIATE_TEST_SUITE_P(HostileInput, HostileSettingsFile, ::testing::ValuesIn(kIniCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HostileInput, SavingSettingsOverAFourMegabyteFileFinishes) {
    TempDir dir;
    const std::string path = dir.file("brenx.ini");
    // The ports given here are never bound, since this test only loads and saves.
    std::string text = "[main]\ncount=2000000000\n" + service0(1, 2) + "[junk]\n";
    while (text.size() < (4u << 20)) text += "k=v\n";
    writeFile(path, text);
    Settings settings;
    SettingsStore::load(settings, path);
    // A count of two billion is capped at kMaxServices entries, and the one defined service is
    // still read first.
    ASSERT_EQ(settings.services.size(), static_cast<size_t>(SettingsStore::kMaxServices));
    EXPECT_EQ(settings.services[0].label, "svc");
    // Keeps three entries, so the save writes a small file in place of the 4 MiB one.
    settings.services.resize(3);
    EXPECT_TRUE(SettingsStore::save(settings, path));
    Settings back;
    SettingsStore::load(back, path);
    ASSERT_EQ(back.services.size(), 3u);
    EXPECT_EQ(back.services[0].label, "svc");
    // The entry after the defined service is expected to carry the label "error".
    EXPECT_EQ(back.services[1].label, "error");
}

// Ports outside 0..65535 bind to their low 16 bits. Two services are given a free port plus
// 65536 and a free port minus 65536 (a number below zero): each listens on its free port and
// serves there, while the log names the number as it was configured.
TEST(HostileInput, AbsurdPortNumbersListenOnTheirLow16Bits) {
    TempDir dir;
    loopback::Server echo(loopback::Server::echo());
    struct Absurd {
        std::string label;
        int port;        // where it must listen
        int configured;  // what the settings file says
    };
    const int high = loopback::unusedPort(), low = loopback::unusedPort();
    // Adding or subtracting 65536 leaves the low 16 bits unchanged. For example, with low = 40000
    // the setting is -25536, whose low 16 bits are 40000 again.
    const Absurd services[] = {{"big", high, high + 65536}, {"neg", low, low - 65536}};
    std::vector<std::string> lines;
    for (const Absurd& a : services) {
        // Each line lists the label, the second field, the listening host, the configured port,
        // the backend host and the echo port.
        lines.push_back(a.label + "|0|127.0.0.1|" + std::to_string(a.configured) + "|127.0.0.1|" +
                        std::to_string(echo.port()));
    }
    writeFile(dir.file("brenx.ini"), iniText("/nonexistent.pem", lines));
    VornelProcess vornel({"--headless", "--config", dir.file("brenx.ini")});
    for (const Absurd& a : services) {
        SCOPED_TRACE(a.label);
        // The log must show the number as configured, not the port actually bound.
        ASSERT_TRUE(vornel.waitForLine("[" + a.label +
                                           "] Listening on 127.0.0.1 (127.0.0.1), port " +
                                           std::to_string(a.configured),
                                       1, 20s))
            << ::testing::PrintToString(vornel.messages());
        const int fd = loopback::connectTo(a.port);
        ASSERT_GE(fd, 0);
        // The label doubles as the payload, so an echo from the wrong service would not match.
        EXPECT_TRUE(loopback::writeAll(fd, a.label.data(), a.label.size()));
        EXPECT_EQ(loopback::readExactly(fd, a.label.size()), a.label);
        // The program must log the connection by the client's local port.
        EXPECT_TRUE(vornel.waitForLine(connectionLine(a.label, localPortOf(fd))));
        loopback::closeFd(fd);
    }
    vornel.signal(SIGTERM);
    EXPECT_EQ(vornel.waitExit(30s), 0) << ::testing::PrintToString(vornel.messages());
}

}  // namespace
