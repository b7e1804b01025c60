#include "net/tls_start.h"

#include <openssl/err.h>

#include "log/format.h"
#include "net/connection_record.h"
#include "net/tls_context.h"

HandshakeResult startTls(SessionHost& host, std::unique_ptr<PlainEndpoint>& endpoint, TlsRole role,
                         const WaitLimits& limits) {
    ConnectionRecord& rec = host.record();
    const bool accept = role == TlsRole::AcceptFromClient;
    const int fd = endpoint->socket();
    setNonBlocking(fd, true);
    SSL* ssl = nullptr;
    if (accept) {
        ssl = SSL_new(rec.serverContext);
        if (ssl != nullptr) SSL_set_fd(ssl, fd);
    } else if (rec.clientContext != nullptr) {
        ssl = newClientSsl(rec.clientContext, fd, rec.sniHost);
    }
    SSL*& held = accept ? rec.acceptSsl : rec.connectSsl;
    held = ssl;
    int last = 0;
    std::string errorText;
    HandshakeResult result = HandshakeResult::Failed;
    if (ssl != nullptr) {
        result = runHandshake(ssl, accept, limits, last, errorText);
    } else {
        errorText = sslErrorText(ERR_get_error());
    }
    if (result != HandshakeResult::Done) {
        if (result == HandshakeResult::Failed) {
            host.logMessage(
                sformat(accept ? "[%s] SSL_accept() = %d, %s" : "[%s] SSL_connect() = %d, %s",
                        rec.serviceName.c_str(), last, errorText.c_str()));
        }
        SSL_free(ssl);
        held = nullptr;
        ERR_clear_error();
        return result;
    }
    // The plain endpoint goes without closing its socket; text it had received but not yet
    // handed out as a line goes with it.
    endpoint = std::make_unique<SslEndpoint>(fd, ssl, &host.stopSignal());
    held = nullptr;
    reportPeer(ssl, host);
    return HandshakeResult::Done;
}
