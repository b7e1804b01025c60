#include "app/shutdown_signals.h"

#include <pthread.h>

#include <csignal>
#include <mutex>
#include <thread>

namespace {

std::mutex handlerMutex;
std::function<void()> handler;  // guarded by handlerMutex

}  // namespace

void watchShutdownSignals(std::function<void()> onSignal) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    {
        std::lock_guard lock(handlerMutex);
        handler = std::move(onSignal);
    }
    // The watcher lives until the process ends; it holds nothing that needs releasing.
    std::thread([set] {
        for (;;) {
            int signal = 0;
            if (sigwait(&set, &signal) != 0) continue;
            std::lock_guard lock(handlerMutex);
            if (handler) handler();
        }
    }).detach();
}

void stopWatchingShutdownSignals() {
    std::lock_guard lock(handlerMutex);
    handler = nullptr;
}
