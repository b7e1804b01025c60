/*
 * Drives one FTP data connection as a state machine polled from outside. wait() reports the events
 * and deadline for the current stage, the session polls, and step() consumes the results and calls
 * advance(). advance starts TLS on the server side once the transfer has begun and the TCP connect
 * has completed, steps the handshake, and builds a Relay when both sides are ready. The client
 * side comes from an accept on the listening socket or from a connect made when the transfer
 * begins. Endings go through close(), or through cut() for failures; both set ended_, give back
 * the place taken from the host, and may keep a resumable TLS session for takeSession.
 */
#include "session/ftp_data_connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "log/format.h"
#include "net/connection_record.h"
#include "net/endpoint.h"
#include "net/relay.h"
#include "net/socket_ops.h"
#include "net/tls_context.h"

namespace {

// poll may report these whatever was asked for, so they count as readiness and the following
// accept or connect check meets the error.
constexpr short kErrorEvents = POLLERR | POLLHUP | POLLNVAL;
// A handshake the library asks to retry without naming a socket event tries again after this.
constexpr std::chrono::milliseconds kHandshakeRetry{1};

// events of 0 means the socket was not waited on, so any stray revents are ignored.
bool reported(short revents, short events) {
    return events != 0 && (revents & (events | kErrorEvents)) != 0;
}

}  // namespace

FtpDataConnection::FtpDataConnection(SessionHost& host, const sockaddr_in& clientPeer)
    : host_(host), clientPeer_(clientPeer) {
    // A handshake timeout of zero or less means no deadline.
    const int seconds = host_.record().handshakeTimeout;
    deadline_ =
        seconds > 0 ? Clock::now() + std::chrono::seconds(seconds) : Clock::time_point::max();
}

FtpDataConnection::~FtpDataConnection() {
    close();
    // Both sessions hold a reference this object owns: resume_ from SSL_SESSION_up_ref, received_
    // from SSL_get1_session.
    if (resume_ != nullptr) SSL_SESSION_free(resume_);
    if (received_ != nullptr) SSL_SESSION_free(received_);
}

SSL_SESSION* FtpDataConnection::takeSession() {
    // The reference passes to the caller, and the destructor no longer frees it.
    SSL_SESSION* session = received_;
    received_ = nullptr;
    return session;
}

bool FtpDataConnection::takePlace() {
    placeTaken_ = host_.addConnection();
    return placeTaken_;
}

bool FtpDataConnection::listenOn(const sockaddr_in& local) {
    // Non-blocking, so the accept loop ends with EAGAIN instead of blocking.
    listenFd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    const int fd = listenFd_.get();
    listenAddress_ = local;
    // Port 0 lets the kernel choose; getsockname then writes the chosen port back into
    // listenAddress_ for the 227 or 229 reply. The backlog is 1.
    listenAddress_.sin_port = 0;
    socklen_t length = sizeof listenAddress_;
    if (fd < 0 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&listenAddress_), sizeof listenAddress_) != 0 ||
        ::listen(fd, 1) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&listenAddress_), &length) != 0) {
        listenFd_.reset();
        return false;
    }
    return true;
}

void FtpDataConnection::connectClientLater(const sockaddr_in& target, const sockaddr_in& local) {
    // Only stored here; the connect starts in beginTransfer.
    clientLater_ = true;
    clientTarget_ = target;
    clientLocal_ = local;
}

bool FtpDataConnection::connectServer(const sockaddr_in& target, const sockaddr_in& local) {
    serverTarget_ = target;
    // A negative result means the connect could not start; completion shows later as POLLOUT in
    // step.
    serverFd_ = startConnect(local, target);
    if (serverFd_ < 0) {
        logFailure("Unable to connect the FTP data connection to", target);
        cut();
        return false;
    }
    return true;
}

void FtpDataConnection::beginTransfer(SSL_SESSION* resume) {
    // Calling it again, or after the end, does nothing.
    if (ended_ || transferBegun_) return;
    transferBegun_ = true;
    // From here the connection has the handshake time-out again to become ready.
    const int seconds = host_.record().handshakeTimeout;
    if (seconds > 0) deadline_ = Clock::now() + std::chrono::seconds(seconds);
    // The session is kept only if its reference count could be raised, so the caller may free its
    // own reference at any time.
    if (resume != nullptr && SSL_SESSION_up_ref(resume) == 1) resume_ = resume;
    if (clientLater_) {
        clientConnectFd_.reset(startConnect(clientLocal_, clientTarget_));
        if (!clientConnectFd_.valid()) {
            logFailure("Unable to connect the FTP data connection to", clientTarget_);
            cut();
            return;
        }
    }
    // If the server's TCP connect already finished, advance starts the TLS handshake now.
    advance(Clock::now());
}

bool FtpDataConnection::deliveredToClient() const {
    // Once close has destroyed the relay, the flags it saved keep the answer.
    return deliveredToClient_ || (relay_ && relay_->toClientEnded());
}

bool FtpDataConnection::deliveredToServer() const {
    return deliveredToServer_ || (relay_ && relay_->toServerEnded());
}

int FtpDataConnection::clientSocket() const {
    if (client_) return client_->socket();
    // While an active-mode connect is in progress, the connecting socket is the one polled for
    // POLLOUT.
    return clientConnectFd_.get();
}

FtpDataConnection::Wait FtpDataConnection::wait() const {
    Wait w;
    if (ended_) return w;
    // Once relaying, the relay's own wait governs everything.
    if (relay_) {
        const Relay::Wait r = relay_->wait();
        w.clientEvents = r.clientEvents;
        w.serverEvents = r.serverEvents;
        w.until = r.until;
        w.ready = r.ready;
        return w;
    }
    w.until = deadline_;
    if (listenFd_.valid()) w.listenEvents = POLLIN;
    if (clientConnectFd_.valid()) w.clientEvents = POLLOUT;
    // A connect in progress waits for writability; after it, the handshake's requested events
    // apply.
    if (serverFd_ >= 0 && !serverConnected_) {
        w.serverEvents = POLLOUT;
    } else if (handshake_ != nullptr) {
        w.serverEvents = handshakeEvents_;
        // When the handshake named no event, a short deadline makes the poll return soon to retry
        // it.
        if (handshakeEvents_ == 0) w.until = std::min(w.until, Clock::now() + kHandshakeRetry);
    }
    return w;
}

void FtpDataConnection::step(short listenRevents, short clientRevents, short serverRevents,
                             Clock::time_point now) {
    if (ended_) return;
    if (relay_) {
        relay_->step(clientRevents, serverRevents, now);
        traffic_->update(*relay_);
        if (!relay_->done()) return;
        const ConnectionRecord& rec = host_.record();
        const RelayEnd end = relay_->end();
        if (end == RelayEnd::IdleTimeout) {
            host_.logMessage(
                sformat("[%s] No data either way for %d s: closing the idle FTP "
                        "data connection",
                        rec.serviceName.c_str(), rec.idleTimeout));
        } else if (end == RelayEnd::LingerTimeout) {
            host_.logMessage(sformat(
                "[%s] One side of the FTP data connection ended its stream "
                "and the other sent nothing for %d s: closing it",
                rec.serviceName.c_str(), static_cast<int>(RelayLimits::kDefaultLinger.count())));
        }
        // Only a finished relay ends in order; every other end is a failure.
        if (end == RelayEnd::Finished) {
            close();
        } else {
            cut();
        }
        return;
    }
    // Accepting comes first in a step.
    if (listenFd_.valid() && reported(listenRevents, POLLIN)) acceptClient();
    if (clientConnectFd_.valid() && reported(clientRevents, POLLOUT)) {
        if (connectError(clientConnectFd_.get()) != 0) {
            logFailure("Unable to connect the FTP data connection to", clientTarget_);
            cut();
            return;
        }
        // The descriptor moves into the endpoint, so clientConnectFd_ is emptied and wait stops
        // asking for POLLOUT.
        client_ = std::make_unique<PlainEndpoint>(clientConnectFd_.release(), &host_.stopSignal());
    }
    // In the step where the connect completes, the handshake is not stepped here; advance starts
    // TLS.
    if (serverFd_ >= 0 && !serverConnected_ && reported(serverRevents, POLLOUT)) {
        if (connectError(serverFd_) != 0) {
            logFailure("Unable to connect the FTP data connection to", serverTarget_);
            cut();
            return;
        }
        serverConnected_ = true;
    } else if (handshake_ != nullptr &&
               (handshakeEvents_ == 0 || reported(serverRevents, handshakeEvents_))) {
        // Clearing handshakeEvents_ lets advance step the handshake again.
        handshakeEvents_ = 0;
    }
    advance(now);
}

void FtpDataConnection::acceptClient() {
    for (;;) {
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        int fd = ::accept4(listenFd_.get(), reinterpret_cast<sockaddr*>(&peer), &length,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            // Other errors, EAGAIN among them, end the loop and leave the socket listening.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        // Only the address is compared, not the port.
        if (peer.sin_addr.s_addr != clientPeer_.sin_addr.s_addr) {
            // Only the client may use the port it was given; anyone else is turned away and
            // the client may still come.
            ::close(fd);
            // The refusal is logged once per connection.
            if (!foreignLogged_) {
                foreignLogged_ = true;
                host_.logMessage(
                    sformat("[%s] FTP data connection from %s refused: not the "
                            "client's address",
                            host_.record().serviceName.c_str(), placeText(peer).c_str()));
            }
            continue;
        }
        client_ = std::make_unique<PlainEndpoint>(fd, &host_.stopSignal());
        // The listening socket closes at the first accepted client, so no second connection is
        // taken.
        listenFd_.reset();
        return;
    }
}

void FtpDataConnection::startTls() {
    const ConnectionRecord& rec = host_.record();
    // Without a client context there is no handshake, and the connection is cut.
    handshake_.reset(rec.clientContext != nullptr
                         ? newClientSsl(rec.clientContext, serverFd_, rec.sniHost)
                         : nullptr);
    if (handshake_ == nullptr) {
        logFailure("Unable to start TLS on the FTP data connection to", serverTarget_);
        cut();
        return;
    }
    // The session to resume must be set before the first handshake step.
    if (resume_ != nullptr) SSL_set_session(handshake_.get(), resume_);
    handshakeEvents_ = 0;
}

void FtpDataConnection::advance(Clock::time_point now) {
    if (ended_) return;
    // TLS starts only after the transfer has begun and the TCP connect completed; !server_ keeps a
    // finished handshake from starting again.
    if (transferBegun_ && serverConnected_ && handshake_ == nullptr && !server_) startTls();
    if (handshake_ != nullptr && handshakeEvents_ == 0) {
        int last = 0;
        std::string errorText;
        // stepHandshake writes into handshakeEvents_ the events it now waits for.
        switch (stepHandshake(handshake_.get(), false, handshakeEvents_, last, errorText)) {
            case HandshakeStep::Done:
                // The SSL object moves into the endpoint, which leaves handshake_ empty.
                server_ = std::make_unique<SslEndpoint>(serverFd_, std::move(handshake_),
                                                        &host_.stopSignal());
                break;
            case HandshakeStep::Failed:
                host_.logMessage(sformat("[%s] FTP data connection to %s: SSL_connect() = %d, %s",
                                         host_.record().serviceName.c_str(),
                                         placeText(serverTarget_).c_str(), last,
                                         errorText.c_str()));
                cut();
                return;
            case HandshakeStep::Waiting:
                break;
        }
    }
    if (client_ && server_) {
        RelayLimits limits;
        limits.idleTimeout = std::chrono::seconds(host_.record().idleTimeout);
        // The relay is built once both endpoints exist; it gets a first step with no reported
        // events, and its traffic is counted from the start.
        relay_ = std::make_unique<Relay>(*client_, *server_, limits, now);
        traffic_ = std::make_unique<TrafficCounter>(host_.record());
        relay_->step(0, 0, now);
        traffic_->update(*relay_);
        return;
    }
    // The deadline applies only before relaying; beginTransfer renewed it, so with a 30-second
    // timeout the handshake has 30 seconds from the 1xx reply.
    if (now >= deadline_) {
        host_.logMessage(sformat("[%s] FTP data connection timed out after %d s",
                                 host_.record().serviceName.c_str(),
                                 host_.record().handshakeTimeout));
        cut();
    }
}

void FtpDataConnection::logFailure(const char* what, const sockaddr_in& where) {
    host_.logMessage(
        sformat("[%s] %s %s", host_.record().serviceName.c_str(), what, placeText(where).c_str()));
}

std::string FtpDataConnection::placeText(const sockaddr_in& address) const {
    return sformat("%s, port %d", dottedAddress(address.sin_addr).c_str(),
                   static_cast<int>(ntohs(address.sin_port)));
}

void FtpDataConnection::cut() {
    // Neither side may take the end for a complete transfer: a client still owed bytes gets a
    // reset, the server a TCP end without TLS close_notify.
    if (client_ && !deliveredToClient()) {
        // A linger time of zero makes close send a reset instead of a normal end.
        linger reset{1, 0};
        ::setsockopt(client_->socket(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    if (server_ && server_->tlsConnection() != nullptr) {
        // Quiet shutdown keeps the endpoint's close from sending close_notify.
        SSL_set_quiet_shutdown(server_->tlsConnection(), 1);
    }
    close();
}

void FtpDataConnection::close() {
    // The delivery state is saved before the relay that knows it is destroyed.
    deliveredToClient_ = deliveredToClient();
    deliveredToServer_ = deliveredToServer();
    relay_.reset();
    if (client_) {
        client_->close();
        client_.reset();
    }
    clientConnectFd_.reset();
    if (server_) {
        SSL* tls = server_->tlsConnection();
        // A session is kept only once and only if it can be resumed.
        if (received_ == nullptr && tls != nullptr) {
            received_ = SSL_get1_session(tls);
            if (received_ != nullptr && SSL_SESSION_is_resumable(received_) == 0) {
                SSL_SESSION_free(received_);
                received_ = nullptr;
            }
        }
        server_->close();
        server_.reset();
    } else {
        // Before the TLS endpoint exists, the server socket is a bare descriptor closed here;
        // afterwards the endpoint closes it.
        closeSocket(serverFd_);
    }
    handshake_.reset();
    serverFd_ = -1;
    listenFd_.reset();
    ended_ = true;
    // The place is given back once, however often close runs.
    if (placeTaken_) {
        placeTaken_ = false;
        host_.removeConnection();
    }
}
