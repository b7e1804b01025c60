/*
 * Implements the scripted FTP server and the client that talks to the proxy. Each accepted
 * connection runs serve on a loopback::Server thread. There a Conversation reads CR LF lines,
 * answers each from the script or the defaults, and switches to TLS through the server's SSL
 * context when the script calls for it. Every received line is appended to a shared list under a
 * mutex, and a condition variable wakes the test thread's waits. ProxyClient is the other side: it
 * reads whole FTP replies and keeps surplus bytes in pending_ for the next read.
 */
#include "ftp_scripted_server.h"

#include <netinet/in.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <stdexcept>

namespace ftptest {
namespace {

using Clock = std::chrono::steady_clock;

int msLeft(Clock::time_point deadline) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// The server side of one connection: plain until TLS starts, then through `ssl`.
struct Conversation {
    explicit Conversation(int socket) : fd(socket) {}
    int fd;
    // Null until startTls succeeds; from then on send and readLine go through TLS.
    SSL* ssl = nullptr;
    // Bytes already read that come after the last line returned.
    std::string buffer;

    bool send(const std::string& text) {
        if (ssl != nullptr) return loopback::tlsWriteAll(ssl, text.data(), text.size());
        return loopback::writeAll(fd, text.data(), text.size());
    }
    // One line without CR LF; false on close, error or time-out.
    bool readLine(std::string& line) {
        for (;;) {
            // A buffered line is returned before reading more, so two commands arriving in one
            // segment still give two lines.
            size_t end = buffer.find("\r\n");
            if (end != std::string::npos) {
                line = buffer.substr(0, end);
                buffer.erase(0, end + 2);
                return true;
            }
            char chunk[4096];
            long n = ssl != nullptr ? SSL_read(ssl, chunk, sizeof chunk)
                                    : ::recv(fd, chunk, sizeof chunk, 0);
            // EINTR is retried only on the plain path; any SSL_read failure ends the conversation.
            if (n < 0 && ssl == nullptr && errno == EINTR) continue;
            if (n <= 0) return false;
            buffer.append(chunk, static_cast<size_t>(n));
        }
    }
    // Reads and drops everything until the peer closes; `onData` runs once, when the first
    // bytes arrive.
    void drainUntilClosed(const std::function<void()>& onData) {
        char chunk[4096];
        bool first = true;
        for (;;) {
            // Uses the raw socket, since no SSL object exists yet when a stalled start comes here.
            ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            if (first) onData();
            first = false;
        }
    }
    // Starts TLS as the script says; false when the conversation is over.
    bool startTls(SSL_CTX* ctx, TlsStart how, const std::function<void()>& onStalledHello) {
        // Plain bytes buffered before the switch are discarded.
        buffer.clear();
        if (how == TlsStart::Garbage) {
            send("this is not TLS\r\n");
            return false;
        }
        // Without a context (an empty pemPath), the server behaves as in Stall.
        if (how == TlsStart::Stall || ctx == nullptr) {
            drainUntilClosed(onStalledHello);
            return false;
        }
        ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) <= 0) {
            // Clears OpenSSL's per-thread error queue, so this failure does not show up in later
            // calls on this thread.
            ERR_clear_error();
            return false;
        }
        return true;
    }
};

}  // namespace

const std::map<std::string, std::string>& defaultReplies() {
    // Built on first use. A function-local static is initialized thread-safely, which matters
    // because several connection threads may call this.
    static const std::map<std::string, std::string> replies = {
        {"AUTH", "234 AUTH TLS successful.\r\n"},
        {"USER", "331 Password please.\r\n"},
        {"PASS", "230 Welcome aboard.\r\n"},
        {"PBSZ", "200 PBSZ=0 successful.\r\n"},
        {"PROT", "200 Protection set to Clear.\r\n"},
        {"NOOP", "200 NOOP ok.\r\n"},
        {"QUIT", "221 Bye.\r\n"},
    };
    return replies;
}

// tlsFirst is false, so the loopback server hands over plain sockets and serve decides when TLS
// starts. The handler receives the connection number and the descriptor.
ScriptedFtpServer::ScriptedFtpServer(Script script, const std::string& pemPath)
    : script_(std::move(script)),
      server_(std::make_unique<loopback::Server>(
          [this](const loopback::Server::Connection& c) { serve(c.number, c.fd); }, pemPath,
          loopback::Server::Options{.tlsFirst = false})) {}

ScriptedFtpServer::~ScriptedFtpServer() {
    server_->stop();  // handlers use server_ until they are joined
    server_.reset();
}

void ScriptedFtpServer::serve(int connection, int fd) {
    Conversation c(fd);
    // Script replies take precedence over the defaults. With replies {"USER": "530 No.\r\n"}, USER
    // gets 530 while PASS still gets the default 230.
    auto replyFor = [&](const std::string& verb) -> std::string {
        auto it = script_.replies.find(verb);
        if (it != script_.replies.end()) return it->second;
        auto d = defaultReplies().find(verb);
        return d != defaultReplies().end() ? d->second : "500 Unknown command.\r\n";
    };
    auto record = [&](const std::string& line) {
        {
            std::lock_guard lock(mutex_);
            // overTls is read when the line is recorded, so the AUTH line itself counts as plain
            // and later lines as TLS.
            received_.push_back({connection, line, c.ssl != nullptr});
        }
        changed_.notify_all();
    };
    // In Stall, the first bytes of the client's TLS hello are recorded as kTlsHello instead of as
    // a line.
    auto onStalledHello = [&] { record(kTlsHello); };
    auto converse = [&] {
        if (script_.implicitTls &&
            !c.startTls(server_->context(), script_.tlsStart, onStalledHello))
            return;
        // A welcome of kClose ends the connection right after accept, or after the handshake in
        // implicit mode.
        if (script_.welcome == kClose) return;
        if (script_.welcome != kSilent && !c.send(script_.welcome)) return;
        std::string line;
        while (c.readLine(line)) {
            record(line);
            // The verb is the text up to the first blank, with case as sent. "auth tls" looks up
            // "auth", which has no default, and gets the 500 reply.
            const std::string verb = line.substr(0, line.find(' '));
            const std::string reply = replyFor(verb);
            if (reply == kClose) return;
            if (reply == kSilent) continue;
            if (!c.send(reply)) return;
            // After QUIT's reply has been sent, the conversation ends.
            if (verb == "QUIT") return;
            // TLS starts only after a reply beginning with 234, and only while still plain. A
            // scripted non-234 reply to AUTH keeps the session plain.
            if (verb == "AUTH" && reply.compare(0, 3, "234") == 0 && c.ssl == nullptr &&
                !c.startTls(server_->context(), script_.tlsStart, onStalledHello)) {
                return;
            }
        }
    };
    converse();
    // loopback::Server closes the socket itself after this handler returns.
    if (c.ssl != nullptr) loopback::tlsClose(c.ssl);
}

std::vector<Received> ScriptedFtpServer::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

std::vector<std::string> ScriptedFtpServer::lines() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& r : received_) out.push_back(r.line);
    return out;
}

int ScriptedFtpServer::accepted() const {
    return server_->accepted();
}

bool ScriptedFtpServer::waitEnded(int count, std::chrono::milliseconds timeout) {
    return server_->waitFinished(count, timeout);
}

bool ScriptedFtpServer::waitLines(size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // The predicate form returns whether the count was reached, so a spurious wake-up cannot end
    // the wait early.
    return changed_.wait_for(lock, timeout, [&] { return received_.size() >= count; });
}

ProxyClient::ProxyClient(int port, bool ipv6)
    : fd_(ipv6 ? loopback::connectTo6(port) : loopback::connectTo(port)) {}

ProxyClient::~ProxyClient() {
    close();
}

void ProxyClient::close() {
    loopback::closeFd(fd_);
    fd_ = -1;
}

bool ProxyClient::sendRaw(const std::string& bytes) {
    return fd_ >= 0 && loopback::writeAll(fd_, bytes.data(), bytes.size());
}

std::string ProxyClient::readReply(int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // The end of the first line whose fourth character is a blank, or npos.
    auto replyEnd = [this]() -> size_t {
        size_t start = 0;
        for (;;) {
            size_t end = pending_.find("\r\n", start);
            if (end == std::string::npos) return std::string::npos;
            if (end - start >= 4 && pending_[start + 3] == ' ') return end + 2;
            start = end + 2;
        }
    };
    size_t end;
    // Reads only while no whole reply is buffered, so a second reply already in pending_ is
    // returned without touching the socket.
    while ((end = replyEnd()) == std::string::npos) {
        if (fd_ < 0 || !loopback::waitReadable(fd_, msLeft(deadline))) break;
        char chunk[4096];
        ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending_.append(chunk, static_cast<size_t>(n));
    }
    // On time-out or close, whatever was read is returned as it is and removed from pending_.
    if (end == std::string::npos) end = pending_.size();
    std::string reply = pending_.substr(0, end);
    pending_.erase(0, end);
    return reply;
}

std::string ProxyClient::readReplies(int count, int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string text;
    // One deadline is shared, so all `count` replies together take at most timeoutMs.
    for (int i = 0; i < count; ++i) text += readReply(msLeft(deadline));
    return text;
}

int ProxyClient::localPort() const {
    sockaddr_in a{};
    socklen_t length = sizeof a;
    // Returns -1 when the client is not connected or getsockname fails.
    if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length) != 0) return -1;
    return ntohs(a.sin_port);
}

std::string ProxyClient::command(const std::string& line, int timeoutMs) {
    if (!sendRaw(line + "\r\n")) return {};
    return readReply(timeoutMs);
}

bool ProxyClient::waitClosed(int timeoutMs, std::string* rest) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Returns false on time-out even if bytes keep arriving. Data received before the close
        // collects in pending_ and is handed to `rest`.
        if (fd_ < 0 || !loopback::waitReadable(fd_, msLeft(deadline))) return false;
        char chunk[4096];
        ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        // Any receive error other than EINTR counts as a close, the same as a zero return.
        if (n < 0 && errno == EINTR) continue;
        if (n > 0) {
            pending_.append(chunk, static_cast<size_t>(n));
            continue;
        }
        if (rest != nullptr) *rest += pending_;
        pending_.clear();
        return true;
    }
}

}  // namespace ftptest
