#include "net/endpoint.h"

#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "net/socket_ops.h"
#include "net/stop_flag.h"

namespace {

// Bytes a TLS endpoint may read from its socket in one call during a bulk transfer: several
// 16 KiB records at once instead of a header and then a body.
constexpr int kBulkTlsReadSize = 64 * 1024;

IoResult data(size_t n, bool more = false) {
    return {IoStatus::Data, n, 0, more};
}
IoResult wouldBlock(short events) {
    return {IoStatus::WouldBlock, 0, events, false};
}
IoResult closed() {
    return {IoStatus::Closed, 0, 0, false};
}
IoResult failed() {
    return {IoStatus::Error, 0, 0, false};
}

// Writes every byte with `endpoint`'s send(), waiting for the socket between tries.
long sendAll(Endpoint& endpoint, const char* bytes, size_t length, const StopFlag* stop) {
    size_t done = 0;
    while (done < length) {
        IoResult r = endpoint.send(bytes + done, length - done);
        if (r.status == IoStatus::Data) {
            done += r.bytes;
            continue;
        }
        if (r.status != IoStatus::WouldBlock ||
            waitFor(endpoint.socket(), r.waitEvents, stop, -1) != WaitResult::Ready) {
            return -1;
        }
    }
    return static_cast<long>(length);
}

}  // namespace

PlainEndpoint::PlainEndpoint(int s, const StopFlag* stop) : sock(s), stop_(stop) {}

IoResult PlainEndpoint::receive(char* buffer, size_t size) {
    for (;;) {
        ssize_t n = ::recv(sock, buffer, size, 0);
        if (n > 0) return data(static_cast<size_t>(n));
        if (n == 0) return closed();
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return wouldBlock(POLLIN);
        return failed();
    }
}

IoResult PlainEndpoint::send(const char* bytes, size_t length) {
    for (;;) {
        ssize_t n = ::send(sock, bytes, length, MSG_NOSIGNAL);
        if (n >= 0) return data(static_cast<size_t>(n));
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return wouldBlock(POLLOUT);
        return failed();
    }
}

IoResult PlainEndpoint::shutdownSend() {
    // A peer that is already gone has nothing left to be told.
    if (::shutdown(sock, SHUT_WR) == 0 || errno == ENOTCONN) return data(0);
    return failed();
}

long PlainEndpoint::read(char* buffer, size_t size) {
    readAgain = 0;
    IoResult r = receive(buffer, size);
    switch (r.status) {
        case IoStatus::Data:
            readAgain = heldAfterRead(r);
            return static_cast<long>(r.bytes);
        case IoStatus::WouldBlock:
            readAgain = 1;
            readWaitEvents = r.waitEvents;
            return 0;
        case IoStatus::Closed:
            return 0;
        case IoStatus::Error:
            break;
    }
    return -1;
}

long PlainEndpoint::write(const char* bytes, size_t length) {
    return sendAll(*this, bytes, length, stop_);
}

int PlainEndpoint::close() {
    int result = ::close(sock);
    sock = -1;
    return result;
}

long PlainEndpoint::writeText(std::string_view text) {
    return write(text.data(), text.size());
}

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

SslEndpoint::SslEndpoint(int s, SslPtr session, const StopFlag* stop)
    : PlainEndpoint(s, stop), ssl_(std::move(session)) {
    // A write that would block is retried from the sender's buffer, which may have moved
    // (grown or shrunk) meanwhile; a write may also take part of a block.
    SSL_set_mode(ssl_.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // One receive call takes what the socket holds, up to the read buffer, instead of a
    // record header and then its body. Records held that way are invisible to poll; receive
    // reports them as `more`.
    SSL_set_read_ahead(ssl_.get(), 1);
    // A peer that closes its socket without a close_notify ends its stream like one that
    // sends it, as a TCP peer's FIN does: what it sent before still arrives in full.
    SSL_set_options(ssl_.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
}

void SslEndpoint::setBulkReads(bool bulk) {
    // Takes effect when the read buffer is next allocated; released buffers (the contexts
    // set SSL_MODE_RELEASE_BUFFERS) are allocated anew once a read starts on an empty one.
    SSL_set_default_read_buffer_len(ssl_.get(), bulk ? kBulkTlsReadSize : 0);
}

IoResult SslEndpoint::receive(char* buffer, size_t size) {
    size_t n = 0;
    if (SSL_read_ex(ssl_.get(), buffer, size, &n) == 1) {
        return data(n, SSL_pending(ssl_.get()) > 0 || SSL_has_pending(ssl_.get()) == 1);
    }
    int error = SSL_get_error(ssl_.get(), 0);
    if (error == SSL_ERROR_WANT_READ) return wouldBlock(POLLIN);
    if (error == SSL_ERROR_WANT_WRITE) return wouldBlock(POLLOUT);
    ERR_clear_error();
    return error == SSL_ERROR_ZERO_RETURN ? closed() : failed();
}

IoResult SslEndpoint::send(const char* bytes, size_t length) {
    size_t n = 0;
    if (SSL_write_ex(ssl_.get(), bytes, length, &n) == 1) return data(n);
    int error = SSL_get_error(ssl_.get(), 0);
    if (error == SSL_ERROR_WANT_WRITE) return wouldBlock(POLLOUT);
    if (error == SSL_ERROR_WANT_READ) return wouldBlock(POLLIN);
    ERR_clear_error();
    return failed();
}

IoResult SslEndpoint::shutdownSend() {
    if (!closeNotifySent_) {
        int r = SSL_shutdown(ssl_.get());
        if (r < 0) {
            int error = SSL_get_error(ssl_.get(), r);
            if (error == SSL_ERROR_WANT_WRITE) return wouldBlock(POLLOUT);
            if (error == SSL_ERROR_WANT_READ) return wouldBlock(POLLIN);
            ERR_clear_error();
            return failed();
        }
        closeNotifySent_ = true;
    }
    // Peers that wait for the end of the TCP stream rather than for the alert see it too.
    if (::shutdown(sock, SHUT_WR) == 0 || errno == ENOTCONN) return data(0);
    return failed();
}

int SslEndpoint::heldAfterRead(const IoResult& r) const {
    // With read-ahead the SSL layer may also hold whole records not yet decrypted:
    // SSL_pending does not count them and poll cannot see them, so they ask for another
    // read too.
    const int pending = SSL_pending(ssl_.get());
    return pending > 0 ? pending : (r.more ? 1 : 0);
}

int SslEndpoint::close() {
    // The close notification is sent once and not awaited; on a peer that stopped reading a
    // blocking socket would hold the worker here, so the socket is made non-blocking first.
    setNonBlocking(sock, true);
    if (!closeNotifySent_) SSL_shutdown(ssl_.get());
    ERR_clear_error();
    ssl_.reset();
    ::close(sock);
    sock = -1;
    return 0;
}
