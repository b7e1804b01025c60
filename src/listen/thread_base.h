#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "net/stop_flag.h"

class ThreadOwner;

// The base of Vornel's background threads: an owner to report to and a stop request to poll.
// The object outlives its thread's body; whoever owns the object destroys it after the body
// has ended (isLive() false), and destruction waits for the body. The operating-system
// threads that run the bodies are pooled (thread_base.cpp).
class CExampleThread {
  public:
    CExampleThread() = default;
    virtual ~CExampleThread();
    CExampleThread(const CExampleThread&) = delete;
    CExampleThread& operator=(const CExampleThread&) = delete;

    // Starts the thread: InitInstance, then Run if it returned true, on a waiting pooled
    // thread or a new one. False when no thread could be created.
    bool start();
    // True from construction until the thread body has returned.
    bool isLive() const { return !ended_.load(std::memory_order_acquire); }
    // Forwards to the owner's activity log.
    void logMessage(const std::string& message);
    // How many thread bodies have returned since the process started. A reap that finds this
    // unchanged since the last one has nothing to reap.
    static uint64_t endedBodies();

    ThreadOwner* owner = nullptr;
    StopFlag stopFlag;

  protected:
    virtual bool InitInstance() { return true; }
    virtual int Run() { return 0; }
    // Derived destructors call this first, so the thread never runs against a half-destroyed
    // object.
    void joinThread();

  private:
    // Runs the bodies handed to one pooled thread.
    static void* threadMain(void* slot);

    bool started_ = false;
    std::atomic<bool> ended_{false};
};
