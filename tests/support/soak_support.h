#pragma once

// Shared pieces of the soak, fault and hostile-input tests: knobs from the environment, a
// backend server that can misbehave on purpose, a full-duplex client stream (plain or TLS),
// the four tunnel kinds in front of two backends (for an in-process AppController or the
// real program), and resource counts. Everything talks to 127.0.0.1 only and every wait is
// bounded.

// The includes below are those the soak tests have always had through this header.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "controller_harness.h"
#include "loopback.h"
#include "net/socket_ops.h"
#include "temp_dir.h"
#include "test_certs.h"

namespace soak {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// An integer knob from the environment (the long forms of these tests), or `fallback`.
int envInt(const char* name, int fallback);

// Threads and descriptors of a process.
struct Resources {
    int threads = 0;
    int descriptors = 0;
};
Resources resourcesOf(pid_t pid);
Resources ownResources();
std::string describe(const Resources& r);

// Process CPU time (user + system) so far, in seconds.
double processCpuSeconds();

// FNV-1a, 64 bits: the checksum both ends compare.
uint64_t checksum(std::string_view data);

// A payload that names its connection and round in its first bytes, followed by bytes drawn
// from a generator seeded by both: a byte that arrives on the wrong connection, in the wrong
// round or out of order changes the checksum.
std::string makePayload(uint32_t connection, uint32_t round, size_t size);

// Sizes from one byte to `maxBytes`, most of them small.
size_t randomSize(std::mt19937& gen, size_t maxBytes);

SSL_CTX* clientTlsContext();
void setLingerZero(int fd);
using loopback::localPortOf;

// One connected socket, plain or TLS, non-blocking once set up. Used by clients and by the
// backend; a single thread uses it. It closes its socket unless it was made with `ownsFd`
// false (a server's connection, which the server closes once its handler returns).
class Stream {
  public:
    enum : long { WouldBlock = 0, Closed = -1, Error = -2 };

    Stream(int fd, SSL* ssl, bool ownsFd = true);
    ~Stream() { reset(); }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    int fd() const { return fd_; }
    bool isTls() const { return ssl_ != nullptr; }
    bool open() const { return fd_ >= 0; }

    // Bytes read, or WouldBlock, Closed (orderly end), Error.
    long readSome(char* buffer, size_t size);
    // Bytes taken, or WouldBlock, Error. A TLS write that would block must be repeated with
    // the same length (the callers write from a position that only moves on success).
    long writeSome(const char* data, size_t size);
    // Waits up to `ms` for the socket to become readable (when `reading`) or writable (when
    // `writing`, or when TLS asked for it); `wakeFd` ends the wait early when readable.
    void wait(bool reading, bool writing, int ms, int wakeFd = -1);
    // Ends the sending side in order (TLS close_notify first); reading stays possible.
    void finishSending();
    // Reads until the peer ends the connection; "" when it ended without sending anything
    // more, otherwise what went wrong.
    std::string expectEnd(int timeoutMs);
    // Waits for the peer to end the connection (any way), dropping what arrives; false on
    // time-out.
    bool waitEnded(int timeoutMs);
    // Orderly close.
    void close();
    // Vanishes: no TLS close_notify, and a TCP reset instead of a FIN.
    void reset();

  private:
    long sslResult(int n);
    void release(bool orderly);

    int fd_;
    SSL* ssl_;
    const bool ownsFd_;
    bool wantWrite_ = false;
};

// Connects to 127.0.0.1:port and, with `tls`, completes a TLS handshake (bounded by the
// socket time-outs). Null on failure.
std::unique_ptr<Stream> connectStream(int port, bool tls);

// Sends `payload` and reads as many bytes back, both at once; "" when exactly the payload
// came back, otherwise what went wrong.
std::string echoRound(Stream& s, const std::string& payload, int timeoutMs = 30000);

// Writes without reading until `limit` bytes are out or the socket has taken nothing for
// `quietMs`; returns how much was written.
size_t writeUntilBlocked(Stream& s, size_t limit, int quietMs = 300, int timeoutMs = 10000);

// A TCP server on 127.0.0.1 (plain or TLS), one thread per connection, that echoes, or
// misbehaves after `limit` bytes as its mode says. Counts connections; a loopback::Server
// underneath.
class Backend {
  public:
    enum class Mode {
        Echo,        // echoes everything, both directions at once
        ResetAfter,  // echoes, then vanishes with a reset once `limit` bytes have arrived
        StallAfter,  // echoes, then neither reads nor writes after `limit` bytes until released
        CloseAfter,  // reads `limit` bytes, then closes in order without answering
        Flood,       // sends without pause and never reads, until the peer goes
        TalkOver,    // reads `limit` bytes, then sends kTalkOverBytes without reading, then
                     // reads the rest until the peer ends its stream, then answers with
                     // talkOverTrailer() of everything it read and closes in order
    };
    static constexpr size_t kTalkOverBytes = 16 << 20;
    // What TalkOver sends first, and the line it ends with.
    static const std::string& talkOverReply();
    static std::string talkOverTrailer(std::string_view received);

    explicit Backend(Mode mode = Mode::Echo, const std::string& pemPath = {}, size_t limit = 0);
    ~Backend();
    Backend(const Backend&) = delete;
    Backend& operator=(const Backend&) = delete;

    int port() const { return server_->port(); }
    int accepted() const { return server_->accepted(); }
    int finished() const { return server_->finished(); }
    int live() const { return server_->live(); }
    // Ends the stall of every stalled connection: in order, or with a reset.
    void releaseStalls(bool withReset);
    void stop() { server_->stop(); }

  private:
    bool stopped() const { return server_->stopping(); }
    void serve(int fd);
    void flood(Stream& s);
    void closeAfter(Stream& s);
    // Reads until `received` holds `until` bytes or the peer ends its stream (true either way);
    // false on an error or at the deadline.
    bool readInto(Stream& s, std::string& received, size_t until, Clock::time_point deadline);
    bool writeAllOf(Stream& s, std::string_view bytes, Clock::time_point deadline);
    void talkOver(Stream& s);
    void echo(Stream& s);

    const Mode mode_;
    const size_t limit_;
    const int release_;
    std::atomic<bool> resetOnRelease_{false};
    std::unique_ptr<loopback::Server> server_;  // last: its threads use everything above
};

// The four tunnel kinds.
enum class Tunnel { Plain = 0, TlsIn = 1, TlsOut = 2, TlsBoth = 3 };
inline constexpr Tunnel kAllTunnels[] = {Tunnel::Plain, Tunnel::TlsIn, Tunnel::TlsOut,
                                         Tunnel::TlsBoth};

const char* labelOf(Tunnel t);
inline bool clientSpeaksTls(Tunnel t) {
    return t == Tunnel::TlsIn || t == Tunnel::TlsBoth;
}
inline bool serverSpeaksTls(Tunnel t) {
    return t == Tunnel::TlsOut || t == Tunnel::TlsBoth;
}
// The service of one tunnel kind, labelled after it, in the form iniText takes.
std::string tunnelService(Tunnel t, int port, int backendPort);

std::string listeningLine(const std::string& label, int port);
std::string connectionLine(const std::string& label, int port);
std::string closingLine(const std::string& label, int port);

std::map<std::string, int> countByLine(const std::vector<std::string>& lines);
size_t countWithPrefix(const std::vector<std::string>& lines, const std::string& prefix);

// One client connection as the log names it.
struct ClientId {
    std::string label;
    int port;
};

// Every client was accepted once and closed once, and the log holds as many closings as
// connections in all. (A client port may come back for a later connection to the same
// service: loopback reuses ports in TIME_WAIT; each use is one connection.)
void expectEachClosedOnce(const std::vector<std::string>& lines,
                          const std::vector<ClientId>& clients);
// Every connection the log shows as accepted is shown as closed as often as it was accepted.
void expectEveryLoggedConnectionClosedOnce(const std::vector<std::string>& lines);

// The four tunnels' services, each on a port of its own, in front of a plain and a TLS
// backend that both behave as `mode` says; the server certificate is made in a temporary
// folder.
class FourTunnels {
  public:
    explicit FourTunnels(Backend::Mode mode = Backend::Mode::Echo, size_t limit = 0);

    int port(Tunnel t) const { return ports_[static_cast<int>(t)]; }
    Backend& backendFor(Tunnel t) { return serverSpeaksTls(t) ? *tlsBackend : *plainBackend; }
    int backendsLive() const { return plainBackend->live() + tlsBackend->live(); }
    const std::string& pemPath() const { return pem_; }
    // The four services in the form iniText takes.
    std::vector<std::string> services() const;

    std::unique_ptr<Backend> plainBackend;
    std::unique_ptr<Backend> tlsBackend;

  private:
    TempDir certDir_;
    std::string pem_;
    int ports_[4] = {};
};

// The four tunnels under one in-process AppController.
class TunnelRig : public FourTunnels {
  public:
    // `mainLines` go into the settings' [main] section ("handshaketimeout=1\n", say).
    explicit TunnelRig(Backend::Mode mode = Backend::Mode::Echo, size_t limit = 0,
                       const std::string& mainLines = {});

    // Starts the controller and waits until all four services listen.
    bool start();
    // Pumps until every connection has closed, been counted down and been reaped.
    bool waitAllClosed(std::chrono::milliseconds timeout = 30s);
    // Pumps until this process holds no more threads and descriptors than `baseline`.
    bool waitResourcesBack(const Resources& baseline, std::chrono::milliseconds timeout = 20s);
    // The worker serial of the live connection from `clientPort`, or 0.
    uint64_t serialOf(int clientPort) const;

    std::unique_ptr<ControllerHarness> h;
};

// Runs `body` on `n` threads while the test thread pumps the controller's loop; returns
// false if they did not all finish within `timeout` (they are joined in any case, and each
// body must end on its own within its own bounds).
// `onPump`, if given, runs on the user-interface thread between the loop's tasks.
bool runClientsWhilePumping(ControllerHarness& h, int n, const std::function<void(int)>& body,
                            std::chrono::milliseconds timeout,
                            const std::function<void()>& onPump = {});

// A countdown that lets a group of threads meet, with a bound on the wait.
class Rendezvous {
  public:
    explicit Rendezvous(int n) : left_(n) {}
    // False when the others did not all arrive in time.
    bool arriveAndWait(std::chrono::milliseconds timeout);
    void cancelOne();

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int left_;
};

// Failures collected from many threads.
class Failures {
  public:
    void add(const std::string& what);
    int count() const;
    std::string text() const;

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> list_;
    int count_ = 0;
};

}  // namespace soak
