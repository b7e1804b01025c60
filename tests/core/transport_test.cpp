// Name resolution, the timed connect, TLS contexts, the peer report, SNI and the relay.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "fake_host.h"
#include "loopback.h"
#include "net/connector.h"
#include "net/relay.h"
#include "net/socket_ops.h"
#include "net/tls_context.h"
#include "temp_dir.h"
#include "test_certs.h"
#include "wait.h"

using namespace std::chrono_literals;

namespace {

// One resolveRemote case: the host text given, the expected return value, and the expected
// remoteHost and remoteAddressText afterwards.
struct ResolveCase {
    const char* host;
    int result;
    const char* remoteHost;
    const char* remoteAddress;
};

// Runs initSsl with two callbacks and gathers both outputs in one list in the order they come;
// lines meant for a message box get the "box: " prefix so the tests can tell the two apart.
std::vector<std::string> initSslLines(const std::string& certfile, SslContexts& contexts) {
    std::vector<std::string> lines;
    initSsl(
        contexts, certfile, [&](const std::string& l) { lines.push_back(l); },
        [&](const std::string& l) { lines.push_back("box: " + l); });
    return lines;
}

}  // namespace

// resolveRemote fills remoteAddressText and replaces remoteHost with the reverse name when the
// address has one, keeping the dotted text otherwise; an unknown or empty host returns 1 and
// leaves both fields empty.
TEST(ResolveRemote, Table) {
    const ResolveCase cases[] = {
        {"127.0.0.1", 0, "localhost", "127.0.0.1"},  // reverse entry: its official name
        {"127.0.0.2", 0, "127.0.0.2", "127.0.0.2"},  // no reverse entry: the text stays
        {"localhost", 0, "localhost", "127.0.0.1"},
        {"no-such-host.invalid", 1, "", ""},
        {"", 1, "", ""},
    };
    for (const ResolveCase& c : cases) {
        ConnectionRecord rec;
        rec.remoteHost = c.host;
        EXPECT_EQ(resolveRemote(rec), c.result) << c.host;
        EXPECT_EQ(rec.remoteHost, c.remoteHost) << c.host;
        EXPECT_EQ(rec.remoteAddressText, c.remoteAddress) << c.host;
    }
}

// The port is given 65536 too high; the connect still reaches the listener, and on success the
// socket comes back blocking and nothing is logged.
TEST(ConnectRemote, ConnectsAndHandsBackABlockingSocket) {
    loopback::Listener server;
    FakeHost host;
    host.rec.remoteHost = "localhost";
    host.rec.remoteAddressText = "127.0.0.1";
    host.rec.remotePort = server.port + 65536;  // only the low 16 bits count
    auto endpoint = connectRemote(host);
    ASSERT_TRUE(endpoint);
    int flags = ::fcntl(endpoint->sock, F_GETFL);
    EXPECT_EQ(flags & O_NONBLOCK, 0);
    EXPECT_TRUE(host.lines().empty());
    // The endpoint is closed here, since the test opened it.
    endpoint->close();
}

// A refused connect is logged, also when a stop request arrives in the same pass: the
// failure is looked at before the stop flag. (On loopback the refusal is known at once, so a
// stop set before the call is in the same pass.)
TEST(ConnectRemote, RefusedPortIsLoggedEvenTogetherWithAStop) {
    // Runs once with no stop and once with the stop flag set before the call; both must log the
    // refusal exactly once.
    for (const bool stopFirst : {false, true}) {
        FakeHost host;
        host.rec.serviceName = "svc";
        host.rec.remoteHost = "localhost";
        host.rec.remoteAddressText = "127.0.0.1";
        // Nothing listens on this port, so the loopback connect is refused at once.
        host.rec.remotePort = loopback::unusedPort();
        if (stopFirst) host.stop.store(1);
        EXPECT_FALSE(connectRemote(host));
        ASSERT_EQ(host.lines().size(), 1u) << "stop first: " << stopFirst;
        // The line names the service, the host, its address and the port as a decimal number.
        EXPECT_EQ(host.lines()[0], "[svc] Unable to connect to localhost (127.0.0.1), port " +
                                       std::to_string(host.rec.remotePort));
    }
}

TEST(ConnectRemote, StopEndsAConnectThatNeverCompletesWithoutALogLine) {
    // A listener whose accept queue is full drops further SYNs: connects there hang.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd, 0), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    const int port = ntohs(a.sin_port);
    std::vector<int> fillers;
    bool full = false;
    for (int i = 0; i < 16 && !full; ++i) {
        int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers.push_back(c);
        // Timeout means this filler's connect is still pending, so the queue is full.
        full = waitFor(c, POLLOUT, nullptr, 200) == WaitResult::Timeout;
    }
    ASSERT_TRUE(full) << "could not fill the accept queue";

    FakeHost host;
    host.rec.remoteHost = "localhost";
    host.rec.remoteAddressText = "127.0.0.1";
    host.rec.remotePort = port;
    // Stopped once the connect is under way: its SYN waits for an answer that never comes.
    std::thread stopper([&] {
        loopback::waitConnecting(port);
        host.stop.store(1);
    });
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(connectRemote(host));
    auto took = std::chrono::steady_clock::now() - started;
    stopper.join();
    // Under 2 s shows the stop flag is checked while waiting, not only after the connect gives up.
    EXPECT_LT(took, 2s);
    // A stopped connect logs nothing, unlike the refused one above.
    EXPECT_TRUE(host.lines().empty());
    for (int c : fillers) ::close(c);
    ::close(fd);
}

// A client context is always made; the server context only from the good file. A missing file, a
// key that does not match its certificate and a key locked with a pass phrase each give the same
// two log lines, none of them for a message box.
TEST(InitSsl, GoodMissingAndMismatchedCertificates) {
    TempDir dir;
    testcerts::writeSelfSigned(dir.file("good.pem"));
    testcerts::writeMismatched(dir.file("mismatch.pem"));
    // initSsl is given only the file name, so the pass phrase is never supplied and the key cannot
    // be read.
    testcerts::writeSelfSigned(dir.file("encrypted.pem"),
                               {"locked", testcerts::KeyType::EcP256, "pass phrase"});
    const std::vector<std::string> disabled = {
        "Error loading private key/certificate, set correct file in options...",
        "Listening in SSL mode will be disabled..."};
    struct Case {
        std::string file;
        bool serverContext;
    } cases[] = {{dir.file("good.pem"), true},
                 {dir.file("missing.pem"), false},
                 {dir.file("mismatch.pem"), false},
                 {dir.file("encrypted.pem"), false}};
    for (const Case& c : cases) {
        SslContexts contexts;
        std::vector<std::string> lines = initSslLines(c.file, contexts);
        EXPECT_NE(contexts.clientContext, nullptr);
        EXPECT_EQ(contexts.serverContext != nullptr, c.serverContext) << c.file;
        EXPECT_EQ(lines, c.serverContext ? std::vector<std::string>{} : disabled) << c.file;
        freeSslContexts(contexts);
        // freeSslContexts sets both context pointers back to null.
        EXPECT_EQ(contexts.clientContext, nullptr);
        EXPECT_EQ(contexts.serverContext, nullptr);
    }
}

// The common name is reported whole up to its length, whatever bytes it holds: a zero byte
// must not hide what follows it. (The log shows such bytes escaped.)
TEST(ReportPeer, WithAndWithoutCertificateAndCommonName) {
    TempDir dir;
    testcerts::writeSelfSigned(dir.file("named.pem"),
                               {"server.vornel.test", testcerts::KeyType::EcP256});
    testcerts::writeSelfSigned(dir.file("nameless.pem"), {"", testcerts::KeyType::Rsa2048});
    // The length 16 is given so the text keeps its zero byte: 4 letters, the escape byte, "[31m",
    // the zero byte and "hidden" make 4+1+4+1+6.
    const std::string odd("evil\x1b[31m\0hidden", 16);
    testcerts::writeSelfSigned(dir.file("odd.pem"), {odd, testcerts::KeyType::EcP256});
    testcerts::writeSelfSigned(dir.file("bell.pem"), {"bell\a\x7f", testcerts::KeyType::EcP256});
    SslContexts contexts;
    // The client context made here serves every case; each server below uses that case's own
    // certificate.
    initSslLines(dir.file("named.pem"), contexts);
    struct Case {
        std::string pem;
        std::string subject;
        std::string commonName;
    } cases[] = {
        {dir.file("named.pem"), "/O=Vornel Tests/CN=server.vornel.test", "server.vornel.test"},
        {dir.file("nameless.pem"), "/O=Vornel Tests", "Not even a commonName found !"},
        {dir.file("odd.pem"), R"(/O=Vornel Tests/CN=evil\x1B[31m\x00hidden)", odd},
        {dir.file("bell.pem"), R"(/O=Vornel Tests/CN=bell\x07\x7F)", "bell\a\x7f"},
    };
    // reportPeer logs four lines: subject, issuer (the same, as each certificate is self-signed),
    // cipher with its bit count, and common name. The subject shows control bytes as \xHH escapes,
    // while the common name is compared byte for byte; a certificate without one gives the
    // fallback text.
    for (const Case& c : cases) {
        // Vornel as the client reports the server's certificate.
        loopback::Server server(loopback::Server::echo(), c.pem);
        FakeHost host;
        host.rec.serviceName = "peer";
        int fd = loopback::connectTo(server.port());
        // An empty name, so no SNI is sent in this test.
        SSL* ssl = newClientSsl(contexts.clientContext.get(), fd, "");
        ASSERT_EQ(SSL_connect(ssl), 1);
        reportPeer(ssl, host);
        std::vector<std::string> lines = host.lines();
        ASSERT_EQ(lines.size(), 4u);
        EXPECT_EQ(lines[0], "[peer] Subject: " + c.subject);
        EXPECT_EQ(lines[1], "[peer] Issuer:  " + c.subject);
        EXPECT_EQ(lines[2].rfind("[peer] Cipher:  TLS_", 0), 0u) << lines[2];
        EXPECT_NE(lines[2].find(" bits)"), std::string::npos);
        EXPECT_EQ(lines[3], "[peer] Common Name: " + c.commonName);
        // The TLS session is closed first, then the socket.
        loopback::tlsClose(ssl);
        ::close(fd);
    }
    freeSslContexts(contexts);
}

// The server records the SNI of each handshake; "localhost" is sent, while a dotted address and an
// empty name both leave it empty.
TEST(ClientSsl, SendsTheNameAsSniButNeverADottedAddress) {
    TempDir dir;
    testcerts::writeSelfSigned(dir.file("s.pem"));
    loopback::Server server(loopback::Server::echo(), dir.file("s.pem"));
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    for (const char* host : {"localhost", "127.0.0.1", ""}) {
        int fd = loopback::connectTo(server.port());
        SSL* ssl = newClientSsl(ctx, fd, host);
        ASSERT_EQ(SSL_connect(ssl), 1);
        // The echo comes after the server's handshake, which recorded the name.
        ASSERT_EQ(SSL_write(ssl, "x", 1), 1);
        char b;
        ASSERT_EQ(SSL_read(ssl, &b, 1), 1);
        loopback::tlsClose(ssl);
        ::close(fd);
    }
    SSL_CTX_free(ctx);
    EXPECT_EQ(server.sniNames(), (std::vector<std::string>{"localhost", "", ""}));
}

namespace {

// Two socket pairs joined by a relay on its own thread: tests play the client on one pair and
// the server on the other.
struct RelayRig {
    int clientPeer, serverPeer;
    FakeHost host;
    std::unique_ptr<PlainEndpoint> client, server;
    std::thread thread;
    std::atomic<pid_t> relayThread{0};
    testwait::Signal done;
    // Failed until the relay returns and the thread stores its real result.
    std::atomic<RelayEnd> end{RelayEnd::Failed};

    // a[1] and b[1] are the test's ends; a[0] and b[0] are wrapped as the relay's endpoints, both
    // watching host.stop. The relay thread starts at once and records its id for the sleep checks.
    explicit RelayRig(RelayLimits limits = {}) {
        int a[2], b[2];
        ::socketpair(AF_UNIX, SOCK_STREAM, 0, a);
        ::socketpair(AF_UNIX, SOCK_STREAM, 0, b);
        clientPeer = a[1];
        serverPeer = b[1];
        client = std::make_unique<PlainEndpoint>(a[0], &host.stop);
        server = std::make_unique<PlainEndpoint>(b[0], &host.stop);
        thread = std::thread([this, limits] {
            relayThread.store(::gettid());
            // end is stored before done is set, so anyone woken by done reads the final value.
            end = relay(*client, *server, host, limits);
            done.set();
        });
    }
    bool waitDone(std::chrono::milliseconds timeout) { return done.wait(timeout); }
    // True once the relay waits for traffic.
    bool waitIdle() {
        // The relay thread must first have started, then be found asleep in the kernel.
        return testwait::waitUntil([&] { return relayThread.load() != 0; }, 10s) &&
               testwait::waitThreadAsleep(relayThread.load(), 10s);
    }
    // Setting stop makes the relay return; the thread is joined before any descriptor is closed,
    // so the relay never works on a closed one.
    ~RelayRig() {
        host.stop.store(1);
        thread.join();
        client->close();
        server->close();
        ::close(clientPeer);
        ::close(serverPeer);
    }
};

}  // namespace

TEST(Relay, CarriesMegabytesBothWaysAtOnce) {
    RelayRig rig;
    // 4 MiB up and 3 MiB down with different seeds, so a swap of directions or sizes would show.
    std::string up = loopback::randomBytes(4 << 20, 1), down = loopback::randomBytes(3 << 20, 2);
    std::string gotUp, gotDown;
    // Every writer and reader has its own thread, so both directions run at once; with 7 MiB in
    // flight the socket buffers fill, and a relay serving one direction at a time could stall.
    std::thread w1([&] { loopback::writeAll(rig.clientPeer, up.data(), up.size()); });
    std::thread w2([&] { loopback::writeAll(rig.serverPeer, down.data(), down.size()); });
    std::thread r1([&] { gotUp = loopback::readExactly(rig.serverPeer, up.size()); });
    gotDown = loopback::readExactly(rig.clientPeer, down.size());
    w1.join();
    w2.join();
    r1.join();
    EXPECT_EQ(gotUp, up);
    EXPECT_EQ(gotDown, down);
    // Ordinary traffic logs nothing.
    EXPECT_TRUE(rig.host.lines().empty());
}

TEST(Relay, TheEndOfOneDirectionIsPassedOnAndTheOtherGoesOnUntilItEndsToo) {
    for (bool clientFirst : {true, false}) {
        SCOPED_TRACE(clientFirst ? "client ends first" : "server ends first");
        RelayRig rig;
        const int first = clientFirst ? rig.clientPeer : rig.serverPeer;
        const int second = clientFirst ? rig.serverPeer : rig.clientPeer;
        // The first peer sends 10 bytes, then ends its writing side.
        ASSERT_TRUE(loopback::writeAll(first, "last words", 10));
        ::shutdown(first, SHUT_WR);
        // The other peer gets the bytes, then the end of the stream, and can still answer.
        EXPECT_EQ(loopback::readUntilClosed(second, 5000), "last words");
        // One direction still open keeps the relay running.
        EXPECT_FALSE(rig.done.isSet());
        ASSERT_TRUE(loopback::writeAll(second, "reply", 5));
        EXPECT_EQ(loopback::readExactly(first, 5, 5000), "reply");
        ::shutdown(second, SHUT_WR);
        EXPECT_TRUE(rig.waitDone(5s));
        // Finished only once both directions have ended.
        EXPECT_EQ(rig.end, RelayEnd::Finished);
        // After the relay is done, the first peer sees its socket closed.
        EXPECT_TRUE(loopback::waitClosed(first, 5000));
    }
}

// An idle deadline of 1 s with both sides open, and a linger deadline of 1 s once the client has
// half-closed after the first tick.
TEST(Relay, DeadlinesEndSilentConnectionsAndNothingThatStillMoves) {
    struct Case {
        const char* name;
        RelayLimits limits;
        bool halfClose;  // the client ends its side first
        RelayEnd expected;
    };
    RelayLimits idle;
    idle.idleTimeout = 1s;
    RelayLimits linger;
    linger.lingerTimeout = 1s;
    const Case cases[] = {
        {"idle", idle, false, RelayEnd::IdleTimeout},
        {"linger after a half-close", linger, true, RelayEnd::LingerTimeout},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RelayRig rig(c.limits);
        // Traffic every 300 ms for 2 s keeps the relay alive past its 1 s deadline: the pauses
        // are what is tested.
        for (int i = 0; i < 7; ++i) {
            ASSERT_TRUE(loopback::writeAll(rig.serverPeer, "tick", 4));
            ASSERT_EQ(loopback::readExactly(rig.clientPeer, 4, 2000), "tick");
            if (i == 0 && c.halfClose) ::shutdown(rig.clientPeer, SHUT_WR);
            std::this_thread::sleep_for(300ms);
        }
        EXPECT_FALSE(rig.done.isSet());
        // Silence starts 300 ms before this point, after the last sleep; a 1 s deadline therefore
        // has about 700 ms left, and at least 400 ms is required to leave margin.
        const auto silentFrom = std::chrono::steady_clock::now();
        ASSERT_TRUE(rig.waitDone(5s));
        EXPECT_EQ(rig.end, c.expected);
        EXPECT_GE(std::chrono::steady_clock::now() - silentFrom, 400ms);
    }
}

TEST(Relay, AStalledDestinationHoldsItsDirectionAndCostsNoCpu) {
    RelayRig rig;
    // The server writes far more than the sockets hold while the client reads nothing.
    const std::string flood = loopback::randomBytes(8 << 20, 3);
    testwait::Signal blocked;
    std::thread writer([&] {
        ::fcntl(rig.serverPeer, F_SETFL, ::fcntl(rig.serverPeer, F_GETFL) | O_NONBLOCK);
        size_t at = 0;
        while (at < flood.size()) {
            ssize_t n = ::send(rig.serverPeer, flood.data() + at, flood.size() - at, MSG_NOSIGNAL);
            if (n > 0) {
                at += static_cast<size_t>(n);
                continue;
            }
            // Any other error ends the writer.
            if (n < 0 && errno != EAGAIN && errno != EINTR) return;
            // Everything between the writer and the client is full.
            if (n < 0 && errno == EAGAIN) blocked.set();
            pollfd p{rig.serverPeer, POLLOUT, 0};
            ::poll(&p, 1, 20000);
        }
    });
    ASSERT_TRUE(blocked.wait(10s));
    // With the client not reading, the relay must end up asleep rather than busy.
    ASSERT_TRUE(rig.waitIdle());
    auto cpuSeconds = [] {
        rusage usage{};
        ::getrusage(RUSAGE_SELF, &usage);
        // User plus system CPU time of the whole process, in seconds.
        return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
               (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    };
    // Two seconds in which the relay must not spin.
    const double before = cpuSeconds();
    std::this_thread::sleep_for(2s);
    // Less than 0.2 s of CPU over 2 s: the relay waits instead of retrying in a loop.
    EXPECT_LT(cpuSeconds() - before, 0.2);
    // The other direction still flows meanwhile.
    ASSERT_TRUE(loopback::writeAll(rig.clientPeer, "ping", 4));
    EXPECT_EQ(loopback::readExactly(rig.serverPeer, 4, 5000), "ping");
    // Once the client reads, every byte arrives.
    EXPECT_TRUE(loopback::readExactly(rig.clientPeer, flood.size(), 20000) == flood);
    writer.join();
    // The flood alone ends nothing: both directions are still open.
    EXPECT_FALSE(rig.done.isSet());
}

// Setting stop must end a relay asleep waiting for traffic within 1 s.
TEST(Relay, StopEndsAnIdleRelayPromptly) {
    RelayRig rig;
    ASSERT_TRUE(rig.waitIdle());
    EXPECT_FALSE(rig.done.isSet());
    auto started = std::chrono::steady_clock::now();
    rig.host.stop.store(1);
    EXPECT_TRUE(rig.waitDone(2s));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
}
