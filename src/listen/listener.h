#pragma once

#include <poll.h>

#include <vector>

#include "config/settings.h"
#include "listen/thread_base.h"

// The one listener thread: binds every enabled service, accepts connections (one accept per
// service per pass, in list order), hands each to a new worker, reaps ended workers after
// every pass, and on a stop request waits for the workers (stopFlag 1) or leaves them running
// (stopFlag 2). Owned by the AppController, which destroys it only after its thread ended.
class CListenThread : public CExampleThread {
public:
    ~CListenThread() override;

    static constexpr int kPassWaitMs = 500;
    static constexpr int kWorkerWaitMs = 200;

protected:
    int Run() override;

private:
    void bindPass(std::vector<ServiceDefinition>& services);
    // Returns false on an accept error other than "nothing pending".
    bool acceptOnce(ServiceDefinition& service);
    void acceptLoop(std::vector<ServiceDefinition>& services);
    void waitForWorkers();
    void closeListeners(std::vector<ServiceDefinition>& services);

    std::vector<pollfd> listenFds_;
    bool acceptedInPass_ = false;  // some service accepted a connection in this pass
};
