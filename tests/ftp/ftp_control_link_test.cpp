// The proxy's control connection to an FTP server: reading replies, recording the transcript,
// sending commands and forwarding the transcript to the client, over real sockets.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"
#include "net/endpoint.h"
#include "net/stop_flag.h"
#include "session/ftp_control_link.h"
#include "temp_dir.h"
#include "test_certs.h"
#include "wait.h"

namespace {

using namespace std::chrono_literals;

// A plain endpoint whose reads take at most `chunk` bytes, so that a test decides exactly
// where reads split the server's bytes; it counts the reads that delivered data and the
// writes.
class ChunkedEndpoint : public PlainEndpoint {
  public:
    // The pair's near descriptor goes to the endpoint, and chunk caps every read. With chunk 1,
    // each read yields one byte however much the server has sent.
    ChunkedEndpoint(int fd, size_t chunk) : PlainEndpoint(fd), chunk_(chunk) {}
    long read(char* buffer, size_t size) override {
        // The request is clamped to chunk_, so with chunk 3 the bytes "220 x\r\n" can arrive as
        // "220", " x\r" and "\n". A CR LF pair can then fall across two reads.
        long n = PlainEndpoint::read(buffer, std::min(size, chunk_));
        // Only reads that returned bytes are counted, so end of stream or an error leaves reads
        // unchanged.
        if (n > 0) ++reads;
        return n;
    }
    long write(const char* data, size_t length) override {
        // Counted before the write, whatever its result. The forwarding tests compare it with the
        // number of lines expected to be sent.
        ++writes;
        return PlainEndpoint::write(data, length);
    }
    // Public so a test can read them through a raw pointer kept before the link took the endpoint.
    int reads = 0;
    int writes = 0;

  private:
    size_t chunk_;
};

// A connected pair of Unix stream sockets: `near` becomes the link's endpoint, the test
// plays the server on `far`.
struct SocketPair {
    SocketPair() {
        int fds[2];
        // Without a pair no test can run, so the process stops. SOCK_CLOEXEC keeps both
        // descriptors out of child processes.
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
        near = fds[0];
        far = fds[1];
    }
    // Only far is closed here. Near belongs to the endpoint built from it, which each test closes
    // through the link or the endpoint.
    ~SocketPair() { loopback::closeFd(far); }
    int near;
    int far;
};

// Everything the peer has received within `ms`, without waiting for more.
std::string drain(int fd, int ms = 200) {
    std::string out;
    char buf[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // A time-out or a poll error ends the drain with whatever has arrived so far.
        if (::poll(&p, 1, ms) <= 0) return out;
        // MSG_DONTWAIT keeps recv from blocking. Zero means the other end closed, and a negative
        // result also ends the drain.
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) return out;
        out.append(buf, static_cast<size_t>(n));
        // After the first data only a short gap is awaited. With the default 200 ms, a peer that
        // sent everything at once is drained in roughly 250 ms.
        ms = 50;
    }
}

// Sets the stop flag after `delay` unless cancelled first; tells whether it fired.
class StopTimer {
  public:
    StopTimer(StopFlag& stop, std::chrono::milliseconds delay)
        : thread_([this, &stop, delay] {
              // A true result means cancel set the signal within delay, and the thread then ends
              // without touching stop.
              if (cancelled_.wait(delay)) return;
              // Set before the stop flag, so cancel can tell that the timer, not the link, raised
              // the flag.
              fired_ = true;
              stop.store(1);
          }) {}
    ~StopTimer() { cancel(); }
    // The join makes fired_ final before it is read. A second call, from the destructor, finds the
    // thread already joined and only sets the signal again and reads fired_.
    bool cancel() {
        cancelled_.set();
        if (thread_.joinable()) thread_.join();
        return fired_.load();
    }

  private:
    testwait::Signal cancelled_;
    std::atomic<bool> fired_{false};
    // Declared after cancelled_ and fired_, so both exist before the thread that uses them starts.
    std::thread thread_;
};

// Each line is code, hyphen, width 'x' and CR LF, so 4 + width + 2 bytes. For example, 600 lines
// of width 96 make 600 × 102 = 61,200 bytes.
std::string repeatedLines(const std::string& code, size_t count, size_t width) {
    std::string text;
    for (size_t i = 0; i < count; ++i) text += code + "-" + std::string(width, 'x') + "\r\n";
    return text;
}

// --- Reading one reply -------------------------------------------------------------------

struct ReplyCase {
    const char* name;
    std::string bytes;  // what the server sends, all at once
    bool serverCloses;  // the server closes after sending
    bool ok;            // readReply's result
    std::string last;   // lastReplyLine on success
    // The expected transcript whether or not the read succeeds: every complete line taken in, with
    // NUL shown as underscore. A last line without CR LF never enters it.
    std::string transcript;
};

// gtest prints a failing parameter with PrintTo. Printing only the name keeps raw bytes, some with
// NUL, out of the message.
void PrintTo(const ReplyCase& row, std::ostream* os) {
    *os << row.name;
}

// A line ends only at CR LF. A fourth character of hyphen continues the reply and a blank ends it,
// whatever the first three are, and codes are never compared between lines. A shorter line, or
// another fourth character, fails the read but is still recorded, and the lines after it are not.
const ReplyCase kReplyCases[] = {
    {"SingleLine", "220 Welcome\r\n", false, true, "220 Welcome", "220 Welcome\r\n"},
    {"MultiLine", "220-Hello\r\n220-there\r\n220 Ready\r\n", false, true, "220 Ready",
     "220-Hello\r\n220-there\r\n220 Ready\r\n"},
    {"HyphenThenBlankSameCode", "220-first\r\n220 second\r\n", false, true, "220 second",
     "220-first\r\n220 second\r\n"},
    {"CodesAreNotComparedBetweenLines", "220-a\r\n331 b\r\n", false, true, "331 b",
     "220-a\r\n331 b\r\n"},
    {"FourCharacterFinalLine", "220 \r\n", false, true, "220 ", "220 \r\n"},
    {"LettersInPlaceOfACodeEndTheReply", "abc done\r\n", false, true, "abc done", "abc done\r\n"},
    {"ZeroByteComesOutAsUnderscore", std::string("220 a\0b\r\n", 9), false, true, "220 a_b",
     "220 a_b\r\n"},
    {"LoneLfAndCrStayInsideALine", "220-a\nb\rc\r\n220 d\r\n", false, true, "220 d",
     "220-a\nb\rc\r\n220 d\r\n"},
    {"ReplyCompleteBeforeTheServerCloses", "221 Bye\r\n", true, true, "221 Bye", "221 Bye\r\n"},
    {"PlainTextLineInsideAReplyIsMalformed", "220-Hello\r\nplain text\r\n220 x\r\n", false, false,
     "", "220-Hello\r\nplain text\r\n"},
    {"LineShorterThanFourCharacters", "22\r\n", false, false, "", "22\r\n"},
    {"ThreeDigitsAloneAreTooShort", "220\r\n", false, false, "", "220\r\n"},
    {"EmptyLine", "\r\n", false, false, "", "\r\n"},
    {"FourthCharacterNeitherHyphenNorBlank", "2200 x\r\n", false, false, "", "2200 x\r\n"},
    {"ServerClosesMidReply", "220-Hello\r\n", true, false, "", "220-Hello\r\n"},
    {"ServerClosesMidLine", "220 Hel", true, false, "", ""},
    {"ServerClosesWithoutAWord", "", true, false, "", ""},
};

// Read sizes: whole, and small enough to split codes, hyphens and CR LF pairs across reads.
const size_t kChunks[] = {4095, 1, 2, 3, 7};

// Each case runs with each of the five read sizes, so the result must not depend on where reads
// split the bytes.
class ReplyReadingTest : public ::testing::TestWithParam<std::tuple<ReplyCase, size_t>> {};

TEST_P(ReplyReadingTest, ReadsOneReplyOrFails) {
    const auto& [c, chunk] = GetParam();
    SocketPair pair;
    auto endpoint = std::make_unique<ChunkedEndpoint>(pair.near, chunk);
    StopFlag stop;
    auto link = std::make_unique<FtpControlLink>(std::move(endpoint), stop);
    ASSERT_TRUE(loopback::writeAll(pair.far, c.bytes.data(), c.bytes.size()));
    // SHUT_WR gives the link end of stream after the bytes, while far stays open.
    if (c.serverCloses) ::shutdown(pair.far, SHUT_WR);

    // A server that closed must fail the read by itself, never by the stop flag.
    StopTimer watchdog(stop, 5s);
    // The watchdog only keeps a hanging read from stalling the suite. Every case must end by
    // itself.
    bool ok = link->readReply();
    // cancel reports whether the watchdog set the flag, so a result reached through the stop flag
    // fails here even when ok matches.
    EXPECT_FALSE(watchdog.cancel()) << "readReply waited for the stop flag";
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(link->transcript, c.transcript);
    if (c.ok) {
        EXPECT_EQ(link->lastReplyLine, c.last);
    }
    // closeLink receives the unique_ptr itself and is expected to reset it, which also closes
    // near.
    closeLink(link);
    EXPECT_EQ(link, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Table, ReplyReadingTest,
                         ::testing::Combine(::testing::ValuesIn(kReplyCases),
                                            ::testing::ValuesIn(kChunks)),
                         [](const auto& info) {
                             // Names join row and read size, e.g. MultiLine_Read3, so a failure
                             // shows which split broke it.
                             return std::string(std::get<0>(info.param).name) + "_Read" +
                                    std::to_string(std::get<1>(info.param));
                         });

TEST(FtpControlLink, ReplyCodeTestLooksAtTheFinalLineOnly) {
    SocketPair pair;
    StopFlag stop;
    FtpControlLink link(std::make_unique<PlainEndpoint>(pair.near), stop);
    const std::string bytes = "234-Not this\r\n331 Password\r\nabc ok\r\n";
    ASSERT_TRUE(loopback::writeAll(pair.far, bytes.data(), bytes.size()));
    ASSERT_TRUE(link.readReply());
    // The final line is "331 Password", so only 331 matches, although 234 began the reply.
    EXPECT_TRUE(link.replyCodeIs("331"));
    EXPECT_FALSE(link.replyCodeIs("234"));
    ASSERT_TRUE(link.readReply());
    // "abc ok" is a valid final line by its fourth character, but its first three characters are
    // no number, so no code matches.
    EXPECT_FALSE(link.replyCodeIs("230"));
    // clearReplies empties both the last line and the transcript.
    // CapCountsTheWholeTranscriptSinceItWasCleared relies on this reset.
    link.clearReplies();
    EXPECT_EQ(link.lastReplyLine, "");
    EXPECT_EQ(link.transcript, "");
    // Closing the endpoint closes near, which SocketPair leaves open.
    link.endpoint->close();
}

TEST(FtpControlLink, SecondReplyOfTheSameReadIsServedWithoutReading) {
    SocketPair pair;
    auto endpoint = std::make_unique<ChunkedEndpoint>(pair.near, 4095);
    // Kept before the move so the counter stays readable while the link owns the endpoint.
    ChunkedEndpoint* counted = endpoint.get();
    StopFlag stop;
    FtpControlLink link(std::move(endpoint), stop);
    const std::string bytes = "220 one\r\n331-two\r\n331 two done\r\n";
    ASSERT_TRUE(loopback::writeAll(pair.far, bytes.data(), bytes.size()));

    ASSERT_TRUE(link.readReply());
    EXPECT_EQ(link.lastReplyLine, "220 one");
    // A single 4095-byte read takes all 32 bytes, written at once, though only the first reply is
    // returned.
    EXPECT_EQ(counted->reads, 1);
    ASSERT_TRUE(link.readReply());
    EXPECT_EQ(link.lastReplyLine, "331 two done");
    // The second reply must come from bytes kept since the first read, so no new read happens.
    EXPECT_EQ(counted->reads, 1);
    // With no clear between them, the transcript holds both replies.
    EXPECT_EQ(link.transcript, bytes);
    link.endpoint->close();
}

TEST(FtpControlLink, ReplyArrivingInPiecesIsAssembled) {
    SocketPair pair;
    StopFlag stop;
    FtpControlLink link(std::make_unique<PlainEndpoint>(pair.near), stop);
    // The splits fall inside a line, between a code and its hyphen, and between CR and LF
    // ("-more\r" then "\n220 Rea").
    const std::string pieces[] = {"220-Hel", "lo\r\n220", "-more\r", "\n220 Rea", "dy\r\n"};
    // Each piece is read on its own: the next is sent once the link has taken it in.
    std::thread server([&] {
        for (const auto& piece : pieces) {
            loopback::writeAll(pair.far, piece.data(), piece.size());
            loopback::waitDrained(pair.near);
        }
    });
    StopTimer watchdog(stop, 10s);
    bool ok = link.readReply();
    // The join comes before ASSERT_TRUE, because leaving the test with a joinable std::thread
    // would call std::terminate.
    server.join();
    EXPECT_FALSE(watchdog.cancel());
    ASSERT_TRUE(ok);
    EXPECT_EQ(link.lastReplyLine, "220 Ready");
    EXPECT_EQ(link.transcript, "220-Hello\r\n220-more\r\n220 Ready\r\n");
    link.endpoint->close();
}

// --- The stop flag -------------------------------------------------------------------------

struct StopCase {
    const char* name;
    std::string bytes;
    // When true, the flag is set before readReply runs, with the whole reply already waiting.
    bool stopBeforeReading;
    std::string transcript;
};

void PrintTo(const StopCase& row, std::ostream* os) {
    *os << row.name;
}

// With LF-only line ends no line is ever complete, so nothing is recorded and only the flag ends
// the read. A flag already set wins even over a complete reply waiting in the socket.
const StopCase kStopCases[] = {
    {"SilentServer", "", false, ""},
    {"StopDuringAMultiLineReply", "220-wait for it\r\n", false, "220-wait for it\r\n"},
    {"LinesEndedByLfAloneNeverEnd", "220 ok\n220 still not\n", false, ""},
    {"StopFailsEvenAWaitingCompleteReply", "220 ok\r\n", true, ""},
};

class ReplyStopTest : public ::testing::TestWithParam<StopCase> {};

TEST_P(ReplyStopTest, StopFlagEndsTheRead) {
    const StopCase& c = GetParam();
    SocketPair pair;
    StopFlag stop;
    FtpControlLink link(std::make_unique<PlainEndpoint>(pair.near), stop);
    ASSERT_TRUE(loopback::writeAll(pair.far, c.bytes.data(), c.bytes.size()));
    if (c.stopBeforeReading) stop.store(1);
    StopTimer timer(stop, 100ms);
    EXPECT_FALSE(link.readReply());
    timer.cancel();
    // The timer sets the flag 100 ms in, so a read that gave up by itself before then leaves the
    // flag clear and fails here.
    EXPECT_NE(stop.load(), 0);
    EXPECT_EQ(link.transcript, c.transcript);
    link.endpoint->close();
}

INSTANTIATE_TEST_SUITE_P(Table, ReplyStopTest, ::testing::ValuesIn(kStopCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- The reply time-out: silence, not the length of the reply ------------------------------

struct SilenceCase {
    const char* name;
    std::vector<std::string> pieces;  // sent 100 ms apart, then nothing
    bool ok;
    std::string transcript;
};

void PrintTo(const SilenceCase& row, std::ostream* os) {
    *os << row.name;
}

const SilenceCase kSilenceCases[] = {
    {"SilentServerFails", {}, false, ""},
    {"ServerSilentMidReplyFails", {"220-Hello\r\n"}, false, "220-Hello\r\n"},
    {"ReplyLongerThanTheTimeoutButNeverSilentIsRead",
     {"220-a\r\n", "220-b\r\n", "220-", "c\r\n", "220-d\r\n", "220-e\r\n", "220-f\r\n", "220-g\r\n",
      "220 end\r\n"},
     true,
     "220-a\r\n220-b\r\n220-c\r\n220-d\r\n220-e\r\n220-f\r\n220-g\r\n220 end\r\n"},
};

class ReplyTimeoutTest : public ::testing::TestWithParam<SilenceCase> {};

TEST_P(ReplyTimeoutTest, ServerSilentForTheTimeOutFailsTheRead) {
    const SilenceCase& c = GetParam();
    SocketPair pair;
    StopFlag stop;
    FtpControlLink link(std::make_unique<PlainEndpoint>(pair.near), stop);
    // Against 400 ms, each 100 ms gap is short. The nine-piece case lasts about 900 ms in all, yet
    // must succeed, because only 400 ms without bytes fails a read.
    link.replyTimeout = 400ms;
    // 100 ms of silence after each piece, against the 400 ms time-out: the pauses are what
    // is tested.
    std::thread server([&] {
        for (const auto& piece : c.pieces) {
            loopback::writeAll(pair.far, piece.data(), piece.size());
            std::this_thread::sleep_for(100ms);
        }
    });
    StopTimer watchdog(stop, 10s);
    bool ok = link.readReply();
    EXPECT_FALSE(watchdog.cancel()) << "readReply waited for the stop flag";
    server.join();
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(link.transcript, c.transcript);
    link.endpoint->close();
}

INSTANTIATE_TEST_SUITE_P(Table, ReplyTimeoutTest, ::testing::ValuesIn(kSilenceCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- The transcript cap --------------------------------------------------------------------

struct CapCase {
    const char* name;
    std::string bytes;
    bool ok;
};

void PrintTo(const CapCase& row, std::ostream* os) {
    *os << row.name;
}

// With 102-byte lines plus the 9-byte "220 end\r\n", 61,209 bytes must be read. The test expects
// 71,409 bytes, a 70,006-byte single line, and 200,000 bytes without CR LF all to fail.
const CapCase kCapCases[] = {
    {"ReplyJustUnderTheCapIsRead", repeatedLines("220", 600, 96) + "220 end\r\n", true},
    {"ReplyOverTheCapIsUnreadable", repeatedLines("220", 700, 96) + "220 end\r\n", false},
    {"OneLineOverTheCapIsUnreadable", "220 " + std::string(70000, 'y') + "\r\n", false},
    {"EndlessLineWithoutCrLfIsUnreadable", std::string(200000, 'z'), false},
};

class TranscriptCapTest : public ::testing::TestWithParam<CapCase> {};

TEST_P(TranscriptCapTest, BigRepliesEndTheConversation) {
    const CapCase& c = GetParam();
    SocketPair pair;
    StopFlag stop;
    FtpControlLink link(std::make_unique<PlainEndpoint>(pair.near), stop);
    // Written from a thread so a write blocked on a full socket cannot stall the test while the
    // link reads.
    std::thread server([&] { loopback::writeAll(pair.far, c.bytes.data(), c.bytes.size()); });
    StopTimer watchdog(stop, 10s);
    bool ok = link.readReply();
    EXPECT_FALSE(watchdog.cancel());
    link.endpoint->close();  // unblocks the server's write when the reply was refused
    server.join();
    EXPECT_EQ(ok, c.ok);
    if (ok) {
        EXPECT_EQ(link.transcript, c.bytes);
    }
    // Even a refused reply leaves at most kMaxTranscript bytes recorded.
    EXPECT_LE(link.transcript.size(), FtpControlLink::kMaxTranscript);
}

INSTANTIATE_TEST_SUITE_P(Table, TranscriptCapTest, ::testing::ValuesIn(kCapCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FtpControlLink, CapCountsTheWholeTranscriptSinceItWasCleared) {
    SocketPair pair;
    StopFlag stop;
    FtpControlLink link(std::make_unique<PlainEndpoint>(pair.near), stop);
    const std::string reply = repeatedLines("230", 400, 96) + "230 end\r\n";  // about 40 KiB
    std::thread server([&] {
        // The three replies go out back to back, and the link must separate them by their final
        // lines.
        for (int i = 0; i < 3; ++i) loopback::writeAll(pair.far, reply.data(), reply.size());
    });
    EXPECT_TRUE(link.readReply());
    // Each reply is 400 × 102 + 9 = 40,809 bytes. After this clear the second fits, but the third
    // would bring the count to 81,618, which the test expects to fail.
    link.clearReplies();
    EXPECT_TRUE(link.readReply());
    EXPECT_EQ(link.transcript, reply);
    EXPECT_FALSE(link.readReply());  // 80 KiB without a clear
    link.endpoint->close();
    server.join();
}

// --- Commands and the transcript -----------------------------------------------------------

struct CommandCase {
    const char* name;
    std::string command;
    std::string record;
};

void PrintTo(const CommandCase& row, std::ostream* os) {
    *os << row.name;
}

// "PASS" followed by a blank is recorded as "COMMAND > PASS <censored>" whatever follows. Any
// other command, bare "PASS" and "PASSWORD" included, is recorded after "COMMAND >" with no blank.
const CommandCase kCommandCases[] = {
    {"PasswordIsCensored", "PASS secret", "COMMAND > PASS <censored>\r\n"},
    {"EmptyPasswordIsCensored", "PASS ", "COMMAND > PASS <censored>\r\n"},
    {"PasswordWithBlanksIsCensored", "PASS two words ", "COMMAND > PASS <censored>\r\n"},
    {"PbszHasNoBlankAfterTheMarker", "PBSZ 0", "COMMAND >PBSZ 0\r\n"},
    {"Prot", "PROT C", "COMMAND >PROT C\r\n"},
    {"AuthTls", "AUTH TLS", "COMMAND >AUTH TLS\r\n"},
    {"User", "USER alice", "COMMAND >USER alice\r\n"},
    {"PassWithoutBlankIsNotAPassword", "PASS", "COMMAND >PASS\r\n"},
    {"PasswordLookalike", "PASSWORD", "COMMAND >PASSWORD\r\n"},
};

class SendCommandTest : public ::testing::TestWithParam<CommandCase> {};

TEST_P(SendCommandTest, RecordsTheCommandAndSendsItWithCrLf) {
    const CommandCase& c = GetParam();
    SocketPair pair;
    StopFlag stop;
    FtpControlLink link(std::make_unique<PlainEndpoint>(pair.near), stop);
    const std::string wire = c.command + "\r\n";
    // The return counts the added CR LF, so "PBSZ 0" gives 6 + 2 = 8.
    EXPECT_EQ(link.sendCommand(c.command), static_cast<long>(wire.size()));
    EXPECT_EQ(link.transcript, c.record);
    // The wire carries the command unchanged, password included. Only the transcript is censored.
    EXPECT_EQ(drain(pair.far), wire);
    link.endpoint->close();
}

INSTANTIATE_TEST_SUITE_P(Table, SendCommandTest, ::testing::ValuesIn(kCommandCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FtpControlLink, TranscriptInterleavesCommandsAndRepliesInOrder) {
    SocketPair pair;
    StopFlag stop;
    FtpControlLink link(std::make_unique<PlainEndpoint>(pair.near), stop);
    const std::string welcome = "220 hi\r\n";
    ASSERT_TRUE(loopback::writeAll(pair.far, welcome.data(), welcome.size()));
    ASSERT_TRUE(link.readReply());
    link.sendCommand("USER bob");
    const std::string userReply = "331-one\r\n331 two\r\n";
    ASSERT_TRUE(loopback::writeAll(pair.far, userReply.data(), userReply.size()));
    ASSERT_TRUE(link.readReply());
    link.sendCommand("PASS hunter2");
    const std::string passReply = "230 in\r\n";
    ASSERT_TRUE(loopback::writeAll(pair.far, passReply.data(), passReply.size()));
    ASSERT_TRUE(link.readReply());
    // Commands and replies are appended in the order they happen, with no clear between them.
    EXPECT_EQ(link.transcript,
              "220 hi\r\nCOMMAND >USER bob\r\n331-one\r\n331 two\r\n"
              "COMMAND > PASS <censored>\r\n230 in\r\n");
    EXPECT_EQ(link.transcript.find("hunter2"), std::string::npos);
    EXPECT_EQ(drain(pair.far), "USER bob\r\nPASS hunter2\r\n");
    link.endpoint->close();
}

// --- Forwarding the transcript to the client -----------------------------------------------

struct ForwardCase {
    const char* name;
    std::string text;
    int code;
    std::string sent;
    int writes;
};

void PrintTo(const ForwardCase& row, std::ostream* os) {
    *os << row.name;
}

// Each CR LF-ended line is sent, in its own write, as code, "- ", the line and CR LF. For example,
// code 230 with "230-Hi\r\n" gives "230- 230-Hi\r\n". Text after the last CR LF is dropped.
const ForwardCase kForwardCases[] = {
    {"EmptyTextWritesNothing", "", 331, "", 0},
    {"EachLineBecomesAContinuationLine", "220 Welcome\r\nCOMMAND >AUTH TLS\r\n234 ok\r\n", 331,
     "331- 220 Welcome\r\n331- COMMAND >AUTH TLS\r\n331- 234 ok\r\n", 3},
    {"MultiLineReplyKeepsItsOwnHyphens", "230-Hi\r\n230 In\r\n", 230,
     "230- 230-Hi\r\n230- 230 In\r\n", 2},
    {"EmptyLine", "\r\n", 530, "530- \r\n", 1},
    {"TextAfterTheLastCrLfIsNotSent", "220 a\r\ntrailing", 530, "530- 220 a\r\n", 1},
    {"TextWithoutCrLfIsNotSent", "no line end", 530, "", 0},
    {"LoneLfStaysInsideTheLine", "a\nb\r\n", 530, "530- a\nb\r\n", 1},
};

class ForwardTranscriptTest : public ::testing::TestWithParam<ForwardCase> {};

TEST_P(ForwardTranscriptTest, WritesOneContinuationLinePerTranscriptLine) {
    const ForwardCase& c = GetParam();
    SocketPair pair;
    // forwardTranscript takes an endpoint directly, here one counting writes, so no link is built.
    ChunkedEndpoint client(pair.near, 4095);
    forwardTranscript(client, c.text, c.code);
    EXPECT_EQ(client.writes, c.writes);
    // When nothing is expected, 50 ms suffices, since an empty drain otherwise waits out its whole
    // first poll.
    EXPECT_EQ(drain(pair.far, c.sent.empty() ? 50 : 200), c.sent);
    client.close();
}

INSTANTIATE_TEST_SUITE_P(Table, ForwardTranscriptTest, ::testing::ValuesIn(kForwardCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FtpControlLink, CloseLinkClosesTheConnectionAndDestroysTheLink) {
    SocketPair pair;
    StopFlag stop;
    auto link = std::make_unique<FtpControlLink>(std::make_unique<PlainEndpoint>(pair.near), stop);
    // The far end must see the connection closed, and the pointer must be reset.
    closeLink(link);
    EXPECT_EQ(link, nullptr);
    EXPECT_TRUE(loopback::waitClosed(pair.far, 2000));
    closeLink(link);  // no link: nothing to do
}

// --- Over TLS ------------------------------------------------------------------------------

TEST(FtpControlLink, TlsReplyLargerThanTheLineBufferIsReadWhole) {
    TempDir dir;
    const std::string pem = dir.file("server.pem");
    testcerts::writeSelfSigned(pem);
    // Both contexts come from one self-signed file holding certificate and key. The client sets no
    // verify mode, so the handshake succeeds with it.
    SSL_CTX* serverCtx = SSL_CTX_new(TLS_server_method());
    ASSERT_EQ(SSL_CTX_use_certificate_chain_file(serverCtx, pem.c_str()), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey_file(serverCtx, pem.c_str(), SSL_FILETYPE_PEM), 1);
    SSL_CTX* clientCtx = SSL_CTX_new(TLS_client_method());

    SocketPair pair;
    // One TLS record of about 10 KiB: more than one read of the line buffer takes.
    const std::string reply = repeatedLines("220", 100, 96) + "220 end\r\n";
    std::thread server([&] {
        SSL* ssl = SSL_new(serverCtx);
        SSL_set_fd(ssl, pair.far);
        if (SSL_accept(ssl) == 1) {
            loopback::tlsWriteAll(ssl, reply.data(), reply.size());
            char byte;
            SSL_read(ssl, &byte, 1);  // until the client closes
        }
        loopback::tlsClose(ssl);
    });
    SSL* ssl = SSL_new(clientCtx);
    SSL_set_fd(ssl, pair.near);
    ASSERT_EQ(SSL_connect(ssl), 1);
    StopFlag stop;
    // The endpoint gets the same stop flag as the link, so the watchdog can end a TLS read too.
    FtpControlLink link(std::make_unique<SslEndpoint>(pair.near, SslPtr(ssl), &stop), stop);
    StopTimer watchdog(stop, 10s);
    // The 100 × 102 + 9 = 10,209 bytes, larger than one read takes, must all be read. The watchdog
    // catches a link that waits on the socket for bytes TLS already delivered.
    EXPECT_TRUE(link.readReply());
    EXPECT_FALSE(watchdog.cancel());
    EXPECT_EQ(link.transcript, reply);
    EXPECT_EQ(link.lastReplyLine, "220 end");
    link.endpoint->close();
    ::shutdown(pair.far, SHUT_RDWR);
    server.join();
    SSL_CTX_free(serverCtx);
    SSL_CTX_free(clientCtx);
    // Clears OpenSSL's per-thread error queue so this test's closes leave nothing for later tests.
    ERR_clear_error();
}

}  // namespace
