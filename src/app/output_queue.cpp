#include "app/output_queue.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <ctime>
#include <deque>
#include <thread>

#include "base/mutex.h"
#include "log/activity_log.h"
#include "log/format.h"

struct OutputQueue::State {
    explicit State(int descriptor) : fd(descriptor) {}

    const int fd;
    Mutex mutex;
    CondVar changed;
    std::string queued GUARDED_BY(mutex);  // whole lines, each with its line end
    bool writing GUARDED_BY(mutex) = false;
    unsigned long dropped GUARDED_BY(mutex) = 0;
    bool quit GUARDED_BY(mutex) = false;

    void run() {
        UniqueMutexLock lock(mutex);
        for (;;) {
            while (!quit && queued.empty()) changed.wait(lock);
            if (queued.empty()) return;
            if (!quit && queued.size() < kGatherBytes) {
                lock.unlock();
                std::this_thread::sleep_for(kGatherTime);
                lock.lock();
            }
            std::string batch;
            batch.swap(queued);
            writing = true;
            lock.unlock();
            writeAll(batch);
            lock.lock();
            writing = false;
            changed.notifyAll();
        }
    }

    void writeAll(const std::string& text) {
        size_t done = 0;
        while (done < text.size()) {
            ssize_t n = ::write(fd, text.data() + done, text.size() - done);
            if (n > 0) {
                done += static_cast<size_t>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                return;  // nobody can read it any more (a closed pipe, say): it is lost
            }
        }
    }
};

OutputQueue::OutputQueue(int fd) : state_(std::make_shared<State>(fd)) {
    // The writer takes no signals: SIGINT and SIGTERM belong to the thread that waits for
    // them, and a signal delivered here would end the process without its orderly shutdown.
    // It is started with every signal blocked, so none can arrive before its mask is set.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    std::thread([state = state_] { state->run(); }).detach();
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

OutputQueue::~OutputQueue() {
    State& s = *state_;
    MutexLock lock(s.mutex);
    s.quit = true;
    s.changed.notifyAll();
}

void OutputQueue::push(const std::string& line) {
    State& s = *state_;
    MutexLock lock(s.mutex);
    std::string notice;
    if (s.dropped > 0) {
        notice = ActivityLog::viewStamp(std::time(nullptr)) +
                 sformat("%lu log lines were not written: standard output was not being read",
                         s.dropped) +
                 "\n";
    }
    if (s.queued.size() + notice.size() + line.size() + 1 > kLimitBytes) {
        ++s.dropped;
        return;
    }
    s.dropped = 0;
    const bool wake = s.queued.empty();
    s.queued += notice;
    s.queued += line;
    s.queued += '\n';
    if (wake) s.changed.notifyAll();
}

bool OutputQueue::drain(std::chrono::milliseconds timeout) {
    State& s = *state_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    UniqueMutexLock lock(s.mutex);
    while (!s.queued.empty() || s.writing) {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return false;
        s.changed.waitFor(lock, left);
    }
    return true;
}
