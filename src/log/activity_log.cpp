#include "log/activity_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>

namespace {

// Length of the UTF-8 character that starts at `at`, or 0 when the bytes there are not one
// (a stray continuation byte, an overlong form, a surrogate, past U+10FFFF, cut short).
size_t utf8Length(std::string_view text, size_t at) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[at + k]); };
    const unsigned char first = byte(0);
    size_t length;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (first < 0x80) return 1;
    if (first >= 0xC2 && first <= 0xDF) {
        length = 2;
    } else if (first >= 0xE0 && first <= 0xEF) {
        length = 3;
        if (first == 0xE0) low = 0xA0;
        if (first == 0xED) high = 0x9F;
    } else if (first >= 0xF0 && first <= 0xF4) {
        length = 4;
        if (first == 0xF0) low = 0x90;
        if (first == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (at + length > text.size()) return 0;
    if (byte(1) < low || byte(1) > high) return 0;
    for (size_t k = 2; k < length; ++k) {
        if (byte(k) < 0x80 || byte(k) > 0xBF) return 0;
    }
    return length;
}

// A message as every target shows it: one line of UTF-8 text without control characters, at
// most ActivityLog::kMessageLimit bytes plus the mark of a cut. Peers put text into messages
// (an FTP login's host, a certificate's names): a terminal must not take it for escape
// sequences, nor the file or the window for further lines. Line breaks become blanks as
// they always have; other C0 controls, DEL and bytes that are not UTF-8 are written as
// "\x1b", C1 controls and the Unicode line and paragraph separators as "\u0085". A long
// message is cut between two characters or escapes, never inside one.
std::string printable(std::string_view text) {
    std::string out;
    out.reserve(std::min(text.size(), ActivityLog::kMessageLimit));
    char escape[8];
    for (size_t at = 0; at < text.size();) {
        const auto first = static_cast<unsigned char>(text[at]);
        size_t length = utf8Length(text, at);
        std::string_view piece;
        if (first == '\r' || first == '\n') {
            piece = " ";
        } else if (length == 0 || first < 0x20 || first == 0x7F) {
            std::snprintf(escape, sizeof escape, "\\x%02x", first);
            piece = escape;
            length = 1;
        } else {
            unsigned codePoint = 0;
            if (length == 2) codePoint = ((first & 0x1Fu) << 6) | (text[at + 1] & 0x3Fu);
            if (length == 3) {
                codePoint = ((first & 0x0Fu) << 12) | ((text[at + 1] & 0x3Fu) << 6) |
                            (text[at + 2] & 0x3Fu);
            }
            if ((codePoint >= 0x80 && codePoint <= 0x9F) || codePoint == 0x2028 ||
                codePoint == 0x2029) {
                std::snprintf(escape, sizeof escape, "\\u%04x", codePoint);
                piece = escape;
            } else {
                piece = text.substr(at, length);
            }
        }
        if (out.size() + piece.size() > ActivityLog::kMessageLimit) {
            out += " [... cut, ";
            out += std::to_string(text.size());
            out += " bytes in all]";
            break;
        }
        out += piece;
        at += length;
    }
    return out;
}

// Where to cut the first `count` bytes off the view text without splitting a character.
size_t characterBoundary(const std::string& text, size_t count) {
    while (count < text.size() && (static_cast<unsigned char>(text[count]) & 0xC0) == 0x80) {
        ++count;
    }
    return count;
}

std::string stamp(std::time_t t, const char* format) {
    std::tm local;
    if (localtime_r(&t, &local) == nullptr) return {};
    char buffer[128];
    size_t n = std::strftime(buffer, sizeof buffer, format, &local);
    return std::string(buffer, n);
}

// A line (stamps, message, mark of a cut) is always shorter than the size that a pipe takes
// in one piece.
static_assert(ActivityLog::kMessageLimit + 128 < PIPE_BUF);

// Appends one line; never waits, since the log lock is held meanwhile. A file that cannot take
// the line now is skipped for it, like one that does not open: a FIFO that nobody reads does
// not open (ENXIO), one whose reader has stopped reading takes nothing (EAGAIN). Lines stay
// under PIPE_BUF, so a FIFO gets each line whole or not at all.
void appendToFile(const std::string& path, const std::string& line) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY,
                    0644);
    if (fd < 0) return;  // skipped silently; tried again with the next message
    size_t done = 0;
    while (done < line.size()) {
        ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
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
    MutexLock lock(logLock);
    sink_ = sink;
}

void ActivityLog::logMessage(std::string_view text) {
    const std::string message = printable(text);
    UniqueMutexLock lock(logLock);
    std::time_t now = std::time(nullptr);
    std::string view = viewStamp(now);
    {
        // Edited in place: a copy of the whole view per message would cost more than the
        // rest of the message under a high rate of connections.
        MutexLock viewLock(viewMutex_);
        published_ += view;
        if (published_.size() > kViewLimit) {
            published_.erase(0, characterBoundary(published_, kViewCut));
        }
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
    MutexLock lock(logLock);
    {
        MutexLock viewLock(viewMutex_);
        published_.clear();
    }
    if (sink_ != nullptr) sink_->viewTextChanged();
}

void ActivityLog::setLogfile(const std::string& path) {
    MutexLock lock(logLock);
    logfile_ = path;
}

std::string ActivityLog::logfile() const {
    MutexLock lock(logLock);
    return logfile_;
}

std::string ActivityLog::viewText() const {
    MutexLock lock(viewMutex_);
    return published_;
}
