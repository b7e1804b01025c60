#include "app/shutdown_signals.h"

#include <pthread.h>

#include <csignal>
#include <thread>

void watchShutdownSignals(std::function<void()> onSignal) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // The watcher lives until the process ends; it holds nothing that needs releasing.
    std::thread([set, onSignal = std::move(onSignal)] {
        for (;;) {
            int signal = 0;
            if (sigwait(&set, &signal) == 0) onSignal();
        }
    }).detach();
}
