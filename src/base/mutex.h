#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/thread_annotations.h"

// std::mutex with the thread-safety attributes, so that GUARDED_BY(mutex) fields and
// REQUIRES(mutex) functions are checked by the compiler. Locked through MutexLock (a scope)
// or UniqueMutexLock (a scope that can unlock early and wait on a CondVar).
class CAPABILITY("mutex") Mutex {
  public:
    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }

  private:
    friend class UniqueMutexLock;
    std::mutex mutex_;
};

class SCOPED_CAPABILITY MutexLock {
  public:
    explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~MutexLock() RELEASE() { mutex_.unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

  private:
    Mutex& mutex_;
};

class SCOPED_CAPABILITY UniqueMutexLock {
  public:
    explicit UniqueMutexLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.mutex_) {}
    ~UniqueMutexLock() RELEASE() {}
    UniqueMutexLock(const UniqueMutexLock&) = delete;
    UniqueMutexLock& operator=(const UniqueMutexLock&) = delete;

    void lock() ACQUIRE() { lock_.lock(); }
    void unlock() RELEASE() { lock_.unlock(); }

  private:
    friend class CondVar;
    std::unique_lock<std::mutex> lock_;
};

// A condition variable for UniqueMutexLock. The mutex is held again when a wait returns, as
// it was when the wait began, so to the analysis a wait changes nothing; `ready` is checked
// with the mutex held.
class CondVar {
  public:
    void notifyOne() { cv_.notify_one(); }
    void notifyAll() { cv_.notify_all(); }

    void wait(UniqueMutexLock& lock) { cv_.wait(lock.lock_); }
    template <class Ready>
    void wait(UniqueMutexLock& lock, Ready ready) {
        cv_.wait(lock.lock_, ready);
    }
    // False when `timeout` passed first.
    template <class Rep, class Period>
    bool waitFor(UniqueMutexLock& lock, std::chrono::duration<Rep, Period> timeout) {
        return cv_.wait_for(lock.lock_, timeout) == std::cv_status::no_timeout;
    }
    template <class Rep, class Period, class Ready>
    bool waitFor(UniqueMutexLock& lock, std::chrono::duration<Rep, Period> timeout, Ready ready) {
        return cv_.wait_for(lock.lock_, timeout, ready);
    }
    template <class Clock, class Duration>
    void waitUntil(UniqueMutexLock& lock, std::chrono::time_point<Clock, Duration> due) {
        cv_.wait_until(lock.lock_, due);
    }

  private:
    std::condition_variable cv_;
};
