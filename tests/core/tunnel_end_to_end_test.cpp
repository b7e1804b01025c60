// Tunnels through the whole program core: listener, workers, sessions, transport.
#include <gtest/gtest.h>

#include "controller_harness.h"
#include "loopback.h"
#include "test_certs.h"

// A 1 MiB random block goes through the echo backend and must come back unchanged.
TEST(TunnelEndToEnd, PlainTunnelCarriesDataBothWays) {
    loopback::Server backend(loopback::Server::echo());
    int port = loopback::unusedPort();
    ControllerHarness h(
        iniText("/nonexistent.pem", {"plain|0|127.0.0.1|" + std::to_string(port) + "|127.0.0.1|" +
                                     std::to_string(backend.port())}));
    h.start();
    ASSERT_TRUE(
        h.waitForLine("[plain] Listening on 127.0.0.1 (127.0.0.1), port " + std::to_string(port)))
        << ::testing::PrintToString(h.view.lines());
    int fd = loopback::connectTo(port);
    ASSERT_GE(fd, 0);
    std::string data = loopback::randomBytes(1 << 20, 7);
    // Writing on its own thread while this one reads keeps both directions moving; writing
    // everything first could fill the socket buffers and block both ends.
    std::thread writer([&] { loopback::writeAll(fd, data.data(), data.size()); });
    std::string back = loopback::readExactly(fd, data.size());
    writer.join();
    EXPECT_EQ(back, data);
    // While the connection is open the title counts it; after it closes, no longer.
    ASSERT_TRUE(h.waitFor([&] { return !h.view.counts.empty() && h.view.counts.back() == 1; }));
    EXPECT_EQ(h.view.titles.back(), "Vornel v1.17 - Connections : 1");
    loopback::closeFd(fd);
    // The count must fall to 0 once the client socket is closed.
    ASSERT_TRUE(h.waitFor([&] { return h.view.counts.back() == 0; }));
    EXPECT_EQ(h.view.titles.back(), "Vornel v1.17 - Connections : 0");
    ASSERT_TRUE(h.shutdown());
}
