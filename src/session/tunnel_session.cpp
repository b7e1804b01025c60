#include "session/tunnel_session.h"

#include <openssl/err.h>

#include <memory>

#include "config/settings.h"
#include "log/format.h"
#include "net/connection_record.h"
#include "net/connector.h"
#include "net/endpoint.h"
#include "net/relay.h"
#include "net/socket_ops.h"
#include "net/stop_flag.h"
#include "net/tls_context.h"
#include "session/ftp_proxy.h"

namespace {

// TLS towards the client. Replaces `client` by an SslEndpoint on success.
bool acceptClientTls(SessionHost& host, std::unique_ptr<PlainEndpoint>& client) {
    ConnectionRecord& rec = host.record();
    const char* name = rec.serviceName.c_str();
    if (rec.serverContext == nullptr) {
        host.logMessage(sformat("[%s] SSL listening is disabled !", name));
        return false;
    }
    const int fd = rec.clientSocket;
    setNonBlocking(fd, true);
    SSL* ssl = SSL_new(rec.serverContext);
    rec.acceptSsl = ssl;
    int last = 0;
    std::string errorText;
    HandshakeResult result = HandshakeResult::Failed;
    if (ssl != nullptr) {
        SSL_set_fd(ssl, fd);
        result = runHandshake(ssl, true, host.stopSignal(), last, errorText);
    } else {
        errorText = sslErrorText(ERR_get_error());
    }
    if (result != HandshakeResult::Done) {
        if (result == HandshakeResult::Failed) {
            host.logMessage(sformat("[%s] SSL_accept() = %d, %s", name, last, errorText.c_str()));
        }
        SSL_free(ssl);
        rec.acceptSsl = nullptr;
        ERR_clear_error();
        return false;
    }
    client = std::make_unique<SslEndpoint>(fd, ssl, &host.stopSignal());
    reportPeer(ssl, host);
    setNonBlocking(fd, false);
    return true;
}

// TLS towards the server. Replaces `server` by an SslEndpoint on success.
bool connectServerTls(SessionHost& host, std::unique_ptr<PlainEndpoint>& server) {
    ConnectionRecord& rec = host.record();
    const int fd = server->sock;
    setNonBlocking(fd, true);
    SSL* ssl =
        rec.clientContext != nullptr ? newClientSsl(rec.clientContext, fd, rec.sniHost) : nullptr;
    rec.connectSsl = ssl;
    int last = 0;
    std::string errorText;
    HandshakeResult result = HandshakeResult::Failed;
    if (ssl != nullptr) {
        result = runHandshake(ssl, false, host.stopSignal(), last, errorText);
    } else {
        errorText = sslErrorText(ERR_get_error());
    }
    if (result != HandshakeResult::Done) {
        if (result == HandshakeResult::Failed) {
            host.logMessage(sformat("[%s] SSL_connect() = %d, %s", rec.serviceName.c_str(), last,
                                    errorText.c_str()));
        }
        SSL_free(ssl);
        rec.connectSsl = nullptr;
        ERR_clear_error();
        return false;
    }
    server = std::make_unique<SslEndpoint>(fd, ssl, &host.stopSignal());
    reportPeer(ssl, host);
    setNonBlocking(fd, false);
    return true;
}

void runTunnel(SessionHost& host, std::unique_ptr<PlainEndpoint>& client,
               std::unique_ptr<PlainEndpoint>& server) {
    ConnectionRecord& rec = host.record();
    const char* name = rec.serviceName.c_str();
    if (rec.sslin != 0 && !acceptClientTls(host, client)) return;

    const std::string configuredHost = rec.remoteHost;
    rec.sniHost = configuredHost;
    if (resolveRemote(rec) != 0) {
        host.logMessage(sformat("[%s] Unable to resolve %s (not valid hostname or ip)", name,
                                configuredHost.c_str()));
        return;
    }
    host.postSessionEvent(ConnectionsChanged);
    host.logMessage(sformat("[%s] Connecting to %s (%s), port %d", name, rec.remoteHost.c_str(),
                            rec.remoteAddressText.c_str(), rec.remotePort));
    server = connectRemote(host);
    if (!server) return;
    if (rec.sslout != 0 && !connectServerTls(host, server)) return;
    relay(*client, *server, host);
}

}  // namespace

void runSession(SessionHost& host) {
    ConnectionRecord& rec = host.record();
    host.postSessionEvent(ConnectionOpened);
    auto client = std::make_unique<PlainEndpoint>(rec.clientSocket, &host.stopSignal());
    std::unique_ptr<PlainEndpoint> server;
    if (rec.serviceType == FtpProxy) {
        runFtpProxy(host, *client);
    } else {
        runTunnel(host, client, server);
    }
    client->close();
    client.reset();
    if (server) {
        server->close();
        server.reset();
    }
    host.postSessionEvent(ConnectionClosed);
    host.logMessage(sformat("[%s] Closing connection from %s, port %d", rec.serviceName.c_str(),
                            rec.clientAddressText.c_str(), rec.clientPort));
}
