#include "net/endpoint.h"

#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "net/socket_ops.h"
#include "net/stop_flag.h"

namespace {

int clampToInt(size_t n) { return static_cast<int>(std::min<size_t>(n, INT_MAX)); }

}  // namespace

PlainEndpoint::PlainEndpoint(int s, const StopFlag* stop) : sock(s), stop_(stop) {}

long PlainEndpoint::read(char* buffer, size_t size) {
    readAgain = 0;
    for (;;) {
        ssize_t n = ::recv(sock, buffer, size, 0);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            readAgain = 1;
            return 0;
        }
        return -1;
    }
}

long PlainEndpoint::write(const char* data, size_t length) {
    size_t done = 0;
    while (done < length) {
        ssize_t n = ::send(sock, data + done, length - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (waitFor(sock, POLLOUT, stop_, -1) != WaitResult::Ready) return -1;
            continue;
        }
        return -1;
    }
    return static_cast<long>(length);
}

int PlainEndpoint::close() {
    int result = ::close(sock);
    sock = -1;
    return result;
}

long PlainEndpoint::writeText(std::string_view text) { return write(text.data(), text.size()); }

bool PlainEndpoint::takeLine(std::string& line) {
    size_t end = carryText.find("\r\n");
    if (end == std::string::npos) return false;
    line.assign(carryText, 0, end);
    carryText.erase(0, end + 2);
    return true;
}

int PlainEndpoint::readLine(std::string& line) {
    if (takeLine(line)) return Line;
    long n = read(lineBuffer, sizeof lineBuffer - 1);
    if (n == 0) return NoData;
    if (n < 0) return Failed;
    std::replace(lineBuffer, lineBuffer + n, '\0', '_');
    lineBuffer[n] = '\0';
    carryText.append(lineBuffer, static_cast<size_t>(n));
    if (takeLine(line)) return Line;
    if (carryText.size() > kMaxLine) {
        lineTooLong = true;
        return Failed;
    }
    return Partial;
}

SslEndpoint::SslEndpoint(int s, SSL* session, const StopFlag* stop)
    : PlainEndpoint(s, stop), ssl(session) {}

long SslEndpoint::read(char* buffer, size_t size) {
    readAgain = 0;
    int n = SSL_read(ssl, buffer, clampToInt(size));
    if (n > 0) {
        // With read-ahead (the relay turns it on) the SSL layer may also hold whole records
        // not yet decrypted: SSL_pending does not count them and poll cannot see them, so
        // they ask for another read too.
        int pending = SSL_pending(ssl);
        readAgain = pending > 0 ? pending : (SSL_has_pending(ssl) ? 1 : 0);
        return n;
    }
    int error = SSL_get_error(ssl, n);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        readAgain = 1;
        return 0;
    }
    if (error == SSL_ERROR_ZERO_RETURN) return 0;
    ERR_clear_error();
    return -1;
}

long SslEndpoint::write(const char* data, size_t length) {
    size_t done = 0;
    while (done < length) {
        int chunk = clampToInt(length - done);
        int n = SSL_write(ssl, data + done, chunk);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        int error = SSL_get_error(ssl, n);
        short events = 0;
        if (error == SSL_ERROR_WANT_WRITE) events = POLLOUT;
        else if (error == SSL_ERROR_WANT_READ) events = POLLIN;
        else {
            ERR_clear_error();
            return -1;
        }
        if (waitFor(sock, events, stop_, -1) != WaitResult::Ready) return -1;
    }
    return static_cast<long>(length);
}

int SslEndpoint::close() {
    // The close notification is sent once and not awaited; on a peer that stopped reading a
    // blocking socket would hold the worker here, so the socket is made non-blocking first.
    setNonBlocking(sock, true);
    SSL_shutdown(ssl);
    ERR_clear_error();
    SSL_free(ssl);
    ssl = nullptr;
    ::close(sock);
    sock = -1;
    return 0;
}
