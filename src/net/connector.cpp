#include "net/connector.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "log/format.h"
#include "net/connection_record.h"
#include "net/lookup_cache.h"
#include "net/socket_ops.h"
#include "net/stop_flag.h"

namespace {

// The name behind a dotted address, if it has one.
LookupCache::Answer reverseLookup(const std::string& dotted, in_addr address) {
    const std::string key = "reverse " + dotted;
    const auto now = LookupCache::Clock::now();
    LookupCache::Answer answer;
    if (lookupCache().find(key, now, answer)) return answer;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr = address;
    char name[NI_MAXHOST];
    if (::getnameinfo(reinterpret_cast<sockaddr*>(&sa), sizeof sa, name, sizeof name, nullptr, 0,
                      NI_NAMEREQD) == 0) {
        answer.found = true;
        answer.name = name;
    }
    lookupCache().store(key, now, answer);
    return answer;
}

bool forwardLookup(const std::string& host, std::string& officialName, in_addr& address) {
    const std::string key = "forward " + host;
    const auto now = LookupCache::Clock::now();
    LookupCache::Answer answer;
    if (!lookupCache().find(key, now, answer)) {
        if (!lookupHostName(host, answer.name, answer.address)) return false;
        answer.found = true;
        lookupCache().store(key, now, answer);
    }
    officialName = answer.name;
    address = answer.address;
    return true;
}

// Whether a non-blocking connect on `fd` has ended, in success or failure, without waiting.
bool connectOutcomeKnown(int fd) {
    pollfd p{fd, POLLOUT, 0};
    int n;
    do {
        n = ::poll(&p, 1, 0);
    } while (n < 0 && errno == EINTR);
    return n > 0 && p.revents != 0;
}

}  // namespace

int resolveRemote(ConnectionRecord& record) {
    in_addr address;
    std::string officialName;
    if (parseDottedAddress(record.remoteHost, address)) {
        LookupCache::Answer answer = reverseLookup(record.remoteHost, address);
        if (!answer.found) {
            // No reverse entry: the dotted text stands for both.
            record.setResolved(record.remoteHost, record.remoteHost);
            return 0;
        }
        officialName = answer.name;
    } else if (!forwardLookup(record.remoteHost, officialName, address)) {
        record.setResolved("", "");
        return 1;
    }
    record.setResolved(officialName, dottedAddress(address));
    return 0;
}

std::unique_ptr<PlainEndpoint> connectRemote(SessionHost& host, const WaitLimits& limits) {
    ConnectionRecord& record = host.record();
    const char* name = record.serviceName.c_str();
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) deferPortChoice(fd);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        host.logMessage(sformat("[%s] Unable to bind", name));
        closeSocket(fd);
        return nullptr;
    }
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    if (!parseDottedAddress(record.remoteAddressText, remote.sin_addr)) {
        remote.sin_addr.s_addr = htonl(INADDR_NONE);
    }
    remote.sin_port = htons(static_cast<uint16_t>(record.remotePort));
    setNonBlocking(fd, true);
    int started = ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote);
    int startError = started == 0 ? 0 : errno;

    auto failed = [&] {
        host.logMessage(sformat("[%s] Unable to connect to %s (%s), port %d", name,
                                record.remoteHost.c_str(), record.remoteAddressText.c_str(),
                                record.remotePort));
        closeSocket(fd);
        return nullptr;
    };
    if (started != 0 && startError != EINPROGRESS && startError != EINTR) return failed();

    WaitLimits waitLimits = limits;
    waitLimits.stop = &host.stopSignal();
    WaitResult waited = waitFor(fd, POLLOUT, waitLimits);
    if (waited == WaitResult::Error) {
        host.logMessage(sformat("[%s] select() error while connecting", name));
        closeSocket(fd);
        return nullptr;
    }
    // The outcome is looked at before the stop flag: a connect that failed in the same pass
    // as a stop request is still reported. A deadline or a hang-up ends the wait silently.
    const bool outcomeKnown =
        waited == WaitResult::Ready || (waited == WaitResult::Stopped && connectOutcomeKnown(fd));
    if (!outcomeKnown) {
        closeSocket(fd);
        return nullptr;
    }
    int pending = 0;
    socklen_t length = sizeof pending;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length) != 0 || pending != 0) {
        return failed();
    }
    // The stop wins when it arrives together with the connection.
    if (host.stopSignal().load() != 0) {
        closeSocket(fd);
        return nullptr;
    }
    setNonBlocking(fd, false);
    setNoDelay(fd);
    return std::make_unique<PlainEndpoint>(fd, &host.stopSignal());
}
