#pragma once

#include "base/mutex.h"

class StopFlag;

// Pause: the listener waits at this gate between accept passes, where it holds no lock.
// Connections already open are not affected; new ones wait in the listening sockets'
// queues. The user-interface thread holds and releases it; a stop request to the waiting
// listener also lets it through, so a stop can never be lost behind a pause.
class PauseGate {
  public:
    void hold();
    void release();
    bool isHeld() const;
    // Listener thread: returns when the gate is open or `stop` is set.
    void waitWhileHeld(const StopFlag& stop);
    // Listener thread: runs `accept` unless the gate is held, and says whether it ran. hold()
    // waits for an accept under way, so once hold() has returned nothing more is accepted.
    template <class F>
    bool runIfOpen(F&& accept) EXCLUDES(mutex_) {
        MutexLock lock(mutex_);
        if (held_) return false;
        accept();
        return true;
    }

  private:
    mutable Mutex mutex_;
    CondVar changed_;
    bool held_ GUARDED_BY(mutex_) = false;
};
