// The FTP proxy's traffic: once logged in, the relayed control connection is counted byte for
// byte, in `vornel --ctl list` while it runs, in the line after its closing line, and in
// `stats`. The dialogue before (greeting, USER, PASS and the login transcript) is the proxy's
// own and is not counted.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "control_client.h"
#include "controller_harness.h"
#include "ftp_scripted_server.h"
#include "loopback.h"
#include "temp_dir.h"
#include "test_certs.h"
#include "vornel_process.h"

TEST(FtpProxyTraffic, TheRelayedControlConnectionIsCountedInListLogAndStats) {
    TempDir dir;
    const std::string pem = dir.file("server.pem");
    testcerts::writeSelfSigned(pem);
    ftptest::ScriptedFtpServer server({}, pem);
    const int port = loopback::unusedPort();
    const std::string socket = dir.file("control");
    writeFile(dir.file("brenx.ini"),
              iniText(pem, {"ftp|1|127.0.0.1|" + std::to_string(port) + "|||0|0|0|0"}, {},
                      "controlsocket=" + socket + "\n"));
    VornelProcess vornel({"--headless", "--config", dir.file("brenx.ini")});
    ASSERT_TRUE(vornel.waitForLine("[ftp] Listening on 127.0.0.1 (127.0.0.1), port " +
                                   std::to_string(port)))
        << vornel.standardError();

    ftptest::ProxyClient client(port);
    ASSERT_TRUE(client.connected());
    EXPECT_EQ(client.readReply(), "220 Vornel FTP proxy server by Zad...\r\n");
    const std::string user =
        client.command("USER alice@127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(user.substr(user.size() - 26), "331 Password required...\r\n") << user;
    const std::string pass = client.command("PASS secret");
    EXPECT_EQ(pass.substr(pass.size() - 21), "230 User logged in.\r\n") << pass;

    // Relayed from here on: "NOOP\r\n" is 6 bytes, "200 NOOP ok.\r\n" 14.
    auto listedCounts = [&](const std::string& from, const std::string& to) {
        const ctltest::Reply r =
            ctltest::runUntil(socket, "list", [&](const ctltest::Reply& reply) {
                const auto rows = reply.rows();
                return rows.size() == 1 && rows[0].size() == 7 && rows[0][4] == from &&
                       rows[0][5] == to;
            });
        const auto rows = r.rows();
        EXPECT_EQ(rows.size(), 1u) << r.out << r.err;
        if (rows.size() != 1 || rows[0].size() != 7) return std::vector<std::string>{};
        EXPECT_EQ(rows[0][4], from) << r.out;
        EXPECT_EQ(rows[0][5], to) << r.out;
        return rows[0];
    };
    const std::vector<std::string> loggedIn = listedCounts("0", "0");
    ASSERT_EQ(loggedIn.size(), 7u);
    EXPECT_EQ(loggedIn[1], "ftp");
    EXPECT_EQ(loggedIn[2], "127.0.0.1:" + std::to_string(client.localPort()));
    EXPECT_EQ(loggedIn[3], loopback::loopbackName() + ":" + std::to_string(server.port()));
    for (int i = 0; i < 2; ++i) EXPECT_EQ(client.command("NOOP"), "200 NOOP ok.\r\n");
    listedCounts("12", "28");
    const ctltest::Reply json = ctltest::run(socket, "list --json");
    EXPECT_NE(json.out.find("\"service\":\"ftp\",\"type\":\"FTP Proxy\""), std::string::npos)
        << json.out;
    EXPECT_NE(json.out.find("\"bytes_from_client\":12,\"bytes_to_client\":28,"), std::string::npos)
        << json.out;

    // "QUIT\r\n" is 6 bytes more, "221 Bye.\r\n" 10; then the server ends its side, and the
    // client its own.
    EXPECT_EQ(client.command("QUIT"), "221 Bye.\r\n");
    EXPECT_TRUE(client.waitClosed());
    client.close();
    EXPECT_TRUE(vornel.waitForLineContaining(
        "] [ftp] Traffic: 18 bytes from the client, 38 bytes to the client, "));
    const ctltest::Reply stats = ctltest::runUntil(socket, "stats", [](const ctltest::Reply& r) {
        return r.out.find("service ftp open 0 served 1") != std::string::npos;
    });
    EXPECT_NE(stats.out.find("\nservice ftp open 0 served 1 bytes_from_client 18 "
                             "bytes_to_client 38\n"),
              std::string::npos)
        << stats.out;
    vornel.signal(SIGTERM);
    EXPECT_EQ(vornel.waitExit(), 0);
}
