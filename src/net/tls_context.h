#pragma once

#include <openssl/ssl.h>

#include <functional>
#include <string>

#include "net/socket_ops.h"
#include "net/ssl_handles.h"

class SessionHost;
class StopFlag;

// The two OpenSSL contexts that live for the whole run: every TLS connection accepted from
// a client is made from serverContext, every TLS connection to a server from clientContext.
// Built once at start-up and freed once at shutdown on the user-interface thread; only read
// (SSL_new) by worker threads in between. serverContext stays null when the certificate or
// key cannot be loaded: listening with TLS is then disabled.
struct SslContexts {
    SslCtxPtr clientContext;
    SslCtxPtr serverContext;
};

using TextCallback = std::function<void(const std::string&)>;

// Builds both contexts; `log` receives the activity-log lines, `messageBox` the texts that
// the desktop shows in a message box.
void initSsl(SslContexts& contexts, const std::string& certfile, const TextCallback& log,
             const TextCallback& messageBox);
void freeSslContexts(SslContexts& contexts);

// A client context as initSsl makes it. With `verify`, servers' certificates are checked
// (SSL_VERIFY_PEER) against the context's trust store, which the caller fills; without it,
// any chain is accepted as it stands.
SSL_CTX* newClientContext(bool verify);
// Sets up a server context as initSsl does and loads the certificate chain and private key
// from `certfile`; false when they cannot serve (missing, unreadable, not matching).
bool loadServerCertificate(SSL_CTX* server, const std::string& certfile);

// Logs the peer's certificate subject, issuer, cipher and common name for a connection that
// has just completed its handshake.
void reportPeer(SSL* ssl, SessionHost& host);

// Text of one OpenSSL error code, built in the caller's own buffer.
std::string sslErrorText(unsigned long code);

// A client-side SSL object for `fd`, sending `sniHost` as Server Name Indication when it is
// a name rather than a numeric address. Both the tunnel and the FTP proxy use it.
SSL* newClientSsl(SSL_CTX* context, int fd, const std::string& sniHost);

enum class HandshakeResult { Done, Failed, Stopped, TimedOut, HungUp };

// One non-blocking try of SSL_accept (accept = true) or SSL_connect. Done; Failed, with
// `lastResult` and `errorText` for the log line; or Waiting, with `events` the socket events
// to wait for before the next try (0: none, try again shortly).
enum class HandshakeStep { Done, Waiting, Failed };
HandshakeStep stepHandshake(SSL* ssl, bool accept, short& events, int& lastResult,
                            std::string& errorText);

// Runs SSL_accept (accept = true) or SSL_connect to completion on a non-blocking socket,
// waiting for the socket between tries and giving up on what `limits` names. On Failed,
// `lastResult` and `errorText` hold what the log line reports.
HandshakeResult runHandshake(SSL* ssl, bool accept, const WaitLimits& limits, int& lastResult,
                             std::string& errorText);
