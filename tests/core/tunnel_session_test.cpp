// One tunnel session on its own, through FakeHost: every path's log lines and events.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "fake_host.h"
#include "loopback.h"
#include "net/socket_ops.h"
#include "net/tls_context.h"
#include "session/tunnel_session.h"
#include "temp_dir.h"
#include "test_certs.h"

namespace {

// Certificates and contexts shared by the cases of this file.
class TunnelSession : public ::testing::Test {
  protected:
    // The certificates and contexts are built once for the whole suite; the two lambdas passed to
    // initSsl ignore the strings they receive.
    static void SetUpTestSuite() {
        dir = new TempDir;
        testcerts::writeSelfSigned(dir->file("server.pem"),
                                   {"backend.test", testcerts::KeyType::EcP256});
        testcerts::writeSelfSigned(dir->file("vornel.pem"),
                                   {"vornel.test", testcerts::KeyType::EcP256});
        initSsl(
            contexts, dir->file("vornel.pem"), [](const std::string&) {},
            [](const std::string&) {});
    }
    // The contexts are freed before the directory holding their files is deleted.
    static void TearDownTestSuite() {
        freeSslContexts(contexts);
        delete dir;
    }

    // Runs a session for an accepted client socket on its own thread; `client` is the test's
    // end of the connection.
    void startSession(int sslin, int sslout, const std::string& remoteHost, int remotePort,
                      bool withServerContext = true) {
        // The listener only produces one accepted socket and is then dropped, while both ends of
        // the connection stay open.
        loopback::Listener front;
        client = loopback::connectTo(front.port);
        int accepted = front.accept();
        setNonBlocking(accepted, true);
        ConnectionRecord& r = host.rec;
        r.clientSocket = accepted;
        r.clientAddressText = "127.0.0.1";
        r.clientPort = 4242;
        r.serviceName = "t";
        r.remoteHost = remoteHost;
        r.remotePort = remotePort;
        r.sslin = sslin;
        r.sslout = sslout;
        // Passing withServerContext false leaves serverContext null, which is the NoServerContext
        // failure path.
        r.serverContext = withServerContext ? contexts.serverContext.get() : nullptr;
        r.clientContext = contexts.clientContext.get();
        session = std::thread([this] { runSession(host); });
    }
    void finish() {
        if (session.joinable()) session.join();
        loopback::closeFd(client);
    }
    // Setting stop before the join lets a session that is still running end, so a test that stops
    // early through a failed ASSERT cannot hang in the join.
    ~TunnelSession() override {
        host.stop.store(1);
        finish();
    }

    static TempDir* dir;
    static SslContexts contexts;
    FakeHost host;
    int client = -1;
    std::thread session;
};

TempDir* TunnelSession::dir = nullptr;
SslContexts TunnelSession::contexts;

// The address and port come from the record that startSession fills in, not from the real socket.
const std::string kClosing = "[t] Closing connection from 127.0.0.1, port 4242";

// The session's log lines up to its closing line: the line after that, the traffic of the
// connection, is checked to start with `traffic` and left out.
std::vector<std::string> linesUpToClosing(const FakeHost& host,
                                          const std::string& traffic = "[t] Traffic: ") {
    std::vector<std::string> lines = host.lines();
    EXPECT_FALSE(lines.empty());
    if (lines.empty()) return lines;
    // rfind with a position of 0 checks for a prefix, since the traffic line ends with parts that
    // vary.
    EXPECT_EQ(lines.back().rfind(traffic, 0), 0u) << lines.back();
    lines.pop_back();
    return lines;
}

}  // namespace

TEST_F(TunnelSession, PlainTunnelLogsAndPostsOpenedChangedClosed) {
    loopback::Server backend(loopback::Server::echo());
    startSession(0, 0, "127.0.0.1", backend.port());
    ASSERT_TRUE(loopback::writeAll(client, "ping", 4));
    EXPECT_EQ(loopback::readExactly(client, 4), "ping");
    ::shutdown(client, SHUT_WR);
    finish();
    EXPECT_EQ(
        linesUpToClosing(host, "[t] Traffic: 4 bytes from the client, 4 bytes to the client, "),
        (std::vector<std::string>{
            "[t] Connecting to localhost (127.0.0.1), port " + std::to_string(backend.port()),
            kClosing}));
    // The events are expected in the order the test name gives: opened, changed, closed.
    EXPECT_EQ(host.events(), (std::vector<int>{0, 2, 1}));
}

// Connecting to "localhost" makes the session send that name as SNI, which the backend records.
TEST_F(TunnelSession, TlsBothWaysReportsBothPeersClientFirst) {
    loopback::Server backend(loopback::Server::echo(), dir->file("server.pem"));
    startSession(1, 1, "localhost", backend.port());
    SSL* ssl = loopback::tlsConnect(client);
    ASSERT_NE(ssl, nullptr);
    std::string data = loopback::randomBytes(1 << 20, 5);
    std::thread writer([&] { loopback::tlsWriteAll(ssl, data.data(), data.size()); });
    EXPECT_EQ(loopback::tlsReadExactly(ssl, data.size()), data);
    writer.join();
    loopback::tlsClose(ssl);
    finish();
    std::vector<std::string> lines = linesUpToClosing(
        host, "[t] Traffic: 1048576 bytes from the client, 1048576 bytes to the client, ");
    // The client's own TLS lines come first and the backend's follow the connect line, eight lines
    // in all.
    ASSERT_EQ(lines.size(), 8u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0].rfind("[t] Cipher:  ", 0), 0u);
    // The test's TLS client presents no certificate, so there is no common name to report.
    EXPECT_EQ(lines[1], "[t] Common Name: Not even a commonName found !");
    EXPECT_EQ(lines[2],
              "[t] Connecting to localhost (127.0.0.1), port " + std::to_string(backend.port()));
    EXPECT_EQ(lines[3], "[t] Subject: /O=Vornel Tests/CN=backend.test");
    EXPECT_EQ(lines[4], "[t] Issuer:  /O=Vornel Tests/CN=backend.test");
    EXPECT_EQ(lines[5].rfind("[t] Cipher:  ", 0), 0u);
    EXPECT_EQ(lines[6], "[t] Common Name: backend.test");
    EXPECT_EQ(lines[7], kClosing);
    EXPECT_EQ(backend.sniNames(), std::vector<std::string>{"localhost"});
}

// Failure paths: what the client does, and the lines and events that follow.
struct FailureCase {
    const char* name;
    int sslin, sslout;
    bool serverContext;
    std::string remoteHost;
    // Only Plain starts a server; None and Refused both leave the port from unusedPort with
    // nothing listening.
    enum Backend { None, Plain, Refused } backend;
    std::string clientSends;
    // Each expected line is a prefix because lines such as those from SSL_accept() end with values
    // that vary.
    std::vector<std::string> linePrefixes;  // each line starts with these, in order
    std::vector<int> events;
};

class TunnelFailure : public TunnelSession, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(TunnelFailure, LogsItsLineClosesAndPostsEvents) {
    const FailureCase& c = GetParam();
    std::unique_ptr<loopback::Server> backend;
    int port = loopback::unusedPort();
    if (c.backend == FailureCase::Plain) {
        backend =
            std::make_unique<loopback::Server>(loopback::Server::greetThenEcho("plain text\r\n"));
        port = backend->port();
    }
    startSession(c.sslin, c.sslout, c.remoteHost, port, c.serverContext);
    if (!c.clientSends.empty())
        loopback::writeAll(client, c.clientSends.data(), c.clientSends.size());
    EXPECT_TRUE(loopback::waitClosed(client, 10000));
    finish();
    std::vector<std::string> lines = linesUpToClosing(host);
    // The extra line is kClosing, which is checked separately.
    ASSERT_EQ(lines.size(), c.linePrefixes.size() + 1) << ::testing::PrintToString(lines);
    for (size_t i = 0; i < c.linePrefixes.size(); ++i) {
        EXPECT_EQ(lines[i].rfind(c.linePrefixes[i], 0), 0u) << lines[i];
    }
    EXPECT_EQ(lines.back(), kClosing);
    EXPECT_EQ(host.events(), c.events);
    if (backend) {
        // A Plain backend must have been connected to exactly once.
        EXPECT_EQ(backend->accepted(), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, TunnelFailure,
    ::testing::Values(
        FailureCase{"NoServerContext",
                    1,
                    0,
                    false,
                    "127.0.0.1",
                    FailureCase::None,
                    "",
                    {"[t] SSL listening is disabled !"},
                    {0, 1}},
        FailureCase{"PlainTextToTlsPort",
                    1,
                    0,
                    true,
                    "127.0.0.1",
                    FailureCase::None,
                    "GET / HTTP/1.0\r\n\r\n",
                    {"[t] SSL_accept() = "},
                    {0, 1}},
        FailureCase{"UnresolvableHost",
                    0,
                    0,
                    true,
                    "nowhere.invalid",
                    FailureCase::None,
                    "",
                    {"[t] Unable to resolve nowhere.invalid (not valid hostname or ip)"},
                    {0, 1}},
        FailureCase{"RefusedPort",
                    0,
                    0,
                    true,
                    "127.0.0.1",
                    FailureCase::Refused,
                    "",
                    {"[t] Connecting to localhost (127.0.0.1), port ",
                     "[t] Unable to connect to localhost (127.0.0.1), port "},
                    {0, 2, 1}},
        FailureCase{"TlsOutToPlainServer",
                    0,
                    1,
                    true,
                    "127.0.0.1",
                    FailureCase::Plain,
                    "",
                    {"[t] Connecting to localhost (127.0.0.1), port ", "[t] SSL_connect() = "},
                    {0, 2, 1}}),
    [](const auto& info) { return std::string(info.param.name); });

// Port 1 is never reached, because the session is stopped before the handshake ends.
TEST_F(TunnelSession, StopDuringTlsAcceptEndsWithoutAHandshakeLine) {
    startSession(1, 0, "127.0.0.1", 1);
    // The header of a handshake record whose body never comes: once the session has read it,
    // it is inside SSL_accept, waiting for the rest.
    const char recordHeader[] = {0x16, 0x03, 0x01, 0x01, 0x00};
    ASSERT_TRUE(loopback::writeAll(client, recordHeader, sizeof recordHeader));
    // Stopping only after the session has read the header means the stop arrives while the session
    // is waiting in SSL_accept.
    ASSERT_TRUE(loopback::waitPeerRead(client));
    host.stop.store(1);
    finish();
    // Stopping inside SSL_accept adds neither an SSL_accept() line nor the changed event, only
    // closing.
    EXPECT_EQ(linesUpToClosing(host), std::vector<std::string>{kClosing});
    EXPECT_EQ(host.events(), (std::vector<int>{0, 1}));
}
