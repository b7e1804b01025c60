/*
 * Measures what held idle connections cost a process tree by scanning /proc and summing CPU ticks,
 * resident memory, threads and process count over a pid and all its descendants. runIdle opens the
 * connections in parallel, proving each with one echo exchange. It waits for the target to settle
 * and go quiet, then compares CPU ticks across a timed window. Optionally it pushes bulk echo
 * traffic through every held connection and takes the resident size again. Each processTreeUsage
 * call rescans /proc, so only processes present at that moment are counted.
 */
#include "idle_probe.h"

#include <dirent.h>
#include <openssl/err.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net_util.h"

namespace bench {
namespace {

// Threads that open the connections, and later the threads that run the bulk transfers.
constexpr int kOpeners = 8;
// At most 2 s of waiting for the proxy to go quiet after the settle time.
constexpr int kQuietChecks = 8;
// The bulk transfer after the window: echoed in pieces of this size, then this long for the
// proxy to notice that its connections have gone quiet.
constexpr size_t kBulkChunk = 16 * 1024;
constexpr double kAfterBulkSeconds = 2.0;

// One held connection; fd -1 marks a slot whose open failed, which the bulk and cleanup loops
// skip.
struct Held {
    int fd = -1;
    SSL* ssl = nullptr;
};

// Fields of /proc/PID/stat after the command name: state is field 3, ppid 4, utime 14,
// stime 15, num_threads 20.
bool readStat(pid_t pid, pid_t& ppid, long long& ticks, long& threads) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(in, text)) return false;
    // Searches from the end for ')' because the command name may itself contain spaces or
    // parentheses.
    size_t close = text.rfind(')');
    if (close == std::string::npos) return false;
    // Skipping ") " makes f[0] the state field, so field k is f[k - 3].
    std::istringstream fields(text.substr(close + 2));
    std::vector<std::string> f;
    std::string word;
    while (fields >> word) f.push_back(word);
    // At least 18 words are needed to reach f[17], num_threads.
    if (f.size() < 18) return false;
    // f[0] is field 3.
    ppid = static_cast<pid_t>(std::atol(f[1].c_str()));
    // utime plus stime, fields 14 and 15.
    ticks = std::atoll(f[11].c_str()) + std::atoll(f[12].c_str());
    threads = std::atol(f[17].c_str());
    return true;
}

// Returns VmRSS in KiB, since atol stops at the " kB" unit, or 0 when the process is gone or has
// no such line.
long readRssKib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return 0;
}

}  // namespace

// First records the parent and stat of every numeric /proc entry, then walks each pid up the
// parent map to see whether it is root or descends from root.
ProcessUsage processTreeUsage(pid_t root) {
    std::map<pid_t, pid_t> parent;
    std::map<pid_t, std::pair<long long, long>> stat;
    if (DIR* d = ::opendir("/proc")) {
        while (dirent* e = ::readdir(d)) {
            char* end = nullptr;
            long pid = std::strtol(e->d_name, &end, 10);
            // Skips /proc entries that are not wholly numeric.
            if (end == e->d_name || *end != '\0') continue;
            pid_t ppid = 0;
            long long ticks = 0;
            long threads = 0;
            if (!readStat(static_cast<pid_t>(pid), ppid, ticks, threads)) continue;
            parent[static_cast<pid_t>(pid)] = ppid;
            stat[static_cast<pid_t>(pid)] = {ticks, threads};
        }
        ::closedir(d);
    }
    ProcessUsage usage;
    for (const auto& [pid, ppid] : parent) {
        pid_t p = pid;
        // The walk stops at root, at pid 1 or 0, or after 64 steps; a parent missing from the
        // snapshot yields 0, so that pid is not counted.
        for (int depth = 0; depth < 64 && p > 1 && p != root; ++depth) {
            auto it = parent.find(p);
            p = it == parent.end() ? 0 : it->second;
        }
        if (p != root) continue;
        // RSS is read in a second pass, slightly after the CPU and thread figures were taken.
        usage.rssKib += readRssKib(pid);
        usage.cpuTicks += stat[pid].first;
        usage.threads += stat[pid].second;
        usage.processes += 1;
    }
    return usage;
}

int runIdle(const IdleOptions& options) {
    raiseFileLimit();
    // Taken before any connection opens; it becomes rss_before_kib.
    const ProcessUsage before = processTreeUsage(options.pid);
    SSL_CTX* ctx = options.tls ? newClientContext() : nullptr;
    // Sized up front so opener threads write distinct slots without locking.
    std::vector<Held> held(static_cast<size_t>(options.connections));
    std::atomic<int> next{0};
    std::atomic<int> opened{0};
    std::vector<std::thread> openers;
    const auto openDeadline = Clock::now() + std::chrono::seconds(60);
    for (int t = 0; t < kOpeners; ++t) {
        openers.emplace_back([&] {
            char message[64], back[64];
            std::memset(message, 'i', sizeof message);
            message[0] = 'E';
            // next hands out each slot index once and failed attempts are not retried, so opened
            // can end below connections; after 60 s no new index is started.
            for (int i = next.fetch_add(1); i < options.connections && Clock::now() < openDeadline;
                 i = next.fetch_add(1)) {
                Held h;
                h.fd = connectLoopback(options.port);
                if (h.fd < 0) continue;
                if (ctx != nullptr) {
                    h.ssl = clientHandshake(ctx, h.fd);
                    if (h.ssl == nullptr) {
                        ::close(h.fd);
                        continue;
                    }
                }
                // One echo proves the whole path (client, proxy, backend) is set up.
                if (!writeAll(h.fd, h.ssl, message, sizeof message) ||
                    !readAll(h.fd, h.ssl, back, sizeof back)) {
                    if (h.ssl != nullptr) SSL_free(h.ssl);
                    ::close(h.fd);
                    continue;
                }
                held[static_cast<size_t>(i)] = h;
                opened.fetch_add(1);
            }
        });
    }
    for (auto& t : openers) t.join();
    auto sleepFor = [](double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); };
    sleepFor(options.settleSeconds);
    // The proxy may still be finishing what opening the connections left it (log lines,
    // events): wait, a bounded time, for a quarter second without CPU use before measuring.
    for (int i = 0; i < kQuietChecks; ++i) {
        const long long before = processTreeUsage(options.pid).cpuTicks;
        sleepFor(0.25);
        // Stops early after a quarter second with no tick change; after kQuietChecks tries the
        // window starts anyway.
        if (processTreeUsage(options.pid).cpuTicks == before) break;
    }
    const ProcessUsage start = processTreeUsage(options.pid);
    const auto windowStart = Clock::now();
    sleepFor(options.windowSeconds);
    const ProcessUsage end = processTreeUsage(options.pid);
    const double window = secondsSince(windowStart);
    const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
    // Ticks over the window to percent of one CPU; for example 30 ticks at 100 Hz over 3 s gives
    // 30 / 100 / 3 * 100 = 10%.
    const double cpuPct = static_cast<double>(end.cpuTicks - start.cpuTicks) / hz / window * 100.0;
    // Stays -1 when the bulk phase is off or any transfer failed.
    long afterBulkKib = -1;
    if (options.bulkBytes > 0) {
        // Every held connection carries a bulk transfer and then goes quiet again; a proxy
        // that keeps its transfer buffers afterwards shows it here.
        std::atomic<size_t> nextHeld{0};
        std::atomic<bool> failed{false};
        std::vector<std::thread> movers;
        for (int t = 0; t < kOpeners; ++t) {
            movers.emplace_back([&] {
                std::vector<char> out(kBulkChunk, 'b'), back(kBulkChunk);
                for (size_t i = nextHeld.fetch_add(1); i < held.size(); i = nextHeld.fetch_add(1)) {
                    Held& h = held[i];
                    if (h.fd < 0) continue;
                    // Moves whole kBulkChunk pieces, so the total rounds up: bulkBytes 20000 sends
                    // two pieces, 32768 bytes.
                    for (long done = 0; done < options.bulkBytes; done += kBulkChunk) {
                        if (!writeAll(h.fd, h.ssl, out.data(), out.size()) ||
                            !readAll(h.fd, h.ssl, back.data(), back.size())) {
                            // Stops only this connection; the others still run, but the final
                            // figure is reported as -1.
                            failed.store(true);
                            break;
                        }
                    }
                }
            });
        }
        for (auto& t : movers) t.join();
        // The extra kAfterBulkSeconds gives the proxy time to notice that its connections have
        // gone quiet.
        sleepFor(options.settleSeconds + kAfterBulkSeconds);
        for (int i = 0; i < kQuietChecks; ++i) {
            const long long before = processTreeUsage(options.pid).cpuTicks;
            sleepFor(0.25);
            if (processTreeUsage(options.pid).cpuTicks == before) break;
        }
        afterBulkKib = failed.load() ? -1 : processTreeUsage(options.pid).rssKib;
    }
    for (Held& h : held) {
        if (h.ssl != nullptr) SSL_free(h.ssl);  // no close_notify: the socket close ends it
        if (h.fd >= 0) ::close(h.fd);
    }
    ERR_clear_error();
    if (ctx != nullptr) SSL_CTX_free(ctx);
    std::printf(
        "idle conns=%d opened=%d cpu_pct=%.3f rss_before_kib=%ld rss_held_kib=%ld "
        "threads=%ld processes=%d",
        options.connections, opened.load(), cpuPct, before.rssKib, end.rssKib, end.threads,
        end.processes);
    if (options.bulkBytes > 0) std::printf(" rss_after_bulk_kib=%ld", afterBulkKib);
    std::printf("\n");
    // Success only when every requested connection was opened and proven.
    return opened.load() == options.connections ? 0 : 1;
}

}  // namespace bench
