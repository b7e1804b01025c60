// TLS in with a service's own settings: clientca demands a client certificate that verifies
// (mutual TLS, checked with curl and `openssl s_client`), and certfile gives a service a
// certificate of its own, so that several services present different ones; an unusable one
// disables TLS in for its service alone.
#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <unistd.h>

#include "command.h"
#include "controller_harness.h"
#include "ftp_external_programs.h"
#include "loopback.h"
#include "trust_fixtures.h"

namespace {

using ftptest::runProgram;

// The tests run these two programs by absolute path, and SetUp skips the whole fixture when either
// one is not executable there instead of failing it.
constexpr const char* kCurl = "/usr/bin/curl";
constexpr const char* kOpenssl = "/usr/bin/openssl";

// A web server that answers every request with "hello".
loopback::Server::Handler helloWeb() {
    // The handler reads the request only up to the blank line that ends its headers, with 5000 as
    // the limit passed to readUntil, and then writes one fixed HTTP/1.0 reply on the socket; the
    // SSL pointer is not used.
    return [](int fd, SSL*) {
        loopback::readUntil(fd, "\r\n\r\n", 5000);
        // Content-Length 5 matches the five bytes of "hello", so curl's body is exactly that text,
        // which the first test compares with EXPECT_EQ.
        const std::string reply = "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello";
        loopback::writeAll(fd, reply.data(), reply.size());
    };
}

class MutualTls : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::access(kCurl, X_OK) != 0 || ::access(kOpenssl, X_OK) != 0)
            GTEST_SKIP() << "needs curl and openssl";
        // The web server has to exist before the harness, because its port goes into the service
        // line of the settings text; the main certificate file named to iniText is never created,
        // so TLS in on this service relies on its own certfile key.
        web = std::make_unique<loopback::Server>(helloWeb());
        // The service presents the CA's certificate for localhost and asks clients for theirs.
        h = std::make_unique<ControllerHarness>(trusttest::withServiceKeys(
            iniText("/nonexistent.pem",
                    {"m|0|127.0.0.1|0|127.0.0.1|" + std::to_string(web->port()) + "|1"}),
            0, "certfile=" + files->leaf + "\nclientca=" + files->ca + "\n"));
        h->start();
        // The log line repeats the configured port 0; the port actually bound is read separately
        // by listeningPort, and ASSERT_GT rejects a lookup that found none.
        ASSERT_TRUE(h->waitForLine("[m] Listening on 127.0.0.1 (127.0.0.1), port 0"));
        port = trusttest::listeningPort(*h, 0);
        ASSERT_GT(port, 0);
    }
    // TearDown also runs after a skip or a failed assertion in SetUp, so h can still be null here,
    // and shutdown is only checked when a harness was made.
    void TearDown() override {
        if (h) {
            EXPECT_TRUE(h->shutdown());
        }
    }

    // curl to the service, checking its certificate against the CA; `clientPem` empty: no
    // client certificate.
    ftptest::ProgramResult curl(const std::string& clientPem) {
        // --cacert makes curl check the service's certificate against the test CA, and the URL
        // uses the name localhost, so the leaf must match that name for the handshake to pass;
        // --max-time ends a stalled run after 15 seconds.
        std::vector<std::string> argv = {kCurl, "-sS", "--max-time", "15", "--cacert", files->ca};
        if (!clientPem.empty()) {
            // The one PEM path is given as both certificate and key, so the client file must hold
            // both of them.
            argv.insert(argv.end(), {"--cert", clientPem, "--key", clientPem});
        }
        argv.push_back("https://localhost:" + std::to_string(port) + "/");
        return runProgram(argv);
    }
    CommandResult sClient(const std::string& clientPem) {
        // The request is piped in with printf so s_client sends one GET, and timeout stops it
        // after 20 seconds if the service never closes; -verify_return_error makes a failed check
        // of the service's certificate end the handshake instead of carrying on.
        std::string command = "printf 'GET / HTTP/1.0\\r\\n\\r\\n' | timeout 20 " +
                              std::string(kOpenssl) +
                              " s_client -quiet -connect 127.0.0.1:" + std::to_string(port) +
                              " -CAfile " + shellQuote(files->ca) + " -verify_return_error";
        if (!clientPem.empty()) {
            command += " -cert " + shellQuote(clientPem) + " -key " + shellQuote(clientPem);
        }
        // Standard error is merged into the output, so the tests search one text for "hello"
        // whatever stream a message went to.
        return runCommand(command + " 2>&1");
    }
    // Tests wait until this count reaches the number of connections they made, so the log lines
    // for those connections are in place before they are inspected.
    size_t closings() const {
        size_t n = 0;
        for (const std::string& line : h->view.lines())
            n += line.rfind("[m] Closing connection from", 0) == 0 ? 1 : 0;
        return n;
    }

    const trusttest::Files* files = &trusttest::files();
    std::unique_ptr<loopback::Server> web;
    std::unique_ptr<ControllerHarness> h;
    // Stays 0 until SetUp reads the bound port.
    int port = 0;
};

TEST_F(MutualTls, CurlWithACertificateFromTheCaIsServedAndNamedInThePeerReport) {
    const ftptest::ProgramResult r = curl(files->client);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "hello");
    // The closing line comes after the peer report, so waiting for it first keeps the subject and
    // issuer checks from racing the log.
    ASSERT_TRUE(h->waitFor([&] { return closings() == 1; }));
    EXPECT_TRUE(h->view.hasLine("[m] Subject: /O=Vornel Tests/CN=client one"))
        << ::testing::PrintToString(h->view.lines());
    EXPECT_TRUE(h->view.hasLine("[m] Issuer:  /O=Vornel Tests/CN=Vornel Test CA"));
    EXPECT_TRUE(h->view.hasLine("[m] Common Name: client one"));
}

TEST_F(MutualTls, CurlWithoutACertificateIsRefusedInTheHandshake) {
    // With no client certificate the service's handshake fails, so curl exits nonzero with an
    // empty body and the service logs the reason from SSL_accept.
    const ftptest::ProgramResult r = curl("");
    EXPECT_NE(r.exitCode, 0);
    EXPECT_EQ(r.out, "");
    ASSERT_TRUE(h->waitFor([&] { return closings() == 1; }));
    const std::string failed = trusttest::waitForLineStartingWith(*h, "[m] SSL_accept() = ");
    EXPECT_NE(failed.find("peer did not return a certificate"), std::string::npos)
        << ::testing::PrintToString(h->view.lines());
    // No "Connecting to" line shows that a refused client never leads to a connection to the web
    // server.
    EXPECT_FALSE(trusttest::hasLineContaining(*h, "[m] Connecting to"));
}

TEST_F(MutualTls, CurlWithACertificateFromAnotherCaIsRefusedWithTheReason) {
    // strangerClient comes from a CA other than files->ca; the log gives the verify reason and
    // names the client CA file it was checked against.
    const ftptest::ProgramResult r = curl(files->strangerClient);
    EXPECT_NE(r.exitCode, 0);
    EXPECT_EQ(r.out, "");
    ASSERT_TRUE(h->waitFor([&] { return closings() == 1; }));
    EXPECT_FALSE(trusttest::waitForLineStartingWith(*h, "[m] SSL_accept() = ").empty());
    EXPECT_TRUE(h->view.hasLine(
        "[m] certificate verify failed: self-signed certificate (client certificate, checked "
        "against client CA file " +
        files->ca + ")"))
        << ::testing::PrintToString(h->view.lines());
    EXPECT_FALSE(trusttest::hasLineContaining(*h, "[m] Connecting to"));
}

TEST_F(MutualTls, OpensslSClientWithAndWithoutACertificate) {
    // Both runs go to the one service in turn, so the log ends with two closings: one after the
    // served request, which logged a subject, and one after the refused handshake.
    const CommandResult with = sClient(files->client);
    EXPECT_NE(with.output.find("hello"), std::string::npos) << with.output;
    const CommandResult without = sClient("");
    EXPECT_EQ(without.output.find("hello"), std::string::npos) << without.output;
    ASSERT_TRUE(h->waitFor([&] { return closings() == 2; }));
    EXPECT_TRUE(h->view.hasLine("[m] Subject: /O=Vornel Tests/CN=client one"));
    EXPECT_NE(trusttest::waitForLineStartingWith(*h, "[m] SSL_accept() = ")
                  .find("peer did not return a certificate"),
              std::string::npos);
}

// The common name of the certificate that the service on `port` presents; empty when the
// handshake fails.
std::string presentedName(int port) {
    // A failed connect returns an empty name, the same result as a failed handshake, so callers
    // cannot tell the two apart.
    const int fd = loopback::connectTo(port);
    if (fd < 0) return {};
    // A null result means the handshake failed, which is how a service with TLS in disabled shows
    // up here.
    SSL* ssl = loopback::tlsConnect(fd);
    std::string name;
    if (ssl != nullptr) {
        // SSL_get1_peer_certificate hands back a reference the caller owns, hence the X509_free
        // once the name is copied out.
        if (X509* cert = SSL_get1_peer_certificate(ssl)) {
            // The buffer starts as an empty string and the common name is copied into it, cut to
            // fit its 256 bytes.
            char text[256] = "";
            X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, text,
                                      sizeof text);
            name = text;
            X509_free(cert);
        }
        // The TLS session is closed before its socket, and the socket is closed on every path once
        // connectTo succeeded.
        loopback::tlsClose(ssl);
    }
    loopback::closeFd(fd);
    return name;
}

TEST(ServiceCertificates, EachServicePresentsItsOwnAndAnUnusableOneDisablesOnlyItsService) {
    TempDir dir;
    const std::string mainPem = dir.file("main.pem"), a = dir.file("a.pem"), b = dir.file("b.pem"),
                      missing = dir.file("missing.pem");
    // Services a and main use EC P-256 keys and b an RSA 2048 key, so both key types are served;
    // missing.pem is never written.
    testcerts::writeSelfSigned(mainPem, {"main.test", testcerts::KeyType::EcP256});
    testcerts::writeSelfSigned(a, {"a.test", testcerts::KeyType::EcP256});
    testcerts::writeSelfSigned(b, {"b.test", testcerts::KeyType::Rsa2048});
    loopback::Server backend(loopback::Server::echo());
    // The shared tail of every service line: the echo backend's host and port and a last field of
    // 1.
    const std::string to = "|127.0.0.1|" + std::to_string(backend.port()) + "|1";
    // Four services behind one backend; withServiceKeys adds keys to the service at the given
    // index, so a, b and c get a certfile each and d gets none.
    std::string ini = iniText(mainPem, {"a|0|127.0.0.1|0" + to, "b|0|127.0.0.1|0" + to,
                                        "c|0|127.0.0.1|0" + to, "d|0|127.0.0.1|0" + to});
    ini = trusttest::withServiceKeys(ini, 0, "certfile=" + a + "\n");
    ini = trusttest::withServiceKeys(ini, 1, "certfile=" + b + "\n");
    ini = trusttest::withServiceKeys(ini, 2, "certfile=" + missing + "\n");
    ControllerHarness h(ini);
    h.start();
    ASSERT_TRUE(h.waitForLine("[d] Listening on 127.0.0.1 (127.0.0.1), port 0"));
    int ports[4];
    for (size_t i = 0; i < 4; ++i) ports[i] = trusttest::listeningPort(h, i);

    EXPECT_EQ(presentedName(ports[0]), "a.test");
    EXPECT_EQ(presentedName(ports[1]), "b.test");
    // c's certificate file does not exist, so its handshake fails and no name comes back.
    EXPECT_EQ(presentedName(ports[2]), "");
    EXPECT_EQ(presentedName(ports[3]), "main.test");  // no certfile of its own
    ASSERT_TRUE(h.waitForLine("[c] SSL listening is disabled !"));

    // The lines of an unusable certificate, then which service and file.
    const std::vector<std::string> lines = h.view.lines();
    // c's errors follow straight after its listening line: two lines with no service prefix, then
    // one naming the service, the file and the system's reason.
    const auto at =
        std::find(lines.begin(), lines.end(), "[c] Listening on 127.0.0.1 (127.0.0.1), port 0");
    // If the line is not found, at equals end and the difference is 0, so this guard also makes
    // at[1] to at[3] valid to read.
    ASSERT_TRUE(lines.end() - at > 3) << ::testing::PrintToString(lines);
    EXPECT_EQ(at[1], "Error loading private key/certificate, set correct file in options...");
    EXPECT_EQ(at[2], "Listening in SSL mode will be disabled...");
    EXPECT_EQ(at[3],
              "[c] Certificate file " + missing + ": cannot be read: No such file or directory");
    // The error appears once in the whole log, so only c, and not a, b or d, had an unusable
    // certificate.
    EXPECT_EQ(h.view.countLines("Error loading private key/certificate, set correct file in "
                                "options..."),
              1u);
    ASSERT_TRUE(h.shutdown());
}

TEST(ServiceCertificates, AServiceWithItsOwnCertificateServesWhenMainsIsUnusable) {
    TempDir dir;
    testcerts::writeSelfSigned(dir.file("own.pem"), {"own.test", testcerts::KeyType::EcP256});
    loopback::Server backend(loopback::Server::echo());
    const std::string to = "|127.0.0.1|" + std::to_string(backend.port()) + "|1";
    // The main certificate file absent.pem is never written; only service own, at index 0, gets a
    // certfile of its own.
    ControllerHarness h(trusttest::withServiceKeys(
        iniText(dir.file("absent.pem"), {"own|0|127.0.0.1|0" + to, "main|0|127.0.0.1|0" + to}), 0,
        "certfile=" + dir.file("own.pem") + "\n"));
    h.start();
    ASSERT_TRUE(h.waitForLine("[main] Listening on 127.0.0.1 (127.0.0.1), port 0"));
    EXPECT_EQ(presentedName(trusttest::listeningPort(h, 0)), "own.test");
    // main has no certfile key, so it falls back to the unusable main file and its handshake fails
    // while own's succeeds.
    EXPECT_EQ(presentedName(trusttest::listeningPort(h, 1)), "");
    EXPECT_TRUE(h.waitForLine("[main] SSL listening is disabled !"));
    EXPECT_FALSE(h.view.hasLine("[own] SSL listening is disabled !"));
    ASSERT_TRUE(h.shutdown());
}

TEST(ServiceCertificates, AnUnusableClientCaFileRefusesTheServicesClients) {
    TempDir dir;
    // The main certificate is valid here; only the clientca key points at a file that is never
    // created.
    testcerts::writeSelfSigned(dir.file("server.pem"));
    loopback::Server backend(loopback::Server::echo());
    ControllerHarness h(trusttest::withServiceKeys(
        iniText(dir.file("server.pem"),
                {"m|0|127.0.0.1|0|127.0.0.1|" + std::to_string(backend.port()) + "|1"}),
        0, "clientca=" + dir.file("none.pem") + "\n"));
    h.start();
    ASSERT_TRUE(h.waitForLine("[m] Client CA file " + dir.file("none.pem") +
                              ": cannot be read: No such file or directory: clients of this "
                              "service are refused"))
        << ::testing::PrintToString(h.view.lines());
    // Even with a usable certificate, the unreadable client CA file leaves this service with TLS
    // in disabled, so the handshake gets no name.
    EXPECT_EQ(presentedName(trusttest::listeningPort(h, 0)), "");
    EXPECT_TRUE(h.waitForLine("[m] SSL listening is disabled !"));
    ASSERT_TRUE(h.shutdown());
}

}  // namespace
