#pragma once

#include <sys/types.h>

// Holds many idle connections through a proxy and measures what they cost it: CPU time
// and resident memory of the proxy process and every process below it (socat forks one per
// connection), read from /proc/PID/stat and /proc/PID/status.
namespace bench {

struct IdleOptions {
    int port = 0;
    bool tls = false;
    int connections = 500;
    pid_t pid = 0;               // the proxy
    double settleSeconds = 1.0;  // after the last connection is up, before the window (then
                                 // up to 2 s more until the proxy used no CPU for 0.25 s)
    double windowSeconds = 3.0;  // CPU is measured over this window
    // After the window, each connection echoes this many bytes, and once the proxy has been
    // quiet again its resident size is taken anew (rss_after_bulk_kib); 0: not done.
    long bulkBytes = 0;
};

// Prints "idle conns=N opened=M cpu_pct=... rss_before_kib=... rss_held_kib=... threads=..."
// and, with bulkBytes, "rss_after_bulk_kib=..."
int runIdle(const IdleOptions& options);

// Resident set (KiB) and CPU time (clock ticks) of `pid` and its descendants.
struct ProcessUsage {
    long rssKib = 0;
    long long cpuTicks = 0;
    long threads = 0;
    int processes = 0;
};
ProcessUsage processTreeUsage(pid_t pid);

}  // namespace bench
