// The activity log: view text, trimming, stamps, the log file, and many writers at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <future>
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
    size_t expected = 0;
    for (int i = 0; i < 300; ++i) {
        log.logMessage(message);
        expected += 11;
        if (expected > ActivityLog::kViewLimit) expected -= ActivityLog::kViewCut;
        expected += 91;
        ASSERT_EQ(log.viewText().size(), expected) << "after message " << i;
    }
    // The cut is made at a character position: the view now starts inside a line.
    std::string view = log.viewText();
    EXPECT_NE(view[0], '[');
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
