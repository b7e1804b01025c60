#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/mutex.h"

struct ConnectionRecord;
class WorkerRegistry;

// The traffic of every service since start-up, for the control socket's `stats`: ended
// sessions are added up here when they end (one short lock per connection, nothing on the
// relay's path); open connections are read from the WorkerRegistry when asked. Owned by the
// AppController. Workers call sessionEnded, the user-interface thread setServiceLabels, the
// control socket's threads snapshot. Lock order: `totalsLock_` before `registryLock`, never
// the other way.
class TrafficTotals {
  public:
    struct ServiceStats {
        std::string label;
        uint64_t open = 0;    // connections whose session runs now
        uint64_t served = 0;  // connections accepted since start-up, the open ones included
        uint64_t bytesFromClient = 0;
        uint64_t bytesToClient = 0;
    };

    // The configured services, in their order: each is listed even before its first
    // connection. Labels that are no longer configured stay listed with what they carried.
    void setServiceLabels(std::vector<std::string> labels);
    // Adds an ended session's traffic to its service and marks the record as counted.
    void sessionEnded(ConnectionRecord& record);
    // Every service's counts: the configured labels first, then others in the order their
    // first connection ended or was seen open.
    std::vector<ServiceStats> snapshot(const WorkerRegistry& registry) const;

  private:
    struct Ended {
        uint64_t sessions = 0;
        uint64_t bytesFromClient = 0;
        uint64_t bytesToClient = 0;
    };

    mutable Mutex totalsLock_;
    std::vector<std::string> labels_ GUARDED_BY(totalsLock_);
    std::map<std::string, Ended> ended_ GUARDED_BY(totalsLock_);
    // Labels of ended_, first seen first.
    std::vector<std::string> endedOrder_ GUARDED_BY(totalsLock_);
};
