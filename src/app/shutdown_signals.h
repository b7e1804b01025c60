#pragma once

#include <functional>

// Blocks SIGINT and SIGTERM in the calling thread (and so in every thread created after it)
// and calls `onSignal` from a watcher thread for each one that arrives, until
// stopWatchingShutdownSignals. Call it before any other thread exists.
void watchShutdownSignals(std::function<void()> onSignal);
// After this returns `onSignal` is never called again, so what it refers to may go.
void stopWatchingShutdownSignals();
