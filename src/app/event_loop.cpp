#include "app/event_loop.h"

void EventLoop::post(std::function<void()> task) {
    // Notified under the lock: once the loop has seen the task, the poster no longer
    // touches the loop, which may then be destroyed. The loop only sleeps on an empty
    // queue, so a task queued behind others needs no wake-up of its own.
    MutexLock lock(mutex_);
    const bool wasEmpty = tasks_.empty();
    tasks_.push_back(std::move(task));
    if (wasEmpty) wake_.notifyOne();
}

void EventLoop::postAt(TimePoint due, std::function<void()> task) {
    MutexLock lock(mutex_);
    // A sleeping loop must learn of a deadline earlier than the one it sleeps towards.
    const bool earliest = timed_.empty() || due < timed_.begin()->first;
    timed_.emplace(due, std::move(task));
    if (earliest && tasks_.empty()) wake_.notifyOne();
}

void EventLoop::queueDueTasks() {
    if (timed_.empty()) return;
    const TimePoint now = std::chrono::steady_clock::now();
    while (!timed_.empty() && timed_.begin()->first <= now) {
        tasks_.push_back(std::move(timed_.begin()->second));
        timed_.erase(timed_.begin());
    }
}

bool EventLoop::runOne() {
    queueDueTasks();
    if (tasks_.empty()) return false;
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    // The task runs without the lock, and is released without it (it may own anything); the
    // caller's lock object holds the mutex again when this returns.
    mutex_.unlock();
    task();
    task = nullptr;
    mutex_.lock();
    return true;
}

int EventLoop::run() {
    UniqueMutexLock lock(mutex_);
    while (!quit_) {
        if (runOne()) continue;
        if (timed_.empty()) {
            wake_.wait(lock);
        } else {
            wake_.waitUntil(lock, timed_.begin()->first);
        }
    }
    quit_ = false;
    return code_;
}

void EventLoop::quit(int code) {
    MutexLock lock(mutex_);
    quit_ = true;
    code_ = code;
    wake_.notifyOne();
}

bool EventLoop::runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    UniqueMutexLock lock(mutex_);
    for (;;) {
        lock.unlock();
        if (done()) return true;
        lock.lock();
        if (runOne()) continue;
        if (std::chrono::steady_clock::now() >= deadline) {
            lock.unlock();
            return done();
        }
        // Short slices: `done` may depend on other threads that post nothing.
        wake_.waitFor(lock, std::chrono::milliseconds(5));
    }
}

void EventLoop::discardPending() {
    std::deque<std::function<void()>> dropped;
    std::multimap<TimePoint, std::function<void()>> droppedTimed;
    {
        MutexLock lock(mutex_);
        dropped.swap(tasks_);
        droppedTimed.swap(timed_);
    }
}
