/*
 * Wraps POSIX sockets and OpenSSL into small blocking helpers for loopback TCP and TLS. Each I/O
 * helper takes both a descriptor and an SSL pointer, and uses TLS when the pointer is set or
 * send/recv on the descriptor otherwise. writeAll and readAll loop until every byte has moved, and
 * readAll is built on readSome. A caller opens a socket with connectLoopback or listenLoopback,
 * builds a context with newClientContext or newServerContext, and runs clientHandshake on the
 * connected descriptor before handing the resulting SSL to the I/O calls. encodeHeader and
 * decodeCount are the two halves of the 9-byte header, with the count stored least significant
 * byte first.
 */
#include "net_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace bench {

void raiseFileLimit() {
    rlimit limit{};
    // The soft limit is changed only when it is below the hard limit; a failed getrlimit or
    // setrlimit leaves the limit as it was.
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

namespace {

sockaddr_in loopbackAddress(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
}

}  // namespace

void setNoDelay(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void setNonBlocking(int fd, bool on) {
    int flags = ::fcntl(fd, F_GETFL, 0);
    ::fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK));
}

int connectLoopback(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a = loopbackAddress(port);
    int r;
    // A connect interrupted by a signal is tried again; any other failure closes the socket so the
    // caller gets -1 and no open descriptor.
    do {
        r = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
        ::close(fd);
        return -1;
    }
    setNoDelay(fd);
    return fd;
}

int listenLoopback(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // SO_REUSEADDR allows binding while earlier connections on the port sit in TIME_WAIT, and
    // SO_REUSEPORT lets several listening sockets share the same port.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in a = loopbackAddress(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4096) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool writeAll(int fd, SSL* ssl, const void* data, size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        long w;
        if (ssl != nullptr) {
            // SSL_write takes an int length, so a larger buffer is sent in INT_MAX chunks by the
            // surrounding loop.
            w = SSL_write(ssl, p, static_cast<int>(n > INT_MAX ? INT_MAX : n));
        } else {
            // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a
            // SIGPIPE.
            w = ::send(fd, p, n, MSG_NOSIGNAL);
            if (w < 0 && errno == EINTR) continue;
        }
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

long readSome(int fd, SSL* ssl, void* data, size_t n) {
    if (ssl != nullptr) {
        // SSL_read also takes an int length, so larger requests are clamped to INT_MAX.
        int r = SSL_read(ssl, data, static_cast<int>(n > INT_MAX ? INT_MAX : n));
        if (r > 0) return r;
        int e = SSL_get_error(ssl, r);
        // The thread's error queue is emptied so a stale entry cannot be mistaken for the cause of
        // a later failure; only a clean TLS close maps to 0, and every other failure maps to -1.
        ERR_clear_error();
        return e == SSL_ERROR_ZERO_RETURN ? 0 : -1;
    }
    for (;;) {
        ssize_t r = ::recv(fd, data, n, 0);
        if (r < 0 && errno == EINTR) continue;
        return r;
    }
}

bool readAll(int fd, SSL* ssl, void* data, size_t n) {
    char* p = static_cast<char*>(data);
    while (n > 0) {
        long r = readSome(fd, ssl, p, n);
        // A close (0) and an error (-1) both end the loop, so a peer that closes partway through
        // the message yields false.
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

SSL_CTX* newClientContext() {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr) return nullptr;
    // Any server certificate is accepted, and no session is cached, so every connection made from
    // this context runs a full handshake.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    return ctx;
}

SSL_CTX* newServerContext(const std::string& pemFile, bool tickets) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr) return nullptr;
    // The one PEM file supplies both the chain and the key; if either fails to load or they do not
    // match, the context is freed and null is returned.
    if (SSL_CTX_use_certificate_chain_file(ctx, pemFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, pemFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    // Partial writes let SSL_write report progress before the whole buffer is sent, and the
    // moving-buffer mode allows a retried write to pass a different buffer address.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (!tickets) {
        // Three switches are needed: the server-side cache is turned off, TLS 1.2 tickets are
        // disabled, and the number of TLS 1.3 tickets is set to 0.
        SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
        SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
        SSL_CTX_set_num_tickets(ctx, 0);
    }
    return ctx;
}

SSL* clientHandshake(SSL_CTX* context, int fd) {
    SSL* ssl = SSL_new(context);
    if (ssl == nullptr) return nullptr;
    SSL_set_fd(ssl, fd);
    // On a blocking socket SSL_connect returns only once the handshake has finished or failed; on
    // failure the SSL is freed, but the descriptor stays open and remains the caller's.
    if (SSL_connect(ssl) != 1) {
        ERR_clear_error();
        SSL_free(ssl);
        return nullptr;
    }
    return ssl;
}

std::string describeTls(const SSL* ssl) {
    if (ssl == nullptr) return "-";
    return std::string(SSL_get_version(ssl)) + "/" +
           SSL_CIPHER_get_name(SSL_get_current_cipher(ssl));
}

std::string lastTlsError() {
    // "unknown" is kept when the queue is empty; only the oldest error is reported, and the rest
    // are discarded.
    char text[256] = "unknown";
    unsigned long code = ERR_get_error();
    if (code != 0) ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    return text;
}

void encodeHeader(unsigned char out[9], char command, uint64_t count) {
    out[0] = static_cast<unsigned char>(command);
    // Byte 1+i holds bits 8i to 8i+7; for example, count 0x0102 gives out[1]=0x02, out[2]=0x01,
    // and zeros after that.
    for (int i = 0; i < 8; ++i) out[1 + i] = static_cast<unsigned char>(count >> (8 * i));
}

uint64_t decodeCount(const unsigned char in[9]) {
    uint64_t v = 0;
    // Walks from in[8] down to in[1], so the most significant byte ends up shifted highest; byte
    // 0, the command, is ignored.
    for (int i = 7; i >= 0; --i) v = (v << 8) | in[1 + i];
    return v;
}

}  // namespace bench
