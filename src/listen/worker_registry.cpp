/*
 * Keeps the workers in the order they were added, under registryLock. The listener calls
 * addAndStart for each accepted connection and calls reap periodically; reap is the only way a
 * started worker leaves the list and is destroyed. listLive and requestStop serve the connections
 * window, which names workers by serial. count_ is stored after every change so that size() needs
 * no lock.
 */
#include "listen/worker_registry.h"

#include <algorithm>
#include <cassert>

#include "listen/thread_owner.h"
#include "net/socket_ops.h"

WorkerRegistry::~WorkerRegistry() {
    // Normally empty: shutdown ends only after every worker has ended and been reaped.
    MutexLock lock(registryLock);
    // Each remaining worker is asked to stop before clear destroys it.
    for (auto& worker : workers_) worker->stopFlag.store(1);
    workers_.clear();
}

bool WorkerRegistry::addAndStart(std::unique_ptr<CBrenxThread> worker) {
    CBrenxThread* raw = worker.get();
    worker->totalOpen = &open_;
    // Counted before the thread starts; undone below if start fails.
    open_.fetch_add(1, std::memory_order_relaxed);
    {
        MutexLock lock(registryLock);
        // Serials start at 1 and only grow, so none is reused even after its worker is reaped.
        worker->serial = ++lastSerial_;
        workers_.push_back(std::move(worker));
        count_.store(workers_.size(), std::memory_order_release);
    }
    // raw stays valid after the move, because the vector now owns the object and only reap, also
    // run by the listener, removes it.
    if (raw->start()) return true;
    std::unique_ptr<CBrenxThread> failed;
    {
        MutexLock lock(registryLock);
        auto it = std::find_if(workers_.begin(), workers_.end(),
                               [raw](const auto& w) { return w.get() == raw; });
        // Only the listener adds and reaps, and a worker that never started cannot have ended.
        assert(it != workers_.end());
        failed = std::move(*it);
        workers_.erase(it);
        count_.store(workers_.size(), std::memory_order_release);
    }
    // Undoes what the listener and this method did for the connection: closes its socket and gives
    // back the registry's count and the service's count.
    closeSocket(failed->record().clientSocket);
    open_.fetch_sub(1, std::memory_order_relaxed);
    if (failed->serviceOpen) failed->serviceOpen->fetch_sub(1, std::memory_order_relaxed);
    return false;
}

void WorkerRegistry::reap(int listenerStopFlag, ThreadOwner& owner) {
    MutexLock lock(registryLock);
    size_t kept = 0;
    // Compacts in place: live workers slide down to index kept and keep their order, so [live,
    // ended, live] becomes [live, live] with kept 2. Null entries are dropped.
    for (size_t i = 0; i < workers_.size(); ++i) {
        std::unique_ptr<CBrenxThread>& worker = workers_[i];
        if (!worker) continue;
        if (!worker->isLive()) {
            worker.reset();
            owner.postSessionEvent(ConnectionsChanged);
            continue;
        }
        if (listenerStopFlag == 1 && worker->stopFlag.load() == 0) worker->stopFlag.store(1);
        if (kept != i) workers_[kept] = std::move(worker);
        ++kept;
    }
    workers_.resize(kept);
    count_.store(kept, std::memory_order_release);
}

std::vector<WorkerRegistry::LiveWorker> WorkerRegistry::listLive() const {
    std::vector<LiveWorker> rows;
    MutexLock lock(registryLock);
    for (size_t position = 0; position < workers_.size(); ++position) {
        const CBrenxThread& worker = *workers_[position];
        if (!worker.isLive()) continue;
        const ConnectionRecord& r = worker.connectionRecord();
        // The worker may be rewriting the remote fields, so fieldsLock is taken, always inside
        // registryLock.
        MutexLock fields(r.fieldsLock);
        rows.push_back({position, r.serviceName, r.clientAddressText, r.clientPort, r.remoteHost,
                        r.remotePort, r.serviceType, worker.serial,
                        r.bytesFromClient.load(std::memory_order_relaxed),
                        r.bytesToClient.load(std::memory_order_relaxed), r.startedAt,
                        r.trafficTotalled.load()});
    }
    return rows;
}

bool WorkerRegistry::requestStop(uint64_t serial) {
    MutexLock lock(registryLock);
    for (auto& worker : workers_) {
        if (worker->serial == serial) {
            worker->stopFlag.store(1);
            return true;
        }
    }
    return false;
}
