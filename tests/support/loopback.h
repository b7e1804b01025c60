#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Small real-socket helpers for tests: everything binds 127.0.0.1 port 0.
namespace loopback {

// A listening socket on 127.0.0.1 with a kernel-chosen port.
struct Listener {
    int fd = -1;
    int port = 0;
    Listener();
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    // Waits up to `timeoutMs` for a connection; -1 on time-out.
    int accept(int timeoutMs = 5000);
};

// A port on 127.0.0.1 with nothing listening (bound, then closed).
int unusedPort();
// The official name of 127.0.0.1, as a tunnel shows its destination once resolved.
std::string loopbackName();
// Connected blocking socket to 127.0.0.1:port, or -1.
int connectTo(int port);
// The local port of a connected or bound socket: a client's port as the log shows it.
int localPort(int fd);
// Writes everything; false on failure.
bool writeAll(int fd, const void* data, size_t size);
// Writes `text` and reads it back within 5 s, through an echo: true when it came back whole.
bool roundTrip(int fd, const std::string& text);
// Reads exactly `size` bytes or until EOF/error/time-out; returns what was read.
std::string readExactly(int fd, size_t size, int timeoutMs = 10000);
// Reads until the peer closes (or time-out); returns everything.
std::string readUntilClosed(int fd, int timeoutMs = 10000);
// Reads until `text` has been seen (or time-out); returns everything read.
std::string readUntil(int fd, const std::string& text, int timeoutMs = 10000);
// True when the peer has closed the connection within `timeoutMs` (reads and drops data).
bool waitClosed(int fd, int timeoutMs = 5000);
std::string randomBytes(size_t size, unsigned seed);
void closeFd(int fd);
// Number of open descriptors and threads of this process.
int openDescriptorCount();
int threadCount();

// A thread per connection TCP server on 127.0.0.1, optionally TLS, running `handler` for each
// accepted connection. With TLS the handshake is done before `handler` runs; the handler's
// SSL* is null for plain connections. Records the SNI names received.
class Server {
  public:
    using Handler = std::function<void(int fd, SSL* ssl)>;
    // `pemPath` empty: plain TCP.
    Server(Handler handler, const std::string& pemPath = {});
    ~Server();
    int port() const { return listener_.port; }
    std::vector<std::string> sniNames() const;
    int accepted() const { return accepted_.load(); }
    void stop();

    // Ready-made handlers.
    static Handler echo();
    // Sends `greeting` first, then echoes.
    static Handler greetThenEcho(std::string greeting);

  private:
    void run();
    Listener listener_;
    Handler handler_;
    SSL_CTX* ctx_ = nullptr;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<std::thread> connections_;
    std::vector<std::string> sni_;
};

// TLS client over an already connected socket, blocking. Null on a failed handshake.
SSL* tlsConnect(int fd, const std::string& sni = {});
bool tlsWriteAll(SSL* ssl, const void* data, size_t size);
std::string tlsReadExactly(SSL* ssl, size_t size);
void tlsClose(SSL* ssl);

}  // namespace loopback
