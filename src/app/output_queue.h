#pragma once

#include <chrono>
#include <memory>
#include <string>

// Headless mode's standard output: lines go into a bounded queue that a thread of its own
// writes out, so a reader that stops reading (a full pipe, a stopped terminal) holds neither
// a logging thread nor the shutdown. Once the queue holds kLimitBytes, further lines are
// dropped and counted; the next line that fits is preceded by one that says how many were
// dropped. Any thread may push; the owner drains it before the process ends.
class OutputQueue {
  public:
    static constexpr size_t kLimitBytes = 1024 * 1024;
    // Once woken, the writer lets lines gather this long (unless this much is queued) before
    // one write takes them all: a busy service logs several lines per connection, and one
    // wake-up and one write per line cost it a fifth of its connection rate.
    static constexpr std::chrono::microseconds kGatherTime{1000};
    static constexpr size_t kGatherBytes = 64 * 1024;

    // Writes to descriptor `fd`, which it does not own.
    explicit OutputQueue(int fd);
    // Leaves the writer thread to finish on its own: it may be blocked in a write that never
    // returns, and it keeps what it uses alive by itself.
    ~OutputQueue();
    OutputQueue(const OutputQueue&) = delete;
    OutputQueue& operator=(const OutputQueue&) = delete;

    // `line` without its line end. Never waits for the writer.
    void push(const std::string& line);
    // Waits until everything queued has been written, or `timeout` has passed.
    bool drain(std::chrono::milliseconds timeout);

  private:
    struct State;
    std::shared_ptr<State> state_;
};
