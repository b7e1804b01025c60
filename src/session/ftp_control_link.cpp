/*
 * Carries the FTP control dialogue with one server. sendCommand records each command and writes
 * it. readReply reads lines until a reply's final line, waiting on the socket whenever no data is
 * ready. forwardTranscript passes the accumulated dialogue to the client as continuation lines.
 * The transcript grows with both directions and is emptied only by clearReplies; lastFailure tells
 * the caller why readReply stopped.
 */
#include "session/ftp_control_link.h"

#include <poll.h>

#include <algorithm>

#include "net/socket_ops.h"
#include "net/stop_flag.h"

FtpControlLink::FtpControlLink(std::unique_ptr<PlainEndpoint> ep, const StopFlag& stopFlag)
    : stopFlagRef(stopFlag), endpoint(std::move(ep)) {
    // Non-blocking, readLine returns NoData instead of blocking, and waits go through waitFor.
    setNonBlocking(endpoint->sock, true);
}

long FtpControlLink::sendCommand(const std::string& command) {
    if (command.compare(0, 5, "PASS ") == 0) {
        transcript += "COMMAND > PASS <censored>\r\n";
    } else {
        transcript += "COMMAND >";
        transcript += command;
        transcript += "\r\n";
    }
    return endpoint->writeText(command + "\r\n");
}

bool FtpControlLink::readReply() {
    using Clock = std::chrono::steady_clock;
    // Set first, so every early false not given another reason reports Unreadable.
    lastFailure = Failure::Unreadable;
    // The time-out counts silence: every arrival of bytes starts it again, so a long reply
    // that keeps coming is not cut off.
    auto silenceDeadline = Clock::now() + replyTimeout;
    std::string line;
    for (;;) {
        int r = endpoint->readLine(line);
        if (r == PlainEndpoint::Failed) return false;
        if (stopFlagRef.load() != 0) return false;
        if (r != PlainEndpoint::NoData) silenceDeadline = Clock::now() + replyTimeout;
        if (r == PlainEndpoint::Partial) {
            // A partial line still counts toward the limit, together with its carried text.
            if (endpoint->carryText.size() + transcript.size() > kMaxTranscript) return false;
            continue;
        }
        if (r == PlainEndpoint::NoData) {
            // A server that closed its side will never finish the reply.
            if (endpoint->readAgain == 0) return false;
            WaitLimits limits;
            limits.stop = &stopFlagRef;
            // The wait ends at whichever comes first: silence too long or the whole login's
            // deadline.
            limits.deadline = std::min(silenceDeadline, deadline);
            limits.hangupFd = hangupFd;
            switch (waitFor(endpoint->sock, POLLIN, limits)) {
                case WaitResult::Ready:
                    continue;
                case WaitResult::Timeout:
                    // Only passing the login deadline is TimedOut; plain silence stays Unreadable.
                    if (Clock::now() >= deadline) lastFailure = Failure::TimedOut;
                    return false;
                case WaitResult::HungUp:
                    lastFailure = Failure::HungUp;
                    return false;
                case WaitResult::Stopped:
                case WaitResult::Error:
                    return false;
            }
        }
        if (transcript.size() + line.size() + 2 > kMaxTranscript) return false;
        transcript += line;
        transcript += "\r\n";
        // "230-Welcome" continues a reply, "230 OK" ends it; anything shorter than four characters
        // or with another fourth character is malformed.
        if (line.size() < 4) return false;
        if (line[3] == '-') continue;
        if (line[3] != ' ') return false;
        lastReplyLine = line;
        lastFailure = Failure::None;
        return true;
    }
}

void FtpControlLink::clearReplies() {
    lastReplyLine.clear();
    transcript.clear();
}

bool FtpControlLink::replyCodeIs(const char* code) const {
    return lastReplyLine.compare(0, 3, code) == 0;
}

void closeLink(std::unique_ptr<FtpControlLink>& link) {
    if (!link) return;
    link->endpoint->close();
    link.reset();
}

void forwardTranscript(PlainEndpoint& client, const std::string& text, int code) {
    // With code 530, the line "220 Ready" is sent as "530- 220 Ready"; a tail without CR LF is
    // dropped.
    const std::string prefix = std::to_string(code) + "- ";
    size_t position = 0;
    while (position < text.size()) {
        size_t end = text.find("\r\n", position);
        if (end == std::string::npos) break;
        std::string line = prefix;
        line.append(text, position, end - position);
        line += "\r\n";
        client.writeText(line);
        position = end + 2;
    }
}
