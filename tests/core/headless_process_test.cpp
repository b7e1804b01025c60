// The real program in headless mode: options, start-up, tunnels used by real clients
// (curl, openssl s_client) and the orderly end on SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "controller_harness.h"
#include "loopback.h"
#include "temp_dir.h"
#include "test_certs.h"
#include "vornel_process.h"

namespace {

// Runs a shell command, returns its standard output.
std::string run(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

// Answers one HTTP request with a fixed body, like a tiny web server.
loopback::Server::Handler httpHandler(const std::string& body) {
    return [body](int fd, SSL* ssl) {
        std::string request;
        char buf[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            int n = ssl != nullptr ? SSL_read(ssl, buf, sizeof buf)
                                   : static_cast<int>(::recv(fd, buf, sizeof buf, 0));
            if (n <= 0) return;
            request.append(buf, static_cast<size_t>(n));
        }
        std::string response = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                               "\r\nConnection: close\r\n\r\n" + body;
        if (ssl != nullptr) {
            loopback::tlsWriteAll(ssl, response.data(), response.size());
        } else {
            loopback::writeAll(fd, response.data(), response.size());
        }
    };
}

}  // namespace

TEST(Headless, CommandLineOptions) {
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string out;
    } cases[] = {{{"--version"}, 0, "Vornel v1.17\n"},
                 {{"--help"}, 0, "Usage: vornel"},
                 {{"--bogus"}, 2, ""},
                 {{"--config"}, 2, ""}};
    for (const Case& c : cases) {
        VornelProcess p(c.args);
        EXPECT_EQ(p.waitExit(), c.code) << c.args[0];
        std::string out;
        for (const auto& l : p.lines()) out += l + "\n";
        EXPECT_EQ(out.rfind(c.out, 0), 0u) << out;
        if (c.code == 2) {
            const std::string err = p.standardError();
            EXPECT_EQ(err.rfind("vornel: ", 0), 0u) << err;
            EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        }
    }
}

TEST(Headless, RealClientsThroughTlsTunnelsThenSigtermEndsCleanly) {
    TempDir dir;
    testcerts::writeSelfSigned(dir.file("vornel.pem"),
                               {"vornel.test", testcerts::KeyType::Rsa2048});
    testcerts::writeSelfSigned(dir.file("backend.pem"),
                               {"backend.test", testcerts::KeyType::EcP256});
    loopback::Server plainWeb(httpHandler("plain body"));
    loopback::Server tlsWeb(httpHandler("tls body"), dir.file("backend.pem"));
    loopback::Server echo(loopback::Server::echo());
    const int inPort = loopback::unusedPort(), outPort = loopback::unusedPort(),
              echoPort = loopback::unusedPort();
    writeFile(dir.file("brenx.ini"),
              iniText(dir.file("vornel.pem"),
                      {"in|0|127.0.0.1|" + std::to_string(inPort) + "|127.0.0.1|" +
                           std::to_string(plainWeb.port()) + "|1|0",
                       "out|0|127.0.0.1|" + std::to_string(outPort) + "|localhost|" +
                           std::to_string(tlsWeb.port()) + "|0|1",
                       "echo|0|127.0.0.1|" + std::to_string(echoPort) + "|127.0.0.1|" +
                           std::to_string(echo.port()) + "|1|0"},
                      dir.file("vornel.log")));
    VornelProcess p({"--headless", "--config", dir.file("brenx.ini")});
    ASSERT_TRUE(p.waitForLine("[echo] Listening on 127.0.0.1 (127.0.0.1), port " +
                              std::to_string(echoPort)))
        << p.standardError();

    // curl speaks TLS to Vornel, which speaks plain HTTP on.
    EXPECT_EQ(run("curl -sk --max-time 10 https://127.0.0.1:" + std::to_string(inPort) + "/"),
              "plain body");
    // curl speaks plain HTTP; Vornel adds TLS towards a server that waits for the request.
    EXPECT_EQ(run("curl -s --max-time 10 http://127.0.0.1:" + std::to_string(outPort) + "/"),
              "tls body");
    EXPECT_EQ(tlsWeb.sniNames(), std::vector<std::string>{"localhost"});
    // openssl s_client through the TLS echo tunnel.
    EXPECT_NE(run("(printf 'ping-through-s_client\\n'; sleep 1) | timeout 10 openssl s_client "
                  "-quiet -no_ign_eof -connect 127.0.0.1:" +
                  std::to_string(echoPort) + " 2>/dev/null")
                  .find("ping-through-s_client"),
              std::string::npos);

    // A connection left open when SIGTERM arrives is stopped before the listeners close.
    int open = loopback::connectTo(inPort);
    ASSERT_GE(open, 0);
    ASSERT_TRUE(
        p.waitForLineContaining("[in] Connection from 127.0.0.1, port ", std::chrono::seconds(5)));
    p.signal(SIGTERM);
    EXPECT_EQ(p.waitExit(), 0);
    loopback::closeFd(open);
    std::vector<std::string> m = p.messages();
    EXPECT_NE(std::find(m.begin(), m.end(), "[in] Cipher:  TLS_AES_256_GCM_SHA384 (256 bits)"),
              m.end());
    EXPECT_NE(std::find(m.begin(), m.end(), "[out] Common Name: backend.test"), m.end());
    EXPECT_EQ(m.back(), "[echo] Stopped listening on 127.0.0.1 (127.0.0.1), port " +
                            std::to_string(echoPort));
    // Every line of the view also reached the log file, with its date stamp.
    std::string file = readFile(dir.file("vornel.log"));
    EXPECT_EQ(static_cast<size_t>(std::count(file.begin(), file.end(), '\n')), m.size());
}
