#include "listen/pause_gate.h"

#include <chrono>

#include "net/stop_flag.h"

void PauseGate::hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
}

void PauseGate::release() {
    {
        std::lock_guard lock(mutex_);
        held_ = false;
    }
    changed_.notify_all();
}

bool PauseGate::isHeld() const {
    std::lock_guard lock(mutex_);
    return held_;
}

void PauseGate::waitWhileHeld(const StopFlag& stop) {
    std::unique_lock lock(mutex_);
    // A stop request does not signal the condition variable, so it is looked at every 50 ms;
    // this only happens while paused.
    while (held_ && stop.load() == 0) changed_.wait_for(lock, std::chrono::milliseconds(50));
}
