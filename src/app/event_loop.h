#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>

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
    bool runOne(std::unique_lock<std::mutex>& lock);
    // Moves the timed tasks that are due to the end of the queue.
    void queueDueTasks();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    std::multimap<TimePoint, std::function<void()>> timed_;
    bool quit_ = false;
    int code_ = 0;
};
