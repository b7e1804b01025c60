// Many connections at once through the four tunnel kinds of one AppController: random data
// of random sizes in both directions, checked end to end; afterwards every connection is
// logged as closed once and the process is back to the threads and descriptors it had.
//
// Short by default. The long form: VORNEL_SOAK_CONNECTIONS (total connections),
// VORNEL_SOAK_CONCURRENCY (client threads, each holding one connection at a time),
// VORNEL_SOAK_ROUNDS (most rounds per connection), VORNEL_SOAK_MAX_BYTES (largest round).
#include <gtest/gtest.h>

#include "soak_support.h"
#include "wait.h"

namespace {

using namespace soak;

struct SoakKnobs {
    int connections = envInt("VORNEL_SOAK_CONNECTIONS", 240);
    int concurrency = envInt("VORNEL_SOAK_CONCURRENCY", 48);
    int rounds = envInt("VORNEL_SOAK_ROUNDS", 4);
    size_t maxBytes = static_cast<size_t>(envInt("VORNEL_SOAK_MAX_BYTES", 256 * 1024));
};

// One connection's life on a client thread: connect, rounds of echoed data, orderly end.
std::string runConnection(TunnelRig& rig, int index, std::mt19937& gen, const SoakKnobs& knobs,
                          ClientId& id) {
    Tunnel kind = kAllTunnels[index % 4];
    id.label = labelOf(kind);
    auto stream = connectStream(rig.port(kind), clientSpeaksTls(kind));
    if (!stream) return "connect or handshake failed";
    id.port = localPortOf(stream->fd());
    int rounds = 1 + static_cast<int>(gen() % static_cast<unsigned>(knobs.rounds));
    for (int r = 0; r < rounds; ++r) {
        std::string payload = makePayload(static_cast<uint32_t>(index), static_cast<uint32_t>(r),
                                          randomSize(gen, knobs.maxBytes));
        std::string error = echoRound(*stream, payload);
        if (!error.empty()) return "round " + std::to_string(r) + ": " + error;
    }
    stream->finishSending();
    std::string error = stream->expectEnd(15000);
    stream->close();
    return error;
}

TEST(Soak, ManyConnectionsThroughAllFourTunnelKindsKeepEveryByteAndReleaseEverything) {
    const SoakKnobs knobs;
    const int threads = std::min(knobs.concurrency, knobs.connections);
    TunnelRig rig;
    ASSERT_TRUE(rig.start()) << ::testing::PrintToString(rig.h->view.lines());
    const Resources baseline = ownResources();

    std::atomic<int> nextIndex{0};
    Failures failures;
    std::mutex idsMutex;
    std::vector<ClientId> ids;
    // The first connection of every thread is opened before any data moves, so that all of
    // them are open at the same time.
    Rendezvous allOpen(threads);
    std::atomic<int> peakOpen{0}, open{0};
    // Set on the user-interface thread once the window's count shows every first connection;
    // the first connections stay open until then (the count is updated a few times a second).
    testwait::Signal countShowedAll;

    bool finished = runClientsWhilePumping(
        *rig.h, threads,
        [&](int thread) {
            std::mt19937 gen(static_cast<unsigned>(thread) * 7919u + 17u);
            bool first = true;
            for (int index = nextIndex++; index < knobs.connections; index = nextIndex++) {
                Tunnel kind = kAllTunnels[index % 4];
                ClientId id{labelOf(kind), -1};
                std::string error;
                if (first) {
                    first = false;
                    auto stream = connectStream(rig.port(kind), clientSpeaksTls(kind));
                    int now = ++open;
                    int peak = peakOpen.load();
                    while (now > peak && !peakOpen.compare_exchange_weak(peak, now)) {
                    }
                    allOpen.arriveAndWait(60s);
                    countShowedAll.wait(20s);
                    if (!stream) {
                        error = "first connect or handshake failed";
                    } else {
                        id.port = localPortOf(stream->fd());
                        for (int r = 0; r < knobs.rounds && error.empty(); ++r) {
                            error =
                                echoRound(*stream, makePayload(static_cast<uint32_t>(index),
                                                               static_cast<uint32_t>(r),
                                                               randomSize(gen, knobs.maxBytes)));
                        }
                        if (error.empty()) {
                            stream->finishSending();
                            error = stream->expectEnd(15000);
                        }
                        stream->close();
                    }
                    --open;
                } else {
                    error = runConnection(rig, index, gen, knobs, id);
                }
                if (!error.empty()) {
                    failures.add("connection " + std::to_string(index) + " (" + id.label +
                                 "): " + error);
                }
                if (id.port > 0) {
                    std::lock_guard lock(idsMutex);
                    ids.push_back(id);
                }
            }
            if (first) allOpen.cancelOne();
        },
        std::chrono::seconds(120 + knobs.connections / 4),
        [&] {
            if (rig.h->app->connectionCount() >= threads) countShowedAll.set();
        });

    EXPECT_TRUE(finished) << "clients did not finish in time";
    EXPECT_EQ(failures.count(), 0) << failures.text();
    EXPECT_EQ(ids.size(), static_cast<size_t>(knobs.connections));
    EXPECT_EQ(peakOpen.load(), threads);

    ASSERT_TRUE(rig.waitAllClosed()) << "count " << rig.h->view.counts.back();
    EXPECT_TRUE(rig.waitResourcesBack(baseline))
        << "before: " << describe(baseline) << "; after: " << describe(ownResources());
    const auto& counts = rig.h->view.counts;
    EXPECT_GE(*std::max_element(counts.begin(), counts.end()), threads)
        << "the connection count never showed every first connection open at once";
    EXPECT_EQ(counts.back(), 0);
    expectEachClosedOnce(rig.h->view.lines(), ids);
    EXPECT_TRUE(rig.h->waitFor([&] { return rig.backendsLive() == 0; }, 10s));
    EXPECT_EQ(rig.plainBackend->accepted() + rig.tlsBackend->accepted(), knobs.connections);
    ASSERT_TRUE(rig.h->shutdown());
}

}  // namespace
