#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <string>

// Small helpers shared by the benchmark's backend and clients: loopback sockets, TLS
// contexts, a clock. Everything here talks to 127.0.0.1 only. Any thread may call them.
namespace bench {

using Clock = std::chrono::steady_clock;

inline double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Raises the soft open-file limit to the hard limit (idle runs hold thousands of sockets).
void raiseFileLimit();

// A blocking TCP connection to 127.0.0.1:port with TCP_NODELAY, or -1.
int connectLoopback(int port);
// A listening socket on 127.0.0.1:port (SO_REUSEADDR and SO_REUSEPORT), or -1.
int listenLoopback(int port);
void setNonBlocking(int fd, bool on);
void setNoDelay(int fd);

// Writes or reads exactly `n` bytes on a blocking socket, or through `ssl` when it is not
// null. False on failure or a premature close.
bool writeAll(int fd, SSL* ssl, const void* data, size_t n);
bool readAll(int fd, SSL* ssl, void* data, size_t n);
// One read of at most `n` bytes: > 0 bytes, 0 on close, -1 on error.
long readSome(int fd, SSL* ssl, void* data, size_t n);

// A client context that verifies nothing and never resumes sessions (every handshake is full).
SSL_CTX* newClientContext();
// A server context with the certificate and key of one PEM file; null on failure.
// `tickets` false: no session tickets and no session cache, so every handshake is full.
SSL_CTX* newServerContext(const std::string& pemFile, bool tickets);

// Runs the client handshake on a blocking socket; null (and the socket untouched) on failure.
SSL* clientHandshake(SSL_CTX* context, int fd);
// "TLSv1.3/TLS_AES_256_GCM_SHA384" of an established connection.
std::string describeTls(const SSL* ssl);
// The text of the first error of the thread's OpenSSL queue (the queue is cleared).
std::string lastTlsError();

// The 9-byte request header of the backend protocol: a command byte and a little-endian
// 64-bit count. See backend.h.
void encodeHeader(unsigned char out[9], char command, uint64_t count);
uint64_t decodeCount(const unsigned char in[9]);

}  // namespace bench
