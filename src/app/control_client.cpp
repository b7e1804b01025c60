/*
 * Runs the client side of the control socket. It joins the command words into one line, connects
 * to the Unix socket at the given path and sends the line. It then reads reply lines until one
 * starts with OK or ERR, or until a fixed deadline passes. Lines before the final one are data and
 * go to out as they arrive. The exit code tells which way the exchange ended.
 */
#include "app/control_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace {

// Longer than the slowest command: `stop` may wait for the listener to settle and then for
// every connection to end.
constexpr std::chrono::seconds kReplyTimeout{40};

// Closes the socket whichever way the conversation ends.
struct Socket {
    int fd = -1;
    // -1 marks that there is no socket, so the early returns before socket() close nothing.
    ~Socket() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

int runControlClient(const std::string& path, const std::vector<std::string>& command,
                     std::FILE* out, std::FILE* err) {
    std::string line;
    for (const std::string& word : command) {
        // Words are joined with single spaces, and the server splits the line on blanks again.
        if (!line.empty()) line += ' ';
        line += word;
    }
    // Every byte must be printable ASCII, so a tab or newline inside a word cannot split the
    // request. This returns 2 before any connection is made.
    for (char c : line) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b >= 0x7F) {
            std::fputs("vornel: a control command is printable ASCII text on one line\n", err);
            return 2;
        }
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    Socket socket;
    // sun_path needs room for the terminating NUL. The zeroed address already holds that NUL after
    // the memcpy.
    if (path.size() >= sizeof address.sun_path) {
        std::fprintf(err, "vornel: cannot connect to the control socket %s: the path is too long\n",
                     path.c_str());
        return 2;
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    socket.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket.fd < 0 ||
        ::connect(socket.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        std::fprintf(err, "vornel: cannot connect to the control socket %s: %s\n", path.c_str(),
                     std::strerror(errno));
        return 2;
    }
    line += '\n';
    for (size_t sent = 0; sent < line.size();) {
        // MSG_NOSIGNAL makes a closed peer an error from send, instead of a SIGPIPE that would end
        // the process.
        const ssize_t n = ::send(socket.fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        // Refused at once (too many clients, say): its reply may still be there to read.
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }

    // One deadline covers the whole reply and is not renewed by each read, so even a slow stream
    // of data lines ends at kReplyTimeout.
    const auto deadline = std::chrono::steady_clock::now() + kReplyTimeout;
    std::string pending;
    char buffer[4096];
    for (;;) {
        size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            const std::string reply = pending.substr(0, end);
            pending.erase(0, end + 1);
            // "OK cut 5" prints "cut 5", while a bare "OK" prints nothing.
            if (reply == "OK" || reply.rfind("OK ", 0) == 0) {
                if (reply.size() > 3) std::fprintf(out, "%s\n", reply.c_str() + 3);
                std::fflush(out);
                return 0;
            }
            if (reply.rfind("ERR", 0) == 0) {
                // out is flushed first so that the data lines stay ahead of the error when both go
                // to one terminal.
                std::fflush(out);
                std::fprintf(err, "vornel: %s\n",
                             reply.size() > 4 ? reply.c_str() + 4 : "the command failed");
                return 1;
            }
            std::fprintf(out, "%s\n", reply.c_str());
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{socket.fd, POLLIN, 0};
        // With no time left, poll is skipped and ready is 0, which takes the timeout path.
        const int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
            std::fflush(out);
            std::fprintf(err, "vornel: no reply from the control socket within %lld s\n",
                         static_cast<long long>(kReplyTimeout.count()));
            return 1;
        }
        const ssize_t n = ready < 0 ? -1 : ::recv(socket.fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        // A result of 0 means the peer closed the socket. A poll error or a recv error also ends
        // here.
        if (n <= 0) {
            std::fflush(out);
            std::fputs("vornel: the control socket closed the connection without a reply\n", err);
            return 1;
        }
        pending.append(buffer, static_cast<size_t>(n));
    }
}
