// The real program in headless mode: options, start-up, tunnels used by real clients
// (curl, openssl s_client) and the orderly end on SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <thread>

#include "controller_harness.h"
#include "ftp_scripted_server.h"
#include "loopback.h"
#include "temp_dir.h"
#include "test_certs.h"
#include "vornel_process.h"

namespace {

// Runs a shell command, returns its standard output.
std::string run(const std::string& command) {
    // Only standard output is captured. A popen failure gives an empty string, and the command's
    // exit status is dropped.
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
    // body is captured by value, so the handler does not depend on the caller's string.
    return [body](int fd, SSL* ssl) {
        std::string request;
        char buf[4096];
        // Reads until the blank line that ends the HTTP headers, using SSL_read when the server
        // runs TLS and recv otherwise; any request body is not waited for.
        while (request.find("\r\n\r\n") == std::string::npos) {
            int n = ssl != nullptr ? SSL_read(ssl, buf, sizeof buf)
                                   : static_cast<int>(::recv(fd, buf, sizeof buf, 0));
            // The peer closing, or an error, ends the handler without a reply.
            if (n <= 0) return;
            request.append(buf, static_cast<size_t>(n));
        }
        // Content-Length and Connection: close tell the client where the body ends.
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

// Each case runs the program with the given arguments and checks its exit code and how its
// standard output begins; code 2 marks a wrong command.
TEST(Headless, CommandLineOptions) {
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string out;
    } cases[] = {{{"--version"}, 0, "Vornel v1.17\n"},
                 {{"--help"}, 0, "Usage: vornel"},
                 {{"--bogus"}, 2, ""},
                 {{"--config"}, 2, ""},
                 {{"--config="}, 2, ""},
                 {{"--config", ""}, 2, ""},
                 {{"--ctl", "/nonexistent/control"}, 2, ""}};
    for (const Case& c : cases) {
        VornelProcess p(c.args);
        EXPECT_EQ(p.waitExit(), c.code) << c.args[0];
        std::string out;
        for (const auto& l : p.lines()) out += l + "\n";
        // rfind at position 0 tests that the output begins with c.out. An empty c.out matches any
        // output, so the error cases check only the code here.
        EXPECT_EQ(out.rfind(c.out, 0), 0u) << out;
        if (c.code == 2) {
            const std::string err = p.standardError();
            // A wrong command must give exactly one line on standard error, starting with the
            // program name and a colon.
            EXPECT_EQ(err.rfind("vornel: ", 0), 0u) << err;
            EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        }
    }
}

// The settings file is named as "--config PATH" or as "--config=PATH".
TEST(Headless, ConfigOptionTakesBothForms) {
    TempDir dir;
    const int port = loopback::unusedPort();
    writeFile(dir.file("brenx.ini"),
              iniText("", {"svc|0|127.0.0.1|" + std::to_string(port) + "|127.0.0.1|1"}));
    // Both argument lists name the same file. Each run must reach the same listening line and end
    // with code 0 on SIGTERM.
    const std::vector<std::string> forms[] = {{"--headless", "--config", dir.file("brenx.ini")},
                                              {"--headless", "--config=" + dir.file("brenx.ini")}};
    for (const auto& args : forms) {
        // Labels any failure with the form in use.
        SCOPED_TRACE(args[1]);
        VornelProcess p(args);
        EXPECT_TRUE(
            p.waitForLine("[svc] Listening on 127.0.0.1 (127.0.0.1), port " + std::to_string(port)))
            << p.standardError();
        p.signal(SIGTERM);
        EXPECT_EQ(p.waitExit(), 0);
    }
}

TEST(Headless, RealClientsThroughTlsTunnelsThenSigtermEndsCleanly) {
    TempDir dir;
    // The program's own RSA certificate for incoming TLS and an EC one on the backend, so the two
    // can be told apart in the messages.
    testcerts::writeSelfSigned(dir.file("vornel.pem"),
                               {"vornel.test", testcerts::KeyType::Rsa2048});
    testcerts::writeSelfSigned(dir.file("backend.pem"),
                               {"backend.test", testcerts::KeyType::EcP256});
    loopback::Server plainWeb(httpHandler("plain body"));
    loopback::Server tlsWeb(httpHandler("tls body"), dir.file("backend.pem"));
    loopback::Server echo(loopback::Server::echo());
    const int inPort = loopback::unusedPort(), outPort = loopback::unusedPort(),
              echoPort = loopback::unusedPort();
    // in takes TLS and forwards plain HTTP, out takes plain HTTP and adds TLS towards the server
    // under the name localhost, and echo takes TLS in front of the echo server. The log file is
    // set so its lines can be counted at the end.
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
    // echo is the last service in the file; the clients start only after its listener is up.
    ASSERT_TRUE(p.waitForLine("[echo] Listening on 127.0.0.1 (127.0.0.1), port " +
                              std::to_string(echoPort)))
        << p.standardError();

    // curl speaks TLS to Vornel, which speaks plain HTTP on.
    EXPECT_EQ(run("curl -sk --max-time 10 https://127.0.0.1:" + std::to_string(inPort) + "/"),
              "plain body");
    // curl speaks plain HTTP; Vornel adds TLS towards a server that waits for the request.
    EXPECT_EQ(run("curl -s --max-time 10 http://127.0.0.1:" + std::to_string(outPort) + "/"),
              "tls body");
    // The TLS server saw exactly one handshake, carrying the outbound host name localhost as SNI.
    EXPECT_EQ(tlsWeb.sniNames(), std::vector<std::string>{"localhost"});
    // openssl s_client through the TLS echo tunnel: its input stays open until the echo has
    // come back, and its end ends s_client.
    VornelProcess::Options sClientOptions;
    // An open pipe as input lets the test send a line and close it later. -no_ign_eof makes
    // s_client end when that input ends, so exit code 0 shows the round trip finished.
    sClientOptions.input = VornelProcess::Options::Input::OpenPipe;
    sClientOptions.program = "/usr/bin/openssl";
    VornelProcess sClient(
        {"s_client", "-quiet", "-no_ign_eof", "-connect", "127.0.0.1:" + std::to_string(echoPort)},
        sClientOptions);
    // The line must come back through the TLS tunnel and the echo server before the input is
    // closed.
    ASSERT_TRUE(sClient.writeInput("ping-through-s_client\n"));
    EXPECT_TRUE(sClient.waitForLine("ping-through-s_client")) << sClient.standardError();
    sClient.closeInput();
    EXPECT_EQ(sClient.waitExit(), 0) << sClient.standardError();

    // A connection left open when SIGTERM arrives is stopped before the listeners close.
    int open = loopback::connectTo(inPort);
    // Waiting for the connection line makes sure the program has taken the connection before the
    // signal arrives.
    ASSERT_GE(open, 0);
    ASSERT_TRUE(
        p.waitForLineContaining("[in] Connection from 127.0.0.1, port ", std::chrono::seconds(5)));
    p.signal(SIGTERM);
    EXPECT_EQ(p.waitExit(), 0);
    loopback::closeFd(open);
    // The cipher line comes from curl's connection on in, and the common name from the backend
    // certificate that out sees.
    std::vector<std::string> m = p.messages();
    EXPECT_NE(std::find(m.begin(), m.end(), "[in] Cipher:  TLS_AES_256_GCM_SHA384 (256 bits)"),
              m.end());
    EXPECT_NE(std::find(m.begin(), m.end(), "[out] Common Name: backend.test"), m.end());
    // echo's stop line must be the very last message, so nothing is logged after the listeners
    // close.
    EXPECT_EQ(m.back(), "[echo] Stopped listening on 127.0.0.1 (127.0.0.1), port " +
                            std::to_string(echoPort));
    // Every line of the view also reached the log file, with its date stamp.
    std::string file = readFile(dir.file("vornel.log"));
    // One log-file line per view message shows that none was dropped or added.
    EXPECT_EQ(static_cast<size_t>(std::count(file.begin(), file.end(), '\n')), m.size());
}

// Text that peers choose (a certificate's common name, an FTP login's host) reaches standard
// output and the log file with its control characters escaped, and a very long line cut.
TEST(Headless, PeerTextIsEscapedAndCutInStdoutAndTheLogFile) {
    TempDir dir;
    // The length-16 constructor keeps the NUL byte and the text after it (4 + 1 + 4 + 1 + 6
    // bytes), which a plain C string would drop.
    testcerts::writeSelfSigned(
        dir.file("odd.pem"), {std::string("evil\x1b[31m\0hidden", 16), testcerts::KeyType::EcP256});
    loopback::Server tlsEcho(loopback::Server::echo(), dir.file("odd.pem"));
    const int outPort = loopback::unusedPort(), ftpPort = loopback::unusedPort();
    // none.pem is never written, so no service listens with TLS. out uses TLS only towards the
    // echo server, whose certificate carries the odd name.
    writeFile(dir.file("brenx.ini"),
              iniText(dir.file("none.pem"),
                      {"out|0|127.0.0.1|" + std::to_string(outPort) + "|127.0.0.1|" +
                           std::to_string(tlsEcho.port()) + "|0|1",
                       "ftp|1|127.0.0.1|" + std::to_string(ftpPort)},
                      dir.file("vornel.log")));
    VornelProcess p({"--headless", "--config", dir.file("brenx.ini")});
    ASSERT_TRUE(
        p.waitForLine("[ftp] Listening on 127.0.0.1 (127.0.0.1), port " + std::to_string(ftpPort)))
        << p.standardError();

    // One byte through the tunnel completes the outbound handshake, so the program logs the peer's
    // common name.
    int tunnel = loopback::connectTo(outPort);
    ASSERT_TRUE(loopback::writeAll(tunnel, "x", 1));
    EXPECT_EQ(loopback::readExactly(tunnel, 1, 5000), "x");
    loopback::closeFd(tunnel);

    // 60000 x's plus ".invalid" makes the message far longer than the 1024 bytes that are kept.
    const std::string longHost = std::string(60000, 'x') + ".invalid";
    {
        ftptest::ProxyClient ftp(ftpPort);
        ASSERT_EQ(ftp.readReply(), "220 Vornel FTP proxy server by Zad...\r\n");
        // The first host holds a two-byte UTF-8 control character and a lone 0xff byte. Both hosts
        // must get the same reply as any host that does not resolve.
        for (const std::string& host : {std::string("h\xc2\x9bst\xff.invalid"), longHost}) {
            EXPECT_EQ(ftp.command("USER a@" + host),
                      "530 Unable to resolve the hostname or ip...\r\n");
        }
    }
    const std::string longMessage =
        "[ftp] Unable to resolve " + longHost + " (not valid hostname or ip)";
    // Example: the prefix "[ftp] Unable to resolve " is 24 bytes, the host 60008 and the tail 27,
    // so the message is 60059 bytes. The kept 1024 bytes are the prefix and 1000 x's, and the note
    // reports 60059.
    const std::string cutMessage = longMessage.substr(0, 1024) + " [... cut, " +
                                   std::to_string(longMessage.size()) + " bytes in all]";
    const std::string expected[] = {
        R"([out] Common Name: evil\x1b[31m\x00hidden)",
        R"([ftp] Unable to resolve h\u009bst\xff.invalid (not valid hostname or ip))", cutMessage};
    for (const std::string& line : expected) EXPECT_TRUE(p.waitForLine(line)) << line;
    p.signal(SIGTERM);
    EXPECT_EQ(p.waitExit(), 0);

    const std::string file = readFile(dir.file("vornel.log"));
    for (const std::string& line : expected) {
        // Log lines carry a stamp before the message, so the search starts at the "] " that closes
        // it.
        EXPECT_NE(file.find("] " + line + "\n"), std::string::npos) << line;
    }
    std::string out;
    for (const auto& l : p.lines()) out += l + "\n";
    const std::string& printed = out;
    // Neither output may hold the raw bytes: no ESC, no NUL, no UTF-8 control pair, and no run of
    // 1025 x's, which only an uncut host would give.
    for (const std::string* text : {&printed, &file}) {
        EXPECT_EQ(text->find('\x1b'), std::string::npos);
        EXPECT_EQ(text->find('\0'), std::string::npos);
        EXPECT_EQ(text->find("\xc2\x9b"), std::string::npos);
        EXPECT_EQ(text->find(std::string(1025, 'x')), std::string::npos);
    }
}

// An encrypted private key counts as a key that cannot be loaded: no pass-phrase prompt holds
// start-up, whether standard input is a silent pipe or a terminal.
TEST(Headless, EncryptedKeyNeverPromptsAndStartUpGoesOn) {
    using Input = VornelProcess::Options::Input;
    TempDir dir;
    // The third field gives the key a pass phrase. The next assertion checks that the PEM really
    // holds an encrypted key.
    testcerts::writeSelfSigned(dir.file("locked.pem"),
                               {"locked.test", testcerts::KeyType::EcP256, "secret"});
    ASSERT_NE(readFile(dir.file("locked.pem")).find("ENCRYPTED PRIVATE KEY"), std::string::npos);
    const int tlsPort = loopback::unusedPort(), plainPort = loopback::unusedPort();
    writeFile(dir.file("brenx.ini"),
              iniText(dir.file("locked.pem"),
                      {"tls|0|127.0.0.1|" + std::to_string(tlsPort) + "|127.0.0.1|9|1|0",
                       "plain|0|127.0.0.1|" + std::to_string(plainPort) + "|127.0.0.1|9|0|0"}));
    // The complete message list: the version line, the two fixed certificate lines, the
    // pass-phrase reason, then both listeners, tls included.
    const std::vector<std::string> expected = {
        "Vornel v1.17, settings file " + dir.file("brenx.ini"),
        "Error loading private key/certificate, set correct file in options...",
        "Listening in SSL mode will be disabled...",
        "Certificate file " + dir.file("locked.pem") +
            ": the private key is protected by a pass phrase, which Vornel cannot ask for "
            "(remove it with: openssl pkey -in FILE -out NEWFILE)",
        "[tls] Listening on 127.0.0.1 (127.0.0.1), port " + std::to_string(tlsPort),
        "[plain] Listening on 127.0.0.1 (127.0.0.1), port " + std::to_string(plainPort)};
    // Runs once with a silent open pipe and once with a terminal as standard input, the two ways a
    // prompt could wait for an answer.
    for (Input input : {Input::OpenPipe, Input::Terminal}) {
        SCOPED_TRACE(input == Input::OpenPipe ? "pipe" : "terminal");
        VornelProcess p({"--headless", "--config", dir.file("brenx.ini")}, {input});
        EXPECT_TRUE(p.waitForLine(expected.back(), 1, std::chrono::seconds(5)))
            << p.standardError();
        // Comparing the whole list shows that no extra line, such as a prompt, came in between.
        EXPECT_EQ(p.messages(), expected);
        p.signal(SIGTERM);
        EXPECT_EQ(p.waitExit(std::chrono::seconds(5)), 0);
        // Nothing about a pass phrase may reach standard error either.
        EXPECT_EQ(p.standardError().find("pass phrase"), std::string::npos) << p.standardError();
    }
}

// A log file that nobody reads (a FIFO) never holds the program: its lines still reach
// standard output, and SIGTERM ends it.
TEST(Headless, LogFileThatWouldBlockHoldsNothing) {
    TempDir dir;
    // This FIFO never gets a reader, so a blocking open for writing would wait forever. Reaching
    // the listening line and exiting within 5 s shows the program did not wait on the log.
    ASSERT_EQ(::mkfifo(dir.file("fifo.log").c_str(), 0600), 0);
    const int port = loopback::unusedPort();
    writeFile(
        dir.file("brenx.ini"),
        iniText(dir.file("none.pem"), {"svc|0|127.0.0.1|" + std::to_string(port) + "|127.0.0.1|9"},
                dir.file("fifo.log")));
    VornelProcess p({"--headless", "--config", dir.file("brenx.ini")});
    EXPECT_TRUE(
        p.waitForLine("[svc] Listening on 127.0.0.1 (127.0.0.1), port " + std::to_string(port), 1,
                      std::chrono::seconds(5)));
    p.signal(SIGTERM);
    EXPECT_EQ(p.waitExit(std::chrono::seconds(5)), 0);
}

// A display number with no X server behind it: no socket in /tmp/.X11-unix and none in the
// abstract namespace.
int deadDisplayNumber() {
    // Tries display numbers 99 to 199 and returns the first with no server at either socket, or -1
    // when every one answers.
    for (int n = 99; n < 200; ++n) {
        const std::string path = "/tmp/.X11-unix/X" + std::to_string(n);
        // A file at the path may mean a display exists there, so that number is skipped without
        // connecting.
        if (::access(path.c_str(), F_OK) == 0) continue;
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // address was zero-initialised, so sun_path[0] stays zero, which marks an abstract socket
        // name; the path is copied after it.
        std::memcpy(address.sun_path + 1, path.data(), path.size());  // abstract: leading zero
        // The length counts the leading zero and the path with no trailing NUL, since an abstract
        // name is exactly as long as the given length.
        const bool listening =
            ::connect(fd, reinterpret_cast<sockaddr*>(&address),
                      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size())) ==
            0;
        ::close(fd);
        // A failed connect means nothing listens on the abstract name either.
        if (!listening) return n;
    }
    return -1;
}

// Without --headless, a display that is named but cannot be opened is said so in one line on
// standard error, and the program runs headless exactly as when there is no display.
TEST(Headless, DisplayThatCannotBeOpenedRunsHeadless) {
    const int display = deadDisplayNumber();
    ASSERT_GE(display, 0);
    TempDir dir;
    const int port = loopback::unusedPort();
    writeFile(dir.file("brenx.ini"),
              iniText(dir.file("none.pem"),
                      {"svc|0|127.0.0.1|" + std::to_string(port) + "|127.0.0.1|9"}));
    // DISPLAY names the display found to have no server behind it.
    VornelProcess p({"--config", dir.file("brenx.ini")}, {VornelProcess::Options::Input::Inherit,
                                                          {"DISPLAY=:" + std::to_string(display),
                                                           "QT_QPA_PLATFORM", "WAYLAND_DISPLAY"}});
    EXPECT_TRUE(
        p.waitForLine("[svc] Listening on 127.0.0.1 (127.0.0.1), port " + std::to_string(port)))
        << p.standardError();
    p.signal(SIGTERM);
    EXPECT_EQ(p.waitExit(), 0) << p.standardError();
    // Standard error must hold exactly this one line, naming the display as it was given.
    EXPECT_EQ(p.standardError(), "vornel: cannot open display \":" + std::to_string(display) +
                                     "\", running headless\n");
    const std::vector<std::string> m = p.messages();
    ASSERT_FALSE(m.empty());
    // The last message is the listener stopping, the same ending as a run with --headless.
    EXPECT_EQ(m.back(),
              "[svc] Stopped listening on 127.0.0.1 (127.0.0.1), port " + std::to_string(port));
}
