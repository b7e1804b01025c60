#include "net/tls_start.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "log/format.h"
#include "net/connection_record.h"
#include "net/tls_context.h"

namespace {

// The name the server's certificate must carry: `verifyName`, or the host text the user gave.
std::string expectedServerName(const ConnectionRecord& rec) {
    return unbracketed(rec.verifyName.empty() ? rec.sniHost : rec.verifyName);
}

// Asks OpenSSL to check the server's certificate against `name`: an address against the
// certificate's IP addresses, a name against its DNS names (its common name only when it
// has none), with wildcards only as a whole left-most label.
void expectServerName(SSL* ssl, const std::string& name) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    SocketAddress address;
    if (parseNumericHost(name, address)) {
        X509_VERIFY_PARAM_set1_ip_asc(param, addressText(address).c_str());
    } else if (!name.empty()) {
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
    }
}

}  // namespace

HandshakeResult startTls(SessionHost& host, std::unique_ptr<PlainEndpoint>& endpoint, TlsRole role,
                         const WaitLimits& limits) {
    ConnectionRecord& rec = host.record();
    const bool accept = role == TlsRole::AcceptFromClient;
    const int fd = endpoint->socket();
    setNonBlocking(fd, true);
    SslPtr owned;
    if (accept) {
        owned.reset(SSL_new(rec.serverContext));
        if (owned != nullptr) SSL_set_fd(owned.get(), fd);
    } else if (rec.clientContext != nullptr) {
        owned.reset(newClientSsl(rec.clientContext, fd, rec.sniHost));
        if (owned != nullptr && rec.verify != 0)
            expectServerName(owned.get(), expectedServerName(rec));
    }
    SSL* const ssl = owned.get();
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
            // A refused certificate: why, in OpenSSL's words, and what it was checked
            // against.
            const long verdict = ssl != nullptr ? SSL_get_verify_result(ssl) : X509_V_OK;
            if (verdict != X509_V_OK) {
                const std::string against =
                    accept ? "client certificate, checked against " + rec.clientTrustText
                           : "server " + expectedServerName(rec) + ", checked against " +
                                 rec.serverTrustText;
                host.logMessage(sformat("[%s] certificate verify failed: %s (%s)",
                                        rec.serviceName.c_str(),
                                        X509_verify_cert_error_string(verdict), against.c_str()));
            }
        }
        held = nullptr;
        owned.reset();
        ERR_clear_error();
        return result;
    }
    // The plain endpoint goes without closing its socket; text it had received but not yet
    // handed out as a line goes with it.
    endpoint = std::make_unique<SslEndpoint>(fd, std::move(owned), &host.stopSignal());
    held = nullptr;
    reportPeer(ssl, host);
    return HandshakeResult::Done;
}
