/*
 * Implements the three measuring clients on top of Connection, which opens a loopback socket and
 * completes a TLS handshake on it when given a context. runBulk sends one 9-byte backend request
 * and times the upload or download. runRate has many threads each open, echo once and close
 * connections until a shared deadline. runPingPong times 64-byte echoes over one connection. The
 * echo traffic relies on the backend turning a connection whose first byte is 'E' into an echo
 * connection.
 */
#include "load_clients.h"

#include <openssl/err.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net_util.h"

namespace bench {
namespace {

constexpr size_t kBulkChunk = 256 * 1024;
constexpr size_t kMessage = 64;

// A connection to the proxy, with TLS when asked. Closes itself.
class Connection {
  public:
    // A failed handshake closes the socket and leaves fd -1, so ok() is false whichever step
    // failed.
    Connection(int port, SSL_CTX* context) : fd_(connectLoopback(port)) {
        if (fd_ >= 0 && context != nullptr) {
            ssl_ = clientHandshake(context, fd_);
            if (ssl_ == nullptr) {
                ::close(fd_);
                fd_ = -1;
            }
        }
    }
    ~Connection() { close(); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    SSL* ssl() const { return ssl_; }
    // Both handles are reset, so the destructor after an explicit close does nothing more.
    void close() {
        if (ssl_ != nullptr) {
            SSL_shutdown(ssl_);
            ERR_clear_error();
            SSL_free(ssl_);
            ssl_ = nullptr;
        }
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    bool write(const void* p, size_t n) { return writeAll(fd_, ssl_, p, n); }
    bool read(void* p, size_t n) { return readAll(fd_, ssl_, p, n); }

  private:
    int fd_;
    SSL* ssl_ = nullptr;
};

// A client context whose receive side takes several records per system call.
SSL_CTX* bulkClientContext() {
    SSL_CTX* ctx = newClientContext();
    if (ctx != nullptr) {
        SSL_CTX_set_read_ahead(ctx, 1);
        SSL_CTX_set_default_read_buffer_len(ctx, 64 * 1024);
    }
    return ctx;
}

// Sends an 'I' request and reads the reply byte by byte up to the newline; returns "?" on a failed
// write or read, or after 200 bytes without a newline.
std::string askBackendTls(Connection& c) {
    unsigned char header[9];
    encodeHeader(header, 'I', 0);
    if (!c.write(header, sizeof header)) return "?";
    std::string line;
    char ch;
    for (int i = 0; i < 200 && c.read(&ch, 1); ++i) {
        if (ch == '\n') return line;
        line += ch;
    }
    return "?";
}

void fillMessage(char* message) {
    std::memset(message, 'x', kMessage);
    message[0] = 'E';  // makes the backend echo the connection from this byte on
}

}  // namespace

int runBulk(const ClientOptions& options, char direction, uint64_t bytes) {
    SSL_CTX* ctx = options.tls ? bulkClientContext() : nullptr;
    Connection c(options.port, ctx);
    if (!c.ok()) {
        std::printf("bulk error=connect\n");
        return 1;
    }
    auto buffer = std::make_unique<char[]>(kBulkChunk);
    std::memset(buffer.get(), 'u', kBulkChunk);
    unsigned char header[9];
    encodeHeader(header, direction, bytes);
    const auto start = Clock::now();
    // Header and payload are timed together; an upload ends only when the 'K' ack shows the
    // backend has taken every byte.
    bool ok = c.write(header, sizeof header);
    if (direction == 'U') {
        for (uint64_t left = bytes; ok && left > 0;) {
            size_t n = static_cast<size_t>(std::min<uint64_t>(left, kBulkChunk));
            ok = c.write(buffer.get(), n);
            left -= n;
        }
        char ack = 0;
        ok = ok && c.read(&ack, 1) && ack == 'K';
    } else {
        for (uint64_t left = bytes; ok && left > 0;) {
            // Asks for no more than is left, so nothing past the download is consumed; a result of
            // 0 or less ends the transfer as a failure.
            long n = readSome(c.fd(), c.ssl(), buffer.get(),
                              static_cast<size_t>(std::min<uint64_t>(left, kBulkChunk)));
            ok = n > 0;
            if (ok) left -= static_cast<uint64_t>(n);
        }
    }
    const double seconds = secondsSince(start);
    if (!ok) {
        std::printf("bulk error=transfer\n");
        return 1;
    }
    // Asked after the timing ends, so the 'I' exchange is not in the throughput.
    const std::string clientTls = describeTls(c.ssl());
    const std::string backendTls = askBackendTls(c);
    // For example, 1073741824 bytes in 2 s gives 1073741824 / 1048576 / 2 = 512 MiB/s.
    std::printf("bulk mib_s=%.1f seconds=%.3f bytes=%llu client_tls=%s backend_tls=%s\n",
                static_cast<double>(bytes) / (1024.0 * 1024.0) / seconds, seconds,
                static_cast<unsigned long long>(bytes), clientTls.c_str(), backendTls.c_str());
    c.close();
    if (ctx != nullptr) SSL_CTX_free(ctx);
    return 0;
}

int runRate(const ClientOptions& options, int clients) {
    SSL_CTX* ctx = options.tls ? newClientContext() : nullptr;
    std::atomic<long> completed{0};
    std::atomic<long> errors{0};
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::mutex tlsLock;
    std::string tlsSeen = "-";
    Clock::time_point start, deadline;
    std::vector<std::thread> threads;
    for (int t = 0; t < clients; ++t) {
        // All threads wait on go; deadline is written before go is stored, and the atomic store
        // and load make that write visible to every thread.
        threads.emplace_back([&] {
            char message[kMessage], back[kMessage];
            fillMessage(message);
            ready.fetch_add(1);
            while (!go.load()) std::this_thread::yield();
            long done = 0;
            // Stops at the deadline or once 1000 failures have been counted across all threads.
            while (Clock::now() < deadline && errors.load() < 1000) {
                Connection c(options.port, ctx);
                if (c.ok() && c.write(message, kMessage) && c.read(back, kMessage) &&
                    std::memcmp(message, back, kMessage) == 0) {
                    // Only a thread's first success records the TLS description, so each thread
                    // takes the lock at most once.
                    if (done++ == 0 && c.ssl() != nullptr) {
                        std::lock_guard lock(tlsLock);
                        tlsSeen = describeTls(c.ssl());
                    }
                    continue;
                }
                errors.fetch_add(1);
                // Pauses after a failure before the next attempt.
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            completed.fetch_add(done);
        });
    }
    // Waits about 10 s at most for threads to be ready; the run then starts even if some are late.
    for (int i = 0; i < 10000 && ready.load() < clients; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    start = Clock::now();
    deadline = start + std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double>(options.seconds));
    go.store(true);
    for (auto& t : threads) t.join();
    const double seconds = secondsSince(start);
    if (ctx != nullptr) SSL_CTX_free(ctx);
    std::printf("rate conn_s=%.1f completed=%ld errors=%ld seconds=%.3f client_tls=%s\n",
                static_cast<double>(completed.load()) / seconds, completed.load(), errors.load(),
                seconds, tlsSeen.c_str());
    // Non-zero only when not one exchange succeeded.
    return completed.load() > 0 ? 0 : 1;
}

int runPingPong(const ClientOptions& options) {
    SSL_CTX* ctx = options.tls ? newClientContext() : nullptr;
    Connection c(options.port, ctx);
    char message[kMessage], back[kMessage];
    fillMessage(message);
    bool ok = c.ok();
    // Warm-up: the connection through the proxy is fully set up before the clock starts.
    for (int i = 0; ok && i < 100; ++i) ok = c.write(message, kMessage) && c.read(back, kMessage);
    long trips = 0;
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(options.seconds));
    while (ok) {
        // The clock is read once per 32 round trips, so the run can pass the deadline by up to one
        // batch.
        for (int i = 0; ok && i < 32; ++i, ++trips) {
            ok = c.write(message, kMessage) && c.read(back, kMessage);
        }
        if (Clock::now() >= deadline) break;
    }
    const double seconds = secondsSince(start);
    if (!ok) {
        std::printf("pingpong error=exchange\n");
        return 1;
    }
    // us is the mean round trip in microseconds: 100000 trips in 2 s give 50000 rt/s and 20 us.
    std::printf("pingpong rt_s=%.1f us=%.2f trips=%ld client_tls=%s\n",
                static_cast<double>(trips) / seconds, seconds * 1e6 / static_cast<double>(trips),
                trips, describeTls(c.ssl()).c_str());
    c.close();
    if (ctx != nullptr) SSL_CTX_free(ctx);
    return 0;
}

}  // namespace bench
