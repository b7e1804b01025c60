#pragma once

#include <netinet/in.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/unique_fd.h"
#include "config/settings.h"
#include "listen/thread_base.h"
#include "net/service_tls.h"
#include "net/socket_ops.h"

// What the listener hands to each connection and how many it takes: from the general
// settings, copied when the listener is created.
struct ListenerLimits {
    int handshakeTimeout = Settings::kDefaultHandshakeTimeout;  // seconds; 0: none
    int idleTimeout = 0;                                        // seconds; 0: none
    int maxConnections = 0;  // all services together; 0: what the descriptor limit allows
};

// The [main] files that services' own TLS contexts build on, copied when the listener is
// created: the certificate file the shared server context was made from, and the CA file of
// services that verify servers without one of their own.
struct ListenerTlsFiles {
    std::string certfile;
    std::string cafile;
};

// The one listener thread: binds every enabled service, accepts connections (one accept per
// service per pass, in list order), hands each to a new worker, reaps ended workers after
// every pass, and on a stop request waits for the workers (stopFlag 1) or leaves them running
// (stopFlag 2). A connection over a limit is closed at once. Works on its own copy of the
// service list, taken when its thread starts. Owned by the AppController, which sets
// `limits` before starting it and destroys it only after its thread ended.
class CListenThread : public CExampleThread {
  public:
    ~CListenThread() override;

    static constexpr int kPassWaitMs = 500;
    static constexpr int kWorkerWaitMs = 200;
    // After an accept error a service sits out this long; the others go on.
    static constexpr std::chrono::milliseconds kAcceptBackoff{500};
    // Refusals and accept errors are logged at most once per this period and service.
    static constexpr std::chrono::seconds kLogPeriod{1};

    ListenerLimits limits;
    // The listener's own copy of the service list, set by its creator before start() (the
    // list in the AppController may be replaced while this thread still runs); its thread
    // moves the services into its slots.
    std::vector<ServiceDefinition> services;
    ListenerTlsFiles tlsFiles;

    // The port service `index` listens on, once the bind pass is over; -1 when it does not
    // listen (or not yet). Any thread.
    int boundPort(size_t index) const;

  protected:
    int Run() override;

  private:
    using Clock = std::chrono::steady_clock;
    // One service as the listener serves it: its settings, and the listener's own state.
    struct Slot {
        ServiceDefinition service;
        UniqueFd listenSocket;  // not valid: disabled, or it could not be bound
        SocketAddress listenAddress;
        std::string localName;         // how log lines name the local address
        std::string localAddressText;  // and its numeric form
        std::string lastClientAddressText;
        int lastClientPort = 0;
        // The service's own TLS contexts, made when it starts listening; null: none.
        std::shared_ptr<const ServiceTls> tls;
        // Open connections of this service, given back by their workers.
        std::shared_ptr<std::atomic<int>> open = std::make_shared<std::atomic<int>>(0);
        Clock::time_point backoffUntil{};
        // Refusals (limits) and accept errors not yet logged, and when each was last logged.
        int refusedUnlogged = 0;
        Clock::time_point refusalLogged{};
        int acceptErrorsUnlogged = 0;
        Clock::time_point acceptErrorLogged{};
        short revents = 0;
    };

    void bindPass();
    bool bindOne(Slot& slot);
    // What the service needs besides its socket: its own TLS contexts, and a word about
    // ftpallow items that allow nothing.
    void prepareService(Slot& slot);
    void acceptOnce(Slot& slot);
    void acceptLoop();
    // Closes a connection over a limit, logging at most one line per kLogPeriod.
    void refuse(Slot& slot, int fd, const std::string& address, int port, int limit,
                bool serviceLimit);
    void acceptFailed(Slot& slot, int error);
    // Logs the counts of refusals and errors held back, once their period is over; returns
    // when the next such line may be due (Clock::time_point::max(): none held back).
    Clock::time_point flushHeldBackLines();
    void waitForWorkers();
    void closeListeners();

    std::vector<Slot> slots_;
    std::vector<pollfd> pollFds_;
    int connectionCap_ = 0;        // the limit of all services together
    bool acceptedInPass_ = false;  // some service accepted a connection in this pass
    mutable Mutex boundPortsLock_;
    std::vector<int> boundPorts_ GUARDED_BY(boundPortsLock_);
};
