// Memory that peers can make the real program hold: idle connections after bulk transfers,
// session tickets from a hostile server. Measured on `vornel --headless` as a child process,
// from /proc, so the test's own clients and servers do not count.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "ftp_scripted_server.h"
#include "soak_support.h"
#include "vornel_process.h"

namespace {

using namespace soak;

// Under AddressSanitizer or ThreadSanitizer the program's resident size is mostly the
// sanitizer's own (shadow memory, freed blocks held in quarantine): the figures say nothing.
constexpr bool kResidentSizeMeans =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    false;
#else
    true;
#endif

long residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

// The resident size once it has stopped moving: the program frees idle buffers a moment
// after a transfer goes quiet, and nothing announces when it has. So the size is sampled
// every 250 ms for at least two seconds, until two samples in a row agree (ten seconds at
// the most).
long settledResidentKiB(pid_t pid) {
    long last = residentKiB(pid);
    for (int i = 0; i < 40; ++i) {
        std::this_thread::sleep_for(250ms);
        long now = residentKiB(pid);
        if (now == last && i >= 8) return now;
        last = now;
    }
    return last;
}

// One tunnel of the given kind in the real program, in front of a server of this process: an
// echo Backend, or the server on `serverPort` when one is given.
struct ProgramTunnel {
    explicit ProgramTunnel(Tunnel kind, int serverPort = 0) : pem(dir.file("server.pem")) {
        testcerts::writeSelfSigned(pem);
        if (serverPort == 0) {
            backend = std::make_unique<Backend>(Backend::Mode::Echo,
                                                serverSpeaksTls(kind) ? pem : std::string());
            serverPort = backend->port();
        }
        port = loopback::unusedPort();
        writeFile(dir.file("brenx.ini"), iniText(pem, {tunnelService(kind, port, serverPort)}));
        program = std::make_unique<VornelProcess>(
            std::vector<std::string>{"--headless", "--config", dir.file("brenx.ini")});
        ready = program->waitForLine(listeningLine(labelOf(kind), port), 1, 20s);
    }

    TempDir dir;
    std::string pem;
    std::unique_ptr<Backend> backend;
    int port = 0;
    std::unique_ptr<VornelProcess> program;
    bool ready = false;
};

class IdleAfterBulk : public ::testing::TestWithParam<Tunnel> {};

TEST_P(IdleAfterBulk, ConnectionsHoldNoMoreThanBeforeOnceTheTransferIsOver) {
    if (!kResidentSizeMeans) GTEST_SKIP() << "resident sizes under a sanitizer say nothing";
    const Tunnel kind = GetParam();
    ProgramTunnel t(kind);
    ASSERT_TRUE(t.ready);
    const pid_t pid = t.program->pid();
    const long base = settledResidentKiB(pid);
    constexpr int kConnections = 200;
    std::vector<std::unique_ptr<Stream>> streams;
    for (int i = 0; i < kConnections; ++i) {
        auto s = connectStream(t.port, clientSpeaksTls(kind));
        ASSERT_TRUE(s) << "connection " << i;
        ASSERT_EQ(echoRound(*s, makePayload(i, 0, 64)), "") << "connection " << i;
        streams.push_back(std::move(s));
    }
    const long idle = settledResidentKiB(pid);
    for (int i = 0; i < kConnections; ++i) {
        ASSERT_EQ(echoRound(*streams[i], makePayload(i, 1, 256 * 1024)), "") << "connection " << i;
    }
    const long afterBulk = settledResidentKiB(pid);
    const double neverUsed = static_cast<double>(idle - base) / kConnections;
    const double used = static_cast<double>(afterBulk - base) / kConnections;
    std::printf(
        "[%s] resident per idle connection: %.1f KiB before, %.1f KiB after a bulk "
        "transfer\n",
        labelOf(kind), neverUsed, used);
    // The benchmark holds the target (1.2x); here a margin keeps machine noise out, while a
    // connection that kept its transfer buffers (2x to 3x) still fails.
    EXPECT_LE(used, neverUsed * 1.4 + 4);
}

INSTANTIATE_TEST_SUITE_P(Memory, IdleAfterBulk, ::testing::Values(Tunnel::Plain, Tunnel::TlsBoth),
                         [](const auto& info) { return std::string(labelOf(info.param)); });

TEST(Memory, SessionTicketsFromAHostileServerAreNotKept) {
    // A TLS 1.3 server may send any number of session tickets; Vornel never resumes from
    // them, so none may stay behind once their connections have closed.
    if (!kResidentSizeMeans) GTEST_SKIP() << "resident sizes under a sanitizer say nothing";
    constexpr int kTicketsPerConnection = 500;
    TempDir certs;
    testcerts::writeSelfSigned(certs.file("server.pem"));
    loopback::Server server(
        [](int, SSL* ssl) {
            for (int i = 0; i < kTicketsPerConnection; ++i) SSL_new_session_ticket(ssl);
            if (SSL_do_handshake(ssl) != 1) return;
            char buffer[256];
            int n;
            while ((n = SSL_read(ssl, buffer, sizeof buffer)) > 0) {
                if (!loopback::tlsWriteAll(ssl, buffer, static_cast<size_t>(n))) return;
            }
        },
        certs.file("server.pem"));
    ProgramTunnel t(Tunnel::TlsOut, server.port());
    ASSERT_TRUE(t.ready);
    const pid_t pid = t.program->pid();
    const long base = settledResidentKiB(pid);
    constexpr int kConnections = 100;
    for (int i = 0; i < kConnections; ++i) {
        auto s = connectStream(t.port, false);
        ASSERT_TRUE(s) << "connection " << i;
        ASSERT_EQ(echoRound(*s, "ticket?"), "") << "connection " << i;
        s->close();
    }
    EXPECT_TRUE(t.program->waitForCount("[tlsout] Closing connection from", kConnections, 20s));
    const long after = settledResidentKiB(pid);
    std::printf("resident after %d connections of %d tickets each: %+ld KiB\n", kConnections,
                kTicketsPerConnection, after - base);
    // 50,000 tickets kept would be tens of megabytes.
    EXPECT_LT(after - base, 8 * 1024);
}

TEST(Memory, AStandardOutputNobodyReadsNeitherGrowsMemoryNorHoldsTheShutdown) {
    // Standard output is a pipe whose reader never reads, and an FTP client makes the program
    // log about 16 MB: the queue in front of standard output stays bounded, and SIGTERM still
    // ends the program at once.
    TempDir dir;
    const int port = loopback::unusedPort();
    writeFile(dir.file("brenx.ini"),
              iniText(dir.file("none.pem"),
                      {"ftp|1|127.0.0.1|" + std::to_string(port) + "|unused.invalid|21"}));
    VornelProcess::Options options;
    options.output = VornelProcess::Options::Output::Unread;
    VornelProcess program({"--headless", "--config", dir.file("brenx.ini")}, options);
    // Its log is not read, so the listening socket itself tells when the proxy is up.
    ASSERT_TRUE(loopback::waitListening(port, 10000)) << "the FTP proxy did not start listening";
    auto client = std::make_unique<ftptest::ProxyClient>(port);
    ASSERT_TRUE(client->connected());
    ASSERT_EQ(client->readReply(), "220 Vornel FTP proxy server by Zad...\r\n");
    const long base = settledResidentKiB(program.pid());
    const std::string user = "USER a@" + std::string(900, 'h') + ".invalid";
    for (int i = 0; i < 16000; ++i) {
        ASSERT_EQ(client->command(user), "530 Unable to resolve the hostname or ip...\r\n")
            << "command " << i;
    }
    const long after = residentKiB(program.pid());
    std::printf("resident after logging about 16 MB that nobody read: %+ld KiB\n", after - base);
    if (kResidentSizeMeans) {
        EXPECT_LT(after - base, 6 * 1024);
    }
    const auto signalled = Clock::now();
    program.signal(SIGTERM);
    EXPECT_EQ(program.waitExit(10s), 0);
    EXPECT_LT(Clock::now() - signalled, 5s);
}

}  // namespace
