#include "listen/pause_gate.h"

#include <chrono>

#include "net/stop_flag.h"

void PauseGate::hold() {
    MutexLock lock(mutex_);
    held_ = true;
}

void PauseGate::release() {
    {
        MutexLock lock(mutex_);
        held_ = false;
    }
    changed_.notifyAll();
}

bool PauseGate::isHeld() const {
    MutexLock lock(mutex_);
    return held_;
}

void PauseGate::waitWhileHeld(const StopFlag& stop) {
    UniqueMutexLock lock(mutex_);
    // A stop request does not signal the condition variable, so it is looked at every 50 ms;
    // this only happens while paused.
    while (held_ && stop.load() == 0) changed_.waitFor(lock, std::chrono::milliseconds(50));
}
