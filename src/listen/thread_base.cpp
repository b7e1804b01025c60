#include "listen/thread_base.h"

#include <pthread.h>

#include <chrono>
#include <memory>
#include <vector>

#include "base/mutex.h"
#include "base/never_destroyed.h"
#include "listen/thread_owner.h"

namespace {

// Counts thread bodies that have returned; only ever grows.
std::atomic<uint64_t> endedBodyCount{0};

// Every connection runs on a thread of its own. Creating and ending a thread per connection
// was most of what a new connection cost, and the listener, which creates them, fell behind
// the clients. So a thread whose body has returned waits a while for the next body instead
// of ending; a start hands its body to a waiting thread when there is one, and creates a
// thread only otherwise. Threads that wait longer than kLinger end, so an idle process
// returns to its baseline of threads. Measured: plain tunnel connections per second +30%.
constexpr std::chrono::milliseconds kLinger{2000};
// Waiting threads beyond this many end at once.
constexpr size_t kMaxWaiting = 64;
// 512 KiB stacks instead of the default 8 MiB (from the stack limit): the C library keeps
// ended stacks for reuse only up to 40 MiB in all. A TLS session touches about 20 KiB.
constexpr size_t kThreadStackSize = 512 * 1024;

// One pooled thread: the body it is to run next, if any.
struct Slot {
    CondVar wake;
    CExampleThread* body = nullptr;  // guarded by the pool's mutex
};

struct Pool {
    Mutex mutex;
    // Every slot ever made; a slot outlives its thread and is used again by a later one, so
    // a late notification can never reach freed memory.
    std::vector<std::unique_ptr<Slot>> slots GUARDED_BY(mutex);
    std::vector<Slot*> waiting GUARDED_BY(mutex);  // threads with no body, newest last
    std::vector<Slot*> spare GUARDED_BY(mutex);    // slots of ended threads, for the next one
    // Signalled after a body has returned (ended_ set under `mutex`).
    CondVar bodyEnded;
};

// Waiting threads still use the pool while the process exits.
Pool& pool() {
    static NeverDestroyed<Pool> instance;
    return instance.get();
}

}  // namespace

CExampleThread::~CExampleThread() {
    joinThread();
}

uint64_t CExampleThread::endedBodies() {
    return endedBodyCount.load(std::memory_order_acquire);
}

bool CExampleThread::start() {
    Pool& p = pool();
    Slot* slot = nullptr;
    bool waitingThread = false;
    {
        MutexLock lock(p.mutex);
        if (!p.waiting.empty()) {
            slot = p.waiting.back();
            p.waiting.pop_back();
            waitingThread = true;
        } else if (!p.spare.empty()) {
            slot = p.spare.back();
            p.spare.pop_back();
        } else {
            slot = p.slots.emplace_back(std::make_unique<Slot>()).get();
        }
        slot->body = this;
    }
    if (waitingThread) {
        started_ = true;
        // Outside the lock, which the woken thread takes first. Slots are never freed, so
        // even a late notification wakes a live (at worst an unrelated, idle) slot.
        slot->wake.notifyOne();
        return true;
    }
    auto giveBack = [&p, slot] {
        MutexLock lock(p.mutex);
        slot->body = nullptr;
        p.spare.push_back(slot);
    };
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) {
        giveBack();
        return false;
    }
    pthread_attr_setstacksize(&attributes, kThreadStackSize);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    started_ = pthread_create(&thread, &attributes, &CExampleThread::threadMain, slot) == 0;
    pthread_attr_destroy(&attributes);
    if (!started_) giveBack();
    return started_;
}

void* CExampleThread::threadMain(void* context) {
    auto* slot = static_cast<Slot*>(context);
    Pool& p = pool();
    UniqueMutexLock lock(p.mutex);
    for (;;) {
        CExampleThread* thread = slot->body;
        lock.unlock();
        if (thread->InitInstance()) thread->Run();
        lock.lock();
        // The body's last touch of its object: from here on the owner may destroy it.
        thread->ended_.store(true, std::memory_order_release);
        // After ended_: whoever sees the new count also sees this thread as ended.
        endedBodyCount.fetch_add(1, std::memory_order_release);
        p.bodyEnded.notifyAll();
        slot->body = nullptr;
        if (p.waiting.size() >= kMaxWaiting) break;
        p.waiting.push_back(slot);
        if (!slot->wake.waitFor(lock, kLinger, [slot] { return slot->body != nullptr; })) {
            std::erase(p.waiting, slot);
            break;
        }
    }
    p.spare.push_back(slot);
    return nullptr;
}

void CExampleThread::joinThread() {
    if (!started_) return;
    Pool& p = pool();
    UniqueMutexLock lock(p.mutex);
    while (!ended_.load(std::memory_order_acquire)) p.bodyEnded.wait(lock);
    started_ = false;
}

void CExampleThread::logMessage(const std::string& message) {
    if (owner != nullptr) owner->logMessage(message);
}
