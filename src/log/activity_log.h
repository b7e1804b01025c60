#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "base/mutex.h"

// Where the log's lines are shown. Implemented by each front end.
class LogSink {
  public:
    virtual ~LogSink() = default;
    // Called for every message, on the logging thread, with the log lock held, so calls
    // arrive whole and in log order. Must never wait for the user-interface thread.
    // `viewLine` is the line as the view shows it: "[HH:MM:SS] message" without line end.
    virtual void logAppended(const std::string& viewLine) = 0;
    // The view text changed (a message or a clear); fetch it with ActivityLog::viewText.
    // Called with the log lock held; must not wait for the user-interface thread.
    virtual void viewTextChanged() = 0;
    // Called after each message once the log lock is released, on the logging thread: a sink
    // that writes lines out (a slow call) can queue them in logAppended and write them here,
    // so other threads do not wait on the log lock meanwhile.
    virtual void logReleased() {}
};

// The activity log: the view text (last ~20000 characters, lines ending in "\r\n") and the
// optional log file, appended, opened and closed per message. Every thread may log.
// `logLock` makes each message one indivisible step; the view text itself sits under a
// separate short lock, so the UI never waits for a logging thread that does file I/O.
class ActivityLog {
  public:
    static constexpr size_t kViewLimit = 20000;
    static constexpr size_t kViewCut = 5000;
    // A message longer than this many bytes (once its control characters are escaped) is cut
    // there, between two characters, and marked as cut. One bound for the view, the file and
    // standard output: one message per hostile login must not cost tens of kilobytes in each.
    static constexpr size_t kMessageLimit = 1024;

    explicit ActivityLog(LogSink* sink = nullptr) : sink_(sink) {}
    ActivityLog(const ActivityLog&) = delete;
    ActivityLog& operator=(const ActivityLog&) = delete;

    void setSink(LogSink* sink);
    // Any thread.
    void logMessage(std::string_view message);
    // Empties the view text; the log file keeps its lines.
    void clearLog();

    // The log file path, read anew by every message. Readers see the old or the new path.
    void setLogfile(const std::string& path);
    std::string logfile() const;

    // Snapshot of the view text. Any thread; never waits for logLock.
    std::string viewText() const;

    // The two stamps of one clock reading; empty when the time cannot be formatted.
    static std::string viewStamp(std::time_t t);
    static std::string fileStamp(std::time_t t);

  private:
    mutable Mutex logLock ACQUIRED_BEFORE(viewMutex_);
    LogSink* sink_ GUARDED_BY(logLock);
    std::string logfile_ GUARDED_BY(logLock);

    mutable Mutex viewMutex_;
    // The view text; changed with logLock and viewMutex_ held, read with viewMutex_.
    std::string published_ GUARDED_BY(viewMutex_);
};
