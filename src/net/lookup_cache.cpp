/*
 * Keeps resolver answers in a mutex-guarded vector that is searched linearly by key. find returns
 * only entries younger than kLifetime. store overwrites the entry with the same key, or else
 * appends one, or else replaces the oldest once kCapacity is reached. lookupCache gives the one
 * process-wide instance.
 */
#include "net/lookup_cache.h"

#include <algorithm>

bool LookupCache::find(const std::string& key, Clock::time_point now, Answer& answer) {
    MutexLock lock(mutex_);
    for (const Entry& e : entries_) {
        if (e.key != key) continue;
        // An entry stamped after `now` is also a miss, so a caller's older time never counts as a
        // fresh hit.
        if (now - e.stored >= kLifetime || now < e.stored) return false;
        answer = e.answer;
        return true;
    }
    return false;
}

void LookupCache::store(const std::string& key, Clock::time_point now, const Answer& answer) {
    MutexLock lock(mutex_);
    auto same = std::find_if(entries_.begin(), entries_.end(),
                             [&](const Entry& e) { return e.key == key; });
    if (same == entries_.end()) {
        if (entries_.size() < kCapacity) {
            same = entries_.insert(entries_.end(), Entry{});
        } else {
            // When the cache is full, the entry with the earliest stored time is reused, so a 65th
            // key evicts the oldest answer.
            same = std::min_element(
                entries_.begin(), entries_.end(),
                [](const Entry& a, const Entry& b) { return a.stored < b.stored; });
        }
    }
    same->key = key;
    same->stored = now;
    same->answer = answer;
}

void LookupCache::clear() {
    MutexLock lock(mutex_);
    entries_.clear();
}

LookupCache& lookupCache() {
    static LookupCache cache;
    return cache;
}
