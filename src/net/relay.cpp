#include "net/relay.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "net/connection_record.h"
#include "net/endpoint.h"
#include "net/socket_ops.h"
#include "net/stop_flag.h"

namespace {

// A connection starts with a one-page transfer buffer: enough for interactive traffic, and
// all that thousands of idle connections hold. The first read that fills it marks a bulk
// transfer, which from then on uses the large buffer: several TLS records (16 KiB each) or
// many TCP segments per call.
constexpr size_t kSmallBufferSize = 4096;
constexpr size_t kRelayBufferSize = 64 * 1024;
// Bytes one plain-to-plain direction moves through its pipe per splice call.
constexpr size_t kPipeSize = 1024 * 1024;
// Pipe fills per wake-up before the other direction gets its turn.
constexpr int kSpliceRounds = 16;

enum class CopyResult { Continue, End };

// The kernel-side path of one plain-to-plain direction: bytes go socket -> pipe -> socket
// with splice(), never through user memory. Made only when a read fills the whole relay
// buffer (a bulk transfer); interactive and idle connections never hold a pipe.
class SplicePipe {
  public:
    SplicePipe() = default;
    SplicePipe(const SplicePipe&) = delete;
    SplicePipe& operator=(const SplicePipe&) = delete;
    ~SplicePipe() {
        if (readFd_ >= 0) ::close(readFd_);
        if (writeFd_ >= 0) ::close(writeFd_);
    }

    bool active() const { return readFd_ >= 0; }

    // False when no pipe can be made; the direction then stays on the buffer path.
    bool open() {
        int fds[2];
        if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return false;
        readFd_ = fds[0];
        writeFd_ = fds[1];
        // A larger pipe takes more per call; without the privilege the default stays.
        ::fcntl(writeFd_, F_SETPIPE_SZ, static_cast<int>(kPipeSize));
        return true;
    }

    // Moves what `fromFd` has now to `toFd`, waiting for `toFd` to take every byte.
    CopyResult pass(int fromFd, int toFd, const StopFlag* stop) {
        for (int round = 0; round < kSpliceRounds; ++round) {
            ssize_t in = ::splice(fromFd, nullptr, writeFd_, nullptr, kPipeSize,
                                  SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            if (in == 0) return CopyResult::End;  // the peer closed; the pipe is empty
            if (in < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN) return CopyResult::Continue;
                return CopyResult::End;
            }
            if (!drain(static_cast<size_t>(in), toFd, stop)) return CopyResult::End;
        }
        return CopyResult::Continue;  // more may be waiting: poll reports it at once
    }

  private:
    bool drain(size_t held, int toFd, const StopFlag* stop) {
        while (held > 0) {
            ssize_t out =
                ::splice(readFd_, nullptr, toFd, nullptr, held, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            if (out > 0) {
                held -= static_cast<size_t>(out);
                continue;
            }
            if (out < 0 && errno == EINTR) continue;
            if (out < 0 && errno == EAGAIN) {
                if (waitFor(toFd, POLLOUT, stop, -1) != WaitResult::Ready) return false;
                continue;
            }
            return false;
        }
        return true;
    }

    int readFd_ = -1;
    int writeFd_ = -1;
};

// The relay's transfer buffer, shared by both directions (one is served at a time).
class RelayBuffer {
  public:
    char* data() { return data_.get(); }
    size_t size() const { return size_; }
    // Keeps the first `used` bytes.
    void grow(size_t used) {
        auto larger = std::make_unique_for_overwrite<char[]>(kRelayBufferSize);
        std::memcpy(larger.get(), data_.get(), used);
        data_ = std::move(larger);
        size_ = kRelayBufferSize;
    }

  private:
    std::unique_ptr<char[]> data_ = std::make_unique_for_overwrite<char[]>(kSmallBufferSize);
    size_t size_ = kSmallBufferSize;
};

// One direction of the relay.
struct Direction {
    Endpoint& from;
    Endpoint& to;
    bool plainToPlain;
    SplicePipe pipe;
};

// Reads what `from` has now and writes it to `to`. A TLS source is drained (readAgain) into
// the buffer before one write, so several records leave in one system call; a plain source
// is written after every read, as it reports nothing further to drain.
CopyResult copyAvailable(Direction& d, RelayBuffer& buffer, const StopFlag* stop) {
    if (d.pipe.active()) return d.pipe.pass(d.from.socket(), d.to.socket(), stop);
    auto& source = static_cast<PlainEndpoint&>(d.from);
    size_t filled = 0;
    auto flush = [&] {
        bool ok = filled == 0 || d.to.write(buffer.data(), filled) > 0;
        filled = 0;
        return ok;
    };
    for (;;) {
        long n = d.from.read(buffer.data() + filled, buffer.size() - filled);
        if (n <= 0) {
            // Bytes read before a close or failure are still passed on.
            if (!flush() || n < 0) return CopyResult::End;
            return source.readAgain != 0 ? CopyResult::Continue : CopyResult::End;
        }
        filled += static_cast<size_t>(n);
        if (filled == buffer.size() && buffer.size() < kRelayBufferSize) buffer.grow(filled);
        if (source.readAgain != 0 && filled < buffer.size()) continue;
        const bool bulk = filled == kRelayBufferSize;
        if (!flush()) return CopyResult::End;
        if (source.readAgain != 0) continue;
        if (bulk && d.plainToPlain && d.pipe.open())
            return d.pipe.pass(d.from.socket(), d.to.socket(), stop);
        return CopyResult::Continue;
    }
}

SslEndpoint* asTls(Endpoint& e) {
    return dynamic_cast<SslEndpoint*>(&e);
}

// A TLS endpoint in the relay reads ahead: one receive call takes as many records as the
// buffer holds instead of a header and then a body. Records held that way are invisible to
// poll; the endpoint reports them through readAgain, and copyAvailable drains them.
void enableReadAhead(Endpoint& e) {
    if (SslEndpoint* tls = asTls(e)) {
        SSL_set_default_read_buffer_len(tls->ssl, kRelayBufferSize);
        SSL_set_read_ahead(tls->ssl, 1);
    }
}

}  // namespace

void relay(Endpoint& client, Endpoint& server, SessionHost& host) {
    const StopFlag& stop = host.stopSignal();
    RelayBuffer buffer;
    const int clientFd = client.socket();
    const int serverFd = server.socket();
    setNonBlocking(clientFd, true);
    setNonBlocking(serverFd, true);
    enableReadAhead(client);
    enableReadAhead(server);
    const bool plain = asTls(client) == nullptr && asTls(server) == nullptr;
    Direction up{client, server, plain, {}};
    Direction down{server, client, plain, {}};
    pollfd fds[3] = {{clientFd, POLLIN, 0}, {serverFd, POLLIN, 0}, {stop.wakeFd(), POLLIN, 0}};
    const nfds_t count = stop.wakeFd() >= 0 ? 3 : 2;
    const int timeout = stop.wakeFd() >= 0 ? -1 : 50;
    while (stop.load() == 0) {
        fds[0].revents = fds[1].revents = 0;
        int n = ::poll(fds, count, timeout);
        if (n < 0) {
            if (errno == EINTR) continue;
            host.logMessage("select() error");
            return;
        }
        if (n == 0) continue;
        if (stop.load() != 0) return;
        // Client side first; the server side is served in the same pass when both are ready,
        // since poll reports both at once.
        if (fds[0].revents != 0 && copyAvailable(up, buffer, &stop) == CopyResult::End) {
            return;
        }
        if (fds[1].revents != 0 && copyAvailable(down, buffer, &stop) == CopyResult::End) {
            return;
        }
    }
}
