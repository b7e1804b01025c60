// The FTP proxy's trust settings: with verify=1 the server's certificate must verify and
// name the host from the USER line (or verifyname), against Debian's pyftpdlib over explicit
// and implicit TLS; such a service never goes on in clear. ftpallow limits the destinations
// clients may name, refusing the others before any connection. USER takes bracketed IPv6
// literals, and the proxy listens on and connects to ::1.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "controller_harness.h"
#include "ftp_external_programs.h"
#include "ftp_scripted_server.h"
#include "loopback.h"
#include "session/ftp_allow.h"
#include "session/ftp_proxy.h"
#include "trust_fixtures.h"

#ifndef VORNEL_SOURCE_DIR
#error "VORNEL_SOURCE_DIR must name the source tree"
#endif

namespace {

using ftptest::ProxyClient;
using ftptest::PyFtpdServer;
using trusttest::Cert;

// The last line of a reply, without CR LF.
std::string finalLine(const std::string& reply) {
    // Strips every trailing CR and LF, then keeps the text after the last remaining newline. For
    // "331-a\r\n331 b\r\n" this gives "331 b". A one-line reply comes back whole, and an empty
    // reply gives "".
    std::string text = reply;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    const size_t start = text.rfind('\n');
    return start == std::string::npos ? text : text.substr(start + 1);
}

// An FTP proxy service "ftp" on 127.0.0.1 (or ::1) with `keys` added.
std::string proxyIni(const std::string& keys, const std::string& inhost = "127.0.0.1") {
    // The service listens on port 0, so tests read its real port with trusttest::listeningPort(h,
    // 0), and `keys` are added to service 0.
    return trusttest::withServiceKeys(iniText("/nonexistent.pem", {"ftp|1|" + inhost + "|0"}), 0,
                                      keys);
}

// Skips every test in the fixture when PyFtpdServer::available() is false. startFtpd launches the
// helper script with the shared files' FTP root, the PEM of the chosen certificate, the login
// alice/secret and pyftpd.log. Tests print that log when the server reports no positive port.
class PyftpdFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!PyFtpdServer::available())
            GTEST_SKIP() << "/usr/bin/python3 lacks pyftpdlib or OpenSSL";
    }
    std::unique_ptr<PyFtpdServer> startFtpd(Cert cert, PyFtpdServer::Tls tls,
                                            const std::string& address = "127.0.0.1") {
        return std::make_unique<PyFtpdServer>(
            std::string(VORNEL_SOURCE_DIR) + "/tests/ftp/pyftpd_server.py", files->ftpRoot,
            trusttest::pemOf(*files, cert), tls, "alice", "secret", files->dir.file("pyftpd.log"),
            std::vector<std::string>{"--address", address});
    }
    // Points at the object returned by trusttest::files(). startFtpd and the tests take the FTP
    // root, the CA file and the log folder from it.
    const trusttest::Files* files = &trusttest::files();
};

// One verification scenario: which TLS mode and certificate the server uses, and the service keys.
// `reply` is compared with finalLine of the USER reply, and a non-empty `refusal` switches the
// test to checking the log instead of logging in.
struct FtpVerifyCase {
    const char* name;
    PyFtpdServer::Tls tls;
    Cert cert;
    const char* keys;
    const char* reply;    // the proxy's final reply to USER
    const char* refusal;  // the reason in the log; empty when the login goes on
};

// Lets gtest print a row by its name in failure messages instead of dumping the struct.
void PrintTo(const FtpVerifyCase& row, std::ostream* os) {
    *os << row.name;
}

constexpr auto kExplicit = PyFtpdServer::Tls::Explicit;
constexpr auto kImplicit = PyFtpdServer::Tls::Implicit;

// The "{ca}" in the key texts is filled in by trusttest::expand. ExplicitSelfSignedWithoutVerify
// shows that a self-signed certificate passes when verify=1 is absent. The implicit expired row
// expects a different 530 text from the explicit refusals.
const FtpVerifyCase kFtpVerifyCases[] = {
    {"ExplicitLeaf", kExplicit, Cert::Leaf, "verify=1\ncafile={ca}\n", "331 Password required...",
     ""},
    {"ImplicitLeaf", kImplicit, Cert::Leaf, "verify=1\ncafile={ca}\n", "331 Password required...",
     ""},
    {"ExplicitAnotherNameWithVerifyName", kExplicit, Cert::OtherName,
     "verify=1\ncafile={ca}\nverifyname=other.example\n", "331 Password required...", ""},
    {"ExplicitSelfSignedWithoutVerify", kExplicit, Cert::SelfSigned, "cafile={ca}\n",
     "331 Password required...", ""},
    {"ExplicitSelfSigned", kExplicit, Cert::SelfSigned, "verify=1\ncafile={ca}\n",
     "530 Unable to connect...", "self-signed certificate"},
    {"ExplicitAnotherName", kExplicit, Cert::OtherName, "verify=1\ncafile={ca}\n",
     "530 Unable to connect...", "IP address mismatch"},
    {"ImplicitExpired", kImplicit, Cert::Expired, "verify=1\ncafile={ca}\n",
     "530 Unable to SSL_connect...", "certificate has expired"},
};

// Combines the pyftpdlib fixture, with its skip and startFtpd, with the table parameter.
class FtpServerVerification : public PyftpdFiles,
                              public ::testing::WithParamInterface<FtpVerifyCase> {};

TEST_P(FtpServerVerification, LogsInOnlyToAVerifiedServer) {
    const FtpVerifyCase& c = GetParam();
    auto ftpd = startFtpd(c.cert, c.tls);
    ASSERT_GT(ftpd->port(), 0) << readFile(files->dir.file("pyftpd.log"));
    std::string keys = trusttest::expand(c.keys, *files);
    // Implicit rows get ftptype=1 appended here, so the table's key texts stay the same for both
    // TLS modes.
    if (c.tls == kImplicit) keys += "ftptype=1\n";
    ControllerHarness h(proxyIni(keys));
    h.start();
    // The log line shows port 0 because that is the configured inport. The bound port is fetched
    // next.
    ASSERT_TRUE(h.waitForLine("[ftp] Listening on 127.0.0.1 (127.0.0.1), port 0"));
    ProxyClient client(trusttest::listeningPort(h, 0));
    ASSERT_TRUE(client.connected());
    EXPECT_EQ(finalLine(client.readReply()), "220 Vornel FTP proxy server by Zad...");
    const std::string reply =
        client.command("USER alice@127.0.0.1:" + std::to_string(ftpd->port()));
    EXPECT_EQ(finalLine(reply), c.reply) << reply;
    // An empty refusal means the USER step reached the server, so PASS must complete the login.
    if (std::string(c.refusal).empty()) {
        EXPECT_EQ(finalLine(client.command("PASS secret")), "230 User logged in.");
    } else {
        // Waiting for the SSL_connect line first makes sure the failure has been logged before
        // hasLine checks the lines seen so far.
        EXPECT_NE(trusttest::waitForLineStartingWith(h, "[ftp] SSL_connect() = ")
                      .find("certificate verify failed"),
                  std::string::npos);
        EXPECT_TRUE(h.view.hasLine("[ftp] certificate verify failed: " + std::string(c.refusal) +
                                   " (server 127.0.0.1, checked against CA file " + files->ca +
                                   ")"))
            << ::testing::PrintToString(h.view.lines());
        // The client may try again.
        EXPECT_EQ(finalLine(client.command("PASS secret")), "530 Not logged in.");
    }
    client.close();
    ASSERT_TRUE(h.shutdown());
}

// Each instance is named after its row, so row names must be valid gtest identifiers.
INSTANTIATE_TEST_SUITE_P(Pyftpdlib, FtpServerVerification, ::testing::ValuesIn(kFtpVerifyCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A server that refuses AUTH TLS: the login goes on in clear as always, unless the service
// verifies its servers.
TEST(FtpVerifyInClear, AServiceThatVerifiesRefusesAServerWithoutTls) {
    // Each pass builds its own scripted server and harness, so the two settings share no state.
    for (const bool verify : {false, true}) {
        ftptest::Script script;
        // The scripted server answers AUTH with 500, so no TLS can be set up with it.
        script.replies["AUTH"] = "500 AUTH not understood\r\n";
        ftptest::ScriptedFtpServer server(script, "");
        ControllerHarness h(proxyIni(verify ? "verify=1\n" : ""));
        h.start();
        ASSERT_TRUE(h.waitForLine("[ftp] Listening on 127.0.0.1 (127.0.0.1), port 0"));
        ProxyClient client(trusttest::listeningPort(h, 0));
        client.readReply();
        const std::string reply =
            client.command("USER alice@127.0.0.1:" + std::to_string(server.port()));
        EXPECT_EQ(finalLine(reply), verify ? "530 Unable to get in SSL mode, rejecting..."
                                           : "331 Password required...")
            << reply;
        // USER alice reaches the server only without verify. With verify=1 the proxy stops before
        // forwarding the login.
        const std::vector<std::string> lines = server.lines();
        EXPECT_EQ(std::find(lines.begin(), lines.end(), "USER alice") != lines.end(), !verify);
        client.close();
        ASSERT_TRUE(h.shutdown());
    }
}

// One allow-list query: the ftpallow text, the host and port a client names, and the expected
// answer.
struct AllowCase {
    const char* rules;
    const char* host;
    int port;
    bool allowed;
};

TEST(FtpAllowList, MatchesHostsAndPorts) {
    // The rows show these rules: host names match regardless of case and a trailing dot, and
    // "*.example.org" needs at least one label before the suffix. An IPv4 address matches in
    // another spelling ("127.1"), and IPv6 matches with or without brackets. A port of 21 + 65536
    // = 65557 counts as 21. An unreadable item, a port of 0 or a named port allows nothing.
    const AllowCase cases[] = {
        {"", "anything.example", 2121, true},
        {" , ", "anything.example", 21, true},  // no item at all: any
        {"ftp.example.org:21", "ftp.example.org", 21, true},
        {"ftp.example.org:21", "FTP.Example.ORG.", 21, true},
        {"ftp.example.org:21", "ftp.example.org", 2121, false},
        {"ftp.example.org:21", "ftp.example.org.evil", 21, false},
        {"ftp.example.org", "ftp.example.org", 990, true},  // no port: any port
        {"ftp.example.org:*", "ftp.example.org", 990, true},
        {"*.example.org:21", "files.example.org", 21, true},
        {"*.example.org:21", "a.b.example.org", 21, true},
        {"*.example.org:21", "example.org", 21, false},
        {"*.example.org:21", "example.org.evil", 21, false},
        {"files*.example.org", "files2.example.org", 21, true},
        {"*", "anything", 1, true},
        {"*:21", "anything", 2121, false},
        {"a.example:21, b.example:2121", "b.example", 2121, true},
        {"a.example:21, b.example:2121", "b.example", 21, false},
        {"127.0.0.1:21", "127.0.0.1", 21, true},
        {"127.0.0.1:21", "127.1", 21, true},  // the same address written another way
        {"127.0.0.1:21", "127.0.0.2", 21, false},
        {"10.0.0.*", "10.0.0.7", 21, true},
        {"10.0.0.*", "10.0.1.7", 21, false},
        {"[2001:db8::1]:21", "[2001:db8::1]", 21, true},
        {"[2001:db8::1]:21", "2001:DB8:0::1", 21, true},
        {"[2001:db8::1]:21", "[2001:db8::2]", 21, false},
        {"[2001:db8::1]", "[2001:db8::1]", 990, true},
        {"2001:db8::1", "[2001:db8::1]", 990, true},
        {"ftp.example.org:21", "ftp.example.org", 21 + 65536, true},  // reaches port 21
        {"[2001:db8::1:21", "[2001:db8::1", 21, false},               // unreadable: nothing
        {"host:0", "host", 0, false},
        {"host:ftp", "host", 21, false},
    };
    // A fresh FtpAllowList is built from the rule text for every case.
    for (const AllowCase& c : cases) {
        EXPECT_EQ(FtpAllowList(c.rules).allows(c.host, c.port), c.allowed)
            << "rules \"" << c.rules << "\", " << c.host << ":" << c.port;
    }
    // unusableItems lists the unreadable items in their order, trimmed of the blanks around
    // commas. "good:21" is readable and absent.
    EXPECT_EQ(FtpAllowList("good:21, [::1, host:ftp, :21, a b").unusableItems(),
              (std::vector<std::string>{"[::1", "host:ftp", ":21", "a b"}));
}

TEST(FtpAllowList, RefusesOtherDestinationsBeforeAnyConnection) {
    TempDir dir;
    testcerts::writeSelfSigned(dir.file("server.pem"));
    ftptest::ScriptedFtpServer allowed({}, dir.file("server.pem"));
    // Listens on a port that ftpallow does not name. The test checks that the proxy never connects
    // to it.
    loopback::Listener other;  // must never see a connection
    const std::string allowedPort = std::to_string(allowed.port());
    const std::string otherPort = std::to_string(other.port);
    // The list holds one allowed destination plus "[::1", which the proxy must log as allowing
    // nothing.
    ControllerHarness h(proxyIni("ftpallow=127.0.0.1:" + allowedPort + ", [::1\n"));
    h.start();
    ASSERT_TRUE(h.waitForLine("[ftp] Listening on 127.0.0.1 (127.0.0.1), port 0"));
    EXPECT_TRUE(h.view.hasLine(
        "[ftp] ftpallow item \"[::1\" is not a host, host:port or [IPv6]:port: it allows "
        "nothing"));
    const int port = trusttest::listeningPort(h, 0);

    ProxyClient refused(port);
    refused.readReply();
    EXPECT_EQ(refused.command("USER alice@127.0.0.1:" + otherPort),
              "530 Destination not allowed...\r\n");
    // The check goes by the name the client gave: "localhost" is refused and logged as written,
    // not resolved first.
    EXPECT_EQ(refused.command("USER alice@localhost:" + otherPort),
              "530 Destination not allowed...\r\n");
    EXPECT_TRUE(h.view.hasLine("[ftp] FTP destination 127.0.0.1:" + otherPort +
                               " refused: ftpallow does not list it"));
    EXPECT_TRUE(h.view.hasLine("[ftp] FTP destination localhost:" + otherPort +
                               " refused: ftpallow does not list it"));
    // The client may name an allowed server next.
    EXPECT_EQ(finalLine(refused.command("USER alice@127.0.0.1:" + allowedPort)),
              "331 Password required...");
    // -1 means nothing connected to the other listener during the wait.
    EXPECT_EQ(other.accept(300), -1);
    // A second check besides accept: no log line ending in the other port may contain "Connecting
    // to".
    for (const std::string& line : h.view.lines()) {
        // The length test keeps the compare within the line.
        const bool toOther =
            line.size() > otherPort.size() &&
            line.compare(line.size() - otherPort.size(), otherPort.size(), otherPort) == 0;
        EXPECT_FALSE(toOther && line.find("Connecting to") != std::string::npos) << line;
    }
    refused.close();
    ASSERT_TRUE(h.shutdown());
}

// One USER argument and the host and port parseUserArgument must take from it.
struct BracketCase {
    const char* argument;
    const char* host;
    int port;
};

TEST(UserArgumentIpv6, BracketedLiteralsKeepTheirColons) {
    // Brackets stay part of the host. "[2001:db8::1]" without a port gets 21, and "[::1]:" gets 0.
    // A blank works as the separator too, as in "[::1] 2121".
    const BracketCase cases[] = {
        {" alice@[2001:db8::1]:21", "[2001:db8::1]", 21},
        {" alice@[2001:db8::1]:2121", "[2001:db8::1]", 2121},
        {" alice@[2001:db8::1]", "[2001:db8::1]", 21},
        {" alice@[::1] 2121", "[::1]", 2121},
        {" alice@[::1]:", "[::1]", 0},
        // Without brackets the last colon still separates the port.
        {" alice@::1:2121", "::1", 2121},
    };
    for (const BracketCase& c : cases) {
        const UserArgument parsed = parseUserArgument(c.argument);
        ASSERT_TRUE(parsed.valid) << c.argument;
        EXPECT_EQ(parsed.userName, "alice") << c.argument;
        EXPECT_EQ(parsed.host, c.host) << c.argument;
        EXPECT_EQ(parsed.port, c.port) << c.argument;
    }
}

// The proxy on ::1 reaches pyftpdlib on ::1, named "[::1]:PORT" in the USER line, and checks
// the server's certificate by its IPv6 address.
TEST_F(PyftpdFiles, TheProxyListensOnAndConnectsToTheIpv6Loopback) {
    // Skips the test on machines without a usable ::1.
    if (!loopback::haveIpv6Loopback()) GTEST_SKIP() << "no IPv6 loopback";
    auto ftpd = startFtpd(Cert::Leaf, kExplicit, "::1");
    ASSERT_GT(ftpd->port(), 0) << readFile(files->dir.file("pyftpd.log"));
    ControllerHarness h(proxyIni("verify=1\ncafile=" + files->ca + "\n", "::1"));
    h.start();
    ASSERT_TRUE(h.waitForLine("[ftp] Listening on ::1 (::1), port 0"))
        << ::testing::PrintToString(h.view.lines());
    ProxyClient client(trusttest::listeningPort(h, 0), true);
    ASSERT_TRUE(client.connected());
    client.readReply();
    const std::string port = std::to_string(ftpd->port());
    EXPECT_EQ(finalLine(client.command("USER alice@[::1]:" + port)), "331 Password required...")
        << ::testing::PrintToString(h.view.lines());
    EXPECT_EQ(finalLine(client.command("PASS secret")), "230 User logged in.");
    // Both log lines must name ::1: the client's connection and the connection the proxy makes to
    // " (::1), port N" of the server.
    EXPECT_FALSE(trusttest::waitForLineStartingWith(h, "[ftp] Connection from ::1, port ").empty());
    const std::string connecting =
        trusttest::waitForLineStartingWith(h, "[ftp] FTP Connecting to ");
    EXPECT_NE(connecting.find(" (::1), port " + port), std::string::npos) << connecting;
    client.close();
    ASSERT_TRUE(h.shutdown());
}

}  // namespace
