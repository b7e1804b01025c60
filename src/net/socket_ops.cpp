#include "net/socket_ops.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <netdb.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>

#include "net/stop_flag.h"

bool prepareProcessForSockets() {
    if (std::signal(SIGPIPE, SIG_IGN) == SIG_ERR) return false;
    rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    return true;
}

bool setNonBlocking(int fd, bool nonBlocking) {
    int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0) return false;
    int wanted = nonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return wanted == flags || ::fcntl(fd, F_SETFL, wanted) == 0;
}

void closeSocket(int fd) {
    if (fd >= 0) ::close(fd);
}

void setNoDelay(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void deferPortChoice(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
}

WaitResult waitFor(int fd, short events, const StopFlag* stop, int timeoutMs) {
    using Clock = std::chrono::steady_clock;
    const bool limited = timeoutMs >= 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(limited ? timeoutMs : 0);
    pollfd fds[2];
    for (;;) {
        if (stop != nullptr && stop->load() != 0) return WaitResult::Stopped;
        nfds_t count = 0;
        if (fd >= 0) fds[count++] = {fd, events, 0};
        const bool haveWake = stop != nullptr && stop->wakeFd() >= 0;
        if (haveWake) fds[count++] = {stop->wakeFd(), POLLIN, 0};
        int wait = -1;
        if (limited) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            wait = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        }
        // Without a wake descriptor a stop request is still seen within 50 ms.
        if (stop != nullptr && !haveWake && (wait < 0 || wait > 50)) wait = 50;
        int n = ::poll(fds, count, wait);
        if (n < 0) {
            if (errno == EINTR) continue;
            return WaitResult::Error;
        }
        if (stop != nullptr && stop->load() != 0) return WaitResult::Stopped;
        if (n > 0 && fd >= 0 && fds[0].revents != 0) return WaitResult::Ready;
        if (limited && Clock::now() >= deadline) return WaitResult::Timeout;
    }
}

bool sleepUnlessStopped(const StopFlag* stop, int ms) {
    return waitFor(-1, 0, stop, ms) != WaitResult::Stopped;
}

namespace {

bool isReservedInvalidName(const std::string& name) {
    std::string lower;
    for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    while (!lower.empty() && lower.back() == '.') lower.pop_back();
    return lower == "invalid" ||
           (lower.size() > 8 && lower.compare(lower.size() - 8, 8, ".invalid") == 0);
}

}  // namespace

bool lookupHostName(const std::string& name, std::string& officialName, in_addr& address) {
    if (name.empty() || isReservedInvalidName(name)) return false;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* result = nullptr;
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &result) != 0 || result == nullptr) {
        if (result != nullptr) ::freeaddrinfo(result);
        return false;
    }
    officialName = result->ai_canonname != nullptr ? result->ai_canonname : "";
    address = reinterpret_cast<sockaddr_in*>(result->ai_addr)->sin_addr;
    ::freeaddrinfo(result);
    return true;
}

std::string dottedAddress(in_addr address) {
    char text[INET_ADDRSTRLEN];
    if (::inet_ntop(AF_INET, &address, text, sizeof text) == nullptr) return {};
    return text;
}

bool parseDottedAddress(const std::string& text, in_addr& address) {
    return ::inet_aton(text.c_str(), &address) != 0;
}
