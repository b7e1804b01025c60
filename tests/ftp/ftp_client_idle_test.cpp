// The FTP proxy's patience with its client, on its own through FakeHost with a time-out of
// 600 ms instead of about 25 s: a client that sends no complete line for that long gets
// "530 Timeout !" and the session ends; every complete line starts the wait again.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fake_host.h"
#include "loopback.h"
#include "net/endpoint.h"
#include "session/ftp_proxy.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kGreeting = "220 Vornel FTP proxy server by Zad...\r\n";
const std::string kNotLoggedIn = "530 Not logged in.\r\n";
const std::string kTimeout = "530 Timeout !\r\n";
constexpr auto kIdle = 600ms;

struct IdleCase {
    const char* name;
    // Sent one after the other, 150 ms apart (a quarter of the time-out), then nothing more.
    std::vector<std::string> sends;
    std::string replies;  // everything the client gets before the proxy closes
};

const IdleCase kIdleCases[] = {
    {"ASilentClientIsGivenUp", {}, kGreeting + kTimeout},
    {"ALineWithoutItsEndDoesNotCount", {"NOOP", " no end"}, kGreeting + kTimeout},
    {"EachCompleteLineStartsTheWaitAgain",
     {"NOOP\r\n", "NOOP\r\n", "NOOP\r\n", "NOOP\r\n", "NOOP\r\n", "NOOP\r\n"},
     kGreeting + kNotLoggedIn + kNotLoggedIn + kNotLoggedIn + kNotLoggedIn + kNotLoggedIn +
         kNotLoggedIn + kTimeout},
};

class FtpClientIdle : public ::testing::TestWithParam<IdleCase> {};

TEST_P(FtpClientIdle, EndsTheSessionOnlyAfterTheTimeOutWithoutACompleteLine) {
    const IdleCase& c = GetParam();
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    const int client = pair[1];
    FakeHost host;
    host.rec.ftpClientIdleTimeout = kIdle;
    PlainEndpoint proxySide(pair[0], &host.stop);
    std::atomic<bool> ended{false};
    // The wait starts with the greeting and again after each complete line.
    Clock::time_point lastLine = Clock::now();
    std::thread session([&] {
        runFtpProxy(host, proxySide);
        ended.store(true);
        proxySide.close();
    });

    for (const std::string& text : c.sends) {
        ASSERT_TRUE(loopback::writeAll(client, text.data(), text.size()));
        if (text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0) {
            lastLine = Clock::now();
        }
        // The pauses are what is tested.
        std::this_thread::sleep_for(kIdle / 4);
        EXPECT_FALSE(ended.load()) << "after \"" << text << "\"";
    }
    EXPECT_EQ(loopback::readUntilClosed(client, 10000), c.replies);
    const auto quiet = Clock::now() - lastLine;
    session.join();
    EXPECT_GE(quiet, kIdle);
    EXPECT_LT(quiet, 10s);  // not the default of about 25 s
    loopback::closeFd(client);
}

INSTANTIATE_TEST_SUITE_P(Table, FtpClientIdle, ::testing::ValuesIn(kIdleCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
