#include "wait.h"

#include <fstream>
#include <string>
#include <thread>

namespace testwait {

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout,
               std::chrono::milliseconds step) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(step);
    }
    return true;
}

namespace {

// The state letter of a thread of this process ('R', 'S', ...), or 0.
char threadState(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text;
    std::getline(stat, text);
    // The name in parentheses may hold blanks; the state follows the last ')'.
    const size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() ? text[close + 2] : 0;
}

}  // namespace

bool waitThreadAsleep(pid_t tid, std::chrono::milliseconds timeout) {
    return waitUntil([tid] { return threadState(tid) == 'S'; }, timeout,
                     std::chrono::milliseconds(1));
}

void Signal::set() {
    {
        std::lock_guard lock(mutex_);
        set_ = true;
    }
    changed_.notify_all();
}

bool Signal::isSet() const {
    std::lock_guard lock(mutex_);
    return set_;
}

bool Signal::wait(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return set_; });
}

}  // namespace testwait
