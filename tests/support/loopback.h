#pragma once

#include <openssl/ssl.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

// Small real-socket helpers for tests: everything binds 127.0.0.1 port 0.
namespace loopback {

// A listening socket on 127.0.0.1 (or ::1) with a kernel-chosen port.
struct Listener {
    int fd = -1;
    int port = 0;
    explicit Listener(bool ipv6 = false);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    // Waits up to `timeoutMs` for a connection; -1 on time-out.
    int accept(int timeoutMs = 5000);
};

// A port on 127.0.0.1 with nothing listening (bound, then closed).
int unusedPort();
// Waits up to `timeoutMs` for `fd` to become readable (or to report an error or hang-up).
bool waitReadable(int fd, int timeoutMs);
// The official name of 127.0.0.1, as a tunnel shows its destination once resolved.
std::string loopbackName();
// Connected blocking socket to 127.0.0.1:port, or -1.
int connectTo(int port);
// The local port of a socket (a client's port as the log shows it), or -1.
int localPortOf(int fd);
// The same to [::1]:port.
int connectTo6(int port);
// Whether this machine has an IPv6 loopback address: a socket can be bound to ::1.
bool haveIpv6Loopback();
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
// True once the socket `fd` of this process holds nothing more to read: its reader has taken
// in what was sent to it.
bool waitDrained(int fd, int timeoutMs = 10000);
// True once the other end of the connected loopback socket `fd` has read everything sent to
// it (its receive queue, as /proc/net/tcp shows it, is empty): the peer, in this process or
// another, has taken the bytes in.
bool waitPeerRead(int fd, int timeoutMs = 10000);
// True once a socket of this machine listens on port `port`.
bool waitListening(int port, int timeoutMs = 10000);
// True once a socket of this machine is connecting (SYN sent, no answer yet) to
// 127.0.0.1:port.
bool waitConnecting(int port, int timeoutMs = 10000);
std::string randomBytes(size_t size, unsigned seed);
void closeFd(int fd);
// Number of open descriptors and threads of this process, and of another one.
int openDescriptorCount();
int threadCount();
int openDescriptorCountOf(pid_t pid);
int threadCountOf(pid_t pid);

// The tests' one threaded TCP server on 127.0.0.1, plain or TLS: an accept thread and a
// thread per connection that runs `handler`. With a certificate, the handshake is done before
// the handler runs (recording the SNI name received), unless `tlsFirst` is false: then the
// handler gets no SSL and may start TLS itself with context(). The server closes each
// connection's socket once its handler has returned (handlers free their own SSL objects, the
// server frees the one it made); stop() wakes the handlers through wakeFd(), shuts every open
// connection down and joins every thread. Handlers run on the server's threads; the other
// members may be called from any thread.
class Server {
  public:
    // One accepted connection as its handler sees it.
    struct Connection {
        int fd;
        SSL* ssl;    // null for plain connections and when the handler starts TLS itself
        int number;  // 1 for the first connection accepted, and so on
    };
    using ConnectionHandler = std::function<void(const Connection&)>;
    using Handler = std::function<void(int fd, SSL* ssl)>;
    struct Options {
        bool tlsFirst = true;
        bool ipv6 = false;  // listens on ::1 instead of 127.0.0.1
    };

    // `pemPath` empty: plain TCP. `ipv6`: listens on ::1 instead of 127.0.0.1.
    Server(Handler handler, const std::string& pemPath = {}, bool ipv6 = false);
    Server(ConnectionHandler handler, const std::string& pemPath, Options options);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    int port() const { return listener_.port; }
    SSL_CTX* context() const { return ctx_; }
    std::vector<std::string> sniNames() const;
    int accepted() const;
    // Connections whose handler has returned and whose socket is closed.
    int finished() const;
    int live() const { return accepted() - finished(); }
    // Waits until `count` connections have finished.
    bool waitFinished(int count, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    bool stopping() const { return stop_.load(); }
    // Readable once stop() has begun: handlers that wait on their socket wait on it too.
    int wakeFd() const { return wake_; }
    void stop();

    // Ready-made handlers.
    static Handler echo();
    // Sends `greeting` first, then echoes.
    static Handler greetThenEcho(std::string greeting);

  private:
    struct Thread {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    void run();
    void serve(int fd, int number);
    // Joins the threads of connections that have finished.
    void joinFinished();

    Listener listener_;
    ConnectionHandler handler_;
    Options options_;
    SSL_CTX* ctx_ = nullptr;
    const int wake_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Thread> connections_;
    std::set<int> liveFds_;
    std::vector<std::string> sni_;
    int accepted_ = 0;
    int finished_ = 0;
};

// TLS client over an already connected socket, blocking. Null on a failed handshake.
SSL* tlsConnect(int fd, const std::string& sni = {});
bool tlsWriteAll(SSL* ssl, const void* data, size_t size);
std::string tlsReadExactly(SSL* ssl, size_t size);
void tlsClose(SSL* ssl);

}  // namespace loopback
