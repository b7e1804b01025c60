#include "loopback.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>

#include <cerrno>
#include <csignal>
#include <random>
#include <stdexcept>

#include "net/connection_record.h"
#include "net/connector.h"

namespace loopback {
namespace {

// TLS writes of the tests' own peers may hit a closed socket; that must fail, not kill.
const bool kSigpipeIgnored = [] {
    std::signal(SIGPIPE, SIG_IGN);
    return true;
}();

using Clock = std::chrono::steady_clock;

int msLeft(Clock::time_point deadline) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

bool waitReadable(int fd, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    int n;
    do {
        n = ::poll(&p, 1, timeoutMs);
    } while (n < 0 && errno == EINTR);
    return n > 0;
}

// Blocking calls of the tests give up after 15 s instead of hanging a test run.
void setTimeouts(int fd) {
    timeval tv{15, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

int countEntries(const char* dir) {
    DIR* d = ::opendir(dir);
    if (d == nullptr) return -1;
    int n = 0;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
    return n;
}

}  // namespace

Listener::Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd, SOMAXCONN) != 0) {
        throw std::runtime_error("cannot listen on loopback");
    }
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
}

Listener::~Listener() {
    closeFd(fd);
}

int Listener::accept(int timeoutMs) {
    if (!waitReadable(fd, timeoutMs)) return -1;
    return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
}

int unusedPort() {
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
    setTimeouts(fd);
    return fd;
}

int localPort(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return -1;
    return ntohs(address.sin_port);
}

bool writeAll(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool roundTrip(int fd, const std::string& text) {
    return writeAll(fd, text.data(), text.size()) && readExactly(fd, text.size(), 5000) == text;
}

std::string readExactly(int fd, size_t size, int timeoutMs) {
    std::string out;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    char buf[65536];
    while (out.size() < size) {
        if (!waitReadable(fd, msLeft(deadline))) break;
        ssize_t n = ::recv(fd, buf, std::min(sizeof buf, size - out.size()), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

std::string readUntilClosed(int fd, int timeoutMs) {
    std::string out;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    char buf[65536];
    for (;;) {
        if (!waitReadable(fd, msLeft(deadline))) break;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

std::string readUntil(int fd, const std::string& text, int timeoutMs) {
    std::string out;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    char buf[4096];
    while (out.find(text) == std::string::npos) {
        if (!waitReadable(fd, msLeft(deadline))) break;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

bool waitClosed(int fd, int timeoutMs) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    char buf[4096];
    for (;;) {
        if (!waitReadable(fd, msLeft(deadline))) return false;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
        if (n < 0) return true;
    }
}

std::string randomBytes(size_t size, unsigned seed) {
    std::mt19937 gen(seed);
    std::string out(size, '\0');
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

Server::Server(Handler handler, const std::string& pemPath) : handler_(std::move(handler)) {
    if (!pemPath.empty()) {
        ctx_ = SSL_CTX_new(TLS_server_method());
        if (SSL_CTX_use_certificate_chain_file(ctx_, pemPath.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx_, pemPath.c_str(), SSL_FILETYPE_PEM) != 1) {
            throw std::runtime_error("test server cannot load " + pemPath);
        }
    }
    thread_ = std::thread([this] { run(); });
}

Server::~Server() {
    stop();
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
}

void Server::stop() {
    if (stop_.exchange(true)) return;
    ::shutdown(listener_.fd, SHUT_RDWR);
    thread_.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        threads.swap(connections_);
    }
    for (auto& t : threads) t.join();
}

std::vector<std::string> Server::sniNames() const {
    std::lock_guard lock(mutex_);
    return sni_;
}

void Server::run() {
    while (!stop_.load()) {
        if (!waitReadable(listener_.fd, 50)) continue;
        int fd = ::accept4(listener_.fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        setTimeouts(fd);
        ++accepted_;
        std::lock_guard lock(mutex_);
        connections_.emplace_back([this, fd] {
            SSL* ssl = nullptr;
            if (ctx_ != nullptr) {
                ssl = SSL_new(ctx_);
                SSL_set_fd(ssl, fd);
                if (SSL_accept(ssl) <= 0) {
                    SSL_free(ssl);
                    ::close(fd);
                    ERR_clear_error();
                    return;
                }
                const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
                std::lock_guard lock2(mutex_);
                sni_.push_back(name != nullptr ? name : "");
            }
            handler_(fd, ssl);
            if (ssl != nullptr) tlsClose(ssl);
            ::close(fd);
        });
    }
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
        echo()(fd, ssl);
    };
}

SSL* tlsConnect(int fd, const std::string& sni) {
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
        int n = SSL_read(ssl, buf, static_cast<int>(std::min(sizeof buf, size - out.size())));
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

void tlsClose(SSL* ssl) {
    SSL_shutdown(ssl);
    SSL_free(ssl);
    ERR_clear_error();
}

}  // namespace loopback
