#pragma once

#include <memory>

#include "net/endpoint.h"
#include "net/socket_ops.h"
#include "net/tls_context.h"

class SessionHost;

// Which side of the handshake Vornel plays.
enum class TlsRole {
    AcceptFromClient,  // from the ServerContext; logs "SSL_accept() = ..." on failure
    ConnectToServer,   // from the ClientContext, with the record's host as SNI
};

// Turns `endpoint` into a TLS endpoint over the same socket: makes the SSL object, runs the
// handshake (the socket is non-blocking from here on) until it completes, fails, or meets
// one of `limits`, and on success replaces `endpoint` by an SslEndpoint and logs the peer
// report. With the record's `verify`, the server's certificate must also carry the expected
// name (verifyName, else the host text). A failed handshake logs its line
// ("[%s] SSL_accept() = %d, %s" or "[%s] SSL_connect() = %d, %s"), and after a refused
// certificate "[%s] certificate verify failed: REASON (...)", and frees the SSL object;
// `endpoint` then stays the plain one, still open. Stops, time-outs and hang-ups log nothing here:
// the caller says what ended. Worker thread.
HandshakeResult startTls(SessionHost& host, std::unique_ptr<PlainEndpoint>& endpoint, TlsRole role,
                         const WaitLimits& limits);
