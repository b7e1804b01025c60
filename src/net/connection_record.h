#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

class StopFlag;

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
    int sslin = 0;
    int sslout = 0;
    int ftpreject = 0;
    int ftptype = 0;
    SSL_CTX* serverContext = nullptr;
    SSL_CTX* clientContext = nullptr;
    SSL* acceptSsl = nullptr;
    SSL* connectSsl = nullptr;
    // Seconds a TLS handshake (the FTP proxy: its whole server login) may take; 0: no limit.
    int handshakeTimeout = 0;
    // Seconds a tunnel may carry nothing either way; 0: no limit.
    int idleTimeout = 0;

    // The connection's traffic, counted by the relay as it goes; any thread may read them.
    std::atomic<uint64_t> bytesFromClient{0};
    std::atomic<uint64_t> bytesToClient{0};
    // When the listener accepted the connection.
    std::chrono::steady_clock::time_point startedAt = std::chrono::steady_clock::now();
    // Set once the session has ended and its traffic has gone into its service's totals,
    // so a statistics reader never counts the connection twice.
    std::atomic<bool> trafficTotalled{false};

    mutable std::mutex fieldsLock;

    void setRemote(const std::string& host, int port) {
        std::lock_guard lock(fieldsLock);
        remoteHost = host;
        remotePort = port;
    }
    void setResolved(const std::string& host, const std::string& addressText) {
        std::lock_guard lock(fieldsLock);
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
};

// Codes of the status events that workers and the listener post to the window.
enum SessionEvent : int { ConnectionOpened = 0, ConnectionClosed = 1, ConnectionsChanged = 2 };
