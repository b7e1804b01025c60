/*
 * Turns SIGINT, SIGTERM and, when a reload callback is given, SIGHUP into callback calls: the
 * signals are blocked, and a detached thread receives them with sigwait and calls the stored
 * callback under handlerMutex, the same lock that stopWatchingShutdownSignals takes to clear both
 * callbacks.
 */
#include "app/shutdown_signals.h"

#include <pthread.h>

#include <csignal>
#include <thread>

#include "base/mutex.h"

namespace {

Mutex handlerMutex;
std::function<void()> handler GUARDED_BY(handlerMutex);
std::function<void()> reloadHandler GUARDED_BY(handlerMutex);

}  // namespace

void watchShutdownSignals(std::function<void()> onSignal, std::function<void()> onReload) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    if (onReload) sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    {
        MutexLock lock(handlerMutex);
        handler = std::move(onSignal);
        reloadHandler = std::move(onReload);
    }
    // The watcher lives until the process ends; it holds nothing that needs releasing.
    std::thread([set] {
        for (;;) {
            int signal = 0;
            if (sigwait(&set, &signal) != 0) continue;
            // Because the callback runs with the lock held, stopWatchingShutdownSignals cannot
            // return while a callback is still running.
            MutexLock lock(handlerMutex);
            std::function<void()>& call = signal == SIGHUP ? reloadHandler : handler;
            if (call) call();
        }
    }).detach();
}

void stopWatchingShutdownSignals() {
    MutexLock lock(handlerMutex);
    handler = nullptr;
    reloadHandler = nullptr;
}
