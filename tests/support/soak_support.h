#pragma once

// Shared pieces of the soak, fault and hostile-input tests: knobs from the environment, a
// backend server that can misbehave on purpose, a full-duplex client stream (plain or TLS),
// the four tunnel kinds under one AppController, and resource counts. Everything talks to
// 127.0.0.1 only and every wait is bounded.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "controller_harness.h"
#include "loopback.h"
#include "net/socket_ops.h"
#include "temp_dir.h"
#include "test_certs.h"

namespace soak {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// An integer knob from the environment (the long forms of these tests), or `fallback`.
inline int envInt(const char* name, int fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    char* end = nullptr;
    long value = std::strtol(text, &end, 10);
    if (end == text || value <= 0 || value > (1L << 30)) return fallback;
    return static_cast<int>(value);
}

// The test process prepares itself for sockets as the program's start-up does (SIGPIPE
// ignored); the tests' own TLS writes to vanished peers need it too.
class SocketProcessEnvironment : public ::testing::Environment {
  public:
    void SetUp() override { ASSERT_TRUE(prepareProcessForSockets()); }
};

inline int countDirEntries(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return -1;
    int n = 0;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
    return n;
}

// Threads and descriptors of a process.
struct Resources {
    int threads = 0;
    int descriptors = 0;
};

inline Resources resourcesOf(pid_t pid) {
    std::string base = "/proc/" + std::to_string(pid);
    return {countDirEntries(base + "/task"), countDirEntries(base + "/fd")};
}

inline Resources ownResources() {
    return {loopback::threadCount(), loopback::openDescriptorCount()};
}

inline std::string describe(const Resources& r) {
    return std::to_string(r.threads) + " threads, " + std::to_string(r.descriptors) +
           " descriptors";
}

// Process CPU time (user + system) so far, in seconds.
inline double processCpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// FNV-1a, 64 bits: the checksum both ends compare.
inline uint64_t checksum(std::string_view data) {
    uint64_t h = 1469598103934665603ULL;
    for (unsigned char c : data) {
        h ^= c;
        h *= 1099511628211ULL;
    }
    return h;
}

// A payload that names its connection and round in its first bytes, followed by bytes drawn
// from a generator seeded by both: a byte that arrives on the wrong connection, in the wrong
// round or out of order changes the checksum.
inline std::string makePayload(uint32_t connection, uint32_t round, size_t size) {
    char head[32];
    int n = std::snprintf(head, sizeof head, "C%08x R%04x ", connection, round);
    std::string out(head, static_cast<size_t>(n));
    out.resize(std::max(size, out.size()));
    std::mt19937 gen(connection * 1000003u + round);
    for (size_t i = static_cast<size_t>(n); i < out.size(); ++i) out[i] = static_cast<char>(gen());
    out.resize(size);
    return out;
}

// Sizes from one byte to `maxBytes`, most of them small.
inline size_t randomSize(std::mt19937& gen, size_t maxBytes) {
    static const size_t kScales[] = {16, 1500, 16 * 1024, 100 * 1024, 1 << 30};
    size_t scale = std::min(kScales[gen() % 5], maxBytes);
    return 1 + gen() % scale;
}

inline SSL_CTX* clientTlsContext() {
    static SSL_CTX* ctx = [] {
        SSL_CTX* c = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_mode(c, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        return c;
    }();
    return ctx;
}

inline void setLingerZero(int fd) {
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

inline int localPortOf(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return -1;
    return ntohs(a.sin_port);
}

// One connected socket, plain or TLS, non-blocking once set up. Used by clients and by the
// backend; a single thread uses it.
class Stream {
  public:
    enum : long { WouldBlock = 0, Closed = -1, Error = -2 };

    Stream(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) { setNonBlocking(fd_, true); }
    ~Stream() { reset(); }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    int fd() const { return fd_; }
    bool isTls() const { return ssl_ != nullptr; }
    bool open() const { return fd_ >= 0; }

    // Bytes read, or WouldBlock, Closed (orderly end), Error.
    long readSome(char* buffer, size_t size) {
        wantWrite_ = false;
        if (ssl_ == nullptr) {
            for (;;) {
                ssize_t n = ::recv(fd_, buffer, size, 0);
                if (n > 0) return n;
                if (n == 0) return Closed;
                if (errno == EINTR) continue;
                return errno == EAGAIN || errno == EWOULDBLOCK ? WouldBlock : Error;
            }
        }
        int n = SSL_read(ssl_, buffer, static_cast<int>(std::min<size_t>(size, 1 << 20)));
        if (n > 0) return n;
        return sslResult(n);
    }

    // Bytes taken, or WouldBlock, Error. A TLS write that would block must be repeated with
    // the same length (the callers write from a position that only moves on success).
    long writeSome(const char* data, size_t size) {
        wantWrite_ = false;
        if (ssl_ == nullptr) {
            for (;;) {
                ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL);
                if (n > 0) return n;
                if (n < 0 && errno == EINTR) continue;
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                    wantWrite_ = true;
                    return WouldBlock;
                }
                return Error;
            }
        }
        int n = SSL_write(ssl_, data, static_cast<int>(std::min<size_t>(size, 16 * 1024)));
        if (n > 0) return n;
        long r = sslResult(n);
        return r == Closed ? Error : r;
    }

    // Waits up to `ms` for the socket to become readable (when `reading`) or writable (when
    // `writing`, or when TLS asked for it); `wakeFd` ends the wait early when readable.
    void wait(bool reading, bool writing, int ms, int wakeFd = -1) {
        short events =
            static_cast<short>((reading ? POLLIN : 0) | (writing || wantWrite_ ? POLLOUT : 0));
        pollfd p[2] = {{fd_, events, 0}, {wakeFd, POLLIN, 0}};
        int n;
        do {
            n = ::poll(p, wakeFd >= 0 ? 2 : 1, ms);
        } while (n < 0 && errno == EINTR);
    }

    // Ends the sending side in order (TLS close_notify first); reading stays possible.
    void finishSending() {
        if (ssl_ != nullptr) {
            SSL_shutdown(ssl_);
            ERR_clear_error();
        }
        ::shutdown(fd_, SHUT_WR);
    }

    // Reads until the peer ends the connection; "" when it ended without sending anything
    // more, otherwise what went wrong.
    std::string expectEnd(int timeoutMs) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        char buffer[16384];
        for (;;) {
            long n = readSome(buffer, sizeof buffer);
            if (n > 0) return "unexpected " + std::to_string(n) + " bytes after the last round";
            if (n == Closed) return "";
            if (n == Error) return ssl_ != nullptr ? "" : "error " + std::to_string(errno);
            if (Clock::now() >= deadline) return "the connection was not closed in time";
            wait(true, false, 50);
        }
    }

    // Waits for the peer to end the connection (any way), dropping what arrives; false on
    // time-out.
    bool waitEnded(int timeoutMs) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        char buffer[65536];
        for (;;) {
            long n = readSome(buffer, sizeof buffer);
            if (n == Closed || n == Error) return true;
            if (n > 0) continue;
            if (Clock::now() >= deadline) return false;
            wait(true, false, 50);
        }
    }

    // Orderly close.
    void close() {
        if (fd_ < 0) return;
        if (ssl_ != nullptr) {
            SSL_shutdown(ssl_);
            SSL_free(ssl_);
            ssl_ = nullptr;
            ERR_clear_error();
        }
        ::close(fd_);
        fd_ = -1;
    }

    // Vanishes: no TLS close_notify, and a TCP reset instead of a FIN.
    void reset() {
        if (fd_ < 0) return;
        if (ssl_ != nullptr) {
            SSL_free(ssl_);
            ssl_ = nullptr;
            ERR_clear_error();
        }
        setLingerZero(fd_);
        ::close(fd_);
        fd_ = -1;
    }

  private:
    long sslResult(int n) {
        int error = SSL_get_error(ssl_, n);
        if (error == SSL_ERROR_WANT_READ) return WouldBlock;
        if (error == SSL_ERROR_WANT_WRITE) {
            wantWrite_ = true;
            return WouldBlock;
        }
        ERR_clear_error();
        if (error == SSL_ERROR_ZERO_RETURN) return Closed;
        return Error;
    }

    int fd_;
    SSL* ssl_;
    bool wantWrite_ = false;
};

// Connects to 127.0.0.1:port and, with `tls`, completes a TLS handshake (bounded by the
// socket time-outs). Null on failure.
inline std::unique_ptr<Stream> connectStream(int port, bool tls) {
    int fd = loopback::connectTo(port);
    if (fd < 0) return nullptr;
    SSL* ssl = nullptr;
    if (tls) {
        ssl = SSL_new(clientTlsContext());
        SSL_set_fd(ssl, fd);
        if (SSL_connect(ssl) <= 0) {
            SSL_free(ssl);
            ERR_clear_error();
            setLingerZero(fd);
            ::close(fd);
            return nullptr;
        }
    }
    return std::make_unique<Stream>(fd, ssl);
}

// Sends `payload` and reads as many bytes back, both at once; "" when exactly the payload
// came back, otherwise what went wrong.
inline std::string echoRound(Stream& s, const std::string& payload, int timeoutMs = 30000) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string got;
    got.reserve(payload.size());
    size_t sent = 0;
    std::vector<char> buffer(65536);
    while (got.size() < payload.size()) {
        bool progress = false;
        for (;;) {
            long n =
                s.readSome(buffer.data(), std::min(buffer.size(), payload.size() - got.size()));
            if (n > 0) {
                got.append(buffer.data(), static_cast<size_t>(n));
                progress = true;
                if (got.size() == payload.size()) break;
                continue;
            }
            if (n == Stream::WouldBlock) break;
            return "connection ended after " + std::to_string(got.size()) + " of " +
                   std::to_string(payload.size()) + " bytes";
        }
        if (sent < payload.size()) {
            long n = s.writeSome(payload.data() + sent, payload.size() - sent);
            if (n > 0) {
                sent += static_cast<size_t>(n);
                progress = true;
            } else if (n == Stream::Error) {
                return "write failed after " + std::to_string(sent) + " bytes";
            }
        }
        if (got.size() == payload.size()) break;
        if (Clock::now() >= deadline) {
            return "time-out: sent " + std::to_string(sent) + ", received " +
                   std::to_string(got.size()) + " of " + std::to_string(payload.size());
        }
        if (!progress) s.wait(true, sent < payload.size(), 50);
    }
    if (checksum(got) != checksum(payload) || got != payload) {
        size_t at = 0;
        while (at < got.size() && got[at] == payload[at]) ++at;
        return "data differs at byte " + std::to_string(at) + " of " +
               std::to_string(payload.size()) + " (got \"" + got.substr(0, 15) + "\" expected \"" +
               payload.substr(0, 15) + "\")";
    }
    return "";
}

// Writes without reading until `limit` bytes are out or the socket has taken nothing for
// `quietMs`; returns how much was written.
inline size_t writeUntilBlocked(Stream& s, size_t limit, int quietMs = 300, int timeoutMs = 10000) {
    std::string chunk(16 * 1024, 'x');
    size_t written = 0;
    auto lastProgress = Clock::now();
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (written < limit && Clock::now() < deadline) {
        long n = s.writeSome(chunk.data(), std::min(chunk.size(), limit - written));
        if (n > 0) {
            written += static_cast<size_t>(n);
            lastProgress = Clock::now();
            continue;
        }
        if (n == Stream::Error) break;
        if (Clock::now() - lastProgress > std::chrono::milliseconds(quietMs)) break;
        pollfd p{s.fd(), POLLOUT, 0};
        ::poll(&p, 1, 20);
    }
    return written;
}

// A TCP server on 127.0.0.1 (plain or TLS), one thread per connection, that echoes, or
// misbehaves after `limit` bytes as its mode says. Counts connections; closes what it
// accepted itself.
class Backend {
  public:
    enum class Mode {
        Echo,        // echoes everything, both directions at once
        ResetAfter,  // echoes, then vanishes with a reset once `limit` bytes have arrived
        StallAfter,  // echoes, then neither reads nor writes after `limit` bytes until released
        CloseAfter,  // reads `limit` bytes, then closes in order without answering
        Flood,       // sends without pause and never reads, until the peer goes
        TalkOver,    // reads `limit` bytes, then sends kTalkOverBytes without reading, then
                     // reads the rest until the peer ends its stream, then answers with
                     // talkOverTrailer() of everything it read and closes in order
    };
    static constexpr size_t kTalkOverBytes = 16 << 20;
    // What TalkOver sends first, and the line it ends with.
    static const std::string& talkOverReply() {
        static const std::string reply = makePayload(0xFFFF, 0, kTalkOverBytes);
        return reply;
    }
    static std::string talkOverTrailer(std::string_view received) {
        return std::to_string(received.size()) + " " + std::to_string(checksum(received)) + "\n";
    }

    Backend(Mode mode = Mode::Echo, const std::string& pemPath = {}, size_t limit = 0)
        : mode_(mode),
          limit_(limit),
          wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
          release_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        if (!pemPath.empty()) {
            ctx_ = SSL_CTX_new(TLS_server_method());
            SSL_CTX_set_mode(ctx_, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
            if (SSL_CTX_use_certificate_chain_file(ctx_, pemPath.c_str()) != 1 ||
                SSL_CTX_use_PrivateKey_file(ctx_, pemPath.c_str(), SSL_FILETYPE_PEM) != 1) {
                throw std::runtime_error("backend cannot load " + pemPath);
            }
        }
        thread_ = std::thread([this] { acceptLoop(); });
    }

    ~Backend() {
        stop();
        if (ctx_ != nullptr) SSL_CTX_free(ctx_);
        ::close(wake_);
        ::close(release_);
    }

    int port() const { return listener_.port; }
    int accepted() const { return accepted_.load(); }
    int finished() const { return finished_.load(); }
    int live() const { return accepted() - finished(); }
    // Ends the stall of every stalled connection: in order, or with a reset.
    void releaseStalls(bool withReset) {
        resetOnRelease_.store(withReset);
        uint64_t one = 1;
        (void)!::write(release_, &one, sizeof one);
    }

    void stop() {
        if (stopping_.exchange(true)) return;
        uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
        thread_.join();
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(mutex_);
            threads.swap(connections_);
        }
        for (auto& t : threads) t.join();
    }

  private:
    void acceptLoop() {
        for (;;) {
            pollfd p[2] = {{listener_.fd, POLLIN, 0}, {wake_, POLLIN, 0}};
            int n = ::poll(p, 2, -1);
            if (stopping_.load()) return;
            if (n <= 0 || (p[0].revents & POLLIN) == 0) continue;
            int fd = ::accept4(listener_.fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            ++accepted_;
            std::lock_guard lock(mutex_);
            connections_.emplace_back([this, fd] {
                serve(fd);
                ++finished_;
            });
        }
    }

    bool stopped() const { return stopping_.load(); }

    void serve(int fd) {
        SSL* ssl = nullptr;
        if (ctx_ != nullptr) {
            timeval tv{10, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
            ssl = SSL_new(ctx_);
            SSL_set_fd(ssl, fd);
            if (SSL_accept(ssl) <= 0) {
                SSL_free(ssl);
                ERR_clear_error();
                ::close(fd);
                return;
            }
        }
        Stream s(fd, ssl);
        switch (mode_) {
            case Mode::Flood:
                flood(s);
                break;
            case Mode::CloseAfter:
                closeAfter(s);
                break;
            case Mode::TalkOver:
                talkOver(s);
                break;
            default:
                echo(s);
                break;
        }
    }

    void flood(Stream& s) {
        std::string chunk(16 * 1024, 'f');
        const auto deadline = Clock::now() + 30s;
        while (!stopped() && Clock::now() < deadline) {
            long n = s.writeSome(chunk.data(), chunk.size());
            if (n == Stream::Error) break;
            if (n == Stream::WouldBlock) s.wait(false, true, 1000, wake_);
        }
        s.reset();
    }

    void closeAfter(Stream& s) {
        char buffer[65536];
        size_t total = 0;
        const auto deadline = Clock::now() + 30s;
        while (!stopped() && total < limit_ && Clock::now() < deadline) {
            long n = s.readSome(buffer, sizeof buffer);
            if (n > 0)
                total += static_cast<size_t>(n);
            else if (n == Stream::WouldBlock)
                s.wait(true, false, 1000, wake_);
            else
                break;
        }
        s.close();
    }

    // Reads until `received` holds `until` bytes or the peer ends its stream (true either way);
    // false on an error or at the deadline.
    bool readInto(Stream& s, std::string& received, size_t until, Clock::time_point deadline) {
        std::vector<char> buffer(65536);
        while (!stopped() && received.size() < until && Clock::now() < deadline) {
            long n = s.readSome(buffer.data(), buffer.size());
            if (n > 0) {
                received.append(buffer.data(), static_cast<size_t>(n));
            } else if (n == Stream::WouldBlock) {
                s.wait(true, false, 1000, wake_);
            } else {
                return n == Stream::Closed;
            }
        }
        return received.size() >= until;
    }

    bool writeAllOf(Stream& s, std::string_view bytes, Clock::time_point deadline) {
        size_t sent = 0;
        while (!stopped() && sent < bytes.size() && Clock::now() < deadline) {
            // A TLS write that would block is repeated with the same bytes.
            long n = s.writeSome(bytes.data() + sent, std::min<size_t>(bytes.size() - sent, 65536));
            if (n > 0) {
                sent += static_cast<size_t>(n);
            } else if (n == Stream::WouldBlock) {
                s.wait(false, true, 1000, wake_);
            } else {
                return false;
            }
        }
        return sent == bytes.size();
    }

    void talkOver(Stream& s) {
        const auto deadline = Clock::now() + 60s;
        std::string received;
        if (readInto(s, received, limit_, deadline) && writeAllOf(s, talkOverReply(), deadline) &&
            readInto(s, received, SIZE_MAX, deadline)) {
            writeAllOf(s, talkOverTrailer(received), deadline);
        }
        s.close();
    }

    void echo(Stream& s) {
        std::string pending;
        std::vector<char> buffer(65536);
        size_t total = 0;
        bool peerDone = false;
        while (!stopped()) {
            bool progress = false;
            if (!peerDone && pending.size() < 256 * 1024) {
                long n = s.readSome(buffer.data(), buffer.size());
                if (n > 0) {
                    pending.append(buffer.data(), static_cast<size_t>(n));
                    total += static_cast<size_t>(n);
                    progress = true;
                } else if (n == Stream::Closed) {
                    peerDone = true;
                } else if (n == Stream::Error) {
                    break;
                }
            }
            if (limit_ > 0 && total >= limit_ && mode_ == Mode::ResetAfter) {
                s.reset();
                return;
            }
            if (limit_ > 0 && total >= limit_ && mode_ == Mode::StallAfter) {
                pollfd p[2] = {{release_, POLLIN, 0}, {wake_, POLLIN, 0}};
                ::poll(p, 2, 60000);
                if (resetOnRelease_.load()) {
                    s.reset();
                } else {
                    s.close();
                }
                return;
            }
            if (!pending.empty()) {
                long n = s.writeSome(pending.data(), pending.size());
                if (n > 0) {
                    pending.erase(0, static_cast<size_t>(n));
                    progress = true;
                } else if (n == Stream::Error) {
                    break;
                }
            }
            if (peerDone && pending.empty()) break;
            if (!progress)
                s.wait(!peerDone && pending.size() < 256 * 1024, !pending.empty(), 10000, wake_);
        }
        s.close();
    }

    loopback::Listener listener_;
    const Mode mode_;
    const size_t limit_;
    SSL_CTX* ctx_ = nullptr;
    const int wake_;
    const int release_;
    std::atomic<bool> resetOnRelease_{false};
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    std::atomic<int> finished_{0};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::thread> connections_;
};

// The four tunnel kinds.
enum class Tunnel { Plain = 0, TlsIn = 1, TlsOut = 2, TlsBoth = 3 };
inline constexpr Tunnel kAllTunnels[] = {Tunnel::Plain, Tunnel::TlsIn, Tunnel::TlsOut,
                                         Tunnel::TlsBoth};

inline const char* labelOf(Tunnel t) {
    static const char* kLabels[] = {"plain", "tlsin", "tlsout", "tlsboth"};
    return kLabels[static_cast<int>(t)];
}
inline bool clientSpeaksTls(Tunnel t) {
    return t == Tunnel::TlsIn || t == Tunnel::TlsBoth;
}
inline bool serverSpeaksTls(Tunnel t) {
    return t == Tunnel::TlsOut || t == Tunnel::TlsBoth;
}

inline std::string listeningLine(const std::string& label, int port) {
    return "[" + label + "] Listening on 127.0.0.1 (127.0.0.1), port " + std::to_string(port);
}
inline std::string connectionLine(const std::string& label, int port) {
    return "[" + label + "] Connection from 127.0.0.1, port " + std::to_string(port);
}
inline std::string closingLine(const std::string& label, int port) {
    return "[" + label + "] Closing connection from 127.0.0.1, port " + std::to_string(port);
}

inline std::map<std::string, int> countByLine(const std::vector<std::string>& lines) {
    std::map<std::string, int> counts;
    for (const auto& l : lines) ++counts[l];
    return counts;
}

inline size_t countWithPrefix(const std::vector<std::string>& lines, const std::string& prefix) {
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
        return l.compare(0, prefix.size(), prefix) == 0;
    }));
}

// One client connection as the log names it.
struct ClientId {
    std::string label;
    int port;
};

// Every client was accepted once and closed once, and the log holds as many closings as
// connections in all. (A client port may come back for a later connection to the same
// service: loopback reuses ports in TIME_WAIT; each use is one connection.)
inline void expectEachClosedOnce(const std::vector<std::string>& lines,
                                 const std::vector<ClientId>& clients) {
    auto counts = countByLine(lines);
    std::map<std::string, int> uses;
    for (const ClientId& c : clients) ++uses[connectionLine(c.label, c.port)];
    for (const ClientId& c : clients) {
        const int n = uses[connectionLine(c.label, c.port)];
        EXPECT_EQ(counts[connectionLine(c.label, c.port)], n) << connectionLine(c.label, c.port);
        EXPECT_EQ(counts[closingLine(c.label, c.port)], n) << closingLine(c.label, c.port);
    }
    size_t opened = 0, closed = 0;
    for (const auto& [line, n] : counts) {
        if (line.find("] Connection from ") != std::string::npos) opened += static_cast<size_t>(n);
        if (line.find("] Closing connection from ") != std::string::npos)
            closed += static_cast<size_t>(n);
    }
    EXPECT_EQ(opened, closed);
}

// Every connection the log shows as accepted is shown as closed as often as it was accepted.
inline void expectEveryLoggedConnectionClosedOnce(const std::vector<std::string>& lines) {
    auto counts = countByLine(lines);
    const std::string accepted = "] Connection from ";
    for (const auto& [line, n] : counts) {
        size_t at = line.find(accepted);
        if (at == std::string::npos || line[0] != '[') continue;
        std::string closing =
            line.substr(0, at) + "] Closing connection from " + line.substr(at + accepted.size());
        auto found = counts.find(closing);
        EXPECT_EQ(found == counts.end() ? 0 : found->second, n) << closing;
    }
}

// The four tunnels under one in-process AppController, in front of a plain and a TLS backend
// that both behave as `mode` says.
class TunnelRig {
  public:
    // `mainLines` go into the settings' [main] section ("handshaketimeout=1\n", say).
    explicit TunnelRig(Backend::Mode mode = Backend::Mode::Echo, size_t limit = 0,
                       const std::string& mainLines = {})
        : pem_(certDir_.file("server.pem")) {
        testcerts::writeSelfSigned(pem_);
        plainBackend = std::make_unique<Backend>(mode, "", limit);
        tlsBackend = std::make_unique<Backend>(mode, pem_, limit);
        std::vector<std::string> services;
        for (Tunnel t : kAllTunnels) {
            int port = loopback::unusedPort();
            ports_[static_cast<int>(t)] = port;
            int backendPort = serverSpeaksTls(t) ? tlsBackend->port() : plainBackend->port();
            services.push_back(std::string(labelOf(t)) + "|0|127.0.0.1|" + std::to_string(port) +
                               "|127.0.0.1|" + std::to_string(backendPort) + "|" +
                               (clientSpeaksTls(t) ? "1" : "0") + "|" +
                               (serverSpeaksTls(t) ? "1" : "0"));
        }
        h = std::make_unique<ControllerHarness>(iniText(pem_, services, {}, mainLines));
    }

    // Starts the controller and waits until all four services listen.
    bool start() {
        h->start();
        for (Tunnel t : kAllTunnels) {
            if (!h->waitForLine(listeningLine(labelOf(t), port(t)), 1, 20s)) return false;
        }
        return true;
    }

    int port(Tunnel t) const { return ports_[static_cast<int>(t)]; }
    Backend& backendFor(Tunnel t) { return serverSpeaksTls(t) ? *tlsBackend : *plainBackend; }
    int backendsLive() const { return plainBackend->live() + tlsBackend->live(); }
    const std::string& pemPath() const { return pem_; }

    // Pumps until every connection has closed, been counted down and been reaped.
    bool waitAllClosed(std::chrono::milliseconds timeout = 30s) {
        return h->waitFor(
            [&] {
                return (h->view.counts.empty() || h->view.counts.back() == 0) &&
                       h->app->workerRegistry().empty();
            },
            timeout);
    }

    // Pumps until this process holds no more threads and descriptors than `baseline`.
    bool waitResourcesBack(const Resources& baseline, std::chrono::milliseconds timeout = 20s) {
        return h->waitFor(
            [&] {
                Resources now = ownResources();
                return now.threads <= baseline.threads && now.descriptors <= baseline.descriptors;
            },
            timeout);
    }

    // The worker serial of the live connection from `clientPort`, or 0.
    uint64_t serialOf(int clientPort) const {
        for (const auto& w : h->app->workerRegistry().listLive()) {
            if (w.clientPort == clientPort) return w.serial;
        }
        return 0;
    }

    std::unique_ptr<Backend> plainBackend;
    std::unique_ptr<Backend> tlsBackend;
    std::unique_ptr<ControllerHarness> h;

  private:
    TempDir certDir_;
    std::string pem_;
    int ports_[4] = {};
};

// Runs `body` on `n` threads while the test thread pumps the controller's loop; returns
// false if they did not all finish within `timeout` (they are joined in any case, and each
// body must end on its own within its own bounds).
// `onPump`, if given, runs on the user-interface thread between the loop's tasks.
inline bool runClientsWhilePumping(ControllerHarness& h, int n,
                                   const std::function<void(int)>& body,
                                   std::chrono::milliseconds timeout,
                                   const std::function<void()>& onPump = {}) {
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    threads.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        threads.emplace_back([&, i] {
            body(i);
            ++done;
        });
    }
    bool finished = h.waitFor(
        [&] {
            if (onPump) onPump();
            return done.load() == n;
        },
        timeout);
    // Stragglers end within their own bounds; keep the loop turning meanwhile.
    while (done.load() != n) {
        if (onPump) onPump();
        h.pump(50ms);
    }
    for (auto& t : threads) t.join();
    return finished;
}

// A countdown that lets a group of threads meet, with a bound on the wait.
class Rendezvous {
  public:
    explicit Rendezvous(int n) : left_(n) {}
    // False when the others did not all arrive in time.
    bool arriveAndWait(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        if (--left_ <= 0) {
            changed_.notify_all();
            return true;
        }
        return changed_.wait_for(lock, timeout, [&] { return left_ <= 0; });
    }
    void cancelOne() {
        std::lock_guard lock(mutex_);
        if (--left_ <= 0) changed_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int left_;
};

// Failures collected from many threads.
class Failures {
  public:
    void add(const std::string& what) {
        std::lock_guard lock(mutex_);
        if (list_.size() < 50) list_.push_back(what);
        ++count_;
    }
    int count() const {
        std::lock_guard lock(mutex_);
        return count_;
    }
    std::string text() const {
        std::lock_guard lock(mutex_);
        std::string out;
        for (const auto& f : list_) out += f + "\n";
        return out;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> list_;
    int count_ = 0;
};

// Registers the environment once per test program.
inline const bool kEnvironmentRegistered =
    (::testing::AddGlobalTestEnvironment(new SocketProcessEnvironment), true);

}  // namespace soak
