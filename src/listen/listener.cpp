#include "listen/listener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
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

bool CListenThread::acceptOnce(ServiceDefinition& service) {
    sockaddr_in client{};
    socklen_t length = sizeof client;
    int fd = ::accept4(service.listenSocket, reinterpret_cast<sockaddr*>(&client), &length,
                       SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return true;
        logMessage("error accepting !");
        return false;
    }
    acceptedInPass_ = true;
    setNoDelay(fd);
    service.lastClientAddressText = dottedAddress(client.sin_addr);
    service.lastClientPort = ntohs(client.sin_port);
    logMessage(sformat("[%s] Connection from %s, port %d", service.label.c_str(),
                       service.lastClientAddressText.c_str(), service.lastClientPort));
    auto worker = std::make_unique<CBrenxThread>();
    worker->owner = owner;
    worker->fill(service, fd, service.lastClientAddressText, service.lastClientPort,
                 owner->sslContexts());
    if (!owner->workerRegistry().addAndStart(std::move(worker))) {
        logMessage(sformat("[%s] Unable to start a thread for the connection from %s, port %d",
                           service.label.c_str(), service.lastClientAddressText.c_str(),
                           service.lastClientPort));
    }
    return true;
}

void CListenThread::acceptLoop(std::vector<ServiceDefinition>& services) {
    listenFds_.clear();
    for (const ServiceDefinition& s : services) {
        if (s.listenSocket >= 0) listenFds_.push_back({s.listenSocket, POLLIN, 0});
    }
    if (stopFlag.wakeFd() >= 0) listenFds_.push_back({stopFlag.wakeFd(), POLLIN, 0});
    WorkerRegistry& registry = owner->workerRegistry();
    // The loop starts as at the end of a pass, so a listener started while paused waits at
    // the gate before its first accept.
    size_t next = services.size();
    bool acceptFailed = false;
    // A reap walks every worker; with thousands of idle connections that walk is most of
    // what an idle listener costs. When no thread body has ended since the last reap and no
    // stop is asked for, it would change nothing, so it is left out; a worker that ends
    // during a reap is taken by the next pass's.
    uint64_t endedAtLastReap = CExampleThread::endedBodies() - 1;
    if (stopFlag.load() != 0) return;
    for (;;) {
        if (next == services.size()) {
            const uint64_t ended = CExampleThread::endedBodies();
            if (ended != endedAtLastReap || stopFlag.load() != 0) {
                registry.reap(stopFlag.load(), *owner);
                endedAtLastReap = ended;
            }
            next = 0;
            owner->pauseGate().waitWhileHeld(stopFlag);
            if (acceptFailed) {
                // A failing accept (out of descriptors, say) leaves its socket readable: wait
                // the whole pass instead of retrying at once.
                sleepUnlessStopped(&stopFlag, kPassWaitMs);
            } else if (acceptedInPass_) {
                // Connections are arriving: the next pass tries every socket again at once,
                // which costs less than asking poll which of them are ready.
            } else {
                for (pollfd& p : listenFds_) p.revents = 0;
                int n;
                do {
                    n = ::poll(listenFds_.data(), listenFds_.size(), kPassWaitMs);
                } while (n < 0 && errno == EINTR);
            }
            acceptFailed = false;
            acceptedInPass_ = false;
        }
        ServiceDefinition& service = services[next++];
        if (service.listenSocket >= 0 && !acceptOnce(service)) acceptFailed = true;
        if (stopFlag.load() != 0) return;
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
