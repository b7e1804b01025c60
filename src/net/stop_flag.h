#pragma once

#include <atomic>

#include "base/unique_fd.h"

// A thread's stop request: the integer of the design (0 run, 1 stop, 2 listener: stop at
// once) plus an eventfd that becomes readable when a stop is requested, so waits on sockets
// wake at once instead of polling the value. The value only ever goes from 0 to non-zero.
// Any thread may store; the owning thread loads and waits.
class StopFlag {
  public:
    StopFlag();
    StopFlag(const StopFlag&) = delete;
    StopFlag& operator=(const StopFlag&) = delete;

    int load() const { return value_.load(std::memory_order_acquire); }
    operator int() const { return load(); }
    // Sets the value and wakes every wait of the owning thread.
    void store(int value);
    // Readable once a non-zero value has been stored; -1 if no eventfd could be made
    // (waits then fall back to short slices).
    int wakeFd() const { return wakeFd_.get(); }

  private:
    std::atomic<int> value_{0};
    UniqueFd wakeFd_;
};
