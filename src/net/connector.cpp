#include "net/connector.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>

#include "base/unique_fd.h"
#include "log/format.h"
#include "net/connection_record.h"
#include "net/lookup_cache.h"
#include "net/socket_ops.h"
#include "net/stop_flag.h"

namespace {

// The name behind a numeric address, if it has one.
LookupCache::Answer reverseLookup(const SocketAddress& address) {
    const std::string key = "reverse " + addressText(address);
    const auto now = LookupCache::Clock::now();
    LookupCache::Answer answer;
    if (lookupCache().find(key, now, answer)) return answer;
    char name[NI_MAXHOST];
    if (::getnameinfo(address.get(), address.length, name, sizeof name, nullptr, 0, NI_NAMEREQD) ==
        0) {
        answer.found = true;
        answer.name = name;
    }
    lookupCache().store(key, now, answer);
    return answer;
}

bool forwardLookup(const std::string& host, std::string& officialName,
                   std::vector<SocketAddress>& addresses) {
    const std::string key = "forward " + host;
    const auto now = LookupCache::Clock::now();
    LookupCache::Answer answer;
    if (!lookupCache().find(key, now, answer)) {
        if (!lookupHostAddresses(host, answer.name, answer.addresses)) return false;
        answer.found = true;
        lookupCache().store(key, now, answer);
    }
    officialName = answer.name;
    addresses = answer.addresses;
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

// How one connection attempt ended.
enum class Attempt {
    Connected,
    BindFailed,   // no socket of the address's family could be made or bound
    Failed,       // refused, unreachable, timed out by the system: `error` says which
    SelectError,  // waiting for the outcome failed
    Ended,        // a stop request, a deadline or a hang-up ended the wait
};

// One connection attempt to `remote` from the wildcard address of its family. Logs nothing.
std::unique_ptr<PlainEndpoint> attemptConnect(SessionHost& host, const WaitLimits& limits,
                                              SocketAddress remote, Attempt& outcome, int& error) {
    const ConnectionRecord& record = host.record();
    remote.setPort(record.remotePort);
    // Closed on every way out but the last, which hands it to the endpoint.
    UniqueFd socket(::socket(remote.family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int fd = socket.get();
    if (fd >= 0) deferPortChoice(fd);
    SocketAddress local = SocketAddress::any(remote.family());
    if (fd < 0 || ::bind(fd, local.get(), local.length) != 0) {
        error = errno;
        outcome = Attempt::BindFailed;
        return nullptr;
    }
    setNonBlocking(fd, true);
    int started = ::connect(fd, remote.get(), remote.length);
    int startError = started == 0 ? 0 : errno;
    if (started != 0 && startError != EINPROGRESS && startError != EINTR) {
        error = startError;
        outcome = Attempt::Failed;
        return nullptr;
    }

    WaitLimits waitLimits = limits;
    waitLimits.stop = &host.stopSignal();
    WaitResult waited = waitFor(fd, POLLOUT, waitLimits);
    if (waited == WaitResult::Error) {
        outcome = Attempt::SelectError;
        return nullptr;
    }
    // The outcome is looked at before the stop flag: a connect that failed in the same pass
    // as a stop request is still reported. A deadline or a hang-up ends the wait silently.
    const bool outcomeKnown =
        waited == WaitResult::Ready || (waited == WaitResult::Stopped && connectOutcomeKnown(fd));
    if (!outcomeKnown) {
        outcome = Attempt::Ended;
        return nullptr;
    }
    int pending = 0;
    socklen_t length = sizeof pending;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length) != 0 || pending != 0) {
        error = pending != 0 ? pending : errno;
        outcome = Attempt::Failed;
        return nullptr;
    }
    // The stop wins when it arrives together with the connection.
    if (host.stopSignal().load() != 0) {
        outcome = Attempt::Ended;
        return nullptr;
    }
    setNonBlocking(fd, false);
    setNoDelay(fd);
    outcome = Attempt::Connected;
    return std::make_unique<PlainEndpoint>(socket.release(), &host.stopSignal());
}

// The record's remoteAddressText as an address; an IPv4 address that matches nothing (as
// inet_addr gives INADDR_NONE) when it is none, so the attempt fails as it always did.
SocketAddress addressOfText(const std::string& text) {
    SocketAddress address;
    if (!parseNumericHost(text, address)) {
        address = SocketAddress::any(AF_INET);
        reinterpret_cast<sockaddr_in*>(&address.storage)->sin_addr.s_addr = htonl(INADDR_NONE);
    }
    return address;
}

// The log lines of a last attempt that did not connect.
void logFailure(SessionHost& host, Attempt outcome) {
    const ConnectionRecord& record = host.record();
    const char* name = record.serviceName.c_str();
    switch (outcome) {
        case Attempt::BindFailed:
            host.logMessage(sformat("[%s] Unable to bind", name));
            break;
        case Attempt::Failed:
            host.logMessage(sformat("[%s] Unable to connect to %s (%s), port %d", name,
                                    record.remoteHost.c_str(), record.remoteAddressText.c_str(),
                                    record.remotePort));
            break;
        case Attempt::SelectError:
            host.logMessage(sformat("[%s] select() error while connecting", name));
            break;
        case Attempt::Connected:
        case Attempt::Ended:
            break;
    }
}

}  // namespace

int resolveRemote(ConnectionRecord& record) {
    SocketAddress numeric;
    std::string officialName;
    std::vector<SocketAddress> addresses;
    if (parseNumericHost(record.remoteHost, numeric)) {
        addresses.push_back(numeric);
        LookupCache::Answer answer = reverseLookup(numeric);
        if (!answer.found) {
            // No reverse entry: the host text stands for both (an IPv6 literal's address in
            // its plain form, without brackets).
            const bool plainIpv4 = numeric.family() == AF_INET && record.remoteHost[0] != '[';
            record.setResolved(record.remoteHost,
                               plainIpv4 ? record.remoteHost : addressText(numeric));
            record.remoteAddresses = std::move(addresses);
            return 0;
        }
        officialName = answer.name;
    } else if (!forwardLookup(record.remoteHost, officialName, addresses)) {
        record.setResolved("", "");
        record.remoteAddresses.clear();
        return 1;
    }
    record.setResolved(officialName, addressText(addresses.front()));
    record.remoteAddresses = std::move(addresses);
    return 0;
}

std::unique_ptr<PlainEndpoint> connectRemote(SessionHost& host, const WaitLimits& limits) {
    Attempt outcome = Attempt::Failed;
    int error = 0;
    auto endpoint = attemptConnect(host, limits, addressOfText(host.record().remoteAddressText),
                                   outcome, error);
    if (!endpoint) logFailure(host, outcome);
    return endpoint;
}

std::unique_ptr<PlainEndpoint> connectResolved(SessionHost& host, const std::string& connecting,
                                               const WaitLimits& limits) {
    ConnectionRecord& record = host.record();
    const char* name = record.serviceName.c_str();
    std::vector<SocketAddress> addresses = record.remoteAddresses;
    if (addresses.empty()) addresses.push_back(addressOfText(record.remoteAddressText));
    for (size_t i = 0; i < addresses.size(); ++i) {
        if (i > 0) record.setResolved(record.remoteHost, addressText(addresses[i]));
        host.logMessage(sformat("[%s] %s %s (%s), port %d", name, connecting.c_str(),
                                record.remoteHost.c_str(), record.remoteAddressText.c_str(),
                                record.remotePort));
        Attempt outcome = Attempt::Failed;
        int error = 0;
        auto endpoint = attemptConnect(host, limits, addresses[i], outcome, error);
        if (endpoint) return endpoint;
        const bool last = i + 1 == addresses.size();
        if (last || (outcome != Attempt::Failed && outcome != Attempt::BindFailed)) {
            logFailure(host, outcome);
            return nullptr;
        }
        host.logMessage(
            sformat("[%s] No connection to %s (%s), port %d: %s; trying its next "
                    "address",
                    name, record.remoteHost.c_str(), record.remoteAddressText.c_str(),
                    record.remotePort, std::strerror(error)));
    }
    return nullptr;
}
