// The real program (`vornel --headless --config`) under load and faults: a burst leaves no
// thread or descriptor behind, SIGTERM during a burst ends it in order with exit code 0,
// and writes to peers that have gone never kill it with SIGPIPE.
#include <signal.h>

#include <gtest/gtest.h>

#include "soak_support.h"
#include "vornel_process.h"
#include "wait.h"

namespace {

using namespace soak;

size_t countContaining(const std::vector<std::string>& messages, const std::string& part) {
    return static_cast<size_t>(std::count_if(messages.begin(), messages.end(), [&](const auto& m) {
        return m.find(part) != std::string::npos;
    }));
}

// The four tunnel kinds in one vornel process, in front of backends in this process.
class ProcessRig : public FourTunnels {
  public:
    // `extraServices` are appended to the four, in the form iniText takes.
    explicit ProcessRig(Backend::Mode mode = Backend::Mode::Echo, size_t limit = 0,
                        const std::vector<std::string>& extraServices = {})
        : FourTunnels(mode, limit) {
        std::vector<std::string> all = services();
        all.insert(all.end(), extraServices.begin(), extraServices.end());
        writeFile(dir_.file("brenx.ini"), iniText(pemPath(), all));
        process = std::make_unique<VornelProcess>(
            std::vector<std::string>{"--headless", "--config", dir_.file("brenx.ini")});
    }

    bool waitListening() {
        for (Tunnel t : kAllTunnels) {
            if (!process->waitForLine(listeningLine(labelOf(t), port(t)), 1, 20s)) return false;
        }
        return true;
    }

    std::string stoppedLine(Tunnel t) const {
        return std::string("[").append(labelOf(t)) +
               "] Stopped listening on 127.0.0.1 (127.0.0.1), port " + std::to_string(port(t));
    }

    bool waitStoppedListening() {
        for (Tunnel t : kAllTunnels) {
            if (!process->waitForLine(stoppedLine(t), 1, 10s)) return false;
        }
        return true;
    }

    size_t countMessages(const std::string& part) const {
        return countContaining(process->messages(), part);
    }

    // Waits until every accepted connection has been logged as closed.
    bool waitConnectionsClosed(std::chrono::milliseconds timeout) {
        return process->waitForMessages(
            [](const std::vector<std::string>& messages) {
                return countContaining(messages, "] Connection from ") ==
                       countContaining(messages, "] Closing connection from ");
            },
            timeout);
    }

    std::unique_ptr<VornelProcess> process;

  private:
    TempDir dir_;
};

// True while the process exists and is no zombie.
bool processRunning(pid_t pid) {
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Runs `n` client threads to completion (each bounded by its own time-outs).
void runClients(int n, const std::function<void(int)>& body) {
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) threads.emplace_back([&, i] { body(i); });
    for (auto& t : threads) t.join();
}

TEST(ProcessFaults, BurstLeavesNoThreadOrDescriptorBehindAndSigtermDuringABurstExitsZero) {
    ProcessRig rig;
    ASSERT_TRUE(rig.waitListening()) << rig.process->standardError();
    const pid_t pid = rig.process->pid();
    const Resources baseline = resourcesOf(pid);
    ASSERT_GT(baseline.threads, 0);

    // A first burst runs to its end: everything comes back.
    Failures failures;
    const int kThreads = envInt("VORNEL_SOAK_PROCESS_THREADS", 16);
    const int kPerThread = envInt("VORNEL_SOAK_PROCESS_CONNECTIONS", 6);
    runClients(kThreads, [&](int thread) {
        std::mt19937 gen(static_cast<unsigned>(thread) + 1000u);
        for (int c = 0; c < kPerThread; ++c) {
            Tunnel t = kAllTunnels[(thread + c) % 4];
            auto s = connectStream(rig.port(t), clientSpeaksTls(t));
            if (!s) {
                failures.add(std::string(labelOf(t)) + ": connect failed");
                continue;
            }
            uint32_t conn = static_cast<uint32_t>(thread * 1000 + c);
            for (uint32_t r = 0; r < 3; ++r) {
                std::string e = echoRound(*s, makePayload(conn, r, randomSize(gen, 128 * 1024)));
                if (!e.empty()) {
                    failures.add(std::string(labelOf(t)) + ": " + e);
                    break;
                }
            }
            s->finishSending();
            std::string e = s->expectEnd(10000);
            if (!e.empty()) failures.add(std::string(labelOf(t)) + ": " + e);
        }
    });
    EXPECT_EQ(failures.count(), 0) << failures.text();
    EXPECT_TRUE(rig.waitConnectionsClosed(30s));
    EXPECT_EQ(rig.countMessages("] Connection from "), static_cast<size_t>(kThreads * kPerThread));
    // Threads and descriptors going back announce nothing: /proc is asked until they have.
    Resources after;
    testwait::waitUntil(
        [&] {
            after = resourcesOf(pid);
            return after.threads <= baseline.threads && after.descriptors <= baseline.descriptors;
        },
        20s, 50ms);
    EXPECT_LE(after.threads, baseline.threads) << describe(baseline) << " -> " << describe(after);
    EXPECT_LE(after.descriptors, baseline.descriptors)
        << describe(baseline) << " -> " << describe(after);

    // A second burst is cut short by SIGTERM: an orderly shutdown with exit code 0.
    std::atomic<bool> signalled{false};
    std::thread burst([&] {
        runClients(kThreads, [&](int thread) {
            std::mt19937 gen(static_cast<unsigned>(thread) + 2000u);
            for (int c = 0; c < 1000 && !signalled.load(); ++c) {
                Tunnel t = kAllTunnels[(thread + c) % 4];
                auto s = connectStream(rig.port(t), clientSpeaksTls(t));
                if (!s) continue;  // refused or cut once shutdown has begun
                uint32_t conn = static_cast<uint32_t>(thread * 1000 + c);
                bool ok = true;
                for (uint32_t r = 0; r < 3 && ok; ++r) {
                    ok = echoRound(*s, makePayload(conn, r, randomSize(gen, 64 * 1024)), 15000)
                             .empty();
                }
                if (ok) {
                    s->finishSending();
                    s->expectEnd(10000);
                } else {
                    s->waitEnded(10000);
                }
            }
        });
    });
    // The signal comes once the program has taken a good part of the burst.
    const size_t takenBefore = rig.countMessages("] Connection from ");
    EXPECT_TRUE(rig.process->waitForMessages(
        [&](const std::vector<std::string>& messages) {
            return countContaining(messages, "] Connection from ") >=
                   takenBefore + static_cast<size_t>(2 * kThreads);
        },
        30s));
    rig.process->signal(SIGTERM);
    int code = rig.process->waitExit(60s);
    signalled = true;
    burst.join();
    EXPECT_EQ(code, 0) << rig.process->standardError();

    // The last lines of an orderly shutdown; once they are read, so is everything before.
    EXPECT_TRUE(rig.waitStoppedListening());
    auto messages = rig.process->messages();
    expectEveryLoggedConnectionClosedOnce(messages);
    for (Tunnel t : kAllTunnels) {
        EXPECT_EQ(std::count(messages.begin(), messages.end(), rig.stoppedLine(t)), 1)
            << rig.stoppedLine(t);
    }
}

TEST(ProcessFaults, WritingToPeersThatHaveGoneNeverKillsTheProcess) {
    // Servers that send without pause to clients that vanish: writes towards the clients fail.
    Backend flood(Backend::Mode::Flood);
    const int floodPlainPort = loopback::unusedPort();
    const int floodTlsPort = loopback::unusedPort();
    // Servers that close after a little while the clients keep sending: writes towards the
    // servers fail (plain sends and TLS writes alike).
    ProcessRig rig(Backend::Mode::CloseAfter, 4096,
                   {"floodplain|0|127.0.0.1|" + std::to_string(floodPlainPort) + "|127.0.0.1|" +
                        std::to_string(flood.port()) + "|0|0",
                    "floodtls|0|127.0.0.1|" + std::to_string(floodTlsPort) + "|127.0.0.1|" +
                        std::to_string(flood.port()) + "|1|0"});
    ASSERT_TRUE(rig.waitListening()) << rig.process->standardError();
    // Both flood ports are checked: a port taken by another process in the meantime would
    // leave the clients talking to whatever holds it.
    ASSERT_TRUE(rig.process->waitForLine(listeningLine("floodplain", floodPlainPort)));
    ASSERT_TRUE(rig.process->waitForLine(listeningLine("floodtls", floodTlsPort)));

    Failures failures;
    runClients(6, [&](int i) {
        for (int c = 0; c < 5; ++c) {
            if (i < 4) {
                Tunnel t = kAllTunnels[i];
                auto s = connectStream(rig.port(t), clientSpeaksTls(t));
                if (!s) {
                    failures.add(std::string(labelOf(t)) + ": connect failed");
                    continue;
                }
                writeUntilBlocked(*s, 2 << 20, 200, 5000);
                if (!s->waitEnded(10000)) failures.add(std::string(labelOf(t)) + ": not ended");
            } else {
                bool tls = i == 5;
                const std::string what = tls ? "flood TLS: " : "flood plain: ";
                auto s = connectStream(tls ? floodTlsPort : floodPlainPort, tls);
                if (!s) {
                    failures.add(what + "connect failed");
                    continue;
                }
                char buffer[65536];
                size_t got = 0;
                const auto deadline = Clock::now() + 10s;
                while (got < 200 * 1024 && Clock::now() < deadline) {
                    long n = s->readSome(buffer, sizeof buffer);
                    if (n > 0)
                        got += static_cast<size_t>(n);
                    else if (n == Stream::WouldBlock)
                        s->wait(true, false, 50);
                    else
                        break;
                }
                if (got < 200 * 1024) failures.add(what + "only " + std::to_string(got) + " bytes");
                s->reset();
            }
        }
    });
    EXPECT_EQ(failures.count(), 0) << failures.text();
    EXPECT_TRUE(rig.waitConnectionsClosed(20s));
    ASSERT_TRUE(processRunning(rig.process->pid())) << "the program ended";
    // It still serves, then ends in order.
    auto s = connectStream(rig.port(Tunnel::Plain), false);
    ASSERT_TRUE(s);
    s->close();
    rig.process->signal(SIGTERM);
    EXPECT_EQ(rig.process->waitExit(30s), 0) << rig.process->standardError();
    EXPECT_TRUE(rig.waitStoppedListening());
    expectEveryLoggedConnectionClosedOnce(rig.process->messages());
}

}  // namespace
