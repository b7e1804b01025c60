/*
 * Supports soak tests of a tunnel program with loopback clients, backends and log checks. Stream
 * wraps a non-blocking socket, optionally under TLS, and reports each read or write as a byte
 * count or as WouldBlock, Closed or Error; echoRound and writeUntilBlocked drive client streams
 * with it. Backend runs on a loopback::Server with tlsFirst off, makes its own handshake per
 * connection, then plays one behaviour chosen by its mode. FourTunnels and TunnelRig build four
 * tunnel services, plain or TLS on each side, aimed at a plain or TLS backend, and drive a
 * ControllerHarness. The log helpers check that each connection line has matching closing lines.
 */
#include "soak_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "net/socket_ops.h"
#include "test_certs.h"

namespace soak {
namespace {

// The test process prepares itself for sockets as the program's start-up does (SIGPIPE
// ignored, the descriptor limit raised); the tests' own TLS writes to vanished peers need it.
class SocketProcessEnvironment : public ::testing::Environment {
  public:
    // A fatal failure here is reported against the global set-up rather than against any single
    // test.
    void SetUp() override { ASSERT_TRUE(prepareProcessForSockets()); }
};

// Registered once per test program that uses these helpers.
const bool kEnvironmentRegistered =
    (::testing::AddGlobalTestEnvironment(new SocketProcessEnvironment), true);

}  // namespace

// Accepts only a positive decimal value no larger than 2^30; unset, empty, non-numeric, zero or
// negative text gives `fallback`.
int envInt(const char* name, int fallback) {
    (void)kEnvironmentRegistered;
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    char* end = nullptr;
    long value = std::strtol(text, &end, 10);
    // Only leading digits count: "12abc" gives 12, "abc" leaves end == text and gives the
    // fallback, and "-3" or "0" also give the fallback.
    if (end == text || value <= 0 || value > (1L << 30)) return fallback;
    return static_cast<int>(value);
}

Resources resourcesOf(pid_t pid) {
    return {loopback::threadCountOf(pid), loopback::openDescriptorCountOf(pid)};
}

Resources ownResources() {
    return {loopback::threadCount(), loopback::openDescriptorCount()};
}

std::string describe(const Resources& r) {
    return std::to_string(r.threads) + " threads, " + std::to_string(r.descriptors) +
           " descriptors";
}

// User plus system CPU time of this process. The microsecond parts may add up past a million; the
// division folds that in, so 2 s 600000 µs plus 1 s 700000 µs gives 3 + 1.3 = 4.3.
double processCpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// 64-bit FNV-1a over the bytes; empty data returns the starting value unchanged.
uint64_t checksum(std::string_view data) {
    uint64_t h = 1469598103934665603ULL;
    for (unsigned char c : data) {
        h ^= c;
        h *= 1099511628211ULL;
    }
    return h;
}

// Deterministic, so a peer can rebuild the same bytes from the same (connection, round, size). A
// 16-character header such as "C0000002a R0003 " is followed by generator bytes; a size below the
// header length truncates it, so size 5 gives "C0000".
std::string makePayload(uint32_t connection, uint32_t round, size_t size) {
    char head[32];
    int n = std::snprintf(head, sizeof head, "C%08x R%04x ", connection, round);
    std::string out(head, static_cast<size_t>(n));
    out.resize(std::max(size, out.size()));
    std::mt19937 gen(connection * 1000003u + round);
    for (size_t i = static_cast<size_t>(n); i < out.size(); ++i) out[i] = static_cast<char>(gen());
    out.resize(size);
    return out;
}

// Picks one of five scales, caps it at maxBytes, then returns a value from 1 to that scale. For
// example, scale 1500 with maxBytes 100000 gives 1..1500, while scale 2^30 with maxBytes 100000
// gives 1..100000.
size_t randomSize(std::mt19937& gen, size_t maxBytes) {
    static const size_t kScales[] = {16, 1500, 16 * 1024, 100 * 1024, 1 << 30};
    size_t scale = std::min(kScales[gen() % 5], maxBytes);
    return 1 + gen() % scale;
}

// One client context is made on the first call and shared by every later call and thread; no peer
// verification is configured on it.
SSL_CTX* clientTlsContext() {
    static SSL_CTX* ctx = [] {
        SSL_CTX* c = SSL_CTX_new(TLS_client_method());
        // Lets a retried SSL_write pass a different buffer address, as echo() does when `pending`
        // grows and reallocates between retries.
        SSL_CTX_set_mode(c, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        return c;
    }();
    return ctx;
}

// With linger on and a zero time, close() drops unsent data and sends a reset instead of an
// orderly end.
void setLingerZero(int fd) {
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

// Every later read and write on the socket is non-blocking. With ownsFd false, release() leaves
// the descriptor open for its owner to close.
Stream::Stream(int fd, SSL* ssl, bool ownsFd) : fd_(fd), ssl_(ssl), ownsFd_(ownsFd) {
    setNonBlocking(fd_, true);
}

// Returns a byte count above zero, or Closed, WouldBlock or Error. wantWrite_ is cleared first, so
// only a write-want raised by this call survives into wait().
long Stream::readSome(char* buffer, size_t size) {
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
    // SSL_read takes an int length, so a request is capped at 1 MiB.
    int n = SSL_read(ssl_, buffer, static_cast<int>(std::min<size_t>(size, 1 << 20)));
    if (n > 0) return n;
    return sslResult(n);
}

// MSG_NOSIGNAL keeps a write to a vanished peer from raising SIGPIPE. A send that returns 0, as it
// does for an empty buffer, is reported as Error.
long Stream::writeSome(const char* data, size_t size) {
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
    // Caps each TLS write at 16 KiB, the plaintext size of one TLS record.
    int n = SSL_write(ssl_, data, static_cast<int>(std::min<size_t>(size, 16 * 1024)));
    if (n > 0) return n;
    long r = sslResult(n);
    // A close_notify seen during a write is reported as Error, because the bytes were not sent.
    return r == Closed ? Error : r;
}

// Blocks until the socket or wakeFd is ready or `ms` passes; the result is ignored because callers
// simply retry their operation. POLLOUT is also requested when the last TLS call wanted to write,
// and a wakeFd of -1 polls the socket alone.
void Stream::wait(bool reading, bool writing, int ms, int wakeFd) {
    short events =
        static_cast<short>((reading ? POLLIN : 0) | (writing || wantWrite_ ? POLLOUT : 0));
    pollfd p[2] = {{fd_, events, 0}, {wakeFd, POLLIN, 0}};
    int n;
    do {
        n = ::poll(p, wakeFd >= 0 ? 2 : 1, ms);
    } while (n < 0 && errno == EINTR);
}

// Sends close_notify, then half-closes the write side, so the peer sees the end of the data while
// this side can still read.
void Stream::finishSending() {
    if (ssl_ != nullptr) {
        SSL_shutdown(ssl_);
        ERR_clear_error();
    }
    ::shutdown(fd_, SHUT_WR);
}

// Returns "" on a clean end, otherwise a message. Under TLS any Error counts as an end, since a
// peer that closes without close_notify shows up as an SSL error.
std::string Stream::expectEnd(int timeoutMs) {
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

// Reads and drops data until the peer ends, with Error also counting as an end; returns false only
// on time-out.
bool Stream::waitEnded(int timeoutMs) {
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

void Stream::close() {
    release(true);
}

void Stream::reset() {
    release(false);
}

// Does nothing once fd_ is -1, so close() and reset() may be repeated. An abortive release sets a
// zero linger even on a descriptor it does not own, so the owner's later close also sends a reset.
void Stream::release(bool orderly) {
    if (fd_ < 0) return;
    if (ssl_ != nullptr) {
        if (orderly) SSL_shutdown(ssl_);
        SSL_free(ssl_);
        ssl_ = nullptr;
        ERR_clear_error();
    }
    if (!orderly) setLingerZero(fd_);
    if (ownsFd_) ::close(fd_);
    fd_ = -1;
}

// WANT_WRITE makes the next wait() include POLLOUT; ZERO_RETURN is the peer's close_notify. The
// thread's error queue is cleared so stale entries cannot affect a later SSL_get_error.
long Stream::sslResult(int n) {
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

// Connects and completes any TLS handshake before Stream makes the socket non-blocking. On a
// failed handshake the socket is closed with a reset and null is returned.
std::unique_ptr<Stream> connectStream(int port, bool tls) {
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

// Reads and writes in turn instead of writing the whole payload first. The echo backend stops
// reading once 256 KiB are pending, so writing everything before reading could stall both sides.
// Returns "" when the exact payload came back.
std::string echoRound(Stream& s, const std::string& payload, int timeoutMs) {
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
        // Sleeps only when neither direction moved, and asks for writability only while bytes
        // remain to send.
        if (!progress) s.wait(true, sent < payload.size(), 50);
    }
    // The sizes are equal here, so the scan finds the first differing byte. The first 15 bytes
    // shown hold the header with the connection and round numbers.
    if (checksum(got) != checksum(payload) || got != payload) {
        size_t at = 0;
        while (at < got.size() && got[at] == payload[at]) ++at;
        return "data differs at byte " + std::to_string(at) + " of " +
               std::to_string(payload.size()) + " (got \"" + got.substr(0, 15) + "\" expected \"" +
               payload.substr(0, 15) + "\")";
    }
    return "";
}

// Stops at `limit`, on an error, after `quietMs` without an accepted byte, or at the deadline, and
// returns the bytes written. With quietMs 200 it gives up 200 ms after the last write that
// succeeded.
size_t writeUntilBlocked(Stream& s, size_t limit, int quietMs, int timeoutMs) {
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

// Built once and identical for every connection; a client can rebuild it with makePayload(0xFFFF,
// 0, kTalkOverBytes).
const std::string& Backend::talkOverReply() {
    static const std::string reply = makePayload(0xFFFF, 0, kTalkOverBytes);
    return reply;
}

// Size and checksum of everything received, e.g. "3 <checksum>\n" after 3 bytes.
std::string Backend::talkOverTrailer(std::string_view received) {
    return std::to_string(received.size()) + " " + std::to_string(checksum(received)) + "\n";
}

// With tlsFirst off, each handler gets the raw socket and no SSL. An empty pemPath gives a plain
// backend.
Backend::Backend(Mode mode, const std::string& pemPath, size_t limit)
    : mode_(mode), limit_(limit), release_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    // The handshake is made in serve(), on the non-blocking stream's terms.
    server_ = std::make_unique<loopback::Server>(
        [this](const loopback::Server::Connection& c) { serve(c.fd); }, pemPath,
        loopback::Server::Options{.tlsFirst = false});
}

Backend::~Backend() {
    // Stopped (its handlers joined) before it goes: reset() clears the pointer first, and
    // handlers still running would then read a null server in stopped().
    server_->stop();
    server_.reset();
    ::close(release_);
}

// The flag is stored before the eventfd write, so a stall woken by it sees the chosen behaviour.
// Nothing reads the eventfd, so once written it stays readable and releases current and later
// stalls alike.
void Backend::releaseStalls(bool withReset) {
    resetOnRelease_.store(withReset);
    uint64_t one = 1;
    (void)!::write(release_, &one, sizeof one);
}

// Stream does not own the descriptor because the server closes it after this handler returns; a
// failed handshake just ends the handler.
void Backend::serve(int fd) {
    SSL* ssl = nullptr;
    if (server_->context() != nullptr) {
        ssl = SSL_new(server_->context());
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) <= 0) {
            SSL_free(ssl);
            ERR_clear_error();
            return;
        }
    }
    Stream s(fd, ssl, false);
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
        // This also covers ResetAfter and StallAfter, whose limits are checked inside echo().
        default:
            echo(s);
            break;
    }
}

// Writes as fast as the peer takes data, for up to 30 s or until stop, then resets so the peer
// sees an abortive end.
void Backend::flood(Stream& s) {
    std::string chunk(16 * 1024, 'f');
    const auto deadline = Clock::now() + 30s;
    while (!stopped() && Clock::now() < deadline) {
        long n = s.writeSome(chunk.data(), chunk.size());
        if (n == Stream::Error) break;
        if (n == Stream::WouldBlock) s.wait(false, true, 1000, server_->wakeFd());
    }
    s.reset();
}

// Reads and drops data until at least limit_ bytes arrive, then closes in order; the total may
// pass limit_ by up to one read.
void Backend::closeAfter(Stream& s) {
    char buffer[65536];
    size_t total = 0;
    const auto deadline = Clock::now() + 30s;
    while (!stopped() && total < limit_ && Clock::now() < deadline) {
        long n = s.readSome(buffer, sizeof buffer);
        if (n > 0)
            total += static_cast<size_t>(n);
        else if (n == Stream::WouldBlock)
            s.wait(true, false, 1000, server_->wakeFd());
        else
            break;
    }
    s.close();
}

// Returns true once `until` bytes are held, or when the peer closes cleanly. With `until` SIZE_MAX
// this means reading to a clean end; stop, time-out or an error give false.
bool Backend::readInto(Stream& s, std::string& received, size_t until, Clock::time_point deadline) {
    std::vector<char> buffer(65536);
    while (!stopped() && received.size() < until && Clock::now() < deadline) {
        long n = s.readSome(buffer.data(), buffer.size());
        if (n > 0) {
            received.append(buffer.data(), static_cast<size_t>(n));
        } else if (n == Stream::WouldBlock) {
            s.wait(true, false, 1000, server_->wakeFd());
        } else {
            return n == Stream::Closed;
        }
    }
    return received.size() >= until;
}

// Sends in slices of up to 64 KiB; returns true only when every byte went out.
bool Backend::writeAllOf(Stream& s, std::string_view bytes, Clock::time_point deadline) {
    size_t sent = 0;
    while (!stopped() && sent < bytes.size() && Clock::now() < deadline) {
        // A TLS write that would block is repeated with the same bytes.
        long n = s.writeSome(bytes.data() + sent, std::min<size_t>(bytes.size() - sent, 65536));
        if (n > 0) {
            sent += static_cast<size_t>(n);
        } else if (n == Stream::WouldBlock) {
            s.wait(false, true, 1000, server_->wakeFd());
        } else {
            return false;
        }
    }
    return sent == bytes.size();
}

// Reads at least limit_ bytes, sends the fixed reply while the client may still be sending, reads
// the rest up to the client's end, then sends the trailer so the client can check that nothing was
// lost. All four steps share one 60 s deadline.
void Backend::talkOver(Stream& s) {
    const auto deadline = Clock::now() + 60s;
    std::string received;
    if (readInto(s, received, limit_, deadline) && writeAllOf(s, talkOverReply(), deadline) &&
        readInto(s, received, SIZE_MAX, deadline)) {
        writeAllOf(s, talkOverTrailer(received), deadline);
    }
    s.close();
}

// Holds at most about 256 KiB unsent; reading pauses above that until writes drain it. total
// counts every byte read, and after the peer ends the pending bytes are flushed before closing.
void Backend::echo(Stream& s) {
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
        // For example, with limit 1000 and a first read of 4096 bytes, the connection is reset at
        // once and nothing is echoed.
        if (limit_ > 0 && total >= limit_ && mode_ == Mode::ResetAfter) {
            s.reset();
            return;
        }
        // Freezes both directions until releaseStalls(), server stop or 60 s, then resets or
        // closes according to the flag set with the release.
        if (limit_ > 0 && total >= limit_ && mode_ == Mode::StallAfter) {
            pollfd p[2] = {{release_, POLLIN, 0}, {server_->wakeFd(), POLLIN, 0}};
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
            s.wait(!peerDone && pending.size() < 256 * 1024, !pending.empty(), 10000,
                   server_->wakeFd());
    }
    s.close();
}

// Indexed by the enum's value, in the order plain, tlsin, tlsout, tlsboth.
const char* labelOf(Tunnel t) {
    static const char* kLabels[] = {"plain", "tlsin", "tlsout", "tlsboth"};
    return kLabels[static_cast<int>(t)];
}

std::string tunnelService(Tunnel t, int port, int backendPort) {
    return std::string(labelOf(t)) + "|0|127.0.0.1|" + std::to_string(port) + "|127.0.0.1|" +
           std::to_string(backendPort) + "|" + (clientSpeaksTls(t) ? "1" : "0") + "|" +
           (serverSpeaksTls(t) ? "1" : "0");
}

// These texts must match the program's log lines exactly, since the checks compare whole lines.
std::string listeningLine(const std::string& label, int port) {
    return "[" + label + "] Listening on 127.0.0.1 (127.0.0.1), port " + std::to_string(port);
}

std::string connectionLine(const std::string& label, int port) {
    return "[" + label + "] Connection from 127.0.0.1, port " + std::to_string(port);
}

std::string closingLine(const std::string& label, int port) {
    return "[" + label + "] Closing connection from 127.0.0.1, port " + std::to_string(port);
}

std::map<std::string, int> countByLine(const std::vector<std::string>& lines) {
    std::map<std::string, int> counts;
    for (const auto& l : lines) ++counts[l];
    return counts;
}

size_t countWithPrefix(const std::vector<std::string>& lines, const std::string& prefix) {
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
        return l.compare(0, prefix.size(), prefix) == 0;
    }));
}

// A client listed twice, as a reused port can be, must show two connection and two closing lines.
// Across all labels, opened and closed totals must be equal.
void expectEachClosedOnce(const std::vector<std::string>& lines,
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

// For each distinct "[label] Connection from …" line, the closing line with the same label and
// remainder must occur equally often; lines not starting with '[' are skipped.
void expectEveryLoggedConnectionClosedOnce(const std::vector<std::string>& lines) {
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

// Writes a self-signed certificate, starts a plain and a TLS backend, and takes one free port per
// tunnel.
FourTunnels::FourTunnels(Backend::Mode mode, size_t limit) : pem_(certDir_.file("server.pem")) {
    testcerts::writeSelfSigned(pem_);
    plainBackend = std::make_unique<Backend>(mode, "", limit);
    tlsBackend = std::make_unique<Backend>(mode, pem_, limit);
    for (Tunnel t : kAllTunnels) ports_[static_cast<int>(t)] = loopback::unusedPort();
}

// A tunnel whose server side speaks TLS is aimed at the TLS backend, every other tunnel at the
// plain one.
std::vector<std::string> FourTunnels::services() const {
    std::vector<std::string> out;
    for (Tunnel t : kAllTunnels) {
        out.push_back(tunnelService(
            t, port(t), serverSpeaksTls(t) ? tlsBackend->port() : plainBackend->port()));
    }
    return out;
}

TunnelRig::TunnelRig(Backend::Mode mode, size_t limit, const std::string& mainLines)
    : FourTunnels(mode, limit),
      h(std::make_unique<ControllerHarness>(iniText(pemPath(), services(), {}, mainLines))) {}

// True only once every tunnel has logged its listening line, waiting up to 20 s for each.
bool TunnelRig::start() {
    h->start();
    for (Tunnel t : kAllTunnels) {
        if (!h->waitForLine(listeningLine(labelOf(t), port(t)), 1, 20s)) return false;
    }
    return true;
}

// Done when the last recorded count is zero, or none is recorded, and no worker remains
// registered.
bool TunnelRig::waitAllClosed(std::chrono::milliseconds timeout) {
    return h->waitFor(
        [&] {
            return (h->view.counts.empty() || h->view.counts.back() == 0) &&
                   h->app->workerRegistry().empty();
        },
        timeout);
}

bool TunnelRig::waitResourcesBack(const Resources& baseline, std::chrono::milliseconds timeout) {
    return h->waitFor(
        [&] {
            Resources now = ownResources();
            return now.threads <= baseline.threads && now.descriptors <= baseline.descriptors;
        },
        timeout);
}

// Returns 0 when no live worker has that client port.
uint64_t TunnelRig::serialOf(int clientPort) const {
    for (const auto& w : h->app->workerRegistry().listLive()) {
        if (w.clientPort == clientPort) return w.serial;
    }
    return 0;
}

// Runs n bodies on their own threads while the harness is pumped here. After the time-out, pumping
// continues until every body ends, so a body that never returns blocks this call. Returns whether
// all finished in time.
bool runClientsWhilePumping(ControllerHarness& h, int n, const std::function<void(int)>& body,
                            std::chrono::milliseconds timeout,
                            const std::function<void()>& onPump) {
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

// Each arrival counts left_ down. The last one wakes every waiter, and arrivals after zero return
// true at once; others wait up to `timeout` and return false if it passes.
bool Rendezvous::arriveAndWait(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (--left_ <= 0) {
        changed_.notify_all();
        return true;
    }
    return changed_.wait_for(lock, timeout, [&] { return left_ <= 0; });
}

// Stands in for a party that will not arrive, so the others are not left waiting for it.
void Rendezvous::cancelOne() {
    std::lock_guard lock(mutex_);
    if (--left_ <= 0) changed_.notify_all();
}

// Only the first 50 messages are kept, but count() includes every call.
void Failures::add(const std::string& what) {
    std::lock_guard lock(mutex_);
    if (list_.size() < 50) list_.push_back(what);
    ++count_;
}

int Failures::count() const {
    std::lock_guard lock(mutex_);
    return count_;
}

std::string Failures::text() const {
    std::lock_guard lock(mutex_);
    std::string out;
    for (const auto& f : list_) out += f + "\n";
    return out;
}

}  // namespace soak
