#pragma once

#include <openssl/ssl.h>

#include <memory>

// Owning handles for OpenSSL's context and connection objects: each is freed once, by
// whoever holds it last, on every path.
struct SslCtxFree {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;
