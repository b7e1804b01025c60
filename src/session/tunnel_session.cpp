/*
 * Runs one accepted connection from start to end. runSession wraps the client socket from the
 * shared ConnectionRecord in an endpoint and hands it either to the FTP proxy or to runTunnel.
 * runTunnel can run a TLS handshake with the client, then resolves and connects to the configured
 * remote, can run a second handshake towards the server, and relays until one side stops.
 * Whichever path returns, and wherever it returns, runSession closes both endpoints, posts
 * ConnectionClosed and logs the closing line and the traffic counters.
 */
#include "session/tunnel_session.h"

#include <chrono>
#include <memory>

#include "config/settings.h"
#include "log/format.h"
#include "net/connection_record.h"
#include "net/connector.h"
#include "net/endpoint.h"
#include "net/relay.h"
#include "net/socket_ops.h"
#include "net/stop_flag.h"
#include "net/tls_start.h"
#include "session/ftp_proxy.h"

namespace {

// The limits of one TLS handshake: the stop flag, and handshaketimeout from now.
WaitLimits handshakeLimits(SessionHost& host) {
    WaitLimits limits;
    limits.stop = &host.stopSignal();
    // With a handshakeTimeout of zero or below, no deadline is set here and the stop flag is the
    // only limit added.
    const int seconds = host.record().handshakeTimeout;
    if (seconds > 0)
        limits.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    return limits;
}

// TLS on one side of the tunnel; true when the handshake completed.
bool startTunnelTls(SessionHost& host, std::unique_ptr<PlainEndpoint>& endpoint, TlsRole role) {
    // Only a time-out is logged here; any other failed handshake just returns false and leaves the
    // cause to startTls.
    HandshakeResult result = startTls(host, endpoint, role, handshakeLimits(host));
    if (result == HandshakeResult::TimedOut) {
        const ConnectionRecord& rec = host.record();
        host.logMessage(
            sformat("[%s] TLS handshake with the %s timed out after %d s", rec.serviceName.c_str(),
                    role == TlsRole::AcceptFromClient ? "client" : "server", rec.handshakeTimeout));
    }
    return result == HandshakeResult::Done;
}

void runTunnel(SessionHost& host, std::unique_ptr<PlainEndpoint>& client,
               std::unique_ptr<PlainEndpoint>& server) {
    ConnectionRecord& rec = host.record();
    const char* name = rec.serviceName.c_str();
    // Without a server context the session ends before anything is resolved or connected;
    // runSession still closes the client.
    if (rec.sslin != 0) {
        if (rec.serverContext == nullptr) {
            host.logMessage(sformat("[%s] SSL listening is disabled !", name));
            return;
        }
        if (!startTunnelTls(host, client, TlsRole::AcceptFromClient)) return;
    }

    // The configured name is copied before resolving, so the error message and the SNI name both
    // use the text from the settings.
    const std::string configuredHost = rec.remoteHost;
    rec.sniHost = configuredHost;
    if (resolveRemote(rec) != 0) {
        host.logMessage(sformat("[%s] Unable to resolve %s (not valid hostname or ip)", name,
                                configuredHost.c_str()));
        return;
    }
    // Posted only after a successful resolve, so a listener that rereads the record sees the
    // resolved remote.
    host.postSessionEvent(ConnectionsChanged);
    // server is the caller's pointer, so runSession closes it even when the server handshake or
    // the relay ends the tunnel early.
    server = connectResolved(host, "Connecting to");
    if (!server) return;
    if (rec.sslout != 0 && !startTunnelTls(host, server, TlsRole::ConnectToServer)) return;

    RelayLimits limits;
    limits.idleTimeout = std::chrono::seconds(rec.idleTimeout);
    switch (relay(*client, *server, host, limits)) {
        case RelayEnd::IdleTimeout:
            host.logMessage(
                sformat("[%s] No data either way for %d s: closing the idle "
                        "connection",
                        name, rec.idleTimeout));
            break;
        case RelayEnd::LingerTimeout:
            host.logMessage(
                sformat("[%s] One side ended its stream and the other sent nothing "
                        "for %d s: closing the connection",
                        name, static_cast<int>(limits.lingerTimeout.count() / 1000)));
            break;
        default:
            break;
    }
}

}  // namespace

void runSession(SessionHost& host) {
    ConnectionRecord& rec = host.record();
    host.postSessionEvent(ConnectionOpened);
    auto client = std::make_unique<PlainEndpoint>(rec.clientSocket, &host.stopSignal());
    std::unique_ptr<PlainEndpoint> server;
    // The FTP proxy gets only the client endpoint; server stays null, so only the client is closed
    // below.
    if (rec.serviceType == FtpProxy) {
        runFtpProxy(host, *client);
    } else {
        runTunnel(host, client, server);
    }
    // Both endpoints are closed before ConnectionClosed is posted, so no listener sees a closed
    // session with an open socket.
    client->close();
    client.reset();
    if (server) {
        server->close();
        server.reset();
    }
    host.postSessionEvent(ConnectionClosed);
    host.logMessage(sformat("[%s] Closing connection from %s, port %d", rec.serviceName.c_str(),
                            rec.clientAddressText.c_str(), rec.clientPort));
    host.logMessage(sformat(
        "[%s] Traffic: %llu bytes from the client, %llu bytes to the client, "
        "%s s",
        rec.serviceName.c_str(), static_cast<unsigned long long>(rec.bytesFromClient.load()),
        static_cast<unsigned long long>(rec.bytesToClient.load()),
        formatSeconds(std::chrono::steady_clock::now() - rec.startedAt).c_str()));
}
