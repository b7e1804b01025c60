/*
 * Process-wide socket helpers: start-up raises the descriptor soft limit and ignores SIGPIPE, and
 * connection and pipe budgets are derived from that limit. Small wrappers set socket options and
 * begin non-blocking IPv4 connects, whose result is read back with connectError after the socket
 * turns writable. waitFor polls one descriptor together with an optional hang-up watch and a stop
 * flag's wake descriptor, under an optional deadline. The remaining functions parse, format and
 * look up IPv4 and IPv6 addresses held in SocketAddress, with the port kept apart and set to zero.
 */
#include "net/socket_ops.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>

#include "net/stop_flag.h"

// Ignoring SIGPIPE makes a write to a closed peer fail with EPIPE instead of ending the process.
// Only a failed signal call returns false; a refused setrlimit is passed over. The budgets below
// read the current soft limit, so they grow only if this runs first.
bool prepareProcessForSockets() {
    if (std::signal(SIGPIPE, SIG_IGN) == SIG_ERR) return false;
    rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    return true;
}

namespace {

// Descriptors kept out of every budget: listening sockets, the log file, settings saves, the
// standard streams, what libraries open.
constexpr int kReservedDescriptors = 64;

}  // namespace

// An unreadable or unlimited soft limit counts as 1 << 20 (1048576); any other value is capped at
// 1 << 30 so it fits in an int.
int descriptorLimit() {
    rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1 << 20;
    return static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 30));
}

// A quarter of what the reserve leaves: a limit of 1024 gives (1024 - 64) / 4 = 240. A limit below
// 64 gives 0.
int connectionLimitFromDescriptors() {
    return std::max(0, descriptorLimit() - kReservedDescriptors) / 4;
}

// An eighth of the same remainder: 1024 gives 960 / 8 = 120.
int splicePipeLimit() {
    return std::max(0, descriptorLimit() - kReservedDescriptors) / 8;
}

// When the flag is already as wanted, the second fcntl is skipped and the call succeeds.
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

void setUrgentInline(int fd) {
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_OOBINLINE, &one, sizeof one);
}

void deferPortChoice(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
}

// Binding with port 0 under IP_BIND_ADDRESS_NO_PORT leaves the kernel to pick the source port at
// connect time. EINPROGRESS and EINTR mean the connect goes on in the background, so the
// descriptor is returned. The caller waits for writability and then asks connectError. Any other
// failure closes the socket and returns -1.
int startConnect(const sockaddr_in& local, const sockaddr_in& remote) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    deferPortChoice(fd);
    sockaddr_in from = local;
    from.sin_port = 0;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
        (::connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0 &&
         errno != EINPROGRESS && errno != EINTR)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Zero once a background connect has succeeded, else its errno; a failing getsockopt returns its
// own errno.
int connectError(int fd) {
    int pending = 0;
    socklen_t length = sizeof pending;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length) != 0) return errno;
    return pending;
}

namespace {

// Returns false for a socket of any family other than AF_INET, even when the name call itself
// succeeds, and leaves `address` untouched then.
bool ipv4Name(int fd, sockaddr_in& address, bool peer) {
    sockaddr_storage any{};
    socklen_t length = sizeof any;
    auto* name = reinterpret_cast<sockaddr*>(&any);
    if ((peer ? ::getpeername(fd, name, &length) : ::getsockname(fd, name, &length)) != 0 ||
        any.ss_family != AF_INET) {
        return false;
    }
    address = *reinterpret_cast<const sockaddr_in*>(&any);
    return true;
}

}  // namespace

bool localAddress(int fd, sockaddr_in& address) {
    return ipv4Name(fd, address, false);
}

bool peerAddress(int fd, sockaddr_in& address) {
    return ipv4Name(fd, address, true);
}

// A negative `timeoutMs` means no deadline; any other value is turned into an absolute deadline
// from now.
WaitResult waitFor(int fd, short events, const StopFlag* stop, int timeoutMs) {
    WaitLimits limits;
    limits.stop = stop;
    if (timeoutMs >= 0) {
        limits.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    }
    return waitFor(fd, events, limits);
}

// Each round rebuilds the poll set of up to three entries: `fd`, the hang-up watch and the wake
// descriptor. After poll, the checks run in this order: stop, then `fd` ready, then hang-up, then
// deadline, so a stop request wins over readiness that arrives at the same time. Readiness on the
// wake descriptor alone only loops back to check the flag. EINTR retries with the time that is
// left.
WaitResult waitFor(int fd, short events, const WaitLimits& limits) {
    using Clock = std::chrono::steady_clock;
    const StopFlag* stop = limits.stop;
    const bool limited = limits.deadline != Clock::time_point::max();
    pollfd fds[3];
    for (;;) {
        if (stop != nullptr && stop->load() != 0) return WaitResult::Stopped;
        nfds_t count = 0;
        const nfds_t fdAt = count;
        if (fd >= 0) fds[count++] = {fd, events, 0};
        const nfds_t hangupAt = count;
        if (limits.hangupFd >= 0) fds[count++] = {limits.hangupFd, POLLRDHUP, 0};
        const bool haveWake = stop != nullptr && stop->wakeFd() >= 0;
        if (haveWake) fds[count++] = {stop->wakeFd(), POLLIN, 0};
        int wait = -1;
        if (limited) {
            // Rounding up keeps poll from waking just short of the deadline: 1.2 ms left gives a
            // wait of 2. The clamp to one day keeps the value in an int, and the loop polls again
            // after it.
            auto left =
                std::chrono::ceil<std::chrono::milliseconds>(limits.deadline - Clock::now());
            wait = static_cast<int>(std::clamp<int64_t>(left.count(), 0, 24 * 3600 * 1000));
        }
        // Without a wake descriptor a stop request is still seen within 50 ms.
        if (stop != nullptr && !haveWake && (wait < 0 || wait > 50)) wait = 50;
        int n = ::poll(fds, count, wait);
        if (n < 0) {
            if (errno == EINTR) continue;
            return WaitResult::Error;
        }
        if (stop != nullptr && stop->load() != 0) return WaitResult::Stopped;
        if (n > 0 && fd >= 0 && fds[fdAt].revents != 0) return WaitResult::Ready;
        if (n > 0 && limits.hangupFd >= 0 &&
            (fds[hangupAt].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
            return WaitResult::HungUp;
        }
        if (limited && Clock::now() >= limits.deadline) return WaitResult::Timeout;
    }
}

namespace {

// The comparison ignores case and trailing dots, so "Host.INVALID." matches. The size test needs
// at least one character before ".invalid", while "xinvalid" fails because the dot is missing.
bool isReservedInvalidName(const std::string& name) {
    std::string lower;
    for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    while (!lower.empty() && lower.back() == '.') lower.pop_back();
    return lower == "invalid" ||
           (lower.size() > 8 && lower.compare(lower.size() - 8, 8, ".invalid") == 0);
}

}  // namespace

std::string dottedAddress(in_addr address) {
    char text[INET_ADDRSTRLEN];
    if (::inet_ntop(AF_INET, &address, text, sizeof text) == nullptr) return {};
    return text;
}

// inet_aton also takes its short and non-decimal forms, such as "10.1", which inet_pton would
// refuse.
bool parseDottedAddress(const std::string& text, in_addr& address) {
    return ::inet_aton(text.c_str(), &address) != 0;
}

int SocketAddress::port() const {
    if (family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
    if (family() == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
    return 0;
}

// Only the low 16 bits count, so 65537 sets port 1. For other families the address stays
// unchanged.
void SocketAddress::setPort(int port) {
    const uint16_t value = htons(static_cast<uint16_t>(port & 0xFFFF));
    if (family() == AF_INET) reinterpret_cast<sockaddr_in*>(&storage)->sin_port = value;
    if (family() == AF_INET6) reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port = value;
}

bool SocketAddress::isWildcard() const {
    if (family() == AF_INET)
        return reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr.s_addr == htonl(INADDR_ANY);
    if (family() == AF_INET6)
        return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr);
    return false;
}

// A null pointer or a length larger than the storage yields a default-constructed address;
// otherwise exactly `length` bytes are copied.
SocketAddress SocketAddress::fromSockaddr(const sockaddr* address, socklen_t length) {
    SocketAddress out;
    if (address == nullptr || length > sizeof out.storage) return out;
    std::memcpy(&out.storage, address, length);
    out.length = length;
    return out;
}

// Every family other than AF_INET6 yields the IPv4 wildcard, with port 0.
SocketAddress SocketAddress::any(int family) {
    SocketAddress out;
    if (family == AF_INET6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&out.storage);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_any;
        out.length = sizeof(sockaddr_in6);
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&out.storage);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_ANY);
        out.length = sizeof(sockaddr_in);
    }
    return out;
}

std::string addressText(const SocketAddress& address) {
    if (address.family() == AF_INET) {
        return dottedAddress(reinterpret_cast<const sockaddr_in*>(&address.storage)->sin_addr);
    }
    if (address.family() != AF_INET6) return {};
    const in6_addr& a6 = reinterpret_cast<const sockaddr_in6*>(&address.storage)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&a6)) {
        in_addr a4;
        std::memcpy(&a4, &a6.s6_addr[12], sizeof a4);
        return dottedAddress(a4);
    }
    char text[INET6_ADDRSTRLEN];
    if (::inet_ntop(AF_INET6, &a6, text, sizeof text) == nullptr) return {};
    return text;
}

std::string unbracketed(const std::string& host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        return host.substr(1, host.size() - 2);
    return host;
}

// The tries run in order: first an unbracketed dotted address through inet_aton, then IPv6 with or
// without brackets, then a bracketed IPv4 address with the stricter inet_pton. The port is left at
// zero on success; on failure `address` is unchanged.
bool parseNumericHost(const std::string& text, SocketAddress& address) {
    const std::string host = unbracketed(text);
    in_addr a4;
    if (host.size() == text.size() && parseDottedAddress(host, a4)) {
        address = SocketAddress::any(AF_INET);
        reinterpret_cast<sockaddr_in*>(&address.storage)->sin_addr = a4;
        return true;
    }
    in6_addr a6;
    if (::inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
        address = SocketAddress::any(AF_INET6);
        reinterpret_cast<sockaddr_in6*>(&address.storage)->sin6_addr = a6;
        return true;
    }
    // A dotted IPv4 address in brackets, as some write it in URLs.
    if (host.size() != text.size() && ::inet_pton(AF_INET, host.c_str(), &a4) == 1) {
        address = SocketAddress::any(AF_INET);
        reinterpret_cast<sockaddr_in*>(&address.storage)->sin_addr = a4;
        return true;
    }
    return false;
}

std::string hostPortText(const std::string& host, int port) {
    // Only a bare IPv6 literal gets brackets: ("::1", 80) gives "[::1]:80", while "[::1]" and
    // "host" stay as given.
    const bool bare6 = !host.empty() && host.find(':') != std::string::npos && host.front() != '[';
    return (bare6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// Empty names and names under "invalid" fail before any resolver call. IPv4 results come first,
// then IPv6, and each with port zero is kept once. `officialName` and `addresses` are rewritten
// only when getaddrinfo returns results; the return value is false when none of them is IPv4 or
// IPv6.
bool lookupHostAddresses(const std::string& name, std::string& officialName,
                         std::vector<SocketAddress>& addresses) {
    const std::string host = unbracketed(name);
    if (host.empty() || isReservedInvalidName(host)) return false;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* result = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || result == nullptr) {
        if (result != nullptr) ::freeaddrinfo(result);
        return false;
    }
    officialName = result->ai_canonname != nullptr ? result->ai_canonname : "";
    addresses.clear();
    for (int family : {AF_INET, AF_INET6}) {
        for (const addrinfo* ai = result; ai != nullptr; ai = ai->ai_next) {
            if (ai->ai_family != family) continue;
            SocketAddress a = SocketAddress::fromSockaddr(ai->ai_addr, ai->ai_addrlen);
            a.setPort(0);
            const bool seen = std::any_of(addresses.begin(), addresses.end(), [&](const auto& b) {
                return b.length == a.length && std::memcmp(&b.storage, &a.storage, a.length) == 0;
            });
            if (!seen) addresses.push_back(a);
        }
    }
    ::freeaddrinfo(result);
    return !addresses.empty();
}
