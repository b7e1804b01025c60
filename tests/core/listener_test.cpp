// The listener, the worker registry and run control, driven through a whole AppController.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "controller_harness.h"
#include "loopback.h"
#include "test_certs.h"
#include "thread_start_fault.h"

using namespace std::chrono_literals;

namespace {

std::string tunnel(const std::string& label, int inport, int outport,
                   const std::string& inhost = "127.0.0.1") {
    return label + "|0|" + inhost + "|" + std::to_string(inport) + "|127.0.0.1|" +
           std::to_string(outport);
}

std::string listening(const std::string& label, int port) {
    return "[" + label + "] Listening on 127.0.0.1 (127.0.0.1), port " + std::to_string(port);
}

std::string stopped(const std::string& label, int port) {
    return "[" + label + "] Stopped listening on 127.0.0.1 (127.0.0.1), port " +
           std::to_string(port);
}

size_t indexOf(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<size_t>(std::find(lines.begin(), lines.end(), line) - lines.begin());
}

// A client that has exchanged one echo through the tunnel, so its worker is relaying.
int echoClient(int port, const std::string& text = "hello") {
    int fd = loopback::connectTo(port);
    if (fd < 0) return -1;
    loopback::writeAll(fd, text.data(), text.size());
    if (loopback::readExactly(fd, text.size(), 5000) != text) {
        loopback::closeFd(fd);
        return -1;
    }
    return fd;
}

bool stillEchoes(int fd) {
    return loopback::writeAll(fd, "again", 5) && loopback::readExactly(fd, 5, 5000) == "again";
}

}  // namespace

TEST(Listener, NoServicesEndsAtOnceAndEachStartRepeatsIt) {
    ControllerHarness h("");
    h.start();
    ASSERT_TRUE(h.waitFor(
        [&] { return h.app->startStopLabel() == "&Start" && !h.app->hasLiveListener(); }));
    EXPECT_EQ(h.view.countLines("No services defined !"), 1u);
    EXPECT_EQ(h.view.titles.front(), "Vornel v1.17 - Connections : 0");
    h.app->startStop();
    EXPECT_TRUE(h.waitFor([&] { return h.view.labels.size() == 2 && !h.app->hasLiveListener(); }));
    EXPECT_EQ(h.view.countLines("No services defined !"), 2u);
    EXPECT_EQ(h.view.labels, (std::vector<std::string>{"&Start", "&Start"}));
}

// autominimize=1 sends the window into the tray at start-up, and only then; an ordinary
// start shows no message box.
TEST(RunControl, AutominimizeAloneHidesTheWindowAtStartUp) {
    for (int autominimize : {0, 1}) {
        SCOPED_TRACE(autominimize);
        ControllerHarness h(
            iniText("", {}, {}, "autominimize=" + std::to_string(autominimize) + "\n"));
        h.start();
        ASSERT_TRUE(h.waitForLine("No services defined !"));
        ASSERT_TRUE(h.waitFor([&] { return h.view.minimized == (autominimize == 1); }));
        // What start-up posted has run by the time a task posted after it runs.
        bool after = false;
        h.loop.post([&] { after = true; });
        ASSERT_TRUE(h.waitFor([&] { return after; }));
        EXPECT_EQ(h.view.minimized, autominimize == 1);
        EXPECT_TRUE(h.view.messageBoxes.empty());
    }
}

// A connection whose worker thread cannot be created (the process is at its limit of
// threads) is closed at once, registered nowhere and reported; the next one is served.
TEST(Listener, AConnectionWithoutAThreadIsClosedRegisteredNowhereAndReported) {
    loopback::Server backend(loopback::Server::echo());
    const int port = loopback::unusedPort();
    ControllerHarness h(iniText("", {tunnel("t", port, backend.port())}));
    h.start();
    ASSERT_TRUE(h.waitForLine(listening("t", port)));
    auto shownCount = [&] {
        return h.view.counts.empty() ? size_t{0} : static_cast<size_t>(h.view.counts.back());
    };
    // Threads whose body has returned wait a while for the next one, and only a connection
    // that finds none waiting needs a new thread: clients are held open until one does.
    const int refusedBefore = threadfault::refused();
    threadfault::refuseNextThreads(1);
    std::vector<int> held;
    int refused = -1, refusedPort = -1;
    for (int i = 0; i < 100 && refused < 0; ++i) {
        const int fd = loopback::connectTo(port);
        ASSERT_GE(fd, 0);
        const int clientPort = loopback::localPortOf(fd);
        const std::string unable =
            "[t] Unable to start a thread for the connection from 127.0.0.1, port " +
            std::to_string(clientPort);
        // Either its worker runs, and counts the connection, or it has none.
        ASSERT_TRUE(
            h.waitFor([&] { return shownCount() == held.size() + 1 || h.view.hasLine(unable); }));
        if (h.view.hasLine(unable)) {
            refused = fd;
            refusedPort = clientPort;
        } else {
            held.push_back(fd);
        }
    }
    threadfault::refuseNextThreads(0);
    ASSERT_GE(refused, 0) << "no connection needed a new thread";
    EXPECT_EQ(threadfault::refused(), refusedBefore + 1);
    EXPECT_TRUE(loopback::waitClosed(refused));
    const std::string from = "from 127.0.0.1, port " + std::to_string(refusedPort);
    EXPECT_EQ(h.view.countLines("[t] Connection " + from), 1u);
    EXPECT_EQ(h.view.countLines("[t] Closing connection " + from), 0u);
    EXPECT_EQ(h.app->workerRegistry().size(), held.size());
    for (const auto& w : h.app->workerRegistry().listLive()) EXPECT_NE(w.clientPort, refusedPort);

    // The next connection has a thread again, and the count never took the refused one.
    const int next = echoClient(port);
    EXPECT_GE(next, 0);
    EXPECT_TRUE(h.waitFor([&] { return shownCount() == held.size() + 1; }));
    loopback::closeFd(next);
    loopback::closeFd(refused);
    for (int fd : held) loopback::closeFd(fd);
}

TEST(Listener, BindFailuresAreLoggedAndOtherServicesServed) {
    loopback::Server backend(loopback::Server::echo());
    const int port = loopback::unusedPort();
    const int b = backend.port();
    ControllerHarness h(
        iniText("", {tunnel("first", port, b), tunnel("second", port, b),
                     tunnel("nohost", port + 1, b, "nowhere.invalid"), tunnel("any", 0, b, "")}));
    // A disabled service is neither opened nor logged.
    std::string ini =
        readFile(h.path("brenx.ini")) + "[Service-4]\nlabel=off\nenabled=0\ninport=1\n";
    writeFile(h.path("brenx.ini"), ini.replace(ini.find("count=4"), 7, "count=5"));
    h.start();
    ASSERT_TRUE(h.waitForLine("[any] Listening on ANY (0.0.0.0), port 0"));
    EXPECT_TRUE(h.view.hasLine(listening("first", port)));
    EXPECT_TRUE(h.view.hasLine("[second] Unable to bind to 127.0.0.1 (127.0.0.1), port " +
                               std::to_string(port)));
    EXPECT_TRUE(
        h.view.hasLine("[nohost] Unable to bind to nowhere.invalid (nowhere.invalid), port " +
                       std::to_string(port + 1)));
    int fd = echoClient(port);
    EXPECT_GE(fd, 0);
    loopback::closeFd(fd);
    ASSERT_TRUE(h.shutdown());
    for (const std::string& line : h.view.lines())
        EXPECT_EQ(line.find("[off]"), std::string::npos) << line;
    EXPECT_TRUE(h.view.hasLine(stopped("first", port)));
    EXPECT_EQ(h.view.labels.back(), "&Start");
    EXPECT_TRUE(h.view.trayRemoved);
}

TEST(RunControl, StopEndsOpenConnectionsBeforeClosingListenersThenStartAgain) {
    loopback::Server backend(loopback::Server::echo());
    const int port = loopback::unusedPort();
    ControllerHarness h(iniText("", {tunnel("t", port, backend.port())}));
    h.start();
    ASSERT_TRUE(h.waitForLine(listening("t", port)));
    int a = echoClient(port), b = echoClient(port);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    ASSERT_TRUE(h.waitFor([&] { return h.app->connectionCount() == 2; }));
    h.app->startStop();  // label is "&Stop": stop with flag 1
    ASSERT_TRUE(h.waitForLine(stopped("t", port)));
    EXPECT_TRUE(loopback::waitClosed(a, 2000));
    EXPECT_TRUE(loopback::waitClosed(b, 2000));
    std::vector<std::string> lines = h.view.lines();
    size_t closed = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].rfind("[t] Closing connection from 127.0.0.1, port ", 0) == 0) {
            ++closed;
            EXPECT_LT(i, indexOf(lines, stopped("t", port)));
        }
    }
    EXPECT_EQ(closed, 2u);
    ASSERT_TRUE(h.waitFor(
        [&] { return h.app->startStopLabel() == "&Start" && !h.app->hasLiveListener(); }));
    EXPECT_EQ(h.app->connectionCount(), 0);
    loopback::closeFd(a);
    loopback::closeFd(b);

    h.app->startStop();
    ASSERT_TRUE(h.waitForLine(listening("t", port), 2));  // rebinding the same port works
    int c = echoClient(port);
    EXPECT_GE(c, 0);
    loopback::closeFd(c);
}

TEST(RunControl, ReplacingTheServiceListLeavesConnectionsRunningAndTheNextListenerReapsThem) {
    loopback::Server backend(loopback::Server::echo());
    const int oldPort = loopback::unusedPort();
    ControllerHarness h(iniText("", {tunnel("old", oldPort, backend.port())}));
    h.start();
    ASSERT_TRUE(h.waitForLine(listening("old", oldPort)));
    int fd = echoClient(oldPort);
    ASSERT_GE(fd, 0);

    const int newPort = loopback::unusedPort();
    std::vector<ServiceDefinition> list = h.app->settings().services;
    list[0].label = "new";
    list[0].inport = newPort;
    ASSERT_TRUE(h.waitFor([&] { return h.app->applyServices(list); }));
    ASSERT_TRUE(h.waitForLine(listening("new", newPort)));
    EXPECT_TRUE(h.view.hasLine(stopped("old", oldPort)));
    EXPECT_TRUE(stillEchoes(fd));
    EXPECT_EQ(h.app->connectionCount(), 1);
    EXPECT_NE(readFile(h.path("brenx.ini")).find("label=new"), std::string::npos);

    loopback::closeFd(fd);
    ASSERT_TRUE(h.waitFor(
        [&] { return h.app->connectionCount() == 0 && h.app->workerRegistry().empty(); }));
    size_t closings = 0;
    for (const std::string& line : h.view.lines()) {
        if (line.rfind("[old] Closing connection from 127.0.0.1, port ", 0) == 0) ++closings;
    }
    EXPECT_EQ(closings, 1u);
}

// A services restart (stop value 2) leaves running connections to the next listener; if that
// one ends without waiting for them (an empty list) and the controller is then destroyed
// without shutdown, its workers are still stopped and reaped before the TLS contexts and the
// log's window go: their closing lines reach the window, and no event they post outlives the
// controller.
TEST(RunControl, DestroyedAfterARestartStopsLeftWorkersFirst) {
    TempDir certs;
    testcerts::writeSelfSigned(certs.file("server.pem"));
    loopback::Server plainBackend(loopback::Server::echo());
    loopback::Server tlsBackend(loopback::Server::echo(), certs.file("server.pem"));
    const int inPort = loopback::unusedPort(), outPort = loopback::unusedPort();
    ControllerHarness h(
        iniText(certs.file("server.pem"), {tunnel("in", inPort, plainBackend.port()) + "|1|0",
                                           tunnel("out", outPort, tlsBackend.port()) + "|0|1"}));
    h.start();
    ASSERT_TRUE(h.waitForLine(listening("out", outPort)));
    const int inFd = loopback::connectTo(inPort);
    SSL* inSsl = loopback::tlsConnect(inFd);
    ASSERT_NE(inSsl, nullptr);
    ASSERT_TRUE(loopback::tlsWriteAll(inSsl, "hello", 5));
    ASSERT_EQ(loopback::tlsReadExactly(inSsl, 5), "hello");
    const int outFd = echoClient(outPort);
    ASSERT_GE(outFd, 0);

    std::vector<ServiceDefinition> none;
    ASSERT_TRUE(h.waitFor([&] { return h.app->applyServices(none); }));
    ASSERT_TRUE(h.waitForLine("No services defined !"));
    ASSERT_TRUE(h.waitFor([&] { return !h.app->hasLiveListener(); }));
    ASSERT_EQ(h.app->workerRegistry().size(), 2u);

    h.app.reset();
    h.view.closed = true;  // destroyed without shutdown: the harness must not run it
    for (const char* label : {"in", "out"}) {
        size_t closings = 0;
        for (const std::string& line : h.view.lines()) {
            if (line.rfind(std::string("[") + label + "] Closing connection from 127.0.0.1, port ",
                           0) == 0) {
                ++closings;
            }
        }
        EXPECT_EQ(closings, 1u) << label;
    }
    // Whatever the workers posted while they ended runs now: nothing of it may reach the
    // destroyed controller (AddressSanitizer reports it if it does). Nothing may happen, so the
    // loop runs for a while in which it would.
    const size_t titles = h.view.titles.size();
    h.pump(200ms);
    EXPECT_EQ(h.view.titles.size(), titles);
    EXPECT_TRUE(loopback::waitClosed(outFd));
    loopback::closeFd(outFd);
    loopback::tlsClose(inSsl);
    loopback::closeFd(inFd);
}

TEST(RunControl, PauseHoldsNewConnectionsAndReleasesThem) {
    loopback::Server backend(loopback::Server::echo());
    const int port = loopback::unusedPort();
    ControllerHarness h(iniText("", {tunnel("p", port, backend.port())}));
    h.start();
    ASSERT_TRUE(h.waitForLine(listening("p", port)));
    int open = echoClient(port);
    ASSERT_GE(open, 0);
    // Once Pause is pressed nothing more is accepted, however soon the next client comes.
    h.app->pauseToggle(true);
    int waiting = loopback::connectTo(port);  // queued by the kernel, not accepted
    ASSERT_GE(waiting, 0);
    loopback::writeAll(waiting, "held", 4);
    // Nothing may come back: 700 ms is longer than a listener pass (500 ms), in which an
    // accept would have happened.
    EXPECT_EQ(loopback::readExactly(waiting, 4, 700), "");
    const std::vector<std::string> lines = h.view.lines();
    EXPECT_EQ(
        std::count_if(lines.begin(), lines.end(),
                      [](const std::string& l) { return l.rfind("[p] Connection from", 0) == 0; }),
        1);
    EXPECT_TRUE(stillEchoes(open));  // established connections keep flowing
    h.app->pauseToggle(false);
    EXPECT_EQ(loopback::readExactly(waiting, 4, 5000), "held");

    // Stop while paused releases the pause first.
    h.app->pauseToggle(true);
    h.app->startStop();
    EXPECT_EQ(h.view.pauseReleases, 1);
    EXPECT_TRUE(h.waitForLine(stopped("p", port)));
    loopback::closeFd(open);
    loopback::closeFd(waiting);
}

TEST(RunControl, ForcedStopEndsOnlyThatConnectionAndAGoneWorkerIsIgnored) {
    loopback::Server backend(loopback::Server::echo());
    const int port = loopback::unusedPort();
    ControllerHarness h(iniText("", {tunnel("f", port, backend.port())}));
    h.start();
    ASSERT_TRUE(h.waitForLine(listening("f", port)));
    int a = echoClient(port), b = echoClient(port);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    auto rows = h.app->workerRegistry().listLive();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].serviceName, "f");
    EXPECT_EQ(rows[0].remoteHost, "localhost");
    EXPECT_EQ(rows[0].remotePort, backend.port());
    EXPECT_TRUE(h.app->requestStop(rows[0].serial));
    EXPECT_TRUE(loopback::waitClosed(a, 2000));
    EXPECT_TRUE(stillEchoes(b));
    ASSERT_TRUE(h.waitFor([&] { return h.app->workerRegistry().size() == 1; }));
    EXPECT_FALSE(h.app->requestStop(rows[0].serial));  // reaped since it was listed
    loopback::closeFd(a);
    loopback::closeFd(b);
}

TEST(Concurrency, ManyClientsAtOnceNothingLostOrCrossedNothingLeftBehind) {
    loopback::Server backend(loopback::Server::echo());
    const int port = loopback::unusedPort();
    ControllerHarness h(iniText("", {tunnel("c", port, backend.port())}));
    h.start();
    ASSERT_TRUE(h.waitForLine(listening("c", port)));
    // Warm up once so lazily created library state is not counted as a leak.
    loopback::closeFd(echoClient(port));
    ASSERT_TRUE(h.waitFor([&] { return h.app->workerRegistry().empty(); }));
    const int threadsBefore = loopback::threadCount();
    const int fdsBefore = loopback::openDescriptorCount();

    constexpr int kClients = 200;
    std::atomic<int> good{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&, i] {
            std::string data = loopback::randomBytes(20000 + i * 97, static_cast<unsigned>(i));
            int fd = loopback::connectTo(port);
            if (fd < 0) return;
            std::thread w([&] { loopback::writeAll(fd, data.data(), data.size()); });
            std::string back = loopback::readExactly(fd, data.size(), 30000);
            w.join();
            loopback::closeFd(fd);
            if (back == data) ++good;
        });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(good.load(), kClients);
    ASSERT_TRUE(h.waitFor(
        [&] { return h.app->workerRegistry().empty() && h.app->connectionCount() == 0; }, 30s));
    EXPECT_EQ(h.view.countLines("[c] Connecting to localhost (127.0.0.1), port " +
                                std::to_string(backend.port())),
              static_cast<size_t>(kClients + 1));
    // Threads that ran connections wait a little for the next one before they end.
    EXPECT_TRUE(h.waitFor([&] { return loopback::threadCount() <= threadsBefore; }, 20s))
        << loopback::threadCount() << " threads, " << threadsBefore << " before";
    EXPECT_LE(loopback::openDescriptorCount(), fdsBefore);
}

TEST(Concurrency, ABurstOfConnectsIsServedAtOnce) {
    loopback::Server backend(loopback::Server::echo());
    const int port = loopback::unusedPort();
    ControllerHarness h(iniText("", {tunnel("b", port, backend.port())}));
    h.start();
    ASSERT_TRUE(h.waitForLine(listening("b", port)));
    std::vector<int> fds;
    for (int i = 0; i < 20; ++i) fds.push_back(loopback::connectTo(port));
    auto started = std::chrono::steady_clock::now();
    for (int fd : fds) {
        ASSERT_GE(fd, 0);
        loopback::writeAll(fd, "x", 1);
    }
    for (int fd : fds) EXPECT_EQ(loopback::readExactly(fd, 1, 8000), "x");
    // One accept per service per pass at two passes a second would need ten seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    for (int fd : fds) loopback::closeFd(fd);
}
