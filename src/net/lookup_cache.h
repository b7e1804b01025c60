#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "net/socket_ops.h"

// Answers of the host resolver kept for a few seconds. Every connection of a service asks
// the same question (its remote host's address, or the name behind a dotted address); the
// resolver reads its files, or asks DNS, anew each time. Forward answers are kept only when
// the name resolved, so a name that starts to resolve is used at once; reverse answers are
// kept either way, since most addresses have no name and asking again costs a DNS round
// trip per connection. Any thread.
class LookupCache {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kLifetime{5};
    static constexpr size_t kCapacity = 64;

    struct Answer {
        bool found = false;  // reverse: the address has a name
        std::string name;    // official name (forward) or the address's name (reverse)
        std::vector<SocketAddress> addresses;  // forward: every address, in the order to try
    };

    // True, with the answer, when `key` was stored less than kLifetime before `now`.
    bool find(const std::string& key, Clock::time_point now, Answer& answer);
    void store(const std::string& key, Clock::time_point now, const Answer& answer);
    void clear();

  private:
    struct Entry {
        std::string key;
        Clock::time_point stored;
        Answer answer;
    };
    Mutex mutex_;
    std::vector<Entry> entries_ GUARDED_BY(mutex_);
};

// The process's cache, used by resolveRemote.
LookupCache& lookupCache();
