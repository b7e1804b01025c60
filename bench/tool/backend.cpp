/*
 * Runs the benchmark backend: each EventLoop owns one epoll instance plus its own listening socket
 * per configured port. It accepts nonblocking connections and drives each one through a small
 * state machine: an optional TLS handshake, a 9-byte header, then upload, download or echo.
 * runBackend builds one server TLS context per port and creates every loop before printing the
 * ready line. It then runs each loop on its own thread until the deadline or until a signal sets
 * gStop. A connection that spends its step budget without blocking goes on a list served next pass
 * without waiting for epoll, and a connection closed mid-pass is freed only at the pass's end.
 */
#include "backend.h"

#include <openssl/err.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <unordered_set>

#include "net_util.h"

namespace bench {
namespace {

// Set by the SIGTERM/SIGINT handler and read by every loop once per pass, so all threads stop
// within one epoll timeout.
std::atomic<bool> gStop{false};

void onSignal(int) {
    gStop.store(true);
}

// Size of the shared upload sink and download source; one Upload or Download step moves at most
// this many bytes.
constexpr size_t kChunk = 256 * 1024;
// Largest piece taken per Echo step; it goes into out and is written back whole before the next
// read.
constexpr size_t kEchoChunk = 16 * 1024;
// Steps one connection may take before the loop serves the others.
constexpr int kStepBudget = 1024;

// WantRead/WantWrite name the readiness to wait for, and TLS can need either one for either call;
// Closed covers end of stream and every hard error.
enum class Io { Ok, WantRead, WantWrite, Closed };

// Common base of everything epoll's data.ptr points at; run reads isListener to pick the real type
// before casting.
struct Handle {
    bool isListener;
};

struct Listener : Handle {
    int fd = -1;
    SSL_CTX* tls = nullptr;
};

// Per-connection state, allocated by acceptAll and kept in live_ until destroy.
struct Conn : Handle {
    enum State { Handshake, Header, Upload, Download, Echo };
    int fd = -1;
    SSL* ssl = nullptr;
    State state = Header;
    // Bytes of the current 9-byte request gathered so far; headerLength counts them across partial
    // reads.
    unsigned char header[9];
    size_t headerLength = 0;
    // Bytes still to receive in Upload or still to send in Download.
    uint64_t remaining = 0;
    std::string out;  // bytes still to send before anything else is done
    size_t outOffset = 0;
    // The epoll mask last registered, so serve issues EPOLL_CTL_MOD only when step asks for a
    // different one.
    uint32_t events = 0;
    bool queued = false;  // in the loop's "serve again" list
};

// A zero-byte recv means the peer closed and maps to Closed; EINTR retries; an empty nonblocking
// socket gives WantRead.
Io ioRead(Conn& c, void* buffer, size_t n, size_t& got) {
    got = 0;
    if (c.ssl != nullptr) {
        int r = SSL_read(c.ssl, buffer, static_cast<int>(n));
        if (r > 0) {
            got = static_cast<size_t>(r);
            return Io::Ok;
        }
        int e = SSL_get_error(c.ssl, r);
        if (e == SSL_ERROR_WANT_READ) return Io::WantRead;
        if (e == SSL_ERROR_WANT_WRITE) return Io::WantWrite;
        // Clears this thread's OpenSSL error queue so a stale entry cannot change the result of a
        // later SSL_get_error on another connection.
        ERR_clear_error();
        return Io::Closed;
    }
    for (;;) {
        ssize_t r = ::recv(c.fd, buffer, n, 0);
        if (r > 0) {
            got = static_cast<size_t>(r);
            return Io::Ok;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Io::WantRead;
        return Io::Closed;
    }
}

// Mirror of ioRead for sending; MSG_NOSIGNAL makes a send to a vanished peer return EPIPE, mapped
// to Closed, instead of raising SIGPIPE.
Io ioWrite(Conn& c, const void* data, size_t n, size_t& put) {
    put = 0;
    if (c.ssl != nullptr) {
        int r = SSL_write(c.ssl, data, static_cast<int>(n));
        if (r > 0) {
            put = static_cast<size_t>(r);
            return Io::Ok;
        }
        int e = SSL_get_error(c.ssl, r);
        if (e == SSL_ERROR_WANT_READ) return Io::WantRead;
        if (e == SSL_ERROR_WANT_WRITE) return Io::WantWrite;
        ERR_clear_error();
        return Io::Closed;
    }
    for (;;) {
        ssize_t r = ::send(c.fd, data, n, MSG_NOSIGNAL);
        if (r >= 0) {
            put = static_cast<size_t>(r);
            return Io::Ok;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return Io::WantWrite;
        return Io::Closed;
    }
}

// One thread's server: its own epoll set, listeners and connections; loops share only the TLS
// contexts and gStop.
class EventLoop {
  public:
    EventLoop(const std::vector<BackendPort>& ports, const std::vector<SSL_CTX*>& contexts)
        : sink_(new char[kChunk]), source_(new char[kChunk]), echo_(new char[kEchoChunk]) {
        // Fills the download source once with a repeating a..z pattern; every Download writes from
        // this buffer.
        for (size_t i = 0; i < kChunk; ++i) source_[i] = static_cast<char>('a' + i % 26);
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        for (size_t i = 0; i < ports.size(); ++i) {
            auto l = std::make_unique<Listener>();
            l->isListener = true;
            l->fd = listenLoopback(ports[i].port);
            l->tls = contexts[i];
            // A failed listen marks the loop not ok but still tries the remaining ports;
            // runBackend then exits.
            if (l->fd < 0) {
                ok_ = false;
                continue;
            }
            setNonBlocking(l->fd, true);
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.ptr = l.get();
            ::epoll_ctl(epoll_, EPOLL_CTL_ADD, l->fd, &ev);
            listeners_.push_back(std::move(l));
        }
    }

    ~EventLoop() {
        // Copied first because destroy erases from live_; connections are deleted at once since no
        // pass is in progress.
        std::vector<Conn*> open(live_.begin(), live_.end());
        for (Conn* c : open) destroy(c, false);
        for (auto& l : listeners_) ::close(l->fd);
        ::close(epoll_);
    }

    bool ok() const { return ok_ && epoll_ >= 0; }

    // Each pass waits for events, serves them, serves the connections queued by the previous pass,
    // then frees those closed during the pass.
    void run(Clock::time_point deadline) {
        epoll_event events[256];
        while (!gStop.load() && Clock::now() < deadline) {
            // With queued work, epoll_wait only polls; otherwise 200 ms bounds how late a stop or
            // the deadline is noticed.
            int timeout = again_.empty() ? 200 : 0;
            int n = ::epoll_wait(epoll_, events, 256, timeout);
            for (int i = 0; i < n; ++i) {
                auto* h = static_cast<Handle*>(events[i].data.ptr);
                if (h->isListener) {
                    acceptAll(*static_cast<Listener*>(h));
                } else {
                    serve(static_cast<Conn*>(h));
                }
            }
            std::vector<Conn*> again;
            // Swapped out so serve can requeue a connection into a fresh again_ while this list is
            // being walked.
            again.swap(again_);
            for (Conn* c : again) {
                c->queued = false;
                serve(c);
            }
            // Deleting only here keeps every pointer in events and again valid for the whole pass;
            // serve sees fd -1 on a closed one and skips it.
            for (Conn* c : dead_) delete c;
            dead_.clear();
        }
    }

  private:
    // Accepts at most 256 connections per wakeup and stops at the first accept failure, such as an
    // empty queue.
    void acceptAll(Listener& l) {
        for (int i = 0; i < 256; ++i) {
            int fd = ::accept4(l.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) return;
            setNoDelay(fd);
            auto* c = new Conn();
            c->isListener = false;
            c->fd = fd;
            if (l.tls != nullptr) {
                c->ssl = SSL_new(l.tls);
                SSL_set_fd(c->ssl, fd);
                SSL_set_accept_state(c->ssl);
                c->state = Conn::Handshake;
            }
            // Starts with EPOLLIN; serve switches the mask to whatever step later asks for.
            c->events = EPOLLIN;
            epoll_event ev{};
            ev.events = c->events;
            ev.data.ptr = c;
            ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
            live_.insert(c);
            // Served at once so a handshake or request that has already arrived starts without
            // waiting for the next epoll event.
            serve(c);
        }
    }

    // Runs step, then destroys the connection, queues it for the next pass when its budget ran
    // out, or registers the readiness step is waiting for.
    void serve(Conn* c) {
        if (c->fd < 0) return;  // closed earlier in this pass
        uint32_t want = 0;
        if (!step(*c, want)) {
            destroy(c, true);
            return;
        }
        if (want == 0) {
            // The queued flag keeps a connection from entering again_ twice when both an event and
            // the queue serve it in one pass.
            if (!c->queued) {
                c->queued = true;
                again_.push_back(c);
            }
            return;
        }
        if (want != c->events) {
            c->events = want;
            epoll_event ev{};
            ev.events = want;
            ev.data.ptr = c;
            ::epoll_ctl(epoll_, EPOLL_CTL_MOD, c->fd, &ev);
        }
    }

    // later defers the delete to the end of run's pass; fd -1 marks the object dead for any
    // further serve in that pass.
    void destroy(Conn* c, bool later) {
        if (c->ssl != nullptr) {
            SSL_shutdown(c->ssl);
            ERR_clear_error();
            SSL_free(c->ssl);
        }
        ::close(c->fd);
        c->fd = -1;
        live_.erase(c);
        if (later) {
            dead_.push_back(c);
        } else {
            delete c;
        }
    }

    static uint32_t eventsFor(Io r) { return r == Io::WantWrite ? EPOLLOUT : EPOLLIN; }

    // Advances the connection until it would block (`want` set) or its budget is spent
    // (`want` 0). False when the connection is over.
    bool step(Conn& c, uint32_t& want) {
        // Each iteration does one unit of work: a handshake attempt, one write of pending out, or
        // one action of the current state.
        for (int budget = 0; budget < kStepBudget; ++budget) {
            if (c.state == Conn::Handshake) {
                int r = SSL_do_handshake(c.ssl);
                if (r == 1) {
                    c.state = Conn::Header;
                    continue;
                }
                int e = SSL_get_error(c.ssl, r);
                if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
                    // The mask follows the direction OpenSSL asks for, which during a handshake
                    // can be a write.
                    want = e == SSL_ERROR_WANT_WRITE ? EPOLLOUT : EPOLLIN;
                    return true;
                }
                ERR_clear_error();
                return false;
            }
            size_t n = 0;
            // While out holds unsent bytes nothing else runs, so a 'K' or echoed piece is fully
            // sent before the next read and replies stay in request order.
            if (c.outOffset < c.out.size()) {
                Io r = ioWrite(c, c.out.data() + c.outOffset, c.out.size() - c.outOffset, n);
                if (r == Io::Closed) return false;
                if (r != Io::Ok) {
                    want = eventsFor(r);
                    return true;
                }
                c.outOffset += n;
                if (c.outOffset == c.out.size()) {
                    c.out.clear();
                    c.outOffset = 0;
                }
                continue;
            }
            Io r = Io::Ok;
            switch (c.state) {
                // Already handled above; listed so the switch names every state.
                case Conn::Handshake:
                    break;
                case Conn::Header:
                    r = ioRead(c, c.header + c.headerLength, sizeof c.header - c.headerLength, n);
                    if (r != Io::Ok) break;
                    c.headerLength += n;
                    // A first byte 'E' switches to echo at once, even with fewer than 9 bytes in:
                    // the header bytes read so far become the first echoed piece. For example, 64
                    // echo bytes arrive as 9 here and the other 55 through Echo reads.
                    if (c.header[0] == 'E') {
                        c.state = Conn::Echo;
                        c.out.assign(reinterpret_cast<char*>(c.header), c.headerLength);
                        c.headerLength = 0;
                    } else if (c.headerLength == sizeof c.header) {
                        if (!startRequest(c)) return false;
                    }
                    break;
                case Conn::Upload:
                    // Asks only for what the upload still owes, so bytes of a following request
                    // are never swallowed into sink_.
                    r = ioRead(c, sink_.get(), std::min<uint64_t>(c.remaining, kChunk), n);
                    if (r != Io::Ok) break;
                    c.remaining -= n;
                    if (c.remaining == 0) {
                        // The next iteration sends this one-byte ack before the next header is
                        // read.
                        c.out = "K";
                        c.state = Conn::Header;
                    }
                    break;
                case Conn::Download:
                    // Checked before writing so a 'D' request with count 0 returns straight to
                    // Header.
                    if (c.remaining == 0) {
                        c.state = Conn::Header;
                        break;
                    }
                    r = ioWrite(c, source_.get(), std::min<uint64_t>(c.remaining, kChunk), n);
                    if (r == Io::Ok) c.remaining -= n;
                    break;
                case Conn::Echo:
                    r = ioRead(c, echo_.get(), kEchoChunk, n);
                    // The piece just read becomes out and is sent back by the next iteration
                    // before another read.
                    if (r == Io::Ok) c.out.assign(echo_.get(), n);
                    break;
            }
            if (r == Io::Closed) return false;
            if (r != Io::Ok) {
                want = eventsFor(r);
                return true;
            }
        }
        // Budget spent without blocking: want 0 tells serve to queue the connection for the next
        // pass.
        want = 0;
        return true;
    }

    // Decodes the full header and resets headerLength for the next request; an unknown command
    // ends the connection.
    static bool startRequest(Conn& c) {
        const char command = static_cast<char>(c.header[0]);
        const uint64_t count = decodeCount(c.header);
        c.headerLength = 0;
        switch (command) {
            case 'U':
                c.remaining = count;
                c.state = Conn::Upload;
                // A zero-byte upload is acknowledged at once, since no Upload step would ever
                // reach zero remaining.
                if (count == 0) {
                    c.out = "K";
                    c.state = Conn::Header;
                }
                return true;
            case 'D':
                c.remaining = count;
                c.state = Conn::Download;
                return true;
            case 'I':
                // Answered as one newline-terminated line so the client can read up to the
                // newline.
                c.out = (c.ssl != nullptr ? describeTls(c.ssl) : std::string("plain")) + "\n";
                return true;
            default:
                return false;
        }
    }

    int epoll_ = -1;
    bool ok_ = true;
    std::vector<std::unique_ptr<Listener>> listeners_;
    std::unique_ptr<char[]> sink_, source_, echo_;
    // again_ holds connections to serve next pass without an event; dead_ holds those closed this
    // pass, deleted at its end.
    std::vector<Conn*> again_, dead_;
    struct PtrHash {
        size_t operator()(const Conn* c) const { return std::hash<const void*>()(c); }
    };
    // Every connection still open, so the loop can close them when it ends.
    std::unordered_set<Conn*, PtrHash> live_;
};

}  // namespace

// Builds the contexts and every loop before announcing readiness, so "backend ready" means all
// ports listen on every loop.
int runBackend(const BackendOptions& options) {
    raiseFileLimit();
    // Ignored so writing to a peer that has gone yields an error result instead of ending the
    // process.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);
    std::vector<SSL_CTX*> contexts;
    for (const BackendPort& p : options.ports) {
        SSL_CTX* ctx = nullptr;
        // An empty PEM path leaves a null context, which makes the port plain.
        if (!p.pemFile.empty()) {
            ctx = newServerContext(p.pemFile, options.tickets);
            if (ctx == nullptr) {
                std::fprintf(stderr, "backend: cannot load %s: %s\n", p.pemFile.c_str(),
                             lastTlsError().c_str());
                return 1;
            }
            // One receive call takes several records: the backend spends less of the shared
            // CPU on system calls, whatever the contender.
            SSL_CTX_set_read_ahead(ctx, 1);
            SSL_CTX_set_default_read_buffer_len(ctx, 64 * 1024);
        }
        contexts.push_back(ctx);
    }
    std::vector<std::unique_ptr<EventLoop>> loops;
    // Each loop opens its own socket on every port; one failure makes the whole backend exit 1.
    for (int i = 0; i < options.threads; ++i) {
        loops.push_back(std::make_unique<EventLoop>(options.ports, contexts));
        if (!loops.back()->ok()) {
            std::fprintf(stderr, "backend: cannot listen on every port\n");
            return 1;
        }
    }
    std::printf("backend ready\n");
    std::fflush(stdout);
    const auto deadline = Clock::now() + std::chrono::seconds(options.maxSeconds);
    std::vector<std::thread> threads;
    // The lambda holds a reference into loops, which stays unchanged until every thread has
    // joined.
    for (auto& loop : loops) threads.emplace_back([&loop, deadline] { loop->run(deadline); });
    for (auto& t : threads) t.join();
    // Loops are destroyed first so every connection's SSL is freed before the contexts it was made
    // from.
    loops.clear();
    for (SSL_CTX* ctx : contexts) SSL_CTX_free(ctx);
    return 0;
}

}  // namespace bench
