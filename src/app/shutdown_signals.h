#pragma once

#include <functional>

// Blocks SIGINT and SIGTERM in the calling thread (and so in every thread created after it)
// and calls `onSignal` from a watcher thread for each one that arrives, until
// stopWatchingShutdownSignals. With `onReload`, SIGHUP is blocked too and calls it instead
// of ending the process. Call it before any other thread exists.
void watchShutdownSignals(std::function<void()> onSignal, std::function<void()> onReload = nullptr);
// After this returns neither callback is called again, so what they refer to may go.
void stopWatchingShutdownSignals();
