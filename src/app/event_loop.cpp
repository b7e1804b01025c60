#include "app/event_loop.h"

void EventLoop::post(std::function<void()> task) {
    // Notified under the lock: once the loop has seen the task, the poster no longer
    // touches the loop, which may then be destroyed.
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    wake_.notify_one();
}

bool EventLoop::runOne(std::unique_lock<std::mutex>& lock) {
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
        if (!runOne(lock)) wake_.wait(lock, [this] { return quit_ || !tasks_.empty(); });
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
    {
        std::lock_guard lock(mutex_);
        dropped.swap(tasks_);
    }
}
