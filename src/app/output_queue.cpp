#include "app/output_queue.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>

#include "log/activity_log.h"
#include "log/format.h"

struct OutputQueue::State {
    explicit State(int descriptor) : fd(descriptor) {}

    const int fd;
    std::mutex mutex;
    std::condition_variable changed;
    std::string queued;  // whole lines, each with its line end
    bool writing = false;
    unsigned long dropped = 0;
    bool quit = false;

    void run() {
        std::unique_lock lock(mutex);
        for (;;) {
            changed.wait(lock, [this] { return quit || !queued.empty(); });
            if (queued.empty()) return;
            std::string batch;
            batch.swap(queued);
            writing = true;
            lock.unlock();
            writeAll(batch);
            lock.lock();
            writing = false;
            changed.notify_all();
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
    std::lock_guard lock(state_->mutex);
    state_->quit = true;
    state_->changed.notify_all();
}

void OutputQueue::push(const std::string& line) {
    std::lock_guard lock(state_->mutex);
    State& s = *state_;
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
    if (wake) s.changed.notify_all();
}

bool OutputQueue::drain(std::chrono::milliseconds timeout) {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout,
                                    [this] { return state_->queued.empty() && !state_->writing; });
}
