#include "net/relay.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/unique_fd.h"
#include "net/connection_record.h"
#include "net/endpoint.h"
#include "net/socket_ops.h"
#include "net/stop_flag.h"

namespace {

// A direction starts with a one-page buffer: enough for interactive traffic. The first read
// that fills it marks a bulk transfer, which then uses the large buffer (several TLS records
// or many TCP segments per call). Once the transfer has been quiet for kQuietAfter the large
// buffer, the splice pipe and the TLS layer's large reads are given back, so a connection
// that is idle after a bulk transfer holds what one that never carried one holds.
constexpr size_t kSmallBufferSize = 4096;
constexpr size_t kLargeBufferSize = 64 * 1024;
constexpr std::chrono::seconds kQuietAfter{1};
// The pipe size asked for a plain-to-plain direction: bytes moved per splice call.
constexpr size_t kPipeSize = 1024 * 1024;
// Reads one direction makes per step before the other direction gets its turn.
constexpr int kReadsPerTurn = 16;

constexpr short kErrorEvents = POLLERR | POLLHUP | POLLNVAL;

// Splice pipes open in the whole process, held under splicePipeLimit().
std::atomic<int> openPipes{0};

// The bytes of one direction that have been read and not yet written. Small buffers come
// from the heap; large ones are mapped on their own, so giving one back returns its memory
// to the system at once instead of leaving it in an allocator's free lists.
class TransferBuffer {
  public:
    TransferBuffer() = default;
    TransferBuffer(const TransferBuffer&) = delete;
    TransferBuffer& operator=(const TransferBuffer&) = delete;
    ~TransferBuffer() { release(); }

    bool allocated() const { return data_ != nullptr; }
    bool large() const { return capacity_ == kLargeBufferSize; }
    size_t capacity() const { return capacity_; }
    size_t pending() const { return end_ - begin_; }
    const char* pendingData() const { return data_ + begin_; }
    char* space() { return data_ + end_; }
    size_t spaceLeft() const { return capacity_ - end_; }
    void filled(size_t n) { end_ += n; }
    void consumed(size_t n) {
        begin_ += n;
        if (begin_ == end_) begin_ = end_ = 0;
    }

    // Makes an empty buffer of the given size; false when no memory could be had.
    bool allocate(size_t size) {
        release();
        if (size == kLargeBufferSize) {
            void* p =
                ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (p == MAP_FAILED) return false;
            data_ = static_cast<char*>(p);
        } else {
            data_ = new (std::nothrow) char[size];
            if (data_ == nullptr) return false;
        }
        capacity_ = size;
        return true;
    }
    // Adds `bytes` to the pending ones, making room as needed.
    bool append(std::string_view bytes) {
        if (bytes.empty()) return true;
        if (!allocated() && !allocate(kSmallBufferSize)) return false;
        if (spaceLeft() < bytes.size()) {
            std::unique_ptr<char[]> kept(new (std::nothrow) char[pending() + bytes.size()]);
            if (!kept) return false;
            // Ahead-of-relay bytes are at most a line reader's cap: held on the heap.
            const size_t n = pending();
            std::memcpy(kept.get(), pendingData(), n);
            release();
            data_ = kept.release();
            capacity_ = n + bytes.size();
            end_ = n;
        }
        std::memcpy(space(), bytes.data(), bytes.size());
        filled(bytes.size());
        return true;
    }
    void release() {
        if (data_ != nullptr) {
            if (capacity_ == kLargeBufferSize) {
                ::munmap(data_, capacity_);
            } else {
                delete[] data_;
            }
        }
        data_ = nullptr;
        capacity_ = begin_ = end_ = 0;
    }

  private:
    char* data_ = nullptr;
    size_t capacity_ = 0;
    size_t begin_ = 0;
    size_t end_ = 0;
};

// The kernel-side path of one plain-to-plain direction: bytes go socket -> pipe -> socket
// with splice(), never through user memory. Made only during a bulk transfer; interactive
// and idle connections hold no pipe.
class SplicePipe {
  public:
    SplicePipe() = default;
    SplicePipe(const SplicePipe&) = delete;
    SplicePipe& operator=(const SplicePipe&) = delete;
    ~SplicePipe() { close(); }

    bool active() const { return readFd_.valid(); }
    size_t held() const { return held_; }
    size_t capacity() const { return capacity_; }

    // False when no pipe can be made (past the pipes' share of descriptors, say); the
    // direction then stays on the buffer path.
    bool open() {
        static const int limit = splicePipeLimit();
        if (openPipes.fetch_add(1, std::memory_order_relaxed) >= limit) {
            openPipes.fetch_sub(1, std::memory_order_relaxed);
            return false;
        }
        int fds[2];
        if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
            openPipes.fetch_sub(1, std::memory_order_relaxed);
            return false;
        }
        readFd_.reset(fds[0]);
        writeFd_.reset(fds[1]);
        // A larger pipe takes more per call; without the privilege the default stays.
        ::fcntl(writeFd_.get(), F_SETPIPE_SZ, static_cast<int>(kPipeSize));
        int size = ::fcntl(writeFd_.get(), F_GETPIPE_SZ);
        capacity_ = size > 0 ? static_cast<size_t>(size) : kPipeSize;
        return true;
    }
    void close() {
        if (!active()) return;
        readFd_.reset();
        writeFd_.reset();
        held_ = 0;
        openPipes.fetch_sub(1, std::memory_order_relaxed);
    }

    // Moves what `fromFd` has now into the pipe (which is empty).
    IoResult fill(int fromFd) {
        for (;;) {
            ssize_t n = ::splice(fromFd, nullptr, writeFd_.get(), nullptr, capacity_,
                                 SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            if (n > 0) {
                held_ = static_cast<size_t>(n);
                return {IoStatus::Data, held_, 0, false};
            }
            if (n == 0) return {IoStatus::Closed, 0, 0, false};
            if (errno == EINTR) continue;
            if (errno == EAGAIN) return {IoStatus::WouldBlock, 0, POLLIN, false};
            return {IoStatus::Error, 0, 0, false};
        }
    }
    // Moves what the pipe holds on to `toFd`, as much as it takes now.
    IoResult drain(int toFd) {
        for (;;) {
            ssize_t n = ::splice(readFd_.get(), nullptr, toFd, nullptr, held_,
                                 SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            if (n > 0) {
                held_ -= static_cast<size_t>(n);
                return {IoStatus::Data, static_cast<size_t>(n), 0, false};
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) return {IoStatus::WouldBlock, 0, POLLOUT, false};
            return {IoStatus::Error, 0, 0, false};
        }
    }

  private:
    UniqueFd readFd_;
    UniqueFd writeFd_;
    size_t capacity_ = 0;
    size_t held_ = 0;
};

}  // namespace

// One direction: reads `from`, writes `to`.
struct Relay::Flow {
    Flow(Endpoint& source, Endpoint& destination)
        : from(source),
          to(destination),
          rawToRaw(source.rawSocket() && destination.rawSocket()),
          // A plain socket shows waiting bytes to poll; a TLS layer may already hold some.
          readWait(source.rawSocket() ? POLLIN : 0) {}

    Endpoint& from;
    Endpoint& to;
    const bool rawToRaw;
    TransferBuffer buffer;
    SplicePipe pipe;
    // 0: a read (write) may be tried; otherwise the events its last try waits for.
    short readWait;
    short writeWait = 0;
    bool sourceEnded = false;
    bool finished = false;    // the end was passed on to `to`
    bool yielded = false;     // stopped for the other direction's turn with more to do
    bool bulk = false;        // a read has filled a whole buffer since the last quiet
    uint64_t moved = 0;       // bytes written to `to`
    bool progressed = false;  // bytes moved in the current step

    size_t pending() const { return pipe.active() ? pipe.held() : buffer.pending(); }

    // Takes the readiness poll reported for the two sockets.
    void noteEvents(short fromRevents, short toRevents) {
        if (readWait != 0 && (fromRevents & (readWait | kErrorEvents)) != 0) readWait = 0;
        if (writeWait != 0 && (toRevents & (writeWait | kErrorEvents)) != 0) writeWait = 0;
    }

    // Does what can be done now. False when the connection has failed.
    bool pump() {
        yielded = false;
        int reads = 0;
        for (;;) {
            if (finished) return true;
            if (pending() > 0) {
                if (writeWait != 0) return true;
                IoResult r = pipe.active() ? pipe.drain(to.socket())
                                           : to.send(buffer.pendingData(), buffer.pending());
                if (r.status == IoStatus::WouldBlock) {
                    writeWait = r.waitEvents;
                    return true;
                }
                if (r.status != IoStatus::Data) return false;
                if (!pipe.active()) buffer.consumed(r.bytes);
                moved += r.bytes;
                progressed = true;
                continue;
            }
            if (sourceEnded) {
                if (writeWait != 0) return true;
                IoResult r = to.shutdownSend();
                if (r.status == IoStatus::WouldBlock) {
                    writeWait = r.waitEvents;
                    return true;
                }
                // A destination that cannot be told any more is gone: nothing is left to do
                // in this direction either way.
                finished = true;
                releaseBuffers();
                return true;
            }
            if (readWait != 0) {
                // An interactive connection that waits for its peer holds no buffer.
                if (!bulk) buffer.release();
                return true;
            }
            if (reads == kReadsPerTurn) {
                yielded = true;
                return true;
            }
            ++reads;
            if (!read()) return false;
        }
    }

    // One read into the buffer or the pipe. False when the source failed.
    bool read() {
        if (bulk && rawToRaw && !pipe.active()) {
            // Plain to plain in bulk: from here on the bytes stay in the kernel. Without a
            // pipe (out of descriptors) the buffer path goes on.
            if (pipe.open()) buffer.release();
        }
        IoResult r;
        size_t asked = 0;
        if (pipe.active()) {
            asked = pipe.capacity();
            r = pipe.fill(from.socket());
        } else {
            const size_t wanted = bulk ? kLargeBufferSize : kSmallBufferSize;
            if (buffer.capacity() != wanted && !buffer.allocate(wanted)) return false;
            asked = buffer.spaceLeft();
            r = from.receive(buffer.space(), asked);
            if (r.status == IoStatus::Data) buffer.filled(r.bytes);
        }
        switch (r.status) {
            case IoStatus::Data:
                progressed = true;
                if (r.bytes == asked && !bulk) {
                    bulk = true;
                    from.setBulkReads(true);
                } else if (r.bytes < asked && !r.more) {
                    // The socket most likely has nothing more now; poll says when it has.
                    readWait = POLLIN;
                }
                return true;
            case IoStatus::WouldBlock:
                readWait = r.waitEvents;
                return true;
            case IoStatus::Closed:
                sourceEnded = true;
                return true;
            case IoStatus::Error:
                break;
        }
        return false;
    }

    // What quieten() would give back. Bytes waiting for a stalled destination keep theirs,
    // and the relay then waits for that destination rather than for a quiet spell.
    bool holdsIdleResources() const {
        return pending() == 0 && (bulk || pipe.active() || buffer.allocated());
    }

    // After a quiet spell: back to the small footprint (bytes still waiting for a stalled
    // destination stay where they are).
    void quieten() {
        if (pending() > 0) return;
        if (bulk) from.setBulkReads(false);
        bulk = false;
        releaseBuffers();
    }

    void releaseBuffers() {
        pipe.close();
        buffer.release();
    }
};

Relay::Relay(Endpoint& client, Endpoint& server, const RelayLimits& limits, Clock::time_point now)
    : limits_(limits),
      up_(std::make_unique<Flow>(client, server)),
      down_(std::make_unique<Flow>(server, client)),
      lastActivity_(now) {}

Relay::~Relay() = default;

void Relay::queueToServer(std::string_view bytes) {
    if (!up_->buffer.append(bytes)) up_->sourceEnded = true;
}

void Relay::queueToClient(std::string_view bytes) {
    if (!down_->buffer.append(bytes)) down_->sourceEnded = true;
}

Relay::Wait Relay::wait() const {
    Wait w;
    if (done_) return w;
    auto interest = [](const Flow& f, short& fromEvents, short& toEvents) {
        if (f.finished) return;
        if (f.pending() > 0 || f.sourceEnded) {
            toEvents |= f.writeWait;
        } else {
            fromEvents |= f.readWait;
        }
    };
    interest(*up_, w.clientEvents, w.serverEvents);
    interest(*down_, w.serverEvents, w.clientEvents);
    if (up_->yielded || down_->yielded) {
        w.ready = true;
        return w;
    }
    auto earlier = [&w](Clock::time_point t) { w.until = std::min(w.until, t); };
    if (limits_.idleTimeout.count() > 0) earlier(lastActivity_ + limits_.idleTimeout);
    if (up_->finished != down_->finished) earlier(lastActivity_ + limits_.lingerTimeout);
    if (up_->holdsIdleResources() || down_->holdsIdleResources()) {
        earlier(lastActivity_ + kQuietAfter);
    }
    return w;
}

void Relay::step(short clientRevents, short serverRevents, Clock::time_point now) {
    if (done_) return;
    up_->noteEvents(clientRevents, serverRevents);
    down_->noteEvents(serverRevents, clientRevents);
    up_->progressed = down_->progressed = false;
    if (!up_->pump() || !down_->pump()) {
        done_ = true;
        end_ = RelayEnd::Failed;
        return;
    }
    if (up_->finished && down_->finished) {
        done_ = true;
        end_ = RelayEnd::Finished;
        return;
    }
    evaluateDeadlines(now, up_->progressed || down_->progressed);
}

void Relay::evaluateDeadlines(Clock::time_point now, bool moved) {
    if (moved) {
        lastActivity_ = now;
        return;
    }
    const auto quiet = now - lastActivity_;
    if (limits_.idleTimeout.count() > 0 && quiet >= limits_.idleTimeout) {
        done_ = true;
        end_ = RelayEnd::IdleTimeout;
        return;
    }
    if (up_->finished != down_->finished && quiet >= limits_.lingerTimeout) {
        done_ = true;
        end_ = RelayEnd::LingerTimeout;
        return;
    }
    if (quiet >= kQuietAfter) {
        up_->quieten();
        down_->quieten();
    }
}

bool Relay::done() const {
    return done_;
}
RelayEnd Relay::end() const {
    return end_;
}
uint64_t Relay::bytesToServer() const {
    return up_->moved;
}
uint64_t Relay::bytesToClient() const {
    return down_->moved;
}

bool Relay::toClientEnded() const {
    return down_->finished;
}

bool Relay::toServerEnded() const {
    return up_->finished;
}

void TrafficCounter::update(const Relay& relay) {
    if (relay.bytesToServer() != countedUp_) {
        record_.bytesFromClient.fetch_add(relay.bytesToServer() - countedUp_,
                                          std::memory_order_relaxed);
        countedUp_ = relay.bytesToServer();
    }
    if (relay.bytesToClient() != countedDown_) {
        record_.bytesToClient.fetch_add(relay.bytesToClient() - countedDown_,
                                        std::memory_order_relaxed);
        countedDown_ = relay.bytesToClient();
    }
}

RelayEnd relay(Endpoint& client, Endpoint& server, SessionHost& host, const RelayLimits& limits,
               std::string_view aheadToServer, std::string_view aheadToClient) {
    const StopFlag& stop = host.stopSignal();
    setNonBlocking(client.socket(), true);
    setNonBlocking(server.socket(), true);
    Relay relay(client, server, limits, Relay::Clock::now());
    relay.queueToServer(aheadToServer);
    relay.queueToClient(aheadToClient);
    pollfd fds[3] = {{-1, 0, 0}, {-1, 0, 0}, {stop.wakeFd(), POLLIN, 0}};
    const nfds_t count = stop.wakeFd() >= 0 ? 3 : 2;
    short clientRevents = 0, serverRevents = 0;
    // The record's counts grow by what each step moved.
    TrafficCounter traffic(host.record());
    for (;;) {
        if (stop.load() != 0) return RelayEnd::Stopped;
        relay.step(clientRevents, serverRevents, Relay::Clock::now());
        traffic.update(relay);
        if (relay.done()) return relay.end();
        const Relay::Wait w = relay.wait();
        fds[0] = {w.clientEvents != 0 ? client.socket() : -1, w.clientEvents, 0};
        fds[1] = {w.serverEvents != 0 ? server.socket() : -1, w.serverEvents, 0};
        fds[2].revents = 0;
        int timeout = -1;
        if (w.ready) {
            timeout = 0;
        } else if (w.until != Relay::Clock::time_point::max()) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(w.until - Relay::Clock::now());
            timeout = static_cast<int>(std::clamp<int64_t>(left.count(), 0, 24 * 3600 * 1000));
        }
        // Without a wake descriptor a stop request is still seen within 50 ms.
        if (count == 2 && (timeout < 0 || timeout > 50)) timeout = 50;
        int n = ::poll(fds, count, timeout);
        if (n < 0) {
            if (errno == EINTR) {
                clientRevents = serverRevents = 0;
                continue;
            }
            host.logMessage("select() error");
            return RelayEnd::WaitError;
        }
        clientRevents = fds[0].revents;
        serverRevents = fds[1].revents;
    }
}
