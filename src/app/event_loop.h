#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>

#include "base/mutex.h"

// A queue of tasks run one at a time on the thread that calls run(): the user-interface
// thread of headless mode (and of tests). post() and postAt() may be called from any thread
// and never wait for the loop.
class EventLoop {
  public:
    using TimePoint = std::chrono::steady_clock::time_point;

    void post(std::function<void()> task);
    // Runs `task` once `due` has passed, after the tasks posted before it is due.
    void postAt(TimePoint due, std::function<void()> task);
    // Runs tasks until quit(); returns the code given to quit.
    int run();
    void quit(int code = 0);
    // Runs tasks until `done` is true or `timeout` passes; returns `done()`.
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);
    // Drops every queued task, timed ones too, without running it.
    void discardPending();

  private:
    bool runOne() REQUIRES(mutex_);
    // Moves the timed tasks that are due to the end of the queue.
    void queueDueTasks() REQUIRES(mutex_);

    Mutex mutex_;
    CondVar wake_;
    std::deque<std::function<void()>> tasks_ GUARDED_BY(mutex_);
    std::multimap<TimePoint, std::function<void()>> timed_ GUARDED_BY(mutex_);
    bool quit_ GUARDED_BY(mutex_) = false;
    int code_ GUARDED_BY(mutex_) = 0;
};
