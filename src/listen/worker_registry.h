#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "listen/worker.h"

class ThreadOwner;

// The live connections: every CBrenxThread in the order it was added. Owns the workers; a
// worker leaves only by being reaped, which destroys it. `registryLock` is held by the
// listener to add one worker and for a whole reap, and by the user-interface thread for a
// whole listing; workers never take it.
class WorkerRegistry {
  public:
    // One row of the connections window.
    struct LiveWorker {
        size_t position;  // counts every entry, ended ones included
        std::string serviceName;
        std::string clientAddressText;
        int clientPort;
        std::string remoteHost;
        int remotePort;
        int serviceType;
        uint64_t serial;  // identifies the worker for requestStop
        uint64_t bytesFromClient;
        uint64_t bytesToClient;
        std::chrono::steady_clock::time_point startedAt;
        bool trafficTotalled;  // its traffic is already in its service's totals
    };

    ~WorkerRegistry();

    // Registers the filled worker and starts its thread. When the thread cannot be created
    // the worker is removed again, its client socket closed, and false returned.
    bool addAndStart(std::unique_ptr<CBrenxThread> worker);
    // Destroys every ended worker (posting ConnectionsChanged to `owner` for each) and, when
    // `listenerStopFlag` is 1, asks every live worker to stop.
    void reap(int listenerStopFlag, ThreadOwner& owner);
    std::vector<LiveWorker> listLive() const;
    // Asks the worker with `serial` to stop if it is still registered; false when it is gone
    // (ended and reaped since it was listed).
    bool requestStop(uint64_t serial);
    // Read without the lock by the listener while it waits for workers to end.
    size_t size() const { return count_.load(std::memory_order_acquire); }
    // Connections whose session has not yet ended (ended ones may still wait to be reaped).
    int openConnections() const { return open_.load(std::memory_order_relaxed); }
    bool empty() const { return size() == 0; }

  private:
    mutable Mutex registryLock;
    std::vector<std::unique_ptr<CBrenxThread>> workers_ GUARDED_BY(registryLock);
    std::atomic<size_t> count_{0};
    std::atomic<int> open_{0};
    uint64_t lastSerial_ GUARDED_BY(registryLock) = 0;
};
