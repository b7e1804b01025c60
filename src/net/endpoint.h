#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "net/ssl_handles.h"

class StopFlag;

// What one non-blocking step on an endpoint did.
enum class IoStatus {
    Data,        // `bytes` moved (a shutdownSend that completed reports Data with 0 bytes)
    WouldBlock,  // nothing now; wait for `waitEvents` on the socket, then try again
    Closed,      // the peer ended its stream (orderly: FIN, or TLS close_notify)
    Error,       // the connection failed
};

struct IoResult {
    IoStatus status = IoStatus::Error;
    size_t bytes = 0;
    // WouldBlock: POLLIN or POLLOUT. A TLS read can wait for the socket to take bytes and a
    // TLS write for bytes to arrive, so this is not always the obvious one.
    short waitEvents = 0;
    // Data from receive(): the endpoint holds further bytes already read from the socket
    // (decrypted, or whole TLS records), which poll cannot see.
    bool more = false;
};

// One connected socket as a byte stream. Owned by one session on one worker thread;
// never shared. Destroying an endpoint never closes its socket: the owner calls close()
// first, which lets a session exchange a plain endpoint for a TLS one over the same socket.
//
// Two ways to use it: the non-blocking steps (receive, send, shutdownSend), which never wait
// and say what they would wait for, for the relay; and read/write with the line reader of
// PlainEndpoint, for the FTP dialogue.
class Endpoint {
  public:
    Endpoint() = default;
    Endpoint(const Endpoint&) = delete;
    Endpoint& operator=(const Endpoint&) = delete;
    virtual ~Endpoint() = default;

    // Bytes read (>= 1); 0 when nothing came (see readAgain) or the peer closed; -1 on error.
    virtual long read(char* buffer, size_t size) = 0;
    // Writes the whole block, waiting for the socket as needed; returns `length`, or -1 on a
    // failure or when the owner's stop flag is set while waiting.
    virtual long write(const char* data, size_t length) = 0;
    virtual int close() = 0;
    virtual int socket() const = 0;

    // Non-blocking steps; the socket must be in non-blocking mode. send() may take part of
    // the block; after WouldBlock it must be called again with the same bytes.
    virtual IoResult receive(char* buffer, size_t size) = 0;
    virtual IoResult send(const char* data, size_t length) = 0;
    // Ends this side's sending half and keeps receiving: a TCP FIN, after a TLS close_notify
    // on a TLS endpoint.
    virtual IoResult shutdownSend() = 0;
    // True when the socket carries the stream's bytes as they are (no TLS), so the relay may
    // move them between two such sockets inside the kernel.
    virtual bool rawSocket() const = 0;
    // Sizes receive() for a bulk transfer (true) or for interactive traffic (false). A TLS
    // endpoint then takes many records per call from the socket; idle connections keep the
    // small size, so what a peer can make them hold stays small.
    virtual void setBulkReads(bool bulk) { (void)bulk; }
    // The TLS connection under a TLS endpoint (its session can be resumed by another
    // connection to the same server); null for a plain one.
    virtual SSL* tlsConnection() const { return nullptr; }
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
    IoResult receive(char* buffer, size_t size) override;
    IoResult send(const char* data, size_t length) override;
    IoResult shutdownSend() override;
    bool rawSocket() const override { return true; }

    // One line without its CRLF (Line), or why not. At most one read per call.
    int readLine(std::string& line);
    long writeText(std::string_view text);

    // After read: 1 when the socket (or the TLS layer) would block; for TLS, after a
    // successful read, the decrypted bytes still held. 0 otherwise.
    int readAgain = 0;
    // After a read that would block: the socket events it waits for (a TLS read may wait for
    // the socket to take bytes).
    short readWaitEvents = 0;
    int sock;
    char lineBuffer[4096];
    std::string carryText;
    bool lineTooLong = false;

  protected:
    // What read() puts in readAgain after a read that delivered bytes: what the endpoint
    // still holds that poll cannot see.
    virtual int heldAfterRead(const IoResult& r) const {
        (void)r;
        return 0;
    }

    const StopFlag* stop_;

  private:
    bool takeLine(std::string& line);
};

// Reads and writes through an OpenSSL connection that has completed its handshake on `sock`.
// Owns the SSL object: close() shuts it down, frees it and closes the socket.
class SslEndpoint : public PlainEndpoint {
  public:
    SslEndpoint(int sock, SslPtr ssl, const StopFlag* stop = nullptr);

    int close() override;
    IoResult receive(char* buffer, size_t size) override;
    IoResult send(const char* data, size_t length) override;
    IoResult shutdownSend() override;
    bool rawSocket() const override { return false; }
    void setBulkReads(bool bulk) override;
    SSL* tlsConnection() const override { return ssl_.get(); }

  protected:
    int heldAfterRead(const IoResult& r) const override;

  private:
    SslPtr ssl_;
    bool closeNotifySent_ = false;
};
