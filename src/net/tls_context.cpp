#include "net/tls_context.h"

#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <poll.h>

#include <algorithm>
#include <chrono>

#include "log/format.h"
#include "net/connection_record.h"
#include "net/socket_ops.h"
#include "net/stop_flag.h"

namespace {

// The text of the first commonName entry of `subject`, in UTF-8, up to 255 bytes (cut between
// characters); empty when there is none. Taken with its length, so that a zero byte inside
// the name cannot hide the rest of it.
std::string firstCommonName(X509_NAME* subject) {
    const int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (index < 0) return {};
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
    std::string text;
    unsigned char* utf8 = nullptr;
    const int n = ASN1_STRING_to_UTF8(&utf8, data);
    if (n >= 0) {
        text.assign(reinterpret_cast<const char*>(utf8), static_cast<size_t>(n));
        OPENSSL_free(utf8);
    } else {
        // Not convertible (an invalid UTF8String, say): the bytes as they are.
        ERR_clear_error();
        text.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                    static_cast<size_t>(ASN1_STRING_length(data)));
    }
    constexpr size_t kLimit = 255;
    if (text.size() > kLimit) {
        size_t cut = kLimit;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
        text.resize(cut);
    }
    return text;
}

}  // namespace

SSL_CTX* newClientContext(bool verify) {
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    if (context == nullptr) return nullptr;
    // Client-side caching, but nothing in the context's own store: no connection resumes
    // from it, and a server that sends session tickets without end would otherwise make
    // the store keep every one of them, long after its connection has closed.
    SSL_CTX_set_session_cache_mode(context,
                                   SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    if (verify) {
        SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    } else {
        // Servers' certificates are not verified (the context's mode is SSL_VERIFY_NONE),
        // yet OpenSSL would still build and check each server's chain, only to ignore the
        // result. Accepting the chain as it stands skips that work on every handshake.
        SSL_CTX_set_cert_verify_callback(
            context, [](X509_STORE_CTX*, void*) { return 1; }, nullptr);
    }
    // No TLS buffers are held while a connection is idle.
    SSL_CTX_set_mode(context, SSL_MODE_RELEASE_BUFFERS);
    return context;
}

bool loadServerCertificate(SSL_CTX* server, const std::string& certfile) {
    SSL_CTX_set_session_cache_mode(server, SSL_SESS_CACHE_SERVER);
    // Buffers are released while a connection is idle: thousands of idle tunnels then hold
    // no TLS buffers at all.
    SSL_CTX_set_mode(server, SSL_MODE_RELEASE_BUFFERS);
    // The certificate chain is what the PEM file holds. Without this flag OpenSSL tries to
    // complete it from the trust store on every handshake; that store holds no CA of the
    // server's own (at most the CAs of client certificates), so it can add nothing to the
    // file's chain, yet it costs every handshake a chain-building pass.
    SSL_CTX_set_mode(server, SSL_MODE_NO_AUTO_CHAIN);
    // Never ask for a pass phrase: OpenSSL's own prompt would read the terminal or standard
    // input and hold start-up (and SIGTERM) until someone answers. An encrypted key then
    // fails to load like any other unusable key.
    SSL_CTX_set_default_passwd_cb(server, [](char*, int, int, void*) { return 0; });
    // The chain form reads the first certificate of the file like the single form, and also
    // any intermediate certificates that follow it.
    SSL_CTX_use_certificate_chain_file(server, certfile.c_str());
    SSL_CTX_use_PrivateKey_file(server, certfile.c_str(), SSL_FILETYPE_PEM);
    static const unsigned char kSessionIdContext[] = "Vornel";
    SSL_CTX_set_session_id_context(server, kSessionIdContext, sizeof kSessionIdContext - 1);
    const bool usable = SSL_CTX_check_private_key(server) != 0;
    ERR_clear_error();
    return usable;
}

void initSsl(SslContexts& contexts, const std::string& certfile, const TextCallback& log,
             const TextCallback& messageBox) {
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    // OpenSSL 3 seeds itself; the check and its line stay.
    if (RAND_status() == 0) log("RAND_screen failed to sufficiently seed PRNG !!!");

    contexts.clientContext.reset(newClientContext(false));
    if (contexts.clientContext == nullptr) messageBox("Failed making ssl_ctx");

    SslCtxPtr server(SSL_CTX_new(TLS_server_method()));
    if (server == nullptr) {
        messageBox("Failed making ssl_ctx");
        ERR_clear_error();
        return;
    }
    if (loadServerCertificate(server.get(), certfile)) {
        contexts.serverContext = std::move(server);
    } else {
        log("Error loading private key/certificate, set correct file in options...");
        log("Listening in SSL mode will be disabled...");
    }
    ERR_clear_error();
}

void freeSslContexts(SslContexts& contexts) {
    contexts.clientContext.reset();
    contexts.serverContext.reset();
}

std::string sslErrorText(unsigned long code) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    return buffer;
}

void reportPeer(SSL* ssl, SessionHost& host) {
    const std::string& name = host.record().serviceName;
    char buffer[256];
    if (X509* cert = SSL_get1_peer_certificate(ssl)) {
        X509_NAME_oneline(X509_get_subject_name(cert), buffer, sizeof buffer);
        X509_free(cert);
        host.logMessage(sformat("[%s] Subject: %s", name.c_str(), buffer));
    }
    if (X509* cert = SSL_get1_peer_certificate(ssl)) {
        X509_NAME_oneline(X509_get_issuer_name(cert), buffer, sizeof buffer);
        X509_free(cert);
        host.logMessage(sformat("[%s] Issuer:  %s", name.c_str(), buffer));
    }
    const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl);
    host.logMessage(sformat("[%s] Cipher:  %s (%d bits)", name.c_str(), SSL_CIPHER_get_name(cipher),
                            SSL_CIPHER_get_bits(cipher, nullptr)));
    std::string commonName;
    if (X509* cert = SSL_get1_peer_certificate(ssl)) {
        commonName = firstCommonName(X509_get_subject_name(cert));
        X509_free(cert);
    }
    if (commonName.empty()) commonName = "Not even a commonName found !";
    // Joined, not formatted: the name may hold a zero byte, which the log shows escaped.
    host.logMessage("[" + name + "] Common Name: " + commonName);
}

SSL* newClientSsl(SSL_CTX* context, int fd, const std::string& sniHost) {
    SSL* ssl = SSL_new(context);
    if (ssl == nullptr) return nullptr;
    SSL_set_fd(ssl, fd);
    // Server Name Indication carries host names only, never addresses.
    SocketAddress address;
    if (!sniHost.empty() && !parseNumericHost(sniHost, address)) {
        SSL_set_tlsext_host_name(ssl, sniHost.c_str());
    }
    return ssl;
}

HandshakeStep stepHandshake(SSL* ssl, bool accept, short& events, int& lastResult,
                            std::string& errorText) {
    ERR_clear_error();
    int r = accept ? SSL_accept(ssl) : SSL_connect(ssl);
    if (r > 0) return HandshakeStep::Done;
    lastResult = r;
    int error = SSL_get_error(ssl, r);
    if (error == SSL_ERROR_WANT_READ) {
        events = POLLIN;
    } else if (error == SSL_ERROR_WANT_WRITE) {
        events = POLLOUT;
    } else if (!accept && error == SSL_ERROR_WANT_X509_LOOKUP) {
        events = 0;
    } else {
        errorText = sslErrorText(ERR_get_error());
        ERR_clear_error();
        return HandshakeStep::Failed;
    }
    return HandshakeStep::Waiting;
}

HandshakeResult runHandshake(SSL* ssl, bool accept, const WaitLimits& limits, int& lastResult,
                             std::string& errorText) {
    const int fd = SSL_get_fd(ssl);
    for (;;) {
        short events = 0;
        switch (stepHandshake(ssl, accept, events, lastResult, errorText)) {
            case HandshakeStep::Done:
                return HandshakeResult::Done;
            case HandshakeStep::Failed:
                return HandshakeResult::Failed;
            case HandshakeStep::Waiting:
                break;
        }
        // A lookup the library asks to be retried waits 1 ms, under the same limits.
        WaitLimits waitLimits = limits;
        if (events == 0) {
            waitLimits.deadline = std::min(
                limits.deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(1));
        }
        switch (waitFor(events != 0 ? fd : -1, events, waitLimits)) {
            case WaitResult::Ready:
                break;
            case WaitResult::Stopped:
                return HandshakeResult::Stopped;
            case WaitResult::HungUp:
                return HandshakeResult::HungUp;
            case WaitResult::Timeout:
                if (events == 0 && std::chrono::steady_clock::now() < limits.deadline) break;
                return HandshakeResult::TimedOut;
            case WaitResult::Error:
                errorText = sslErrorText(0);
                return HandshakeResult::Failed;
        }
    }
}
