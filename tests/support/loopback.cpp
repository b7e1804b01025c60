#include "loopback.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <iterator>
#include <random>
#include <stdexcept>

#include "net/connection_record.h"
#include "net/connector.h"

namespace loopback {
namespace {

// TLS writes of the tests' own peers may hit a closed socket; that must fail, not kill.
const bool kSigpipeIgnored = [] {
    // Set during static initialization, for the whole process.
    std::signal(SIGPIPE, SIG_IGN);
    return true;
}();

using Clock = std::chrono::steady_clock;

// Milliseconds until `deadline`, never negative, so poll does not wait forever.
int msLeft(Clock::time_point deadline) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Blocking calls of the tests give up after 15 s instead of hanging a test run.
void setTimeouts(int fd) {
    // Blocking recv and send fail with EAGAIN after 15 s. The setsockopt results are not checked.
    timeval tv{15, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Counts names not starting with '.', which skips "." and "..". Returns -1 when the directory
// cannot be opened.
int countEntries(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return -1;
    int n = 0;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
    return n;
}

// One IPv4 TCP socket as /proc/net/tcp lists it.
struct TcpEntry {
    int localPort;
    int remotePort;
    int state;  // 1 established, 2 SYN sent, 10 listening, ...
    // The rx_queue column: bytes received on that socket but not yet read by its owner.
    long receiveQueue;
};

std::vector<TcpEntry> tcpEntries() {
    std::vector<TcpEntry> out;
    FILE* f = std::fopen("/proc/net/tcp", "r");
    if (f == nullptr) return out;
    char line[512];
    // "sl local_address rem_address st tx_queue:rx_queue ...", addresses as hex "IP:PORT".
    while (std::fgets(line, sizeof line, f) != nullptr) {
        unsigned localAddress, localPort, remoteAddress, remotePort, state;
        unsigned long txQueue, rxQueue;
        // The header line does not scan, so it is skipped. Ports are hex: "0100007F:1F90" gives
        // local port 8080. Only IPv4 sockets are listed in this file.
        if (std::sscanf(line, " %*d: %x:%x %x:%x %x %lx:%lx", &localAddress, &localPort,
                        &remoteAddress, &remotePort, &state, &txQueue, &rxQueue) == 7) {
            out.push_back({static_cast<int>(localPort), static_cast<int>(remotePort),
                           static_cast<int>(state), static_cast<long>(rxQueue)});
        }
    }
    std::fclose(f);
    return out;
}

// Reads the port from a sockaddr_in, on the local or peer side; -1 when the call fails.
int portOf(int fd, bool peer) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    const int r = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len)
                       : ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return r == 0 ? ntohs(a.sin_port) : -1;
}

// Asks /proc/net/tcp every millisecond, until `found` picks an entry and `ready` holds for
// it, or `timeoutMs` passes: nothing announces a socket's state.
bool waitForEntry(const std::function<bool(const TcpEntry&)>& found,
                  const std::function<bool(const TcpEntry&)>& ready, int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // The whole table is read again each round, since a socket's entry can appear or change at
        // any moment.
        for (const TcpEntry& e : tcpEntries()) {
            if (found(e) && ready(e)) return true;
        }
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace

bool waitDrained(int fd, int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int unread = 0;
        // FIONREAD reports the bytes waiting unread in this socket's receive queue.
        if (::ioctl(fd, FIONREAD, &unread) != 0) return false;
        if (unread == 0) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

bool waitPeerRead(int fd, int timeoutMs) {
    // The peer's entry is found by swapping ports: its local port is our remote one, and the other
    // way round. It is ready when established with an empty receive queue, that is, once the other
    // end has read everything sent to it.
    const int local = portOf(fd, false), peer = portOf(fd, true);
    return waitForEntry(
        [&](const TcpEntry& e) { return e.localPort == peer && e.remotePort == local; },
        [](const TcpEntry& e) { return e.state == 1 && e.receiveQueue == 0; }, timeoutMs);
}

bool waitListening(int port, int timeoutMs) {
    // State 10 is listening. Only the port is matched, on any address.
    return waitForEntry([&](const TcpEntry& e) { return e.localPort == port; },
                        [](const TcpEntry& e) { return e.state == 10; }, timeoutMs);
}

bool waitConnecting(int port, int timeoutMs) {
    // State 2 is SYN sent: some socket is trying to connect to `port` and has had no answer yet.
    return waitForEntry([&](const TcpEntry& e) { return e.remotePort == port; },
                        [](const TcpEntry& e) { return e.state == 2; }, timeoutMs);
}

bool waitReadable(int fd, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    int n;
    do {
        // An EINTR restarts poll with the full timeout again.
        n = ::poll(&p, 1, timeoutMs);
    } while (n < 0 && errno == EINTR);
    return n > 0;
}

Listener::Listener(bool ipv6) {
    // The address is zeroed, so the port is 0 and the kernel picks a free one; getsockname reads
    // it back.
    fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage storage{};
    socklen_t len;
    if (ipv6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&storage);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof *a;
    }
    auto* address = reinterpret_cast<sockaddr*>(&storage);
    if (::bind(fd, address, len) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        throw std::runtime_error("cannot listen on loopback");
    }
    ::getsockname(fd, address, &len);
    port = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                      : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
}

Listener::~Listener() {
    closeFd(fd);
}

int Listener::accept(int timeoutMs) {
    // Returns -1 on time-out; otherwise accept4 runs on a connection known to be pending.
    if (!waitReadable(fd, timeoutMs)) return -1;
    return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
}

int unusedPort() {
    // The listener closes when this returns, so the port is free at that moment but not reserved.
    Listener l;
    return l.port;
}

std::string loopbackName() {
    ConnectionRecord record;
    record.remoteHost = "127.0.0.1";
    resolveRemote(record);
    return record.remoteHost;
}

int connectTo(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    // Time-outs are set only after connect succeeds; connect itself may block.
    setTimeouts(fd);
    return fd;
}

int localPortOf(int fd) {
    return portOf(fd, false);
}

int connectTo6(int port) {
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    setTimeouts(fd);
    return fd;
}

bool haveIpv6Loopback() {
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    // Binding ::1 on port 0 shows whether an IPv6 loopback exists, without connecting anywhere.
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return bound;
}

bool writeAll(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of SIGPIPE. A zero return
        // also counts as failure.
        ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool roundTrip(int fd, const std::string& text) {
    // True only when the peer echoes `text` back in full within 5 s.
    return writeAll(fd, text.data(), text.size()) && readExactly(fd, text.size(), 5000) == text;
}

std::string readExactly(int fd, size_t size, int timeoutMs) {
    std::string out;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    char buf[65536];
    while (out.size() < size) {
        if (!waitReadable(fd, msLeft(deadline))) break;
        // Asks for no more than is still missing, so bytes past `size` stay in the socket for the
        // next read.
        ssize_t n = ::recv(fd, buf, std::min(sizeof buf, size - out.size()), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

namespace {

// Reads until the peer closes, `enough` says so, or the time is up; returns what was read.
std::string readWhile(int fd, int timeoutMs,
                      const std::function<bool(const std::string&)>& enough) {
    std::string out;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    char buf[65536];
    // `enough` is checked before each read, so a match already present returns without waiting.
    while (!enough(out)) {
        if (!waitReadable(fd, msLeft(deadline))) break;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

}  // namespace

std::string readUntilClosed(int fd, int timeoutMs) {
    return readWhile(fd, timeoutMs, [](const std::string&) { return false; });
}

std::string readUntil(int fd, const std::string& text, int timeoutMs) {
    return readWhile(fd, timeoutMs,
                     [&](const std::string& out) { return out.find(text) != std::string::npos; });
}

bool waitClosed(int fd, int timeoutMs) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    char buf[4096];
    for (;;) {
        if (!waitReadable(fd, msLeft(deadline))) return false;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        // A reset or any other receive error counts as closed. Data keeps the loop reading and is
        // discarded.
        if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
        if (n < 0) return true;
    }
}

std::string randomBytes(size_t size, unsigned seed) {
    std::mt19937 gen(seed);
    std::string out(size, '\0');
    // The same seed gives the same bytes on every platform, since the standard fully specifies
    // mt19937.
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>(gen() & 0xFF);
    return out;
}

void closeFd(int fd) {
    if (fd >= 0) ::close(fd);
}

int openDescriptorCount() {
    return countEntries("/proc/self/fd") - 1;
}  // minus opendir's own
int threadCount() {
    return countEntries("/proc/self/task");
}
int openDescriptorCountOf(pid_t pid) {
    // Returns -1 when /proc has no such process or its directory cannot be read.
    return countEntries("/proc/" + std::to_string(pid) + "/fd");
}
int threadCountOf(pid_t pid) {
    return countEntries("/proc/" + std::to_string(pid) + "/task");
}

Server::Server(Handler handler, const std::string& pemPath, bool ipv6)
    : Server([handler = std::move(handler)](const Connection& c) { handler(c.fd, c.ssl); }, pemPath,
             Options{.tlsFirst = true, .ipv6 = ipv6}) {}

Server::Server(ConnectionHandler handler, const std::string& pemPath, Options options)
    : listener_(options.ipv6),
      handler_(std::move(handler)),
      options_(options),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!pemPath.empty()) {
        ctx_ = SSL_CTX_new(TLS_server_method());
        // Lets an SSL_write that must be retried pass the same data from a different buffer
        // address.
        SSL_CTX_set_mode(ctx_, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        if (SSL_CTX_use_certificate_chain_file(ctx_, pemPath.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx_, pemPath.c_str(), SSL_FILETYPE_PEM) != 1) {
            // A throwing constructor gets no destructor call, so the context and eventfd are freed
            // here.
            SSL_CTX_free(ctx_);
            ::close(wake_);
            throw std::runtime_error("test server cannot load " + pemPath);
        }
    }
    // The accept thread starts last, after every member it reads has been constructed.
    thread_ = std::thread([this] { run(); });
}

Server::~Server() {
    stop();
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
    ::close(wake_);
}

void Server::stop() {
    // exchange makes stop run once; the second call, as from the destructor, returns at once.
    if (stop_.exchange(true)) return;
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    thread_.join();
    std::vector<Thread> threads;
    {
        std::lock_guard lock(mutex_);
        // shutdown wakes handlers blocked in recv or SSL_read so their threads can end. The
        // descriptors stay open for serve to close.
        for (int fd : liveFds_) ::shutdown(fd, SHUT_RDWR);
        threads.swap(connections_);
    }
    // Threads are joined outside the lock, because serve takes the same lock as it finishes.
    for (auto& t : threads) t.thread.join();
}

std::vector<std::string> Server::sniNames() const {
    std::lock_guard lock(mutex_);
    return sni_;
}

int Server::accepted() const {
    std::lock_guard lock(mutex_);
    return accepted_;
}

int Server::finished() const {
    std::lock_guard lock(mutex_);
    return finished_;
}

bool Server::waitFinished(int count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return finished_ >= count; });
}

void Server::joinFinished() {
    std::vector<Thread> ended;
    {
        std::lock_guard lock(mutex_);
        // partition moves the threads still running to the front. Those after them have finished
        // and are moved out to be joined without the lock.
        auto running = std::partition(connections_.begin(), connections_.end(),
                                      [](const Thread& t) { return !t.done->load(); });
        std::move(running, connections_.end(), std::back_inserter(ended));
        connections_.erase(running, connections_.end());
    }
    for (auto& t : ended) t.thread.join();
}

void Server::run() {
    for (;;) {
        pollfd p[2] = {{listener_.fd, POLLIN, 0}, {wake_, POLLIN, 0}};
        // Waits without a time-out; only a connection or the eventfd write in stop ends the wait.
        int n = ::poll(p, 2, -1);
        // stop_ is checked after every wake-up, before any accept, so no connection is taken once
        // stopping has begun.
        if (stop_.load()) return;
        if (n <= 0 || (p[0].revents & POLLIN) == 0) continue;
        int fd = ::accept4(listener_.fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        setTimeouts(fd);
        // Finished connection threads are joined at each accept, so they do not pile up over a
        // long test.
        joinFinished();
        std::lock_guard lock(mutex_);
        // Numbers start at 1, in accept order.
        const int number = ++accepted_;
        liveFds_.insert(fd);
        // done is shared with the thread and set only after serve, including its bookkeeping, has
        // returned.
        auto done = std::make_shared<std::atomic<bool>>(false);
        connections_.push_back({std::thread([this, fd, number, done] {
                                    serve(fd, number);
                                    done->store(true);
                                }),
                                done});
    }
}

void Server::serve(int fd, int number) {
    SSL* ssl = nullptr;
    // No TLS happens here when there is no certificate, or when tlsFirst is false and the handler
    // starts TLS itself.
    bool handshaken = ctx_ == nullptr || !options_.tlsFirst;
    if (!handshaken) {
        ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, fd);
        handshaken = SSL_accept(ssl) > 0;
        if (handshaken) {
            const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
            std::lock_guard lock(mutex_);
            // Records the client's SNI name, or an empty string when it sent none, once per
            // successful handshake.
            sni_.push_back(name != nullptr ? name : "");
        }
    }
    // A failed handshake skips the handler, but the connection still counts as finished below.
    if (handshaken) handler_({fd, ssl, number});
    if (ssl != nullptr) tlsClose(ssl);
    // Leaves this thread's OpenSSL error queue empty after any handshake or I/O failure.
    ERR_clear_error();
    {
        // Closed under the lock: stop() never shuts down a number that has been reused.
        std::lock_guard lock(mutex_);
        liveFds_.erase(fd);
        ::close(fd);
        // Counts every connection, handshaken or not; waitFinished wakes on this count.
        ++finished_;
    }
    changed_.notify_all();
}

Server::Handler Server::echo() {
    return [](int fd, SSL* ssl) {
        char buf[65536];
        for (;;) {
            int n;
            if (ssl != nullptr) {
                n = SSL_read(ssl, buf, sizeof buf);
                if (n <= 0 || !tlsWriteAll(ssl, buf, static_cast<size_t>(n))) return;
            } else {
                // Plain echo gives up after 30 s without data. The TLS path relies on the socket's
                // 15 s receive time-out instead.
                if (!waitReadable(fd, 30000)) return;
                n = static_cast<int>(::recv(fd, buf, sizeof buf, 0));
                if (n <= 0 || !writeAll(fd, buf, static_cast<size_t>(n))) return;
            }
        }
    };
}

Server::Handler Server::greetThenEcho(std::string greeting) {
    return [greeting](int fd, SSL* ssl) {
        if (ssl != nullptr) {
            tlsWriteAll(ssl, greeting.data(), greeting.size());
        } else {
            writeAll(fd, greeting.data(), greeting.size());
        }
        // The greeting goes out before anything is read. A failed write is ignored, and echo then
        // ends on its own error.
        echo()(fd, ssl);
    };
}

SSL* tlsConnect(int fd, const std::string& sni) {
    // One client context is made on the first call and kept for the process. No verification is
    // configured on it, so the test certificate does not fail the handshake.
    static SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (!sni.empty()) SSL_set_tlsext_host_name(ssl, sni.c_str());
    if (SSL_connect(ssl) <= 0) {
        SSL_free(ssl);
        ERR_clear_error();
        return nullptr;
    }
    return ssl;
}

bool tlsWriteAll(SSL* ssl, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        // Writes at most 1 MiB per call, so the length fits SSL_write's int.
        int n = SSL_write(ssl, p, static_cast<int>(std::min<size_t>(size, 1 << 20)));
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

std::string tlsReadExactly(SSL* ssl, size_t size) {
    std::string out;
    char buf[65536];
    while (out.size() < size) {
        // Stops short on close or error. The caller sees this only as a string shorter than
        // `size`.
        int n = SSL_read(ssl, buf, static_cast<int>(std::min(sizeof buf, size - out.size())));
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

void tlsClose(SSL* ssl) {
    // Sends close_notify once without waiting for the peer's reply, then frees the object and
    // clears the error queue.
    SSL_shutdown(ssl);
    SSL_free(ssl);
    ERR_clear_error();
}

}  // namespace loopback
