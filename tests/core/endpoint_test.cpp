// Plain and TLS endpoints over real sockets: reads, would-block, lines, large records.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "loopback.h"
#include "net/endpoint.h"
#include "net/socket_ops.h"
#include "temp_dir.h"
#include "test_certs.h"

namespace {

// ours is the non-blocking end under test, and theirs is the blocking peer that send writes into.
// The destructor closes both, so a test that hands ours to close() sets it to -1 first.
struct SocketPair {
    int ours = -1, theirs = -1;
    SocketPair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        ours = fds[0];
        theirs = fds[1];
        setNonBlocking(ours, true);
    }
    ~SocketPair() {
        loopback::closeFd(ours);
        loopback::closeFd(theirs);
    }
    // A failing write marks the test failed and returns from send only.
    void send(const std::string& bytes) const {
        ASSERT_TRUE(loopback::writeAll(theirs, bytes.data(), bytes.size()));
    }
};

}  // namespace

TEST(PlainEndpoint, WouldBlockAndClosedBothReadZeroToldApartByReadAgain) {
    SocketPair p;
    PlainEndpoint e(p.ours);
    char buf[16];
    // Nothing is sent yet, so read returns 0 with readAgain 1 for would-block. After the peer's
    // shutdown read also returns 0, but readAgain 0 marks end of stream.
    EXPECT_EQ(e.read(buf, sizeof buf), 0);
    EXPECT_EQ(e.readAgain, 1);
    p.send("abc");
    EXPECT_EQ(e.read(buf, sizeof buf), 3);
    EXPECT_EQ(e.readAgain, 0);
    ::shutdown(p.theirs, SHUT_WR);
    EXPECT_EQ(e.read(buf, sizeof buf), 0);
    EXPECT_EQ(e.readAgain, 0);
}

// Each step sends some bytes (or nothing) and expects one readLine result.
struct LineStep {
    // result is readLine's return code, and line is checked only when that code equals
    // PlainEndpoint::Line.
    std::string send;
    int result;
    std::string line;
};

struct LineCase {
    const char* name;
    std::vector<LineStep> steps;
};

class ReadLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(ReadLine, Steps) {
    SocketPair p;
    PlainEndpoint e(p.ours);
    int n = 0;
    for (const LineStep& step : GetParam().steps) {
        if (!step.send.empty()) p.send(step.send);
        // The sentinel makes a Line result that left line untouched fail the comparison.
        std::string line = "unchanged";
        EXPECT_EQ(e.readLine(line), step.result) << "step " << n;
        if (step.result == PlainEndpoint::Line) {
            EXPECT_EQ(line, step.line) << "step " << n;
        }
        ++n;
    }
}

// A CR ending one read still joins with the LF that starts the next read. A lone CR or LF stays
// inside the line, and NUL bytes become '_'. A call after both buffered lines are used reports no
// data.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadLine,
    ::testing::Values(
        LineCase{"TwoLinesInOneRead", {{"AB\r\nCD\r\n", 0, "AB"}, {"", 0, "CD"}, {"", 1, ""}}},
        LineCase{"CrLfSplitAcrossReads", {{"AB\r", 2, ""}, {"\nCD", 0, "AB"}, {"\r\n", 0, "CD"}}},
        LineCase{"EmptyLine", {{"\r\n", 0, ""}}},
        LineCase{"LoneCrAndLfStayInside", {{"a\rb\nc\r\n", 0, "a\rb\nc"}}},
        LineCase{"ZeroBytesBecomeUnderscores", {{std::string("a\0b\0\r\n", 6), 0, "a_b_"}}},
        LineCase{"NothingYet", {{"", 1, ""}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The writer thread sends 12 × 8192 = 98304 bytes with no line end. These exceed the socket
// buffer, so writing from this thread would stall. The reader retries, waiting up to 1000 ms each
// time no data is ready, until readLine fails. lineTooLong shows that the cap caused the failure.
TEST(PlainEndpoint, LineWithoutEndIsCapped) {
    SocketPair p;
    PlainEndpoint e(p.ours);
    std::thread writer([&] {
        std::string chunk(8192, 'x');
        for (int i = 0; i < 12; ++i) loopback::writeAll(p.theirs, chunk.data(), chunk.size());
    });
    std::string line;
    int result = PlainEndpoint::NoData;
    for (int i = 0; i < 10000 && result != PlainEndpoint::Failed; ++i) {
        result = e.readLine(line);
        if (result == PlainEndpoint::NoData) loopback::waitReadable(p.ours, 1000);
    }
    writer.join();
    EXPECT_EQ(result, PlainEndpoint::Failed);
    EXPECT_TRUE(e.lineTooLong);
}

// Sending on ours after the endpoint is destroyed proves the destructor left the fd open. close()
// does close it, and the peer then sees the end of the stream.
TEST(PlainEndpoint, DestroyingLeavesTheSocketOpenCloseClosesIt) {
    SocketPair p;
    { PlainEndpoint e(p.ours); }
    EXPECT_EQ(::send(p.ours, "x", 1, MSG_NOSIGNAL), 1);
    PlainEndpoint e(p.ours);
    EXPECT_EQ(e.close(), 0);
    p.ours = -1;
    EXPECT_TRUE(loopback::waitClosed(p.theirs, 1000));
}

// 8 << 20 = 8388608 bytes far exceed the socket buffer, so write must keep retrying through
// would-block. The reader thread drains the bytes at the same time, or the write could never
// finish.
TEST(PlainEndpoint, WriteOfALargeBlockOnANonBlockingSocketSendsEverything) {
    SocketPair p;
    PlainEndpoint e(p.ours);
    std::string data = loopback::randomBytes(8 << 20, 3);
    std::string got;
    std::thread reader([&] { got = loopback::readExactly(p.theirs, data.size()); });
    EXPECT_EQ(e.write(data.data(), data.size()), static_cast<long>(data.size()));
    reader.join();
    EXPECT_EQ(got, data);
}

// 16000 bytes fit within TLS's 16384-byte record limit. After a 4096-byte read, the remaining
// 11904 bytes sit decrypted inside SSL, where polling the fd cannot see them. readAgain reports
// them, and the loop drains them without waiting.
TEST(SslEndpoint, LargeRecordLeavesPendingBytesForTheNextRead) {
    TempDir dir;
    testcerts::writeSelfSigned(dir.file("s.pem"));
    const std::string record(16000, 'r');
    loopback::Server server(
        [&](int, SSL* ssl) {
            loopback::tlsWriteAll(ssl, record.data(), record.size());
            char b;
            // The server blocks here so the connection stays open until the client's write of "x".
            SSL_read(ssl, &b, 1);  // wait for the client to finish
        },
        dir.file("s.pem"));
    int fd = loopback::connectTo(server.port());
    SSL* ssl = loopback::tlsConnect(fd);
    ASSERT_NE(ssl, nullptr);
    SslEndpoint e(fd, SslPtr(ssl));
    char buf[4096];
    long n = 0;
    // The loop makes up to 200 tries, each waiting up to 1000 ms, for the handshake and the first
    // record to arrive.
    for (int i = 0; i < 200 && n == 0; ++i) {
        n = e.read(buf, sizeof buf);
        if (n == 0) loopback::waitReadable(fd, 1000);
    }
    ASSERT_EQ(n, 4096);
    EXPECT_EQ(e.readAgain, 16000 - 4096);
    size_t total = 4096;
    while (e.readAgain > 0) {
        n = e.read(buf, sizeof buf);
        ASSERT_GT(n, 0);
        total += static_cast<size_t>(n);
    }
    EXPECT_EQ(total, record.size());
    e.write("x", 1);
    EXPECT_EQ(e.close(), 0);
}
