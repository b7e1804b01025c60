#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "loopback.h"

// A scripted FTP server on 127.0.0.1 (kernel-chosen port) for the proxy's tests: it sends a
// welcome, answers each command with the reply scripted for its verb, switches to TLS after
// a "234" answer to AUTH (or from the first byte in implicit mode), and records every line it
// received and whether it came over TLS. A loopback::Server runs each connection on a
// thread of its own; the test thread only reads the records.
namespace ftptest {

// Scripted reply texts that stand for an action instead of bytes to send.
inline const std::string kClose = "<close>";    // close the connection without a reply
inline const std::string kSilent = "<silent>";  // say nothing and keep listening

// How the server behaves where TLS should start (implicit mode: at once; explicit: after its
// "234" reply to AUTH).
enum class TlsStart {
    Handshake,  // a real TLS handshake with the test certificate
    Garbage,    // plain text instead of a handshake, then close
    Stall,      // nothing at all until the peer closes; the first bytes of the peer's
                // handshake are recorded as the line kTlsHello
};

inline const std::string kTlsHello = "<tls hello>";

struct Script {
    bool implicitTls = false;
    TlsStart tlsStart = TlsStart::Handshake;
    // Sent at once on connection (after the handshake in implicit mode); kClose and kSilent
    // apply too.
    std::string welcome = "220 Scripted FTP ready\r\n";
    // Reply per verb (the text before the first blank, as received). Missing verbs get the
    // defaults below; anything else "500 Unknown command.\r\n".
    std::map<std::string, std::string> replies;
};

// The defaults: a server that accepts AUTH TLS, USER, PASS, PBSZ 0, PROT C, NOOP and QUIT.
const std::map<std::string, std::string>& defaultReplies();

struct Received {
    int connection;  // 1 for the first connection accepted, and so on
    std::string line;
    bool overTls;
};

class ScriptedFtpServer {
  public:
    // `pemPath`: certificate and key for TLS; empty when the script never starts TLS.
    ScriptedFtpServer(Script script, const std::string& pemPath);
    ~ScriptedFtpServer();
    ScriptedFtpServer(const ScriptedFtpServer&) = delete;
    ScriptedFtpServer& operator=(const ScriptedFtpServer&) = delete;

    int port() const { return server_->port(); }
    std::vector<Received> received() const;
    // Only the lines, in order.
    std::vector<std::string> lines() const;
    int accepted() const;
    // Waits until `count` connections have ended (peer closed, or the script closed them).
    bool waitEnded(int count, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Waits until `count` lines have been received.
    bool waitLines(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  private:
    void serve(int connection, int fd);

    const Script script_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Received> received_;
    std::unique_ptr<loopback::Server> server_;  // last: its threads use everything above
};

// A plain FTP client on the proxy's listening port (127.0.0.1, or ::1), for the test thread. Keeps
// what it has read beyond the last reply, so two replies arriving together are both seen.
class ProxyClient {
  public:
    explicit ProxyClient(int port, bool ipv6 = false);
    ~ProxyClient();
    ProxyClient(const ProxyClient&) = delete;
    ProxyClient& operator=(const ProxyClient&) = delete;

    bool connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // The client's own port, as the proxy's log shows it.
    int localPort() const;
    // Reads one whole reply: every line up to and including the first whose fourth character
    // is a blank. Returns what was read, possibly incomplete after `timeoutMs`.
    std::string readReply(int timeoutMs = 10000);
    // Reads `count` whole replies, one after the other.
    std::string readReplies(int count, int timeoutMs = 10000);
    // Sends `line` and CR LF, then reads the reply.
    std::string command(const std::string& line, int timeoutMs = 10000);
    bool sendRaw(const std::string& bytes);
    // True when the proxy closes the connection within `timeoutMs`; what arrived before the
    // close is appended to `rest`.
    bool waitClosed(int timeoutMs = 10000, std::string* rest = nullptr);
    void close();

  private:
    int fd_ = -1;
    std::string pending_;
};

}  // namespace ftptest
