#include "app/event_loop.h"

void EventLoop::post(std::function<void()> task) {
    // Notified under the lock: once the loop has seen the task, the poster no longer
    // touches the loop, which may then be destroyed. The loop only sleeps on an empty
    // queue, so a task queued behind others needs no wake-up of its own.
    std::lock_guard lock(mutex_);
    const bool wasEmpty = tasks_.empty();
    tasks_.push_back(std::move(task));
    if (wasEmpty) wake_.notify_one();
}

void EventLoop::postAt(TimePoint due, std::function<void()> task) {
    std::lock_guard lock(mutex_);
    // A sleeping loop must learn of a deadline earlier than the one it sleeps towards.
    const bool earliest = timed_.empty() || due < timed_.begin()->first;
    timed_.emplace(due, std::move(task));
    if (earliest && tasks_.empty()) wake_.notify_one();
}

void EventLoop::queueDueTasks() {
    if (timed_.empty()) return;
    const TimePoint now = std::chrono::steady_clock::now();
    while (!timed_.empty() && timed_.begin()->first <= now) {
        tasks_.push_back(std::move(timed_.begin()->second));
        timed_.erase(timed_.begin());
    }
}

bool EventLoop::runOne(std::unique_lock<std::mutex>& lock) {
    queueDueTasks();
    if (tasks_.empty()) return false;
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // released outside the lock, as it may own anything
    lock.lock();
    return true;
}

int EventLoop::run() {
    std::unique_lock lock(mutex_);
    while (!quit_) {
        if (runOne(lock)) continue;
        if (timed_.empty()) {
            wake_.wait(lock);
        } else {
            wake_.wait_until(lock, timed_.begin()->first);
        }
    }
    quit_ = false;
    return code_;
}

void EventLoop::quit(int code) {
    std::lock_guard lock(mutex_);
    quit_ = true;
    code_ = code;
    wake_.notify_one();
}

bool EventLoop::runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(mutex_);
    for (;;) {
        lock.unlock();
        if (done()) return true;
        lock.lock();
        if (runOne(lock)) continue;
        if (std::chrono::steady_clock::now() >= deadline) {
            lock.unlock();
            return done();
        }
        // Short slices: `done` may depend on other threads that post nothing.
        wake_.wait_for(lock, std::chrono::milliseconds(5));
    }
}

void EventLoop::discardPending() {
    std::deque<std::function<void()>> dropped;
    std::multimap<TimePoint, std::function<void()>> droppedTimed;
    {
        std::lock_guard lock(mutex_);
        dropped.swap(tasks_);
        droppedTimed.swap(timed_);
    }
}
