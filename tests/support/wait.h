#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

// Waiting in tests. Prefer an event: a log line (VornelProcess, ControllerHarness), a socket
// (loopback), a Signal below. waitUntil is for conditions that nothing announces, such as a
// count in /proc or the state of another thread; it asks every `step` and gives up at
// `timeout`. Any thread.
namespace testwait {

// True once `done` holds; false when it still does not at `timeout`.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout,
               std::chrono::milliseconds step = std::chrono::milliseconds(5));

// True once thread `tid` of this process is asleep (state S: waiting on a lock, a condition,
// a descriptor or a timer), as a thread that has run out of work is.
bool waitThreadAsleep(pid_t tid, std::chrono::milliseconds timeout);

// A one-time event one thread sets and others wait for.
class Signal {
  public:
    void set();
    bool isSet() const;
    // True once set; false when not set within `timeout`.
    bool wait(std::chrono::milliseconds timeout) const;

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool set_ = false;
};

}  // namespace testwait
