/*
 * Adds up each service's traffic from ended sessions under one mutex, and merges these sums with
 * the open connections that a WorkerRegistry lists when a snapshot is asked for.
 */
#include "app/traffic_totals.h"

#include <unordered_map>

#include "listen/worker_registry.h"
#include "net/connection_record.h"

void TrafficTotals::setServiceLabels(std::vector<std::string> labels) {
    MutexLock lock(totalsLock_);
    labels_ = std::move(labels);
}

void TrafficTotals::sessionEnded(ConnectionRecord& record) {
    MutexLock lock(totalsLock_);
    // A zeroed Ended is created only for a label not seen before, and only then is the label
    // appended to endedOrder_, so each label appears there once.
    auto [it, added] = ended_.try_emplace(record.serviceName);
    if (added) endedOrder_.push_back(record.serviceName);
    Ended& e = it->second;
    ++e.sessions;
    e.bytesFromClient += record.bytesFromClient.load(std::memory_order_relaxed);
    e.bytesToClient += record.bytesToClient.load(std::memory_order_relaxed);
    // Under the same lock as the sums: a snapshot sees the session either in the sums or
    // as an open connection, never both and never neither.
    record.trafficTotalled.store(true);
}

std::vector<TrafficTotals::ServiceStats> TrafficTotals::snapshot(
    const WorkerRegistry& registry) const {
    std::vector<ServiceStats> result;
    std::unordered_map<std::string, size_t> index;
    // Each label gets one slot in result, made the first time it is mentioned, so configured
    // labels come first in their order and any others follow.
    auto entry = [&](const std::string& label) -> ServiceStats& {
        auto [it, added] = index.try_emplace(label, result.size());
        if (added) result.push_back({label});
        return result[it->second];
    };
    MutexLock lock(totalsLock_);
    for (const std::string& label : labels_) entry(label);
    for (const std::string& label : endedOrder_) {
        const Ended& e = ended_.at(label);
        ServiceStats& s = entry(label);
        s.served += e.sessions;
        s.bytesFromClient += e.bytesFromClient;
        s.bytesToClient += e.bytesToClient;
    }
    for (const WorkerRegistry::LiveWorker& w : registry.listLive()) {
        // This session's traffic has already been added to the ended sums.
        if (w.trafficTotalled) continue;
        ServiceStats& s = entry(w.serviceName);
        ++s.open;
        ++s.served;
        s.bytesFromClient += w.bytesFromClient;
        s.bytesToClient += w.bytesToClient;
    }
    return result;
}
