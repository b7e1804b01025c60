// The activity log: view text, trimming, stamps, the log file, and many writers at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <future>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "log/activity_log.h"
#include "temp_dir.h"

namespace {

class RecordingSink : public LogSink {
  public:
    void logAppended(const std::string& line) override { lines.push_back(line); }
    void viewTextChanged() override { ++changes; }
    std::vector<std::string> lines;  // guarded by the log's lock
    int changes = 0;
};

std::vector<std::string> splitLines(const std::string& text, const std::string& end) {
    std::vector<std::string> out;
    size_t start = 0, at;
    while ((at = text.find(end, start)) != std::string::npos) {
        out.push_back(text.substr(start, at - start));
        start = at + end.size();
    }
    return out;
}

}  // namespace

TEST(ActivityLog, ViewAndFileLinesShareOneClockReading) {
    TempDir dir;
    RecordingSink sink;
    ActivityLog log(&sink);
    log.setLogfile(dir.file("vornel.log"));
    log.logMessage("[ftp] Listening on ANY (0.0.0.0), port 2121");

    std::string view = log.viewText();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        view, m,
        std::regex(
            R"(\[(\d\d:\d\d:\d\d)\] \[ftp\] Listening on ANY \(0\.0\.0\.0\), port 2121\r\n)")))
        << view;
    std::string file = readFile(dir.file("vornel.log"));
    std::smatch f;
    ASSERT_TRUE(std::regex_match(
        file, f,
        std::regex(
            R"(\[\d{4} \d\d \d\d (\d\d:\d\d:\d\d)\] \[ftp\] Listening on ANY \(0\.0\.0\.0\), port 2121\n)")))
        << file;
    EXPECT_EQ(m[1].str(), f[1].str());
    ASSERT_EQ(sink.lines.size(), 1u);
    EXPECT_EQ(sink.lines[0] + "\r\n", view);
}

TEST(ActivityLog, LogFileIsAppendedNeverTruncatedAndSkippedWhenUnusable) {
    TempDir dir;
    writeFile(dir.file("old.log"), "earlier run\n");
    ActivityLog log;
    log.setLogfile(dir.file("old.log"));
    log.logMessage("one");
    log.setLogfile(dir.file("missing-dir/x.log"));
    log.logMessage("two");  // no file, no report, the view still works
    log.setLogfile("");
    log.logMessage("three");
    std::string file = readFile(dir.file("old.log"));
    EXPECT_EQ(file.rfind("earlier run\n", 0), 0u);
    EXPECT_NE(file.find("] one\n"), std::string::npos);
    EXPECT_EQ(file.find("two"), std::string::npos);
    EXPECT_EQ(splitLines(log.viewText(), "\r\n").size(), 3u);
}

TEST(ActivityLog, ViewTrimsFirst5000CharactersPastTheLimit) {
    ActivityLog log;
    const std::string message(89, 'x');  // 11 stamp + 89 + 2 = 102 characters a line
    // Worked out by hand: 196 lines make 19,992 characters; the stamp of the 197th takes the
    // view to 20,003, past 20,000, so the first 5,000 characters go before its text is added:
    // 15,094. Past 20,000 again with the stamps of the 246th line (20,001, then 15,092) and
    // of the 296th (20,101, then 15,192); 15,600 after the 300th.
    const std::map<int, size_t> sizeAfterLine = {{1, 102},     {196, 19992}, {197, 15094},
                                                 {245, 19990}, {246, 15092}, {295, 20090},
                                                 {296, 15192}, {300, 15600}};
    std::string before;
    for (int line = 1; line <= 300; ++line) {
        log.logMessage(message);
        const std::string view = log.viewText();
        // Only ever the front goes: the view is the end of what it was plus the new line.
        ASSERT_GE(view.size(), 102u);
        const std::string grown = before + view.substr(view.size() - 102);
        ASSERT_EQ(grown.compare(grown.size() - view.size(), view.size(), view), 0)
            << "after line " << line;
        if (auto it = sizeAfterLine.find(line); it != sizeAfterLine.end()) {
            EXPECT_EQ(view.size(), it->second) << "after line " << line;
        }
        before = view;
    }
    // The cut is made at a character position: the view now starts inside a line.
    EXPECT_NE(before[0], '[');
}

TEST(ActivityLog, ClearEmptiesTheViewOnly) {
    TempDir dir;
    ActivityLog log;
    log.setLogfile(dir.file("l.log"));
    log.logMessage("before");
    log.clearLog();
    EXPECT_EQ(log.viewText(), "");
    log.logMessage("after");
    EXPECT_EQ(splitLines(log.viewText(), "\r\n").size(), 1u);
    EXPECT_EQ(splitLines(readFile(dir.file("l.log")), "\n").size(), 2u);
}

TEST(ActivityLog, LineBreaksInsideAMessageCannotForgeLines) {
    TempDir dir;
    ActivityLog log;
    log.setLogfile(dir.file("l.log"));
    log.logMessage("[ftp] Unable to resolve evil\r\n[ftp] forged (not valid hostname or ip)");
    EXPECT_EQ(splitLines(log.viewText(), "\r\n").size(), 1u);
    EXPECT_EQ(splitLines(readFile(dir.file("l.log")), "\n").size(), 1u);
}

TEST(ActivityLog, ManyThreadsWriteWholeLinesInTheSameOrderToViewAndFile) {
    TempDir dir;
    RecordingSink sink;
    ActivityLog log(&sink);
    log.setLogfile(dir.file("l.log"));
    constexpr int kThreads = 8, kPerThread = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&log, t] {
            for (int i = 0; i < kPerThread; ++i) {
                log.logMessage("thread " + std::to_string(t) + " message " + std::to_string(i) +
                               " " + std::string(40, static_cast<char>('a' + t)));
            }
        });
    }
    for (auto& t : threads) t.join();

    std::vector<std::string> fileLines = splitLines(readFile(dir.file("l.log")), "\n");
    ASSERT_EQ(fileLines.size(), static_cast<size_t>(kThreads * kPerThread));
    ASSERT_EQ(sink.lines.size(), fileLines.size());
    std::vector<int> next(kThreads, 0);
    std::regex shape(R"(thread (\d) message (\d+) ([a-h]{40}))");
    for (size_t i = 0; i < fileLines.size(); ++i) {
        std::string fileMessage = fileLines[i].substr(22);
        std::string viewMessage = sink.lines[i].substr(11);
        ASSERT_EQ(fileMessage, viewMessage) << "line " << i;
        std::smatch m;
        ASSERT_TRUE(std::regex_match(fileMessage, m, shape)) << fileMessage;
        int t = std::stoi(m[1].str());
        EXPECT_EQ(std::stoi(m[2].str()), next[t]++);  // each thread's lines keep their order
        EXPECT_EQ(m[3].str(), std::string(40, static_cast<char>('a' + t)));
    }
}

// A sink that writes lines out does it in logReleased, after the log lock: another thread's
// message must go through while it is still writing, and every message gets its call.
TEST(ActivityLog, ReleasedHookRunsAfterTheLockForEveryMessage) {
    class SlowWriter : public LogSink {
      public:
        explicit SlowWriter(ActivityLog*& log) : log_(log) {}
        void logAppended(const std::string&) override {}
        void viewTextChanged() override {}
        void logReleased() override {
            ++released;
            if (nested.exchange(true)) return;
            // Still "writing": a message from another thread must not wait for us.
            auto other = std::async(std::launch::async, [this] { log_->logMessage("second"); });
            otherFinished = other.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        }
        std::atomic<int> released{0};
        std::atomic<bool> nested{false};
        bool otherFinished = false;

      private:
        ActivityLog*& log_;
    };
    ActivityLog* logPointer = nullptr;
    SlowWriter sink(logPointer);
    ActivityLog log(&sink);
    logPointer = &log;
    log.logMessage("first");
    EXPECT_TRUE(sink.otherFinished);
    EXPECT_EQ(sink.released.load(), 2);
    EXPECT_NE(log.viewText().find("] first\r\n"), std::string::npos);
    EXPECT_NE(log.viewText().find("] second\r\n"), std::string::npos);
}

namespace {

// One message through the log: what the view, the sink (standard output in headless mode) and
// the log file show of it, without stamps and line ends.
struct Shown {
    std::string view, sink, file;
};

Shown showOne(std::string_view message) {
    TempDir dir;
    RecordingSink sink;
    ActivityLog log(&sink);
    log.setLogfile(dir.file("l.log"));
    log.logMessage(message);
    Shown shown;
    const std::string view = log.viewText();
    if (view.size() >= 13) shown.view = view.substr(11, view.size() - 13);
    if (sink.lines.size() == 1 && sink.lines[0].size() >= 11) shown.sink = sink.lines[0].substr(11);
    const std::string file = readFile(dir.file("l.log"));
    if (file.size() >= 23) shown.file = file.substr(22, file.size() - 23);
    return shown;
}

bool validUtf8(const std::string& text) {
    size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        size_t length = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 ? 2 : 0;
        if (length == 0 || i + length > text.size()) return false;
        for (size_t k = 1; k < length; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        }
        i += length;
    }
    return true;
}

}  // namespace

// Text from peers (an FTP login, a certificate name) must not reach a terminal, the file or
// the window as control characters: each is written out visibly instead.
TEST(ActivityLog, ControlCharactersAreShownEscapedEverywhere) {
    struct Case {
        const char* what;
        std::string message;
        std::string shown;
    } cases[] = {
        {"escape sequence", "[s] Unable to resolve \x1b[2J\x1b[31mred",
         R"([s] Unable to resolve \x1b[2J\x1b[31mred)"},
        {"bell, tab, other C0",
         "a\ab\tc\x01"
         "d\x1f",
         R"(a\x07b\x09c\x01d\x1f)"},
        {"zero byte", std::string("before\0after", 12), R"(before\x00after)"},
        {"delete", "a\x7f", R"(a\x7f)"},
        {"C1 controls in UTF-8",
         "csi\xc2\x9b"
         "2J nel\xc2\x85",
         R"(csi\u009b2J nel\u0085)"},
        {"line and paragraph separators",
         "a\xe2\x80\xa8"
         "b\xe2\x80\xa9",
         R"(a\u2028b\u2029)"},
        {"CR and LF stay blanks", "one\r\ntwo\rthree\nfour", "one  two three four"},
        {"bytes that are not UTF-8",
         "\xff"
         "a\x80"
         "b\xc0\xaf"
         "c\xed\xa0\x80"
         "d\xe3\x83",
         R"(\xffa\x80b\xc0\xafc\xed\xa0\x80d\xe3\x83)"},
        {"printable text stays", "ログ消去 \xc3\xa9t\xc3\xa9 \xf0\x9f\x94\x92 back\\slash ~",
         "ログ消去 \xc3\xa9t\xc3\xa9 \xf0\x9f\x94\x92 back\\slash ~"},
    };
    for (const Case& c : cases) {
        const Shown shown = showOne(c.message);
        EXPECT_EQ(shown.view, c.shown) << c.what;
        EXPECT_EQ(shown.sink, c.shown) << c.what;
        EXPECT_EQ(shown.file, c.shown) << c.what;
    }
}

// A message is cut to kMessageLimit bytes, with a mark, at a character (or escape) boundary.
TEST(ActivityLog, LongMessagesAreCutWithAMarkBetweenCharacters) {
    const size_t limit = ActivityLog::kMessageLimit;
    const std::string katakana = "\xe3\x83\xad";  // ロ, three bytes
    std::string manyKatakana;
    for (int i = 0; i < 1000; ++i) manyKatakana += katakana;
    std::string keptKatakana;
    for (size_t i = 0; i < limit / 3; ++i) keptKatakana += katakana;
    struct Case {
        const char* what;
        std::string message;
        std::string kept;  // the text before the mark; the whole message when it is not cut
        bool cut;
    } cases[] = {
        {"exactly the limit", std::string(limit, 'a'), std::string(limit, 'a'), false},
        {"one byte over", std::string(limit + 1, 'a'), std::string(limit, 'a'), true},
        {"sixty thousand bytes", std::string(60000, 'h'), std::string(limit, 'h'), true},
        {"three-byte characters", manyKatakana, keptKatakana, true},
        {"escapes stay whole", std::string(limit - 3, 'a') + "\x01\x01",
         std::string(limit - 3, 'a'), true},
    };
    for (const Case& c : cases) {
        const Shown shown = showOne(c.message);
        EXPECT_EQ(shown.view, shown.sink) << c.what;
        EXPECT_EQ(shown.view, shown.file) << c.what;
        EXPECT_TRUE(validUtf8(shown.view)) << c.what;
        if (!c.cut) {
            EXPECT_EQ(shown.view, c.kept) << c.what;
            continue;
        }
        ASSERT_EQ(shown.view.rfind(c.kept, 0), 0u) << c.what;
        EXPECT_EQ(shown.view.substr(c.kept.size()),
                  " [... cut, " + std::to_string(c.message.size()) + " bytes in all]")
            << c.what;
    }
}

// A client can send a long USER line per connection: whatever the message lengths, the view
// text stays bounded and its trim never splits a character.
TEST(ActivityLog, FloodOfLongMessagesKeepsTheViewBounded) {
    TempDir dir;
    ActivityLog log;
    log.setLogfile(dir.file("l.log"));
    const size_t bound = ActivityLog::kViewLimit + ActivityLog::kMessageLimit + 64;
    std::string wide;  // 60,000 bytes of three-byte characters, offset by one ASCII byte
    for (int i = 0; i < 20000; ++i) wide += "\xe3\x83\xad";
    for (int i = 0; i < 1200; ++i) {
        const std::string message =
            i % 2 == 0 ? "[ftp] Unable to resolve " + std::string(60000, 'x') : "x" + wide;
        log.logMessage(message);
        const std::string view = log.viewText();
        ASSERT_LE(view.size(), bound) << "after message " << i;
        ASSERT_TRUE(validUtf8(view)) << "after message " << i;
    }
    const std::string file = readFile(dir.file("l.log"));
    EXPECT_LE(file.size(), 1200 * (ActivityLog::kMessageLimit + 64));
    EXPECT_EQ(splitLines(file, "\n").size(), 1200u);
}

namespace {

// Logs `count` messages of about 1 KiB on another thread; false if they did not all return
// within a few seconds. In that case the FIFO is drained until they have, so the test ends.
bool logsWithoutBlocking(ActivityLog& log, int count, const std::string& fifo) {
    std::atomic<bool> finished{false};
    auto done = std::async(std::launch::async, [&log, &finished, count] {
        for (int i = 0; i < count; ++i) log.logMessage("message " + std::string(1000, 'm'));
        finished = true;
    });
    if (done.wait_for(std::chrono::seconds(5)) == std::future_status::ready) return true;
    const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    std::thread drain([fd, &finished] {
        char sink[65536];
        while (!finished) {
            // A FIFO without a writer reads as ended and polls as hung up at once: the drain
            // paces itself instead.
            if (::read(fd, sink, sizeof sink) <= 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    });
    done.wait();
    drain.join();
    ::close(fd);
    return false;
}

}  // namespace

// A log file that cannot take a line now (a FIFO without a reader, or with one that does not
// read) is skipped for that line: logging never blocks, and the view keeps every line.
TEST(ActivityLog, LogFileThatWouldBlockIsSkipped) {
    TempDir dir;
    const std::string fifo = dir.file("fifo.log");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    RecordingSink sink;
    ActivityLog log(&sink);
    log.setLogfile(fifo);

    // Nobody reads.
    EXPECT_TRUE(logsWithoutBlocking(log, 3, fifo));
    EXPECT_EQ(sink.lines.size(), 3u);

    // A reader that opened the FIFO but never reads: its buffer (64 KiB) fills after about
    // sixty lines; what does reach it are whole lines.
    int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    EXPECT_TRUE(logsWithoutBlocking(log, 200, fifo));
    EXPECT_EQ(sink.lines.size(), 203u);
    std::string received;
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(reader, buffer, sizeof buffer)) > 0) {
        received.append(buffer, static_cast<size_t>(n));
    }
    ::close(reader);
    const std::vector<std::string> lines = splitLines(received, "\n");
    EXPECT_GT(lines.size(), 10u);
    EXPECT_LT(lines.size(), 200u);
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(received.back(), '\n');
    for (const std::string& line : lines) {
        ASSERT_TRUE(std::regex_match(line, std::regex(R"(\[[0-9 :]{19}\] message m{1000})")))
            << line.substr(0, 80);
    }
}
