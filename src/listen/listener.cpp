/*
 * Runs the listener's life: moves the services into per-service slots, binds every enabled one and
 * publishes their ports, loops accepting until stopFlag is set, then waits for the workers unless
 * stopFlag is 2 and closes the listening sockets. Each pass reaps ended workers when the
 * ended-body count has moved, waits at the pause gate, polls the listening sockets with the stop
 * flag's wake descriptor, and accepts at most one connection per ready service. A connection
 * within the limits goes to a new CBrenxThread started through the worker registry, carrying the
 * slot's shared open counter.
 */
#include "listen/listener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>

#include "listen/bind_reason.h"
#include "listen/pause_gate.h"
#include "listen/thread_owner.h"
#include "listen/worker.h"
#include "listen/worker_registry.h"
#include "log/format.h"
#include "net/socket_ops.h"
#include "session/ftp_allow.h"

// Waits for the thread body to return before the slots, their sockets and the other members are
// destroyed.
CListenThread::~CListenThread() {
    joinThread();
}

int CListenThread::Run() {
    // Its creator sets the owner before starting it; the value stays the design's answer for
    // a listener without one.
    assert(owner != nullptr);
    if (owner == nullptr) return -1;
    if (services.empty()) {
        logMessage("No services defined !");
        owner->setListenerRunning(false);
        return 0;
    }
    slots_.clear();
    slots_.resize(services.size());  // one Slot each: a copy of one would share its counter
    for (size_t i = 0; i < services.size(); ++i) slots_[i].service = std::move(services[i]);
    services.clear();  // the slots hold them from here on
    owner->setListenerRunning(true);
    bindPass();
    acceptLoop();
    // Stop value 2 leaves the workers running; any other stop reaps every 200 ms until the
    // registry is empty, with the listening sockets still open but no longer accepted from.
    if (stopFlag.load() != 2) waitForWorkers();
    closeListeners();
    owner->setListenerRunning(false);
    return 0;
}

// Indexes follow the service list as it was given; an index past the published vector, which means
// every index before bindPass or after closeListeners, gives -1.
int CListenThread::boundPort(size_t index) const {
    MutexLock lock(boundPortsLock_);
    return index < boundPorts_.size() ? boundPorts_[index] : -1;
}

bool CListenThread::bindOne(Slot& slot) {
    const ServiceDefinition& s = slot.service;
    bool resolved = true;
    std::vector<SocketAddress> found;
    if (s.inhost.empty()) {
        slot.listenAddress = SocketAddress::any(AF_INET);
        slot.localName = "ANY";
        slot.localAddressText = "0.0.0.0";
    } else if (lookupHostAddresses(s.inhost, slot.localName, found)) {
        // A name's IPv4 address when it has one, as always; else its IPv6 one.
        slot.listenAddress = found.front();
        slot.localAddressText = addressText(slot.listenAddress);
    } else {
        slot.localName = s.inhost;
        slot.localAddressText = s.inhost;
        resolved = parseNumericHost(s.inhost, slot.listenAddress);
        // The wildcard only gives the socket a family: resolved false skips the bind below, and
        // the reason line then names the unresolved host.
        if (!resolved) slot.listenAddress = SocketAddress::any(AF_INET);
    }
    // An inport of 0 lets the system choose the port; bindPass reads the chosen one back with
    // getsockname.
    slot.listenAddress.setPort(s.inport);
    slot.listenSocket.reset(::socket(slot.listenAddress.family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int fd = slot.listenSocket.get();
    const char* label = s.label.c_str();
    // Without SO_REUSEADDR a restart would fail to bind while connections of the previous
    // run linger in TIME_WAIT; two live listeners on one port still conflict.
    int one = 1;
    if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // "::" takes IPv4 clients too, whatever the system's default for IPv6 sockets.
    if (fd >= 0 && slot.listenAddress.family() == AF_INET6 && slot.listenAddress.isWildcard()) {
        int zero = 0;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    }
    const BindFailure failure{s.inhost, s.inport, fd >= 0, resolved, slot.localAddressText};
    if (fd < 0 || !failure.resolved ||
        ::bind(fd, slot.listenAddress.get(), slot.listenAddress.length) != 0) {
        // Taken at once, before logging can change errno; when only resolution failed,
        // bindFailureReason reports the host without using it.
        const int error = errno;
        logMessage(sformat("[%s] Unable to bind to %s (%s), port %d", label, slot.localName.c_str(),
                           slot.localAddressText.c_str(), s.inport));
        logMessage(bindFailureReason(s.label, failure, error));
        // Closing the socket marks the slot as not listening: the accept loop skips it and
        // bindPass records -1.
        slot.listenSocket.reset();
        return false;
    }
    if (::listen(fd, SOMAXCONN) != 0) {
        const int error = errno;
        logMessage(sformat("[%s] Unable to listen to %s (%s), port %d", label,
                           slot.localName.c_str(), slot.localAddressText.c_str(), s.inport));
        logMessage(bindFailureReason(s.label, failure, error));
        slot.listenSocket.reset();
        return false;
    }
    logMessage(sformat("[%s] Listening on %s (%s), port %d", label, slot.localName.c_str(),
                       slot.localAddressText.c_str(), s.inport));
    // Non-blocking, so accept4 returns EAGAIN instead of hanging when the socket is tried without
    // poll after a busy pass, or when the client is gone by the time of the accept.
    setNonBlocking(fd, true);
    prepareService(slot);
    return true;
}

void CListenThread::prepareService(Slot& slot) {
    const ServiceDefinition& s = slot.service;
    const bool ftp = s.type == FtpProxy;
    ServiceTlsSettings tls;
    tls.label = s.label;
    // For an FTP proxy service listensWithTls is always false and connectsWithTls always true,
    // whatever sslin and sslout say.
    tls.listensWithTls = !ftp && s.sslin != 0;
    tls.connectsWithTls = ftp || s.sslout != 0;
    tls.verify = s.verify != 0;
    tls.certfile = s.certfile;
    tls.clientca = s.clientca;
    tls.cafile = s.cafile.empty() ? tlsFiles.cafile : s.cafile;
    tls.mainCertfile = tlsFiles.certfile;
    slot.tls = prepareServiceTls(tls, owner->sslContexts(),
                                 [this](const std::string& line) { logMessage(line); });
    if (!ftp) return;
    // Parsed here only to warn about unusable items; the worker receives the raw ftpallow text
    // through fillTrust.
    const FtpAllowList allowed(s.ftpallow);
    for (const std::string& item : allowed.unusableItems()) {
        logMessage(
            sformat("[%s] ftpallow item \"%s\" is not a host, host:port or [IPv6]:port: "
                    "it allows nothing",
                    s.label.c_str(), item.c_str()));
    }
}

// Builds one port per slot, in slot order: -1 for a disabled service, a failed bind, or a failed
// getsockname.
void CListenThread::bindPass() {
    std::vector<int> ports;
    int bound = 0;
    for (Slot& slot : slots_) {
        int port = -1;
        if (slot.service.enabled != 0 && bindOne(slot)) {
            ++bound;
            sockaddr_storage address{};
            socklen_t length = sizeof address;
            if (::getsockname(slot.listenSocket.get(), reinterpret_cast<sockaddr*>(&address),
                              &length) == 0) {
                port = SocketAddress::fromSockaddr(reinterpret_cast<sockaddr*>(&address), length)
                           .port();
            }
        }
        ports.push_back(port);
    }
    {
        // Published in one step under the lock, so boundPort sees either no ports or all of them.
        MutexLock lock(boundPortsLock_);
        boundPorts_ = std::move(ports);
    }
    owner->servicesBound(bound);
}

void CListenThread::acceptOnce(Slot& slot) {
    const ServiceDefinition& service = slot.service;
    sockaddr_storage client{};
    socklen_t length = sizeof client;
    int fd = -1;
    int error = 0;
    // Nothing is accepted once Pause has been pressed: the gate is checked, under its lock,
    // right at the accept.
    const bool open = owner->pauseGate().runIfOpen([&] {
        fd = ::accept4(slot.listenSocket.get(), reinterpret_cast<sockaddr*>(&client), &length,
                       SOCK_NONBLOCK | SOCK_CLOEXEC);
        // Captured inside the gate's lock, right after accept4, before anything else can change
        // errno.
        error = errno;
    });
    if (!open) return;
    if (fd < 0) {
        // No connection waiting, an interrupted call, or a client that gave up before the accept:
        // the slot just waits for the next pass, without backoff.
        if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNABORTED) {
            return;
        }
        acceptFailed(slot, error);
        return;
    }
    // Tells the next pass to try every socket without polling.
    acceptedInPass_ = true;
    const SocketAddress from =
        SocketAddress::fromSockaddr(reinterpret_cast<sockaddr*>(&client), length);
    const std::string address = addressText(from);
    const int port = from.port();
    WorkerRegistry& registry = owner->workerRegistry();
    // Checked against the registry's count of open connections first: with connectionCap_ 1000 and
    // 1000 open, the next client is closed at once.
    if (registry.openConnections() >= connectionCap_) {
        refuse(slot, fd, address, port, connectionCap_, false);
        return;
    }
    // Checked only when maxconn is positive: with maxconn 10 and ten of this service's connections
    // open, the eleventh is refused.
    if (service.maxconn > 0 && slot.open->load(std::memory_order_relaxed) >= service.maxconn) {
        refuse(slot, fd, address, port, service.maxconn, true);
        return;
    }
    setNoDelay(fd);
    slot.lastClientAddressText = address;
    slot.lastClientPort = port;
    logMessage(sformat("[%s] Connection from %s, port %d", service.label.c_str(),
                       slot.lastClientAddressText.c_str(), slot.lastClientPort));
    auto worker = std::make_unique<CBrenxThread>();
    worker->owner = owner;
    worker->fill(service, fd, slot.lastClientAddressText, slot.lastClientPort, owner->sslContexts(),
                 limits.handshakeTimeout, limits.idleTimeout);
    worker->fillTrust(service, slot.tls);
    // Counted before the worker starts, so the worker's decrement when its session ends cannot
    // come first; the shared pointer keeps the counter alive for the worker apart from the slot.
    slot.open->fetch_add(1, std::memory_order_relaxed);
    worker->serviceOpen = slot.open;
    if (!registry.addAndStart(std::move(worker))) {
        logMessage(sformat("[%s] Unable to start a thread for the connection from %s, port %d",
                           service.label.c_str(), slot.lastClientAddressText.c_str(),
                           slot.lastClientPort));
    }
}

void CListenThread::refuse(Slot& slot, int fd, const std::string& address, int port, int limit,
                           bool serviceLimit) {
    closeSocket(fd);
    const Clock::time_point now = Clock::now();
    // Refusals within kLogPeriod of the last logged one are only counted: five within a second
    // give one line now and, once the period is over, a line saying 4 more.
    if (now - slot.refusalLogged < kLogPeriod) {
        ++slot.refusedUnlogged;
        return;
    }
    slot.refusalLogged = now;
    logMessage(
        sformat("[%s] Connection from %s, port %d refused: %s of %d open connections "
                "is reached",
                slot.service.label.c_str(), address.c_str(), port,
                serviceLimit ? "the service's limit" : "the limit", limit));
}

void CListenThread::acceptFailed(Slot& slot, int error) {
    // The failing socket stays readable (out of descriptors, say): it sits out a while so the
    // listener neither spins on it nor stops serving the other services.
    const Clock::time_point now = Clock::now();
    // Set on every failure, logged or not, so the slot sits out even when its line is held back.
    slot.backoffUntil = now + kAcceptBackoff;
    if (now - slot.acceptErrorLogged < kLogPeriod) {
        ++slot.acceptErrorsUnlogged;
        return;
    }
    slot.acceptErrorLogged = now;
    logMessage("error accepting !");
    logMessage(
        sformat("[%s] accept() failed: %s", slot.service.label.c_str(), std::strerror(error)));
}

// Returns the earliest time a held-back count becomes due: a count pending since a line logged at
// time t gives t + kLogPeriod, which acceptLoop uses to shorten its next wait.
CListenThread::Clock::time_point CListenThread::flushHeldBackLines() {
    const Clock::time_point now = Clock::now();
    Clock::time_point next = Clock::time_point::max();
    for (Slot& slot : slots_) {
        const char* label = slot.service.label.c_str();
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

void CListenThread::acceptLoop() {
    const int fromDescriptors = connectionLimitFromDescriptors();
    // The configured maximum capped by the descriptor limit: 5000 configured with room for 1000
    // gives 1000 and the warning below; 0 configured gives 1000.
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
        // Each pass waits at most kPassWaitMs, less when a held-back line or a backoff ends
        // sooner, so reaping and logging go on without traffic.
        Clock::time_point wakeAt = now + std::chrono::milliseconds(kPassWaitMs);
        if (nextHeldBackLine != Clock::time_point::max()) {
            wakeAt = std::min(wakeAt, nextHeldBackLine);
        }
        pollFds_.clear();
        for (Slot& slot : slots_) {
            slot.revents = 0;
            if (!slot.listenSocket.valid()) continue;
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
            // Entries keep slot order, which lets the matching loop below walk slots and entries
            // in step.
            pollFds_.push_back({slot.listenSocket.get(), POLLIN, 0});
        }
        if (!acceptedInPass_) {
            // The wake descriptor comes last, so a stop request ends the poll at once; no slot's
            // descriptor matches it.
            if (stopFlag.wakeFd() >= 0) pollFds_.push_back({stopFlag.wakeFd(), POLLIN, 0});
            // Rounded up: 0.3 ms left becomes a 1 ms wait rather than 0, which would spin until
            // the deadline; a deadline already past is clamped to 0 below.
            const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wakeAt - now);
            int n;
            do {
                n = ::poll(pollFds_.data(), pollFds_.size(),
                           static_cast<int>(std::max<int64_t>(wait.count(), 0)));
            } while (n < 0 && errno == EINTR);
            size_t at = 0;
            // Slots without an entry (closed or backing off) are passed over; if poll failed,
            // every revents stays 0 and nothing is accepted this pass.
            for (Slot& slot : slots_) {
                if (at == pollFds_.size()) break;
                if (pollFds_[at].fd != slot.listenSocket.get()) continue;
                slot.revents = pollFds_[at++].revents;
            }
        }
        // Cleared before the accepts so it reports only this pass's.
        acceptedInPass_ = false;
        for (Slot& slot : slots_) {
            // A stop asked for mid-pass ends the loop before the next accept.
            if (stopFlag.load() != 0) return;
            if (slot.revents != 0) acceptOnce(slot);
        }
        nextHeldBackLine = flushHeldBackLines();
    }
}

// Reaps and sleeps at least once, then every 200 ms until the registry is empty.
void CListenThread::waitForWorkers() {
    WorkerRegistry& registry = owner->workerRegistry();
    do {
        registry.reap(stopFlag.load(), *owner);
        std::this_thread::sleep_for(std::chrono::milliseconds(kWorkerWaitMs));
    } while (!registry.empty());
}

void CListenThread::closeListeners() {
    for (Slot& slot : slots_) {
        if (!slot.listenSocket.valid()) continue;
        slot.listenSocket.reset();
        const ServiceDefinition& s = slot.service;
        logMessage(sformat("[%s] Stopped listening on %s (%s), port %d", s.label.c_str(),
                           slot.localName.c_str(), slot.localAddressText.c_str(), s.inport));
    }
    // Cleared so boundPort answers -1 for every service once the thread is done.
    MutexLock lock(boundPortsLock_);
    boundPorts_.clear();
}
