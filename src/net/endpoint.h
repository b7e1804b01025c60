#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <string>
#include <string_view>

class StopFlag;

// One connected socket as a byte stream. Owned by one session on one worker thread;
// never shared. Destroying an endpoint never closes its socket: the owner calls close()
// first, which lets a session exchange a plain endpoint for a TLS one over the same socket.
class Endpoint {
public:
    virtual ~Endpoint() = default;
    // Bytes read (>= 1); 0 when nothing came (see readAgain) or the peer closed; -1 on error.
    virtual long read(char* buffer, size_t size) = 0;
    // Writes the whole block, waiting for the socket as needed; returns `length`, or -1 on a
    // failure or when the owner's stop flag is set while waiting.
    virtual long write(const char* data, size_t length) = 0;
    virtual int close() = 0;
    virtual int socket() const = 0;
};

// Reads and writes a bare socket; the base of SslEndpoint. Also carries the CRLF line reader
// that the FTP proxy uses.
class PlainEndpoint : public Endpoint {
public:
    // readLine's results.
    enum LineResult { Line = 0, NoData = 1, Partial = 2, Failed = -1 };
    // Longest text kept without a CRLF; beyond it readLine fails and sets lineTooLong.
    static constexpr size_t kMaxLine = 64 * 1024;

    explicit PlainEndpoint(int sock, const StopFlag* stop = nullptr);

    long read(char* buffer, size_t size) override;
    long write(const char* data, size_t length) override;
    int close() override;
    int socket() const override { return sock; }

    // One line without its CRLF (Line), or why not. At most one read per call.
    int readLine(std::string& line);
    long writeText(std::string_view text);

    // After read: 1 when the socket (or the TLS layer) would block; for TLS, after a
    // successful read, the decrypted bytes still held. 0 otherwise.
    int readAgain = 0;
    int sock;
    char lineBuffer[4096];
    std::string carryText;
    bool lineTooLong = false;

protected:
    const StopFlag* stop_;

private:
    bool takeLine(std::string& line);
};

// Reads and writes through an OpenSSL connection that has completed its handshake on `sock`.
// Owns the SSL object: close() shuts it down, frees it and closes the socket.
class SslEndpoint : public PlainEndpoint {
public:
    SslEndpoint(int sock, SSL* ssl, const StopFlag* stop = nullptr);

    long read(char* buffer, size_t size) override;
    long write(const char* data, size_t length) override;
    int close() override;

    SSL* ssl;
};
