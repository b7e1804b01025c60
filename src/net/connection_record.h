#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/socket_ops.h"

#include "base/mutex.h"

class StopFlag;
struct ServiceTls;

// A worker's private copy of everything its session needs, filled by the listener before
// the thread starts. Only the worker writes it afterwards; `remoteHost`, `remotePort` and
// `remoteAddressText` may be read by the connections window meanwhile, so the worker writes
// them through setRemote* under `fieldsLock` and other threads read them under it.
struct ConnectionRecord {
    int clientSocket = -1;
    std::string clientAddressText;
    int clientPort = 0;
    std::string serviceName;
    int serviceType = 0;
    std::string remoteHost;
    int remotePort = 0;
    std::string remoteAddressText;
    // The host text as the user gave it, before resolution: sent as SNI to TLS servers.
    std::string sniHost;
    // Every address resolveRemote found, in the order connectResolved tries them.
    std::vector<SocketAddress> remoteAddresses;
    int sslin = 0;
    int sslout = 0;
    int ftpreject = 0;
    int ftptype = 0;
    // FTP proxy: protected data connections, relayed by Vornel.
    int ftpdata = 0;
    SSL_CTX* serverContext = nullptr;
    SSL_CTX* clientContext = nullptr;
    SSL* acceptSsl = nullptr;
    SSL* connectSsl = nullptr;
    // Keeps the service's own TLS contexts (a certificate, client CAs, a trust store of its
    // own) alive while the connection uses them, after the listener that made them is gone.
    std::shared_ptr<const ServiceTls> serviceTls;
    // 1: the server's certificate must verify (clientContext then checks the chain) and name
    // `verifyName`, or when that is empty the host text in `sniHost`.
    int verify = 0;
    std::string verifyName;
    // How log lines name what certificates are checked against: the server's
    // (`serverTrustText`) and, with client certificates, the client's (`clientTrustText`).
    std::string serverTrustText;
    std::string clientTrustText;
    // FTP proxy: the destinations its clients may name (ftpallow); empty: any.
    std::string ftpallow;
    // Seconds a TLS handshake (the FTP proxy: its whole server login) may take; 0: no limit.
    int handshakeTimeout = 0;
    // Seconds a tunnel may carry nothing either way; 0: no limit.
    int idleTimeout = 0;
    // The FTP proxy gives its client up after 5001 empty polls 5 ms apart: about 25 seconds
    // without a complete line. Tests shorten it.
    static constexpr std::chrono::milliseconds kFtpClientIdleTimeout{5001 * 5};
    std::chrono::milliseconds ftpClientIdleTimeout{kFtpClientIdleTimeout};

    // The connection's traffic, counted by the relay as it goes; any thread may read them.
    std::atomic<uint64_t> bytesFromClient{0};
    std::atomic<uint64_t> bytesToClient{0};
    // When the listener accepted the connection.
    std::chrono::steady_clock::time_point startedAt = std::chrono::steady_clock::now();
    // Set once the session has ended and its traffic has gone into its service's totals,
    // so a statistics reader never counts the connection twice.
    std::atomic<bool> trafficTotalled{false};

    // Held by the worker while it writes remoteHost, remotePort and remoteAddressText, and by
    // other threads while they read them; the worker itself reads them without it.
    mutable Mutex fieldsLock;

    void setRemote(const std::string& host, int port) {
        MutexLock lock(fieldsLock);
        remoteHost = host;
        remotePort = port;
    }
    void setResolved(const std::string& host, const std::string& addressText) {
        MutexLock lock(fieldsLock);
        remoteHost = host;
        remoteAddressText = addressText;
    }
};

// What a session needs from the thread that runs it: its record, its stop request, the
// activity log and the window's event queue. Implemented by the worker thread; tests
// implement it to drive sessions and transport pieces directly.
class SessionHost {
  public:
    virtual ~SessionHost() = default;
    virtual ConnectionRecord& record() = 0;
    // The thread's stopFlag.
    virtual const StopFlag& stopSignal() const = 0;
    virtual void logMessage(const std::string& message) = 0;
    virtual void postSessionEvent(int code) = 0;
    // A connection the session opens besides its own (an FTP data connection) takes a place
    // among the open connections while it lasts. False when the process has no room for it.
    virtual bool addConnection() { return true; }
    virtual void removeConnection() {}
};

// Codes of the status events that workers and the listener post to the window.
enum SessionEvent : int { ConnectionOpened = 0, ConnectionClosed = 1, ConnectionsChanged = 2 };
