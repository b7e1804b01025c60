// Faults in the middle of transfers through the four tunnel kinds of one AppController:
// peers that vanish with a reset or stall, forced disconnects, Stop and Start, and a service
// list replaced while connections run. After each: no crash, no hang, every connection
// closed and logged once, the connection count back at 0, and no thread or descriptor left
// behind. (The real program under SIGTERM: process_fault_test.cpp.)
#include <gtest/gtest.h>

#include "soak_support.h"

namespace {

using namespace soak;

// What one client does against one tunnel kind; "" when the connection behaved.
using FaultAction = std::function<std::string(TunnelRig&, Tunnel, ClientId&, Rendezvous&)>;

// One fault scenario. `mode` and `limit` are handed to TunnelRig to set up its backends, and the
// Echo cases give 0. `act` runs once per client thread, one thread for each tunnel kind.
struct FaultCase {
    const char* name;
    Backend::Mode mode;
    size_t limit;
    FaultAction act;
};

// Records the client's local port in `id`. The port is what closingLine and serialOf use to find
// this connection; it stays -1 when the connect fails.
std::unique_ptr<Stream> openFor(TunnelRig& rig, Tunnel t, ClientId& id) {
    auto s = connectStream(rig.port(t), clientSpeaksTls(t));
    if (s) id.port = localPortOf(s->fd());
    return s;
}

// Finds the worker serving this client through its local port, where serial 0 means none is
// listed. It then asks the controller to stop that worker. It returns "" only once the client side
// has seen the end, and otherwise a reason, as a FaultAction does.
std::string forceDisconnect(TunnelRig& rig, Stream& s, int clientPort) {
    uint64_t serial = rig.serialOf(clientPort);
    if (serial == 0) return "the connection is not listed as live";
    if (!rig.h->app->requestStop(serial)) return "requestStop found no such worker";
    if (!s.waitEnded(10000)) return "the connection stayed open after the forced disconnect";
    return "";
}

// Each case runs on all four tunnel kinds at once, one client each.
const FaultCase kFaultCases[] = {
    {"ClientVanishesWithResetMidTransfer", Backend::Mode::Echo, 0,
     [](TunnelRig& rig, Tunnel t, ClientId& id, Rendezvous&) -> std::string {
         auto s = openFor(rig, t, id);
         if (!s) return "connect failed";
         // A 64 KiB round first proves the tunnel works, so the fault that follows hits a live
         // transfer.
         std::string e = echoRound(*s, makePayload(1, 0, 64 * 1024));
         if (!e.empty()) return e;
         // Fills the path up to 512 KiB without reading back. The reset then aborts the connection
         // with data still in flight.
         writeUntilBlocked(*s, 512 * 1024, 200);
         s->reset();
         return "";
     }},
    {"ServerVanishesWithResetMidTransfer", Backend::Mode::ResetAfter, 100 * 1024,
     [](TunnelRig& rig, Tunnel t, ClientId& id, Rendezvous&) -> std::string {
         auto s = openFor(rig, t, id);
         if (!s) return "connect failed";
         // The backend resets after its limit of 100 * 1024, which is below the 400 KiB echoed, so
         // an empty result here would mean the reset never reached the client.
         if (echoRound(*s, makePayload(2, 0, 400 * 1024), 15000).empty()) {
             return "the echo went through although the server vanished";
         }
         if (!s->waitEnded(10000)) return "the client side stayed open";
         return "";
     }},
    {"ClientStallsAndIsDisconnectedByForce", Backend::Mode::Echo, 0,
     [](TunnelRig& rig, Tunnel t, ClientId& id, Rendezvous&) -> std::string {
         auto s = openFor(rig, t, id);
         if (!s) return "connect failed";
         std::string e = echoRound(*s, makePayload(3, 0, 1000));
         if (!e.empty()) return e;
         // 4 << 20 is 4 MiB written without reading the echo, so the client stalls. Only the
         // forced disconnect can then end the connection.
         writeUntilBlocked(*s, 4 << 20);
         return forceDisconnect(rig, *s, id.port);
     }},
    {"ServerStallsAndIsDisconnectedByForce", Backend::Mode::StallAfter, 64 * 1024,
     [](TunnelRig& rig, Tunnel t, ClientId& id, Rendezvous&) -> std::string {
         auto s = openFor(rig, t, id);
         if (!s) return "connect failed";
         // No round is made first, because the backend stalls after 64 * 1024 and the echo would
         // never come back in full.
         writeUntilBlocked(*s, 4 << 20);
         return forceDisconnect(rig, *s, id.port);
     }},
    {"ClientStallsThenVanishes", Backend::Mode::Echo, 0,
     [](TunnelRig& rig, Tunnel t, ClientId& id, Rendezvous&) -> std::string {
         auto s = openFor(rig, t, id);
         if (!s) return "connect failed";
         writeUntilBlocked(*s, 4 << 20);
         s->reset();
         return "";
     }},
    {"ServerStallsThenVanishes", Backend::Mode::StallAfter, 64 * 1024,
     [](TunnelRig& rig, Tunnel t, ClientId& id, Rendezvous& together) -> std::string {
         auto s = openFor(rig, t, id);
         // A client that failed to connect withdraws from the rendezvous, so the other three are
         // not held for the full 30 s.
         if (!s) {
             together.cancelOne();
             return "connect failed";
         }
         writeUntilBlocked(*s, 4 << 20);
         // No stall is released before all four clients have blocked their writes, so each
         // client's data is held at the backend when releaseStalls(true) runs.
         together.arriveAndWait(30s);
         rig.backendFor(t).releaseStalls(true);
         if (!s->waitEnded(15000)) return "the client side stayed open after the server reset";
         return "";
     }},
};

// Lets gtest print a case by its name in failure messages instead of dumping its bytes.
void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.name;
}

class MidTransferFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(MidTransferFault, EndsEveryConnectionOnceAndReleasesEverything) {
    const FaultCase& c = GetParam();
    TunnelRig rig(c.mode, c.limit);
    ASSERT_TRUE(rig.start());
    // The baseline is taken after the rig has started, so its own listeners and backends are not
    // counted as leftovers.
    const Resources baseline = ownResources();

    Failures failures;
    std::vector<ClientId> ids(4);
    // Four, one for each client thread. Only ServerStallsThenVanishes uses it.
    Rendezvous together(4);
    // Client i runs against kAllTunnels[i] while the harness is pumped. `finished` is false if the
    // clients are still running after 90 s.
    bool finished = runClientsWhilePumping(
        *rig.h, 4,
        [&](int i) {
            Tunnel t = kAllTunnels[i];
            // Each thread writes only its own slot, so `ids` needs no lock.
            ids[static_cast<size_t>(i)] = {labelOf(t), -1};
            std::string error = c.act(rig, t, ids[static_cast<size_t>(i)], together);
            if (!error.empty()) failures.add(std::string(labelOf(t)) + ": " + error);
        },
        90s);
    EXPECT_TRUE(finished);
    EXPECT_EQ(failures.count(), 0) << failures.text();

    ASSERT_TRUE(rig.waitAllClosed()) << ::testing::PrintToString(rig.h->view.lines());
    // Frees what is still stalled at both backends after the clients have gone, so the live
    // backend count can reach 0.
    rig.plainBackend->releaseStalls(false);
    rig.tlsBackend->releaseStalls(false);
    EXPECT_TRUE(rig.h->waitFor([&] { return rig.backendsLive() == 0; }, 15s));
    EXPECT_TRUE(rig.waitResourcesBack(baseline))
        << "before: " << describe(baseline) << "; after: " << describe(ownResources());
    // A port above 0 proves openFor connected for that kind.
    for (const ClientId& id : ids) EXPECT_GT(id.port, 0) << id.label;
    expectEachClosedOnce(rig.h->view.lines(), ids);
    // The connection count last shown must be back at 0.
    EXPECT_EQ(rig.h->view.counts.back(), 0);
    ASSERT_TRUE(rig.h->shutdown());
}

// Names each instance after its case, for example
// AllTunnelKinds/MidTransferFault.ClientVanishesWithResetMidTransfer/...
INSTANTIATE_TEST_SUITE_P(AllTunnelKinds, MidTransferFault, ::testing::ValuesIn(kFaultCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Opens `perKind` connections of each kind and proves each with one round.
std::vector<std::unique_ptr<Stream>> openMany(TunnelRig& rig, int perKind,
                                              std::vector<ClientId>& ids) {
    std::vector<std::unique_ptr<Stream>> streams;
    for (int n = 0; n < perKind; ++n) {
        // The outer loop counts rounds and the inner loop walks the kinds. With perKind 2, indices
        // 0 to 3 are the first connection of each kind and 4 to 7 the second.
        for (Tunnel t : kAllTunnels) {
            ClientId id{labelOf(t), -1};
            auto s = openFor(rig, t, id);
            EXPECT_TRUE(s) << labelOf(t);
            // A failed connect is skipped before anything is pushed, so `streams[i]` and `ids[i]`
            // stay paired.
            if (!s) continue;
            // Seeding the payload with streams.size() gives each connection its own data.
            EXPECT_EQ(echoRound(*s, makePayload(static_cast<uint32_t>(streams.size()), 0, 3000)),
                      "");
            ids.push_back(id);
            streams.push_back(std::move(s));
        }
    }
    return streams;
}

TEST(Faults, ForcedDisconnectOfOneConnectionLeavesTheOthersRunning) {
    TunnelRig rig;
    ASSERT_TRUE(rig.start());
    std::vector<ClientId> ids;
    auto streams = openMany(rig, 2, ids);
    ASSERT_EQ(streams.size(), 8u);
    ASSERT_TRUE(
        rig.h->waitFor([&] { return rig.h->app->workerRegistry().listLive().size() == 8; }));

    // Index 5 is the second connection of kAllTunnels[1], by the order openMany uses.
    const size_t victim = 5;
    uint64_t serial = rig.serialOf(ids[victim].port);
    ASSERT_NE(serial, 0u);
    ASSERT_TRUE(rig.h->app->requestStop(serial));
    EXPECT_TRUE(streams[victim]->waitEnded(10000));
    ASSERT_TRUE(rig.h->waitForLine(closingLine(ids[victim].label, ids[victim].port)));
    rig.h->pump(100ms);  // another connection's closing line would show within this while

    for (size_t i = 0; i < streams.size(); ++i) {
        if (i == victim) continue;
        // After the 100 ms pump, a closing line for any other connection would mean the stop
        // reached more than the one worker.
        EXPECT_FALSE(rig.h->view.hasLine(closingLine(ids[i].label, ids[i].port))) << i;
        for (uint32_t r = 1; r <= 2; ++r) {
            EXPECT_EQ(echoRound(*streams[i], makePayload(static_cast<uint32_t>(i), r, 50000)), "")
                << ids[i].label;
        }
        // After sending is finished, expectEnd checks that the tunnel passes the end through and
        // then closes cleanly.
        streams[i]->finishSending();
        EXPECT_EQ(streams[i]->expectEnd(10000), "");
    }
    ASSERT_TRUE(rig.waitAllClosed());
    expectEachClosedOnce(rig.h->view.lines(), ids);
    // A serial that has ended and been reaped is no longer found.
    EXPECT_FALSE(rig.h->app->requestStop(serial));
    ASSERT_TRUE(rig.h->shutdown());
}

// Client threads that keep connections busy until the tunnel ends them (`stop` bounds the
// wait for a tunnel that never does).
struct BusyClients {
    // Set by the test after all clients have ended. It bounds the loop of a client whose tunnel
    // never ends it.
    std::atomic<bool> stop{false};
    std::atomic<int> roundsDone{0};
    // Counts each client at most once, after its first round succeeds.
    std::atomic<int> running{0};  // clients whose first round went through
    // Also counts clients that failed to connect, so the wait for `ended == kClients` can still
    // complete.
    std::atomic<int> ended{0};
    Failures failures;
    std::mutex mutex;
    std::vector<ClientId> ids;

    void run(TunnelRig& rig, Tunnel t, int index) {
        ClientId id{labelOf(t), -1};
        auto s = openFor(rig, t, id);
        if (!s) {
            failures.add(std::string(labelOf(t)) + ": connect failed");
            ++ended;
            return;
        }
        {
            std::lock_guard lock(mutex);
            ids.push_back(id);
        }
        // Seeded with the index, so each client's sequence of round sizes is the same from run to
        // run.
        std::mt19937 gen(static_cast<unsigned>(index));
        for (uint32_t r = 0; r < 100000 && !stop.load(); ++r) {
            std::string e = echoRound(
                *s, makePayload(static_cast<uint32_t>(index), r, randomSize(gen, 64 * 1024)),
                20000);
            // After Stop, an echo error is how the client learns the tunnel ended it. It is not a
            // failure.
            if (!e.empty()) break;  // the tunnel ended the connection
            if (r == 0) ++running;
            ++roundsDone;
        }
        if (!s->waitEnded(10000)) failures.add(std::string(labelOf(t)) + ": not ended");
        ++ended;
    }
};

TEST(Faults, StopAndStartWhileConnectionsRunEndsThemAllAndServesAgain) {
    TunnelRig rig;
    ASSERT_TRUE(rig.start());
    const Resources baseline = ownResources();

    BusyClients busy;
    const int kClients = 12;
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i) {
        // With 12 clients and i % 4, three clients run on each tunnel kind.
        threads.emplace_back([&, i] { busy.run(rig, kAllTunnels[i % 4], i); });
    }
    EXPECT_TRUE(rig.h->waitFor(
        [&] { return busy.running.load() == kClients && busy.roundsDone.load() >= 3 * kClients; },
        60s));

    // The first call stops the service. The label turning to "&Start" with no live listener marks
    // the stop as complete.
    rig.h->app->startStop();
    // The Start button ignores clicks until the old listener has ended.
    EXPECT_TRUE(rig.h->waitFor(
        [&] { return rig.h->app->startStopLabel() == "&Start" && !rig.h->app->hasLiveListener(); },
        30s));
    EXPECT_TRUE(rig.h->waitFor([&] { return busy.ended.load() == kClients; }, 30s));
    // Set only after every client has ended, so `stop` does not end any client early.
    busy.stop = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(busy.failures.count(), 0) << busy.failures.text();
    ASSERT_TRUE(rig.waitAllClosed());
    expectEachClosedOnce(rig.h->view.lines(), busy.ids);
    for (Tunnel t : kAllTunnels) {
        EXPECT_TRUE(rig.h->view.hasLine(std::string("[").append(labelOf(t)) +
                                        "] Stopped listening on 127.0.0.1 (127.0.0.1), port " +
                                        std::to_string(rig.port(t))));
    }

    rig.h->app->startStop();
    for (Tunnel t : kAllTunnels) {
        // The count of 2 waits for each port's second listening line, because the first came when
        // the rig started.
        ASSERT_TRUE(rig.h->waitForLine(listeningLine(labelOf(t), rig.port(t)), 2, 20s));
    }
    std::vector<ClientId> again;
    for (Tunnel t : kAllTunnels) {
        ClientId id{labelOf(t), -1};
        auto s = openFor(rig, t, id);
        ASSERT_TRUE(s);
        EXPECT_EQ(echoRound(*s, makePayload(99, 0, 100000)), "");
        s->finishSending();
        EXPECT_EQ(s->expectEnd(10000), "");
        again.push_back(id);
    }
    ASSERT_TRUE(rig.waitAllClosed());
    expectEachClosedOnce(rig.h->view.lines(), again);
    EXPECT_TRUE(rig.h->waitFor([&] { return rig.backendsLive() == 0; }, 10s));
    EXPECT_TRUE(rig.waitResourcesBack(baseline))
        << "before: " << describe(baseline) << "; after: " << describe(ownResources());
    ASSERT_TRUE(rig.h->shutdown());
}

TEST(Faults, ReplacingTheServiceListKeepsAHundredRunningConnectionsRunning) {
    TunnelRig rig;
    ASSERT_TRUE(rig.start());
    const Resources baseline = ownResources();

    const int kPerKind = 25;
    std::atomic<int> opened{0};
    std::atomic<bool> applied{false};
    Failures failures;
    std::mutex idsMutex;
    std::vector<ClientId> ids;
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    // Four threads, one per tunnel kind, each with 25 connections: 100 in all.
    for (int k = 0; k < 4; ++k) {
        threads.emplace_back([&, k] {
            Tunnel t = kAllTunnels[k];
            std::vector<std::unique_ptr<Stream>> streams;
            for (int n = 0; n < kPerKind; ++n) {
                ClientId id{labelOf(t), -1};
                auto s = openFor(rig, t, id);
                if (!s) {
                    failures.add(std::string(labelOf(t)) + ": connect failed");
                    continue;
                }
                // The lock is held to the end of the loop body, covering both pushes.
                std::lock_guard lock(idsMutex);
                ids.push_back(id);
                streams.push_back(std::move(s));
            }
            // Counted even when some connects failed; those failures are already in `failures`.
            ++opened;
            // Rounds on every connection until the new list is in place, then two more passes.
            int passesAfter = 0;
            const auto deadline = Clock::now() + 90s;
            for (uint32_t pass = 0; passesAfter < 2 && Clock::now() < deadline; ++pass) {
                // Read before the pass begins, so a pass counts only when it started after the new
                // list was in place. Both counted passes therefore run entirely under the new
                // listeners.
                bool wasApplied = applied.load();
                for (size_t i = 0; i < streams.size(); ++i) {
                    // k * 1000 + i gives each connection a distinct seed. The sizes run from 2000
                    // bytes for i = 0 to 25928 bytes for i = 24.
                    uint32_t conn = static_cast<uint32_t>(k * 1000 + static_cast<int>(i));
                    std::string e = echoRound(*streams[i], makePayload(conn, pass, 2000 + 997 * i));
                    if (!e.empty()) {
                        failures.add(std::string(labelOf(t)) + ": pass " + std::to_string(pass) +
                                     ": " + e);
                    }
                }
                if (wasApplied) ++passesAfter;
            }
            // Reached only when the 90 s deadline ended the loop before two passes after the swap.
            if (passesAfter < 2) failures.add(std::string(labelOf(t)) + ": ran out of time");
            for (auto& s : streams) s->finishSending();
            for (auto& s : streams) {
                std::string e = s->expectEnd(10000);
                if (!e.empty()) failures.add(std::string(labelOf(t)) + ": " + e);
            }
            ++done;
        });
    }
    EXPECT_TRUE(rig.h->waitFor([&] { return opened.load() == 4; }, 60s));
    // All 100 connections must be live before the list is replaced, so the swap happens with them
    // open.
    ASSERT_TRUE(
        rig.h->waitFor([&] { return rig.h->app->workerRegistry().listLive().size() >= 100; }, 30s));

    // The services dialog's confirmed close: a copy of the list, retried until it is taken.
    std::vector<ServiceDefinition> copy = rig.h->app->settings().services;
    // applyServices can refuse while a previous change is still under way, so the call is repeated
    // until it returns true.
    EXPECT_TRUE(rig.h->waitFor([&] { return rig.h->app->applyServices(copy); }, 30s));
    for (Tunnel t : kAllTunnels) {
        // The count of 2 means each port's listener was started again after the swap.
        EXPECT_TRUE(rig.h->waitForLine(listeningLine(labelOf(t), rig.port(t)), 2, 20s));
    }
    // The running connections were left alone.
    EXPECT_GE(rig.h->app->workerRegistry().listLive().size(), 100u);
    // Set only after the new listeners are confirmed, so each thread's two counted passes follow
    // the swap.
    applied = true;
    EXPECT_TRUE(rig.h->waitFor([&] { return done.load() == 4; }, 120s));
    while (done.load() != 4) rig.h->pump(50ms);
    for (auto& t : threads) t.join();
    for (Tunnel t : kAllTunnels) {
        // The swap must have stopped each old listener, while its connections carried on.
        EXPECT_TRUE(rig.h->view.hasLine(std::string("[").append(labelOf(t)) +
                                        "] Stopped listening on 127.0.0.1 (127.0.0.1), port " +
                                        std::to_string(rig.port(t))));
        // The new listener serves new connections.
        ClientId id{labelOf(t), -1};
        auto s = openFor(rig, t, id);
        ASSERT_TRUE(s);
        EXPECT_EQ(echoRound(*s, makePayload(7777, 0, 30000)), "");
        s->finishSending();
        EXPECT_EQ(s->expectEnd(10000), "");
        ids.push_back(id);
    }
    EXPECT_EQ(failures.count(), 0) << failures.text();
    // 4 * 25 connections from the threads plus the 4 opened on the new listeners: 104.
    EXPECT_EQ(ids.size(), static_cast<size_t>(4 * kPerKind + 4));
    ASSERT_TRUE(rig.waitAllClosed());
    expectEachClosedOnce(rig.h->view.lines(), ids);
    EXPECT_TRUE(rig.h->waitFor([&] { return rig.backendsLive() == 0; }, 10s));
    EXPECT_TRUE(rig.waitResourcesBack(baseline))
        << "before: " << describe(baseline) << "; after: " << describe(ownResources());
    ASSERT_TRUE(rig.h->shutdown());
}

}  // namespace
