#pragma once

#include <string>
#include <vector>

#include "config/settings.h"
#include "net/tls_context.h"

class WorkerRegistry;
class PauseGate;
struct ConnectionRecord;

// What the listener and worker threads reach through their `owner`: the AppController.
// Every operation here may be called from any thread.
class ThreadOwner {
  public:
    virtual ~ThreadOwner() = default;
    virtual void logMessage(const std::string& message) = 0;
    // Queues a SessionEvent for the user-interface thread; never waits.
    virtual void postSessionEvent(int code) = 0;
    // The listener serves (true: the Start/Stop label reads "&Stop") or has ended (false:
    // "&Start"); returns once the user-interface thread has applied it.
    virtual void setListenerRunning(bool running) = 0;
    virtual WorkerRegistry& workerRegistry() = 0;
    virtual const SslContexts& sslContexts() const = 0;
    virtual PauseGate& pauseGate() = 0;
    // The listener's bind pass has ended with `listening` services listening. Listener
    // thread; never waits.
    virtual void servicesBound(int listening) { (void)listening; }
    // A worker's session has ended (its closing lines are logged); `record` holds its
    // traffic. Worker thread; never waits for another thread.
    virtual void sessionEnded(ConnectionRecord& record) { (void)record; }
};
