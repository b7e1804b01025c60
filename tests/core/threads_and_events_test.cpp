// The thread base's pooled threads, the event loop's timed tasks, the coalesced SessionEvent
// handling and the resolver's answer cache.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/event_loop.h"
#include "controller_harness.h"
#include "listen/thread_base.h"
#include "loopback.h"
#include "net/connection_record.h"
#include "net/lookup_cache.h"
#include "wait.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// A thread whose body runs a function and notes the system thread it ran on.
class Probe : public CExampleThread {
  public:
    explicit Probe(std::function<void()> body = {}) : body_(std::move(body)) {}
    ~Probe() override { joinThread(); }
    std::atomic<pid_t> ranOn{0};

  protected:
    int Run() override {
        ranOn.store(::gettid());
        if (body_) body_();
        return 0;
    }

  private:
    std::function<void()> body_;
};

}  // namespace

TEST(PooledThreads, ABodyAfterAnotherReusesItsThreadAndIdleThreadsEnd) {
    // A sanitizer's runtime starts a thread of its own with the first thread: not counted.
    std::thread([] {}).join();
    const int threadsBefore = loopback::threadCount();
    const uint64_t endedBefore = CExampleThread::endedBodies();
    auto first = std::make_unique<Probe>();
    ASSERT_TRUE(first->start());
    ASSERT_TRUE(testwait::waitUntil([&] { return !first->isLive(); }, 10s));
    // The count follows isLive() closely, not at once.
    EXPECT_TRUE(
        testwait::waitUntil([&] { return CExampleThread::endedBodies() > endedBefore; }, 10s));
    const pid_t firstThread = first->ranOn.load();
    first.reset();

    Probe second;
    ASSERT_TRUE(second.start());
    ASSERT_TRUE(testwait::waitUntil([&] { return !second.isLive(); }, 10s));
    EXPECT_EQ(second.ranOn.load(), firstThread);
    EXPECT_NE(second.ranOn.load(), ::gettid());

    // Nothing more to run: the waiting thread ends by itself.
    EXPECT_TRUE(testwait::waitUntil([&] { return loopback::threadCount() <= threadsBefore; }, 20s))
        << loopback::threadCount() << " threads, " << threadsBefore << " before";
}

TEST(PooledThreads, BodiesRunningAtOnceEachHaveAThreadOfTheirOwn) {
    constexpr int kBodies = 12;
    std::mutex m;
    std::condition_variable cv;
    int arrived = 0;
    bool allThere = false;
    auto body = [&] {
        std::unique_lock lock(m);
        if (++arrived == kBodies) cv.notify_all();
        // Only true when every body runs at once, each on a thread of its own.
        allThere = cv.wait_for(lock, 20s, [&] { return arrived == kBodies; }) || allThere;
    };
    std::vector<std::unique_ptr<Probe>> probes;
    for (int i = 0; i < kBodies; ++i) {
        probes.push_back(std::make_unique<Probe>(body));
        ASSERT_TRUE(probes.back()->start());
    }
    for (auto& p : probes) ASSERT_TRUE(testwait::waitUntil([&] { return !p->isLive(); }, 30s));
    EXPECT_TRUE(allThere);
    std::set<pid_t> threads;
    for (auto& p : probes) threads.insert(p->ranOn.load());
    EXPECT_EQ(threads.size(), static_cast<size_t>(kBodies));
}

TEST(PooledThreads, DestructionWaitsForTheBodyToReturn) {
    testwait::Signal release;
    std::atomic<bool> finished{false};
    auto slow = std::make_unique<Probe>([&] {
        release.wait(30s);
        finished.store(true);
    });
    ASSERT_TRUE(slow->start());
    ASSERT_TRUE(testwait::waitUntil([&] { return slow->ranOn.load() != 0; }, 10s));
    std::atomic<pid_t> destroyer{0};
    std::atomic<bool> destroyed{false};
    std::thread destroying([&] {
        destroyer.store(::gettid());
        slow.reset();
        destroyed.store(true);
    });
    ASSERT_TRUE(testwait::waitUntil([&] { return destroyer.load() != 0; }, 10s));
    // The destroying thread sleeps in the destructor while the body still runs.
    EXPECT_TRUE(testwait::waitThreadAsleep(destroyer.load(), 10s));
    EXPECT_FALSE(destroyed.load());
    release.set();
    destroying.join();
    EXPECT_TRUE(finished.load());
}

TEST(EventLoopTimedTasks, RunWhenDueAfterTasksAlreadyQueued) {
    EventLoop loop;
    std::vector<std::string> order;
    const auto start = Clock::now();
    Clock::duration lateRan{}, earlyRan{};
    loop.postAt(start + 80ms, [&] {
        order.push_back("late");
        lateRan = Clock::now() - start;
    });
    loop.postAt(start + 30ms, [&] {
        order.push_back("early");
        earlyRan = Clock::now() - start;
    });
    loop.post([&] { order.push_back("now"); });
    loop.postAt(start + 120ms, [&] { loop.quit(7); });
    EXPECT_EQ(loop.run(), 7);
    EXPECT_EQ(order, (std::vector<std::string>{"now", "early", "late"}));
    EXPECT_GE(earlyRan, 30ms);
    EXPECT_GE(lateRan, 80ms);
}

TEST(EventLoopTimedTasks, ASleepingLoopWakesForAnEarlierDeadline) {
    EventLoop loop;
    loop.postAt(Clock::now() + 60s, [] {});
    std::atomic<pid_t> runnerThread{0};
    loop.post([&] { runnerThread.store(::gettid()); });
    std::atomic<bool> returned{false};
    std::thread runner([&] {
        loop.run();
        returned.store(true);
    });
    // Once its first task has run, the loop goes to sleep towards the 60 s task.
    ASSERT_TRUE(testwait::waitUntil([&] { return runnerThread.load() != 0; }, 10s));
    EXPECT_TRUE(testwait::waitThreadAsleep(runnerThread.load(), 10s));
    loop.postAt(Clock::now() + 20ms, [&] { loop.quit(); });
    EXPECT_TRUE(testwait::waitUntil([&] { return returned.load(); }, 10s));
    if (!returned.load()) loop.quit();
    runner.join();
    loop.discardPending();
}

TEST(EventLoopTimedTasks, DiscardDropsTimedTasks) {
    EventLoop loop;
    bool ran = false;
    loop.postAt(Clock::now(), [&] { ran = true; });
    loop.discardPending();
    loop.postAt(Clock::now() + 20ms, [&] { loop.quit(); });
    loop.run();
    EXPECT_FALSE(ran);
}

TEST(SessionEvents, ManyEventsFromManyThreadsEndInTheRightCount) {
    ControllerHarness h(iniText("", {}));
    h.start();
    h.app->connectionsWindowOpen = true;
    const size_t titlesBefore = h.view.titles.size();
    constexpr int kThreads = 8, kPerThread = 500;
    std::atomic<int> running{kThreads};
    const auto started = Clock::now();
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([&h, &running, t] {
            for (int i = 0; i < kPerThread; ++i) {
                h.app->postSessionEvent(ConnectionOpened);
                h.app->postSessionEvent(ConnectionsChanged);
                // Every thread keeps one connection open at the end.
                if (i + 1 < kPerThread) h.app->postSessionEvent(ConnectionClosed);
                if (t == 0) h.app->postSessionEvent(42);  // unknown codes change nothing
            }
            --running;
        });
    }
    // The user-interface thread handles events while they are being posted.
    ASSERT_TRUE(h.waitFor([&] { return running.load() == 0; }, 60s));
    ASSERT_TRUE(h.waitFor([&] { return h.app->connectionCount() == kThreads; }));
    const auto elapsed = Clock::now() - started;
    for (auto& w : workers) w.join();
    h.pump(150ms);  // nothing further may arrive
    EXPECT_EQ(h.app->connectionCount(), kThreads);
    EXPECT_EQ(h.view.titles.back(), "Vornel v1.17 - Connections : 8");
    EXPECT_EQ(h.view.counts.back(), kThreads);
    EXPECT_GE(h.view.refreshes, 1);
    // 8000 opening and closing events, handled in batches at most once per 50 ms: a title
    // per batch, not per event.
    const size_t titles = h.view.titles.size() - titlesBefore;
    const auto batchesAtMost = static_cast<size_t>(elapsed / 50ms) + 2;
    EXPECT_GE(titles, 1u);
    EXPECT_LE(titles, batchesAtMost)
        << "in " << std::chrono::duration<double>(elapsed).count() << " s";
}

TEST(SessionEvents, ListChangesRefreshTheOpenWindowWithoutTouchingTheTitle) {
    ControllerHarness h(iniText("", {}));
    h.start();
    const size_t titlesBefore = h.view.titles.size();
    h.app->postSessionEvent(ConnectionsChanged);
    // Nothing announces a handler that changes nothing: the view is looked at after a while
    // in which one would have run (twice the 50 ms between handlers).
    h.pump(100ms);
    EXPECT_EQ(h.view.refreshes, 0);  // the window is closed
    h.app->connectionsWindowOpen = true;
    h.app->postSessionEvent(ConnectionsChanged);
    ASSERT_TRUE(h.waitFor([&] { return h.view.refreshes == 1; }));
    h.app->postSessionEvent(7);
    h.pump(100ms);  // as above: a while in which a refresh would have come
    EXPECT_EQ(h.view.refreshes, 1);
    EXPECT_EQ(h.view.titles.size(), titlesBefore);
}

TEST(LookupCache, KeepsAnswersForTheirLifetimeAndDropsTheOldestWhenFull) {
    LookupCache cache;
    const auto t0 = Clock::now();
    LookupCache::Answer a;
    a.found = true;
    a.name = "localhost";
    cache.store("reverse 127.0.0.1", t0, a);
    LookupCache::Answer got;
    ASSERT_TRUE(cache.find("reverse 127.0.0.1", t0 + 1s, got));
    EXPECT_TRUE(got.found);
    EXPECT_EQ(got.name, "localhost");
    EXPECT_FALSE(cache.find("reverse 127.0.0.2", t0, got));
    EXPECT_FALSE(cache.find("reverse 127.0.0.1", t0 + LookupCache::kLifetime, got));
    EXPECT_FALSE(cache.find("reverse 127.0.0.1", t0 - 1s, got));  // the clock never runs back

    // A full cache gives the oldest entry's place to the newcomer.
    for (size_t i = 1; i < LookupCache::kCapacity; ++i) {
        cache.store("forward h" + std::to_string(i), t0 + std::chrono::milliseconds(i), a);
    }
    ASSERT_TRUE(cache.find("reverse 127.0.0.1", t0, got));
    cache.store("forward newcomer", t0 + 1s, a);
    EXPECT_FALSE(cache.find("reverse 127.0.0.1", t0 + 1s, got));
    EXPECT_TRUE(cache.find("forward newcomer", t0 + 1s, got));
    EXPECT_TRUE(cache.find("forward h1", t0 + 1s, got));

    // Storing a key again replaces its answer and restarts its lifetime.
    LookupCache::Answer none;
    cache.store("forward h1", t0 + 4s, none);
    ASSERT_TRUE(cache.find("forward h1", t0 + 8s, got));
    EXPECT_FALSE(got.found);
}
