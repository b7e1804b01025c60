#pragma once

#include <netinet/in.h>
#include <openssl/ssl.h>

#include <chrono>
#include <memory>
#include <string>

#include "base/unique_fd.h"
#include "net/ssl_handles.h"

class Endpoint;
class PlainEndpoint;
class Relay;
class SessionHost;
class TrafficCounter;

// One data connection of an FTP proxy session with protected data: the client's side in
// clear (Vornel listens for the client, or connects to the address of its PORT), the
// server's side over TLS (Vornel connects to the server's passive port and is the TLS client,
// resuming the control connection's session, which servers such as vsftpd require), relayed
// both ways once the server has answered the transfer command.
//
// Readiness-driven like the Relay: wait() names the events it waits for on its sockets and
// until when; the session's poll loop waits and hands the events to step(). It takes a place
// among the open connections from takePlace() until it ends, and adds its traffic to the
// session's byte counts. Owned by the session's control relay; worker thread only.
class FtpDataConnection {
  public:
    using Clock = std::chrono::steady_clock;

    struct Wait {
        short listenEvents = 0;
        short clientEvents = 0;
        short serverEvents = 0;
        Clock::time_point until = Clock::time_point::max();
        bool ready = false;  // step() has more to do at once
    };

    // `clientPeer`: the client's control connection peer; only its address may connect in
    // passive mode. Nothing is open yet.
    FtpDataConnection(SessionHost& host, const sockaddr_in& clientPeer);
    ~FtpDataConnection();
    FtpDataConnection(const FtpDataConnection&) = delete;
    FtpDataConnection& operator=(const FtpDataConnection&) = delete;

    // A place among the open connections; false when there is none.
    bool takePlace();
    // Passive mode: a listening socket on `local` with a port of its own. False when it cannot
    // be made.
    bool listenOn(const sockaddr_in& local);
    // The listening socket's address, for the 227 or 229 reply.
    const sockaddr_in& listenAddress() const { return listenAddress_; }
    // Active mode: Vornel connects from `local` to `target` once the transfer begins.
    void connectClientLater(const sockaddr_in& target, const sockaddr_in& local);
    // The server's passive port is known: the TCP connection to it starts now, from `local`
    // (the control connection's own address, which servers compare). False when it could not
    // start (logged).
    bool connectServer(const sockaddr_in& target, const sockaddr_in& local);
    // The server has answered the transfer command with its 1xx reply: the TLS handshake may
    // start (a server closes a data connection that carries bytes earlier), and in active
    // mode the connection to the client. `resume`: the TLS session the handshake resumes (the
    // control connection's, or the latest a data connection received); not taken over.
    void beginTransfer(SSL_SESSION* resume);
    // The session the server gave this connection, for the next data connection to resume
    // (servers may accept each ticket once); null when there is none. The caller owns it.
    SSL_SESSION* takeSession();

    // No transfer was begun on it yet: a transfer command may use it.
    bool unused() const { return !transferBegun_ && !ended_; }
    bool transferBegun() const { return transferBegun_; }
    // Relayed to its end, failed, timed out or closed; every socket is closed.
    bool ended() const { return ended_; }
    // Everything the server sent on it, and the end of it, has reached the client.
    bool deliveredToClient() const;
    // Everything the client sent on it, and the end of it, has reached the server.
    bool deliveredToServer() const;

    Wait wait() const;
    int listenSocket() const { return listenFd_.get(); }
    int clientSocket() const;
    int serverSocket() const { return serverFd_; }
    // Does what can be done now. The revents are what poll reported for the three sockets
    // (0 when not polled); `now` is the time after the wait.
    void step(short listenRevents, short clientRevents, short serverRevents, Clock::time_point now);
    // Ends it at once (ABOR, a new data connection, the session's end): TLS side with a
    // close_notify that is not awaited.
    void close();

  private:
    // Ends it as failed (a time-out, a connection or handshake that failed, a broken relay).
    void cut();
    void acceptClient();
    void startTls();
    void advance(Clock::time_point now);
    void logFailure(const char* what, const sockaddr_in& where);
    std::string placeText(const sockaddr_in& address) const;

    SessionHost& host_;
    const sockaddr_in clientPeer_;
    bool placeTaken_ = false;
    bool ended_ = false;
    bool transferBegun_ = false;
    bool deliveredToClient_ = false;
    bool deliveredToServer_ = false;
    bool foreignLogged_ = false;
    Clock::time_point deadline_;

    UniqueFd listenFd_;
    sockaddr_in listenAddress_{};

    // The client's side: connecting (active mode) or connected.
    bool clientLater_ = false;
    sockaddr_in clientTarget_{};
    sockaddr_in clientLocal_{};
    UniqueFd clientConnectFd_;
    std::unique_ptr<PlainEndpoint> client_;

    // The server's side: connecting, connected, in the TLS handshake, then over TLS.
    sockaddr_in serverTarget_{};
    int serverFd_ = -1;
    bool serverConnected_ = false;
    SslPtr handshake_;
    short handshakeEvents_ = 0;
    SSL_SESSION* resume_ = nullptr;
    SSL_SESSION* received_ = nullptr;
    std::unique_ptr<Endpoint> server_;

    std::unique_ptr<Relay> relay_;
    std::unique_ptr<TrafficCounter> traffic_;
};
