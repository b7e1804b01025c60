#include "net/relay.h"

#include <poll.h>

#include <cerrno>
#include <memory>

#include "net/connection_record.h"
#include "net/endpoint.h"
#include "net/socket_ops.h"
#include "net/stop_flag.h"

namespace {

// Large enough to take a whole TLS record (16 KiB) or several TCP segments per call.
constexpr size_t kRelayBufferSize = 64 * 1024;

enum class CopyResult { Continue, End };

// Reads what `from` has now and writes it to `to`, draining data the TLS layer already holds.
CopyResult copyAvailable(Endpoint& from, Endpoint& to, char* buffer) {
    auto& source = static_cast<PlainEndpoint&>(from);
    for (;;) {
        long n = from.read(buffer, kRelayBufferSize);
        if (n < 0) return CopyResult::End;
        if (n == 0) return source.readAgain != 0 ? CopyResult::Continue : CopyResult::End;
        if (to.write(buffer, static_cast<size_t>(n)) <= 0) return CopyResult::End;
        if (source.readAgain == 0) return CopyResult::Continue;
    }
}

}  // namespace

void relay(Endpoint& client, Endpoint& server, SessionHost& host) {
    const StopFlag& stop = host.stopSignal();
    auto buffer = std::make_unique<char[]>(kRelayBufferSize);
    const int clientFd = client.socket();
    const int serverFd = server.socket();
    setNonBlocking(clientFd, true);
    setNonBlocking(serverFd, true);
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
        if (fds[0].revents != 0 &&
            copyAvailable(client, server, buffer.get()) == CopyResult::End) {
            return;
        }
        if (fds[1].revents != 0 &&
            copyAvailable(server, client, buffer.get()) == CopyResult::End) {
            return;
        }
    }
}
