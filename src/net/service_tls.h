#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "net/tls_context.h"

// What one service asks of TLS beyond the two shared contexts, from its settings.
struct ServiceTlsSettings {
    std::string label;
    bool listensWithTls = false;   // a tunnel with sslin
    bool connectsWithTls = false;  // a tunnel with sslout, or an FTP proxy
    bool verify = false;           // servers' certificates must verify
    std::string certfile;          // its own certificate and key; empty: [main]'s
    std::string clientca;          // clients must present a certificate from these CAs
    std::string cafile;            // its own, else [main]'s; empty: the system's trust store
    std::string mainCertfile;      // the file the shared server context was made from
};

// The TLS contexts one service has of its own: a server context when it presents a
// certificate of its own or asks clients for theirs, a client context when it verifies
// servers. Made by the listener when it opens the service; its connections share it
// read-only and hold it (ConnectionRecord::serviceTls) until they end, so it outlives the
// listener when they do. Nothing changes it after prepareServiceTls; any thread reads it.
struct ServiceTls {
    SslCtxPtr serverContext;  // null: the shared one serves
    // Its certificate or its client CAs cannot be used: clients of the service are refused
    // as when the shared server context is absent.
    bool listeningDisabled = false;
    // The service verifies servers: connections to servers are made from clientContext
    // alone, never from the shared context that accepts any certificate (null when it could
    // not be made: every such connection then fails).
    bool verifying = false;
    SslCtxPtr clientContext;
    // How log lines name what certificates are checked against.
    std::string serverTrustText;  // "CA file PATH", or "the system's trust store"
    std::string clientTrustText;  // "client CA file PATH"
};

// Makes what `settings` needs, logging through `log` what cannot be used: a certificate file
// of its own gets the two lines of an unusable [main] certificate and then
// "[NAME] Certificate file FILE: REASON"; CA files get one line each. Null when the service
// needs nothing of its own. Listener thread.
std::shared_ptr<const ServiceTls> prepareServiceTls(const ServiceTlsSettings& settings,
                                                    const SslContexts& shared,
                                                    const TextCallback& log);

// Adds the certificates of `path` (a PEM file of one or more certificates, or a folder of
// such files) to `store`, and their subjects to `names` when it is not null. Returns how
// many were added; 0 with `reason` set when the path cannot serve ("cannot be read: ...",
// "holds no certificate in PEM form"). Any thread.
int loadTrustedCertificates(X509_STORE* store, STACK_OF(X509_NAME) * names, const std::string& path,
                            std::string& reason);

// Why `path` cannot serve as a file or folder of CA certificates; empty when it can.
std::string trustFileProblem(const std::string& path);
