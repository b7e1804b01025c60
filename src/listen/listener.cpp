#include "listen/listener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "listen/bind_reason.h"
#include "listen/pause_gate.h"
#include "listen/thread_owner.h"
#include "listen/worker.h"
#include "listen/worker_registry.h"
#include "log/format.h"
#include "net/socket_ops.h"

CListenThread::~CListenThread() {
    joinThread();
}

int CListenThread::Run() {
    if (owner == nullptr) return -1;
    std::vector<ServiceDefinition>& services = owner->services();
    if (services.empty()) {
        logMessage("No services defined !");
        owner->setStartStopLabel("&Start");
        return 0;
    }
    owner->setStartStopLabel("&Stop");
    bindPass(services);
    acceptLoop(services);
    if (stopFlag.load() != 2) waitForWorkers();
    closeListeners(services);
    owner->setStartStopLabel("&Start");
    return 0;
}

void CListenThread::bindPass(std::vector<ServiceDefinition>& services) {
    for (ServiceDefinition& s : services) {
        if (s.enabled == 0) {
            s.listenSocket = -1;
            continue;
        }
        s.listenSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        s.listenAddress = sockaddr_in{};
        s.listenAddress.sin_family = AF_INET;
        if (s.inhost.empty()) {
            s.listenAddress.sin_addr.s_addr = htonl(INADDR_ANY);
            s.localName = "ANY";
            s.localAddressText = "0.0.0.0";
        } else {
            if (lookupHostName(s.inhost, s.localName, s.listenAddress.sin_addr)) {
                s.localAddressText = dottedAddress(s.listenAddress.sin_addr);
            } else {
                s.localName = s.inhost;
                s.localAddressText = s.inhost;
                if (!parseDottedAddress(s.inhost, s.listenAddress.sin_addr)) {
                    s.listenAddress.sin_addr.s_addr = htonl(INADDR_NONE);
                }
            }
        }
        s.listenAddress.sin_port = htons(static_cast<uint16_t>(s.inport & 0xFFFF));
        const char* label = s.label.c_str();
        // Without SO_REUSEADDR a restart would fail to bind while connections of the previous
        // run linger in TIME_WAIT; two live listeners on one port still conflict.
        int one = 1;
        if (s.listenSocket >= 0)
            ::setsockopt(s.listenSocket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (s.listenSocket < 0 || s.listenAddress.sin_addr.s_addr == htonl(INADDR_NONE) ||
            ::bind(s.listenSocket, reinterpret_cast<sockaddr*>(&s.listenAddress),
                   sizeof s.listenAddress) != 0) {
            const int error = errno;
            logMessage(sformat("[%s] Unable to bind to %s (%s), port %d", label,
                               s.localName.c_str(), s.localAddressText.c_str(), s.inport));
            logMessage(bindFailureReason(s, error));
            closeSocket(s.listenSocket);
            s.listenSocket = -1;
            continue;
        }
        if (::listen(s.listenSocket, SOMAXCONN) != 0) {
            const int error = errno;
            logMessage(sformat("[%s] Unable to listen to %s (%s), port %d", label,
                               s.localName.c_str(), s.localAddressText.c_str(), s.inport));
            logMessage(bindFailureReason(s, error));
            closeSocket(s.listenSocket);
            s.listenSocket = -1;
            continue;
        }
        logMessage(sformat("[%s] Listening on %s (%s), port %d", label, s.localName.c_str(),
                           s.localAddressText.c_str(), s.inport));
        setNonBlocking(s.listenSocket, true);
    }
    owner->servicesBound(static_cast<int>(
        std::count_if(services.begin(), services.end(),
                      [](const ServiceDefinition& s) { return s.listenSocket >= 0; })));
}

void CListenThread::acceptOnce(ServiceDefinition& service, Slot& slot) {
    sockaddr_in client{};
    socklen_t length = sizeof client;
    int fd = -1;
    int error = 0;
    // Nothing is accepted once Pause has been pressed: the gate is checked, under its lock,
    // right at the accept.
    const bool open = owner->pauseGate().runIfOpen([&] {
        fd = ::accept4(service.listenSocket, reinterpret_cast<sockaddr*>(&client), &length,
                       SOCK_NONBLOCK | SOCK_CLOEXEC);
        error = errno;
    });
    if (!open) return;
    if (fd < 0) {
        if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNABORTED) {
            return;
        }
        acceptFailed(service, slot, error);
        return;
    }
    acceptedInPass_ = true;
    const std::string address = dottedAddress(client.sin_addr);
    const int port = ntohs(client.sin_port);
    WorkerRegistry& registry = owner->workerRegistry();
    if (registry.openConnections() >= connectionCap_) {
        refuse(service, slot, fd, address, port, connectionCap_, false);
        return;
    }
    if (service.maxconn > 0 && slot.open->load(std::memory_order_relaxed) >= service.maxconn) {
        refuse(service, slot, fd, address, port, service.maxconn, true);
        return;
    }
    setNoDelay(fd);
    service.lastClientAddressText = address;
    service.lastClientPort = port;
    logMessage(sformat("[%s] Connection from %s, port %d", service.label.c_str(),
                       service.lastClientAddressText.c_str(), service.lastClientPort));
    auto worker = std::make_unique<CBrenxThread>();
    worker->owner = owner;
    worker->fill(service, fd, service.lastClientAddressText, service.lastClientPort,
                 owner->sslContexts(), limits.handshakeTimeout, limits.idleTimeout);
    slot.open->fetch_add(1, std::memory_order_relaxed);
    worker->serviceOpen = slot.open;
    if (!registry.addAndStart(std::move(worker))) {
        logMessage(sformat("[%s] Unable to start a thread for the connection from %s, port %d",
                           service.label.c_str(), service.lastClientAddressText.c_str(),
                           service.lastClientPort));
    }
}

void CListenThread::refuse(ServiceDefinition& service, Slot& slot, int fd,
                           const std::string& address, int port, int limit, bool serviceLimit) {
    closeSocket(fd);
    const Clock::time_point now = Clock::now();
    if (now - slot.refusalLogged < kLogPeriod) {
        ++slot.refusedUnlogged;
        return;
    }
    slot.refusalLogged = now;
    logMessage(
        sformat("[%s] Connection from %s, port %d refused: %s of %d open connections "
                "is reached",
                service.label.c_str(), address.c_str(), port,
                serviceLimit ? "the service's limit" : "the limit", limit));
}

void CListenThread::acceptFailed(ServiceDefinition& service, Slot& slot, int error) {
    // The failing socket stays readable (out of descriptors, say): it sits out a while so the
    // listener neither spins on it nor stops serving the other services.
    const Clock::time_point now = Clock::now();
    slot.backoffUntil = now + kAcceptBackoff;
    if (now - slot.acceptErrorLogged < kLogPeriod) {
        ++slot.acceptErrorsUnlogged;
        return;
    }
    slot.acceptErrorLogged = now;
    logMessage("error accepting !");
    logMessage(sformat("[%s] accept() failed: %s", service.label.c_str(), std::strerror(error)));
}

CListenThread::Clock::time_point CListenThread::flushHeldBackLines(
    std::vector<ServiceDefinition>& services) {
    const Clock::time_point now = Clock::now();
    Clock::time_point next = Clock::time_point::max();
    for (size_t i = 0; i < services.size(); ++i) {
        Slot& slot = slots_[i];
        const char* label = services[i].label.c_str();
        if (slot.refusedUnlogged > 0) {
            if (now - slot.refusalLogged >= kLogPeriod) {
                logMessage(
                    sformat("[%s] %d more connection(s) refused at the limit of open "
                            "connections",
                            label, slot.refusedUnlogged));
                slot.refusedUnlogged = 0;
                slot.refusalLogged = now;
            } else {
                next = std::min(next, slot.refusalLogged + kLogPeriod);
            }
        }
        if (slot.acceptErrorsUnlogged > 0) {
            if (now - slot.acceptErrorLogged >= kLogPeriod) {
                logMessage(sformat("[%s] accept() failed %d more time(s)", label,
                                   slot.acceptErrorsUnlogged));
                slot.acceptErrorsUnlogged = 0;
                slot.acceptErrorLogged = now;
            } else {
                next = std::min(next, slot.acceptErrorLogged + kLogPeriod);
            }
        }
    }
    return next;
}

void CListenThread::acceptLoop(std::vector<ServiceDefinition>& services) {
    // One Slot each (a copy of one would share its counter).
    slots_.clear();
    slots_.resize(services.size());
    const int fromDescriptors = connectionLimitFromDescriptors();
    connectionCap_ = limits.maxConnections > 0 ? std::min(limits.maxConnections, fromDescriptors)
                                               : fromDescriptors;
    if (limits.maxConnections > fromDescriptors) {
        logMessage(
            sformat("maxconnections %d is more than the descriptor limit allows: "
                    "at most %d connections are taken",
                    limits.maxConnections, fromDescriptors));
    }
    WorkerRegistry& registry = owner->workerRegistry();
    // A reap walks every worker; with thousands of idle connections that walk is most of
    // what an idle listener costs. When no thread body has ended since the last reap and no
    // stop is asked for, it would change nothing, so it is left out; a worker that ends
    // during a reap is taken by the next pass's.
    uint64_t endedAtLastReap = CExampleThread::endedBodies() - 1;
    Clock::time_point nextHeldBackLine = Clock::time_point::max();
    while (stopFlag.load() == 0) {
        const uint64_t ended = CExampleThread::endedBodies();
        if (ended != endedAtLastReap) {
            registry.reap(stopFlag.load(), *owner);
            endedAtLastReap = ended;
        }
        // A listener started while paused waits here before its first accept.
        owner->pauseGate().waitWhileHeld(stopFlag);
        if (stopFlag.load() != 0) return;

        Clock::time_point now = Clock::now();
        Clock::time_point wakeAt = now + std::chrono::milliseconds(kPassWaitMs);
        if (nextHeldBackLine != Clock::time_point::max()) {
            wakeAt = std::min(wakeAt, nextHeldBackLine);
        }
        pollFds_.clear();
        for (size_t i = 0; i < services.size(); ++i) {
            Slot& slot = slots_[i];
            slot.revents = 0;
            if (services[i].listenSocket < 0) continue;
            if (slot.backoffUntil > now) {
                wakeAt = std::min(wakeAt, slot.backoffUntil);
                continue;
            }
            // Connections are arriving: every socket is tried again at once, which costs
            // less than asking poll which of them are ready.
            if (acceptedInPass_) {
                slot.revents = POLLIN;
                continue;
            }
            pollFds_.push_back({services[i].listenSocket, POLLIN, 0});
        }
        if (!acceptedInPass_) {
            if (stopFlag.wakeFd() >= 0) pollFds_.push_back({stopFlag.wakeFd(), POLLIN, 0});
            const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wakeAt - now);
            int n;
            do {
                n = ::poll(pollFds_.data(), pollFds_.size(),
                           static_cast<int>(std::max<int64_t>(wait.count(), 0)));
            } while (n < 0 && errno == EINTR);
            size_t at = 0;
            for (size_t i = 0; i < services.size() && at < pollFds_.size(); ++i) {
                if (pollFds_[at].fd != services[i].listenSocket) continue;
                slots_[i].revents = pollFds_[at++].revents;
            }
        }
        acceptedInPass_ = false;
        for (size_t i = 0; i < services.size(); ++i) {
            if (stopFlag.load() != 0) return;
            if (slots_[i].revents != 0) acceptOnce(services[i], slots_[i]);
        }
        nextHeldBackLine = flushHeldBackLines(services);
    }
}

void CListenThread::waitForWorkers() {
    WorkerRegistry& registry = owner->workerRegistry();
    do {
        registry.reap(stopFlag.load(), *owner);
        std::this_thread::sleep_for(std::chrono::milliseconds(kWorkerWaitMs));
    } while (!registry.empty());
}

void CListenThread::closeListeners(std::vector<ServiceDefinition>& services) {
    for (ServiceDefinition& s : services) {
        if (s.listenSocket < 0) continue;
        closeSocket(s.listenSocket);
        s.listenSocket = -1;
        logMessage(sformat("[%s] Stopped listening on %s (%s), port %d", s.label.c_str(),
                           s.localName.c_str(), s.localAddressText.c_str(), s.inport));
    }
}
