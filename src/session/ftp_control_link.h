#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "net/endpoint.h"

class StopFlag;

// The FTP proxy's control connection to one FTP server, with the transcript of everything
// sent and received since the last clearReplies. Owned by one proxy session on its worker
// thread. The socket is kept non-blocking, so that waiting for a reply can end on the stop
// flag, on a server that closes, or on the reply time-out.
class FtpControlLink {
  public:
    // A transcript (one reply, or the dialogue forwarded to the client) larger than this ends
    // the conversation as an unreadable reply.
    static constexpr size_t kMaxTranscript = 64 * 1024;
    // A server that sends nothing for this long has failed to reply.
    static constexpr std::chrono::seconds kReplyTimeout{60};

    FtpControlLink(std::unique_ptr<PlainEndpoint> endpoint, const StopFlag& stopFlag);

    // Records the command in the transcript (a password as "<censored>") and sends it with
    // CR LF. Returns the write's result.
    long sendCommand(const std::string& command);
    // Reads one complete reply; lastReplyLine then holds its final line. False when the
    // reply is unreadable: a read error, a malformed line, the stop flag, a server that
    // closed or stayed silent too long, or a reply past kMaxTranscript.
    bool readReply();
    void clearReplies();
    // Three-digit code test on the final line of the last reply.
    bool replyCodeIs(const char* code) const;

    const StopFlag& stopFlagRef;
    // kReplyTimeout; tests shorten it.
    std::chrono::milliseconds replyTimeout{kReplyTimeout};
    // The whole login's deadline, and the client's socket, whose hang-up ends a reply wait.
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    int hangupFd = -1;
    // Why the last readReply failed: its own rules (Unreadable), or one of the two above.
    enum class Failure { None, Unreadable, TimedOut, HungUp };
    Failure lastFailure = Failure::None;
    std::string lastReplyLine;
    std::string transcript;
    std::unique_ptr<PlainEndpoint> endpoint;
};

// Closes the link's endpoint (for TLS: shutdown, free, socket close) and destroys the link.
void closeLink(std::unique_ptr<FtpControlLink>& link);

// Writes every CR LF-terminated line of `text` to the client as "<code>- <line>\r\n".
void forwardTranscript(PlainEndpoint& client, const std::string& text, int code);
