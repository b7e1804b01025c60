#include "log/activity_log.h"

#include <fcntl.h>
#include <unistd.h>

namespace {

std::string stamp(std::time_t t, const char* format) {
    std::tm local;
    if (localtime_r(&t, &local) == nullptr) return {};
    char buffer[128];
    size_t n = std::strftime(buffer, sizeof buffer, format, &local);
    return std::string(buffer, n);
}

void appendToFile(const std::string& path, const std::string& line) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;  // skipped silently; tried again with the next message
    size_t done = 0;
    while (done < line.size()) {
        ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    ::close(fd);
}

}  // namespace

std::string ActivityLog::viewStamp(std::time_t t) {
    return stamp(t, "[%H:%M:%S] ");
}
std::string ActivityLog::fileStamp(std::time_t t) {
    return stamp(t, "[%Y %m %d %H:%M:%S] ");
}

void ActivityLog::setSink(LogSink* sink) {
    std::lock_guard lock(logLock);
    sink_ = sink;
}

void ActivityLog::logMessage(std::string_view text) {
    // A message is one line: line breaks that came from a peer (a host name in an FTP
    // login, say) must not forge further lines in the view or the file.
    std::string message(text);
    for (char& c : message) {
        if (c == '\r' || c == '\n') c = ' ';
    }
    std::unique_lock lock(logLock);
    std::time_t now = std::time(nullptr);
    std::string view = viewStamp(now);
    {
        // Edited in place: a copy of the whole view per message would cost more than the
        // rest of the message under a high rate of connections.
        std::lock_guard viewLock(viewMutex_);
        published_ += view;
        if (published_.size() > kViewLimit) published_.erase(0, kViewCut);
        published_ += message;
        published_ += "\r\n";
    }
    if (!logfile_.empty()) {
        std::string line = fileStamp(now);
        line += message;
        line += '\n';
        appendToFile(logfile_, line);
    }
    LogSink* sink = sink_;
    if (sink != nullptr) {
        view += message;
        sink->logAppended(view);
        sink->viewTextChanged();
    }
    lock.unlock();
    if (sink != nullptr) sink->logReleased();
}

void ActivityLog::clearLog() {
    std::lock_guard lock(logLock);
    {
        std::lock_guard viewLock(viewMutex_);
        published_.clear();
    }
    if (sink_ != nullptr) sink_->viewTextChanged();
}

void ActivityLog::setLogfile(const std::string& path) {
    std::lock_guard lock(logLock);
    logfile_ = path;
}

std::string ActivityLog::logfile() const {
    std::lock_guard lock(logLock);
    return logfile_;
}

std::string ActivityLog::viewText() const {
    std::lock_guard lock(viewMutex_);
    return published_;
}
