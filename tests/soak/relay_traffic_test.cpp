// The relay under real traffic through the four tunnel kinds of one AppController: a server
// that writes before it reads while its client does both, streams that end one direction at
// a time, and the deadlines and connection limits that keep peers from holding the program.
#include <gtest/gtest.h>

#include "soak_support.h"

namespace {

using namespace soak;

// Plays a client that writes `request` while reading whatever comes; after its last byte it
// ends its sending side and reads until the tunnel ends the stream. "" on success, otherwise
// what went wrong; `got` receives everything read.
std::string talk(Stream& s, std::string_view request, std::string& got, int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::vector<char> buffer(65536);
    size_t sent = 0;
    bool ended = false;
    for (;;) {
        if (Clock::now() >= deadline) {
            return "time-out with " + std::to_string(sent) + " bytes sent and " +
                   std::to_string(got.size()) + " received";
        }
        bool progress = false;
        if (sent < request.size()) {
            long n =
                s.writeSome(request.data() + sent, std::min<size_t>(request.size() - sent, 65536));
            if (n == Stream::Error) return "write failed after " + std::to_string(sent) + " bytes";
            if (n > 0) {
                sent += static_cast<size_t>(n);
                progress = true;
            }
        } else if (!ended) {
            s.finishSending();
            ended = true;
        }
        long n = s.readSome(buffer.data(), buffer.size());
        if (n > 0) {
            got.append(buffer.data(), static_cast<size_t>(n));
            progress = true;
        } else if (n == Stream::Closed) {
            return ended ? "" : "the stream ended before the request was sent";
        } else if (n == Stream::Error) {
            return "read failed after " + std::to_string(got.size()) + " bytes";
        }
        if (!progress) s.wait(true, sent < request.size(), 100);
    }
}

class EveryTunnel : public ::testing::TestWithParam<Tunnel> {};

std::string tunnelName(const ::testing::TestParamInfo<Tunnel>& info) {
    return labelOf(info.param);
}

TEST_P(EveryTunnel, BothDirectionsFlowWhileTheServerWritesBeforeItReads) {
    // The server reads 1 MiB, then writes 16 MiB before it reads the rest: the relay must go
    // on reading the server while the client's bytes wait for the server to take them.
    TunnelRig rig(Backend::Mode::TalkOver, 1 << 20);
    ASSERT_TRUE(rig.start());
    auto s = connectStream(rig.port(GetParam()), clientSpeaksTls(GetParam()));
    ASSERT_TRUE(s);
    const std::string request = makePayload(1, 0, 2 << 20);
    std::string got;
    ASSERT_EQ(talk(*s, request, got, 60000), "");
    const std::string trailer = Backend::talkOverTrailer(request);
    ASSERT_EQ(got.size(), Backend::kTalkOverBytes + trailer.size());
    EXPECT_EQ(got.compare(0, Backend::kTalkOverBytes, Backend::talkOverReply()), 0);
    EXPECT_EQ(got.substr(Backend::kTalkOverBytes), trailer);
}

TEST_P(EveryTunnel, ARequestWhoseSenderHasFinishedStillGetsItsWholeReply) {
    // The client ends its sending side after the request (shutdown(SHUT_WR), or TLS
    // close_notify); the echo server answers only once it has seen that end.
    TunnelRig rig;
    ASSERT_TRUE(rig.start());
    auto s = connectStream(rig.port(GetParam()), clientSpeaksTls(GetParam()));
    ASSERT_TRUE(s);
    const int clientPort = localPortOf(s->fd());
    const std::string request = makePayload(2, 0, 300 * 1024);
    std::string got;
    ASSERT_EQ(talk(*s, request, got, 30000), "");
    EXPECT_EQ(got.size(), request.size());
    EXPECT_TRUE(got == request);
    const std::string closing = closingLine(labelOf(GetParam()), clientPort);
    ASSERT_TRUE(rig.h->waitForLine(closing));
    rig.h->pump(200ms);  // a second closing line would show within this while
    EXPECT_EQ(rig.h->view.countLines(closing), 1u);
}

INSTANTIATE_TEST_SUITE_P(Relay, EveryTunnel, ::testing::ValuesIn(kAllTunnels), tunnelName);

}  // namespace
