#include "app/control_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "log/format.h"

namespace {

using Clock = std::chrono::steady_clock;

const char* const kGarbage = "ERR not a command line: only printable ASCII text is understood\n";
const char* const kTooLong = "ERR line too long: at most 4096 bytes\n";
const char* const kIdle = "ERR no complete command line within 10 s\n";
const char* const kBusy = "ERR too many control connections: at most 8 at once\n";
const char* const kNotOwner = "ERR permission denied\n";
static_assert(ControlServer::kMaxLine == 4096 && ControlServer::kMaxClients == 8 &&
              ControlServer::kIdleTimeout.count() == 10);

sockaddr_un unixAddress(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    return address;
}

bool isCommandByte(char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b >= 0x20 && b < 0x7F) || c == '\t' || c == '\r' || c == '\n';
}

int millisecondsUntil(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

ControlServer::ControlServer(ControlHandler& handler, std::function<void(const std::string&)> log)
    : handler_(handler), log_(std::move(log)) {}

ControlServer::~ControlServer() {
    requestStop();
    if (acceptThread_.joinable()) acceptThread_.join();
    joinClients(true);
}

bool ControlServer::open(const std::string& path) {
    auto fail = [&](const std::string& reason) {
        log_(sformat("Unable to open the control socket %s: %s", path.c_str(), reason.c_str()));
        return false;
    };
    if (path.size() >= sizeof(sockaddr_un::sun_path)) {
        return fail(
            sformat("the path is longer than %zu bytes", sizeof(sockaddr_un::sun_path) - 1));
    }
    const sockaddr_un address = unixAddress(path);
    const auto* generic = reinterpret_cast<const sockaddr*>(&address);
    bool replaced = false;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) return fail("it exists and is not a socket (left as it is)");
        // A socket file that nobody accepts on is left over from a program that ended
        // without removing it; one that answers belongs to a running program.
        UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        const int connected = probe.valid() ? ::connect(probe.get(), generic, sizeof address) : -1;
        const int error = errno;
        probe.reset();
        if (connected == 0 || error == EAGAIN) {
            return fail("another program is listening on it");
        }
        if (error != ECONNREFUSED) return fail(std::strerror(error));
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(std::strerror(errno));
        replaced = true;
    } else if (errno != ENOENT) {
        return fail(std::strerror(errno));
    }

    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    const int fd = socket.get();
    if (fd < 0) return fail(std::strerror(errno));
    // The file that bind creates takes the socket's own mode, less the umask: owner only,
    // from the first moment, whatever the umask (which is the whole process's and may not be
    // changed under the other threads).
    if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0 || ::bind(fd, generic, sizeof address) != 0) {
        const int error = errno;
        socket.reset();
        return fail(std::strerror(error));
    }
    // Nobody can connect before listen: the file's mode is checked, and its identity kept so
    // that only this file is removed at the end.
    if (::lstat(path.c_str(), &st) != 0) return fail(std::strerror(errno));
    if (!S_ISSOCK(st.st_mode) || (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        return fail("the socket file was changed under it");
    }
    int wake[2];
    if (::listen(fd, kMaxClients) != 0 || ::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        const int error = errno;
        socket.reset();
        ::unlink(path.c_str());
        return fail(std::strerror(error));
    }
    path_ = path;
    listenFd_ = std::move(socket);
    wakeRead_.reset(wake[0]);
    wakeWrite_.reset(wake[1]);
    socketDevice_ = st.st_dev;
    socketInode_ = st.st_ino;
    if (replaced)
        log_(sformat("Control socket %s: a stale socket file was replaced", path.c_str()));
    running_.store(1);
    try {
        acceptThread_ = std::thread([this] { acceptLoop(); });
    } catch (const std::system_error&) {
        running_.store(0);
        listenFd_.reset();
        removeSocketFile();
        return fail("no thread could be started for it");
    }
    log_(sformat("Control socket listening on %s", path.c_str()));
    return true;
}

void ControlServer::requestStop() {
    if (stopping_.exchange(true)) return;
    if (wakeWrite_.valid()) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t n = ::write(wakeWrite_.get(), &byte, 1);
    }
    removeSocketFile();
}

void ControlServer::removeSocketFile() {
    if (path_.empty()) return;
    std::call_once(removed_, [this] {
        struct stat st {};
        // Another program may have put its own socket there since.
        if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == socketDevice_ &&
            st.st_ino == socketInode_) {
            ::unlink(path_.c_str());
        }
    });
}

void ControlServer::joinClients(bool all) {
    std::list<std::unique_ptr<Client>> finished;
    {
        MutexLock lock(clientsLock_);
        for (auto it = clientThreads_.begin(); it != clientThreads_.end();) {
            if (all || (*it)->done.load()) {
                finished.push_back(std::move(*it));
                it = clientThreads_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& client : finished) client->thread.join();
}

void ControlServer::acceptLoop() {
    // Said to a client that is turned away at once; it may not be reading, so nothing waits.
    auto refuse = [](UniqueFd client, const char* reply) {
        [[maybe_unused]] const ssize_t n =
            ::send(client.get(), reply, std::strlen(reply), MSG_NOSIGNAL | MSG_DONTWAIT);
    };
    while (!stopping_.load()) {
        pollfd fds[2] = {{listenFd_.get(), POLLIN, 0}, {wakeRead_.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
        if (stopping_.load()) break;
        if ((fds[0].revents & POLLIN) == 0) continue;
        UniqueFd client(::accept4(listenFd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        const int fd = client.get();
        if (fd < 0) {
            // Out of descriptors: give the program a moment instead of spinning.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                pollfd wake{wakeRead_.get(), POLLIN, 0};
                ::poll(&wake, 1, 100);
            }
            continue;
        }
        joinClients(false);
        // The file's mode already keeps others out; a socket reached some other way (a
        // descriptor handed on) still serves only its owner and the superuser.
        ucred peer{};
        socklen_t length = sizeof peer;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
            (peer.uid != ::geteuid() && peer.uid != 0)) {
            refuse(std::move(client), kNotOwner);
            continue;
        }
        if (clients_.load() >= kMaxClients) {
            refuse(std::move(client), kBusy);
            continue;
        }
        auto entry = std::make_unique<Client>();
        Client* raw = entry.get();
        clients_.fetch_add(1);
        running_.fetch_add(1);
        try {
            // The thread owns the descriptor once it exists; until then `client` does.
            entry->thread = std::thread([this, fd, raw] {
                serve(UniqueFd(fd));
                clients_.fetch_sub(1);
                raw->done.store(true);
                running_.fetch_sub(1);
            });
        } catch (const std::system_error&) {
            clients_.fetch_sub(1);
            running_.fetch_sub(1);
            refuse(std::move(client), kBusy);
            continue;
        }
        client.release();
        MutexLock lock(clientsLock_);
        clientThreads_.push_back(std::move(entry));
    }
    listenFd_.reset();
    joinClients(true);
    running_.fetch_sub(1);
}

void ControlServer::serve(UniqueFd client) {
    const int fd = client.get();
    // Waits until `fd` is ready for `events`, the deadline passes or a stop is requested.
    auto waitFor = [this, fd](short events, Clock::time_point deadline) {
        pollfd fds[2] = {{fd, events, 0}, {wakeRead_.get(), POLLIN, 0}};
        for (;;) {
            if (stopping_.load()) return false;
            const int n = ::poll(fds, 2, millisecondsUntil(deadline));
            if (n < 0 && errno == EINTR) continue;
            if (stopping_.load()) return false;
            return n > 0 && fds[0].revents != 0;
        }
    };
    auto sendAll = [&](const std::string& text) {
        const Clock::time_point deadline = Clock::now() + kWriteTimeout;
        size_t sent = 0;
        while (sent < text.size()) {
            const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
            if (n > 0) {
                sent += static_cast<size_t>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n < 0 && errno == EAGAIN) {
                if (!waitFor(POLLOUT, deadline)) return false;
            } else {
                return false;
            }
        }
        return true;
    };
    // A last error reply, then the end. What the client still sends is read and dropped for a
    // moment first: closing with unread bytes would reset the connection under the reply.
    auto finish = [&](const char* reply) {
        sendAll(reply);
        ::shutdown(fd, SHUT_WR);
        char sink[4096];
        for (int i = 0; i < 16 && ::recv(fd, sink, sizeof sink, 0) > 0; ++i) {
        }
    };

    std::string buffer;
    Clock::time_point idleDeadline = Clock::now() + kIdleTimeout;
    char chunk[4096];
    for (;;) {
        size_t end;
        while ((end = buffer.find('\n')) != std::string::npos) {
            std::string line = buffer.substr(0, end);
            buffer.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.size() > kMaxLine) return finish(kTooLong);
            if (line.find('\r') != std::string::npos) return finish(kGarbage);
            if (!sendAll(handler_.handle(line))) return;
            idleDeadline = Clock::now() + kIdleTimeout;
        }
        if (buffer.size() > kMaxLine) return finish(kTooLong);
        if (!waitFor(POLLIN, idleDeadline)) {
            if (stopping_.load()) return;
            return finish(kIdle);
        }
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) return;
        for (ssize_t i = 0; i < n; ++i) {
            if (!isCommandByte(chunk[i])) return finish(kGarbage);
        }
        buffer.append(chunk, static_cast<size_t>(n));
    }
}
