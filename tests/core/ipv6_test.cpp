// IPv6: services listen on and connect to ::1 (literal, bracketed, or "::" for every address
// of both families), log lines name IPv6 addresses as text, and a host's addresses are tried
// in order until one connects. Tests that need ::1 skip when the machine has no IPv6
// loopback.
#include <gtest/gtest.h>

#include <memory>

#include "controller_harness.h"
#include "fake_host.h"
#include "loopback.h"
#include "net/connector.h"
#include "net/socket_ops.h"
#include "trust_fixtures.h"

namespace {

// One row per tunnel kind: `sslin` and `sslout` are 0 or 1 and become the last two fields of the
// service line, and `name` becomes the suffix of the instantiated test's name.
struct KindCase {
    const char* name;
    int sslin;
    int sslout;
};

// GoogleTest calls this to print a parameter in failure messages, so a failing row shows its name
// rather than its raw bytes.
void PrintTo(const KindCase& row, std::ostream* os) {
    *os << row.name;
}

// The four rows cover every combination of TLS on the listening side and on the outgoing side.
const KindCase kKinds[] = {
    {"Plain", 0, 0},
    {"TlsIn", 1, 0},
    {"TlsOut", 0, 1},
    {"TlsBoth", 1, 1},
};

class Ipv6Tunnel : public ::testing::TestWithParam<KindCase> {
  protected:
    // GTEST_SKIP in SetUp stops the test body from running, so no test of this suite touches ::1
    // on a machine without it.
    void SetUp() override {
        if (!loopback::haveIpv6Loopback()) GTEST_SKIP() << "no IPv6 loopback";
    }
    // The shared trust fixture files: `leaf` is the certificate the listener and the TLS backend
    // present, and `ca` is the file the tunnel verifies it against.
    const trusttest::Files* files = &trusttest::files();
};

// Sends a line through a tunnel's client socket (over TLS when `tls`), returns the echo.
std::string echoThrough(int fd, bool tls) {
    // readExactly waits for exactly the ping's length, so the trailing newline is part of what
    // must come back.
    const std::string ping = "ping over IPv6\n";
    if (!tls) {
        loopback::writeAll(fd, ping.data(), ping.size());
        return loopback::readExactly(fd, ping.size(), 5000);
    }
    SSL* ssl = loopback::tlsConnect(fd);
    // A failed handshake returns text that can never equal the ping, so the caller's EXPECT_EQ
    // fails and shows why.
    if (ssl == nullptr) return "(no handshake)";
    loopback::tlsWriteAll(ssl, ping.data(), ping.size());
    std::string back = loopback::tlsReadExactly(ssl, ping.size());
    loopback::tlsClose(ssl);
    return back;
}

// Each tunnel kind listens on ::1 and reaches a server on ::1; TLS out verifies the server's
// certificate by its IPv6 address.
TEST_P(Ipv6Tunnel, ListensOnAndConnectsToTheIpv6Loopback) {
    const KindCase& c = GetParam();
    // Under TLS out the backend presents the leaf certificate for the tunnel to verify; otherwise
    // it is given no certificate file.
    loopback::Server backend(loopback::Server::echo(), c.sslout != 0 ? files->leaf : "", true);
    // For TlsOut and a backend on port 5000 this gives "v6|0|::1|0|::1|5000|0|1": listen on ::1 at
    // port 0, connect to ::1 at 5000.
    std::string ini =
        iniText(files->leaf, {"v6|0|::1|0|::1|" + std::to_string(backend.port()) + "|" +
                              std::to_string(c.sslin) + "|" + std::to_string(c.sslout)});
    // Only service 0 gets the verify keys, and only when it connects out over TLS, since
    // verification needs a server certificate.
    if (c.sslout != 0)
        ini = trusttest::withServiceKeys(ini, 0, "verify=1\ncafile=" + files->ca + "\n");
    ControllerHarness h(ini);
    h.start();
    // The log names the configured port 0; the kernel's choice is read next.
    ASSERT_TRUE(h.waitForLine("[v6] Listening on ::1 (::1), port 0"))
        << ::testing::PrintToString(h.view.lines());
    // Gives the port the kernel actually bound for service 0, which the client needs.
    const int port = trusttest::listeningPort(h, 0);
    const int fd = loopback::connectTo6(port);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(echoThrough(fd, c.sslin != 0), "ping over IPv6\n")
        << ::testing::PrintToString(h.view.lines());
    loopback::closeFd(fd);
    // The closing line comes after the connection's other lines, so waiting for it first lets the
    // checks that follow find them.
    ASSERT_FALSE(
        trusttest::waitForLineStartingWith(h, "[v6] Closing connection from ::1, port ").empty());
    EXPECT_FALSE(trusttest::waitForLineStartingWith(h, "[v6] Connection from ::1, port ").empty());
    // The name is whatever the reverse lookup of ::1 gives; the address is the text form.
    const std::string connecting = trusttest::waitForLineStartingWith(h, "[v6] Connecting to ");
    // Only the address and port are checked, since the name in front of them depends on the
    // lookup.
    EXPECT_NE(connecting.find(" (::1), port " + std::to_string(backend.port())), std::string::npos)
        << connecting;
    ASSERT_TRUE(h.shutdown());
}

// The generator names each instance after its row, as in
// Kinds/Ipv6Tunnel.ListensOnAndConnectsToTheIpv6Loopback/TlsBoth.
INSTANTIATE_TEST_SUITE_P(Kinds, Ipv6Tunnel, ::testing::ValuesIn(kKinds),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Ipv6Listen, EveryAddressOfBothFamiliesAndBracketedLiterals) {
    if (!loopback::haveIpv6Loopback()) GTEST_SKIP() << "no IPv6 loopback";
    loopback::Server backend4(loopback::Server::echo());
    loopback::Server backend6(loopback::Server::echo(), "", true);
    // "any" listens on "::" and forwards to the IPv4 backend; "br" uses bracketed literals on both
    // sides, and the log shows them without brackets.
    ControllerHarness h(
        iniText("/nonexistent.pem", {"any|0|::|0|127.0.0.1|" + std::to_string(backend4.port()),
                                     "br|0|[::1]|0|[::1]|" + std::to_string(backend6.port())}));
    h.start();
    ASSERT_TRUE(h.waitForLine("[br] Listening on ::1 (::1), port 0"))
        << ::testing::PrintToString(h.view.lines());
    EXPECT_TRUE(h.view.hasLine("[any] Listening on :: (::), port 0"));
    // The indexes follow the order of the services in the ini text: 0 is "any" and 1 is "br".
    const int anyPort = trusttest::listeningPort(h, 0);
    const int bracketPort = trusttest::listeningPort(h, 1);

    // "::" takes IPv4 clients too, and names them in dotted form.
    for (bool ipv6 : {false, true}) {
        // Both families reach the same IPv4 backend through the one "::" listener.
        const int fd = ipv6 ? loopback::connectTo6(anyPort) : loopback::connectTo(anyPort);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(echoThrough(fd, false), "ping over IPv6\n");
        loopback::closeFd(fd);
    }
    EXPECT_FALSE(
        trusttest::waitForLineStartingWith(h, "[any] Connection from 127.0.0.1, port ").empty());
    EXPECT_FALSE(trusttest::waitForLineStartingWith(h, "[any] Connection from ::1, port ").empty());

    const int fd = loopback::connectTo6(bracketPort);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(echoThrough(fd, false), "ping over IPv6\n");
    loopback::closeFd(fd);
    // The bracketed outhost is logged as the bare address, checked here without the name in front
    // of it.
    const std::string connecting = trusttest::waitForLineStartingWith(h, "[br] Connecting to ");
    EXPECT_NE(connecting.find(" (::1), port "), std::string::npos) << connecting;
    ASSERT_TRUE(h.shutdown());
}

TEST(Ipv6Resolve, LiteralsPlainAndBracketed) {
    // Each literal resolves to exactly one address, and its text is normalized: "[2001:DB8:0::1]"
    // loses its brackets, is lowercased and has its zero run compressed to "2001:db8::1".
    const struct {
        const char* host;
        const char* address;
    } cases[] = {{"::1", "::1"},
                 {"[::1]", "::1"},
                 {"[2001:DB8:0::1]", "2001:db8::1"},
                 {"127.0.0.1", "127.0.0.1"}};
    for (const auto& c : cases) {
        ConnectionRecord rec;
        rec.remoteHost = c.host;
        ASSERT_EQ(resolveRemote(rec), 0) << c.host;
        EXPECT_EQ(rec.remoteAddressText, c.address) << c.host;
        ASSERT_EQ(rec.remoteAddresses.size(), 1u) << c.host;
        EXPECT_EQ(addressText(rec.remoteAddresses[0]), c.address) << c.host;
    }
    // An IPv6 literal is bracketed once whether or not it came bracketed; a host name is joined to
    // the port as it is.
    EXPECT_EQ(hostPortText("::1", 21), "[::1]:21");
    EXPECT_EQ(hostPortText("[::1]", 21), "[::1]:21");
    EXPECT_EQ(hostPortText("ftp.example.org", 21), "ftp.example.org:21");
}

// A literal that does not parse fails the test through EXPECT_TRUE but still returns a
// default-constructed address.
SocketAddress address(const char* text) {
    SocketAddress a;
    EXPECT_TRUE(parseNumericHost(text, a)) << text;
    return a;
}

// Points `host`'s record at the host "multi.test" with `addresses`, on `port`.
void aim(FakeHost& host, int port, const std::vector<SocketAddress>& addresses) {
    host.rec.serviceName = "svc";
    host.rec.remoteHost = "multi.test";
    host.rec.remotePort = port;
    host.rec.remoteAddresses = addresses;
    // Reads `front()`, so `addresses` must not be empty; the record starts out showing the first
    // address.
    host.rec.remoteAddressText = addressText(addresses.front());
}

// A host with several addresses: each is tried in turn, each attempt logged with the
// address it tries, until one connects. 127.0.0.2 refuses: the server listens on
// 127.0.0.1 alone.
TEST(ConnectResolved, TriesTheAddressesInOrderUntilOneConnects) {
    loopback::Server backend(loopback::Server::echo());
    FakeHost host;
    // The refusing address is listed first, so the working one is reached only by moving on.
    aim(host, backend.port(), {address("127.0.0.2"), address("127.0.0.1")});
    // The second argument is the phrase that opens each attempt's line, as the expected lines
    // show.
    auto endpoint = connectResolved(host, "Connecting to");
    ASSERT_TRUE(endpoint);
    endpoint->close();
    const std::string port = std::to_string(backend.port());
    EXPECT_EQ(host.lines(), (std::vector<std::string>{
                                "[svc] Connecting to multi.test (127.0.0.2), port " + port,
                                "[svc] No connection to multi.test (127.0.0.2), port " + port +
                                    ": Connection refused; trying its next address",
                                "[svc] Connecting to multi.test (127.0.0.1), port " + port}));
    // After success, the record's address text is the address that connected, not the first one
    // tried.
    EXPECT_EQ(host.rec.remoteAddressText, "127.0.0.1");
}

TEST(ConnectResolved, WhenNoAddressConnectsTheLastOneIsReportedOnce) {
    // Nothing listens on this port, so both addresses refuse.
    const int port = loopback::unusedPort();
    FakeHost host;
    aim(host, port, {address("127.0.0.2"), address("127.0.0.3")});
    // Only the last failure is logged as "Unable to connect"; each earlier one is logged as "No
    // connection" and followed by the next attempt.
    EXPECT_FALSE(connectResolved(host, "FTP Connecting to"));
    const std::string p = std::to_string(port);
    EXPECT_EQ(host.lines(), (std::vector<std::string>{
                                "[svc] FTP Connecting to multi.test (127.0.0.2), port " + p,
                                "[svc] No connection to multi.test (127.0.0.2), port " + p +
                                    ": Connection refused; trying its next address",
                                "[svc] FTP Connecting to multi.test (127.0.0.3), port " + p,
                                "[svc] Unable to connect to multi.test (127.0.0.3), port " + p}));
}

// One address: exactly the lines a tunnel always logged.
TEST(ConnectResolved, OneAddressLogsAsBefore) {
    const int port = loopback::unusedPort();
    FakeHost host;
    host.rec.serviceName = "svc";
    host.rec.remoteHost = "127.0.0.1";
    host.rec.remotePort = port;
    // The literal resolves to a single address, so the expected lines have no "trying its next
    // address" step.
    ASSERT_EQ(resolveRemote(host.rec), 0);
    EXPECT_FALSE(connectResolved(host, "Connecting to"));
    // The name is read after resolveRemote, so the expected lines use whatever host text the
    // record then holds.
    const std::string name = host.rec.remoteHost, p = std::to_string(port);
    EXPECT_EQ(host.lines(), (std::vector<std::string>{
                                "[svc] Connecting to " + name + " (127.0.0.1), port " + p,
                                "[svc] Unable to connect to " + name + " (127.0.0.1), port " + p}));
}

}  // namespace
