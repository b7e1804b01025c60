// End to end: curl logs in through the real `vornel --headless` to Debian's pyftpdlib with
// TLS, lists a directory and downloads a file over the direct, clear data connection.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "controller_harness.h"
#include "ftp_external_programs.h"
#include "loopback.h"
#include "net/connection_record.h"
#include "net/connector.h"
#include "temp_dir.h"
#include "test_certs.h"
#include "vornel_process.h"

#ifndef VORNEL_SOURCE_DIR
#error "VORNEL_SOURCE_DIR must name the source tree"
#endif

namespace {

using namespace std::chrono_literals;
using ftptest::ProgramResult;
using ftptest::PyFtpdServer;
using ftptest::runProgram;

constexpr const char* kCurl = "/usr/bin/curl";

struct RealServerCase {
    const char* name;
    PyFtpdServer::Tls tls;
    int ftptype;
};

// Lets gtest print a failing case by its name rather than as a raw byte dump of the struct.
void PrintTo(const RealServerCase& row, std::ostream* os) {
    *os << row.name;
}

const RealServerCase kRealServerCases[] = {
    {"ExplicitAuthTls", PyFtpdServer::Tls::Explicit, 0},
    {"ImplicitTls", PyFtpdServer::Tls::Implicit, 1},
};

std::string fileContent() {
    std::ostringstream text;
    // 20000 numbered lines of 34 to 38 bytes give roughly three quarters of a megabyte, so the
    // download must survive many reads and the size check at the end is meaningful.
    for (int i = 0; i < 20000; ++i) text << "line " << i << " of the file served over FTP\n";
    return text.str();
}

// Server lines as curl -v shows them ("< ..."), without the prefix.
std::vector<std::string> serverLines(const std::string& verbose) {
    std::vector<std::string> lines;
    std::istringstream in(verbose);
    std::string line;
    while (std::getline(in, line)) {
        // curl -v echoes server replies with their CRLF ending, so the stray carriage return is
        // dropped before lines are compared exactly.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // rfind anchored at position 0 is a prefix test: only lines curl marks as received from
        // the server are kept.
        if (line.rfind("< ", 0) == 0) lines.push_back(line.substr(2));
    }
    return lines;
}

class RealFtpServerTest : public ::testing::TestWithParam<RealServerCase> {};

TEST_P(RealFtpServerTest, CurlListsAndDownloadsThroughTheProxy) {
    const RealServerCase& c = GetParam();
    // Missing tools skip the test instead of failing it.
    if (!PyFtpdServer::available()) GTEST_SKIP() << "/usr/bin/python3 lacks pyftpdlib or OpenSSL";
    if (::access(kCurl, X_OK) != 0) GTEST_SKIP() << "no curl";

    TempDir dir;
    const std::string pem = dir.file("server.pem");
    testcerts::writeSelfSigned(pem);
    const std::string root = dir.file("root");
    ::mkdir(root.c_str(), 0700);
    ::mkdir((root + "/sub").c_str(), 0700);
    const std::string content = fileContent();
    writeFile(root + "/hello.txt", content);
    writeFile(root + "/sub/inner.txt", "inner\n");

    PyFtpdServer ftpd(std::string(VORNEL_SOURCE_DIR) + "/tests/ftp/pyftpd_server.py", root, pem,
                      c.tls, "alice", "secret", dir.file("pyftpd.log"));
    // A port of zero or less means the Python server never started, so its log is shown.
    ASSERT_GT(ftpd.port(), 0) << readFile(dir.file("pyftpd.log"));

    const int proxyPort = loopback::unusedPort();
    const std::string ini = dir.file("brenx.ini");
    // The proxy listens on proxyPort and carries the case's ftptype, which the table pairs 0 with
    // explicit and 1 with implicit TLS; the .invalid host can never resolve, so a session only
    // works if the login's server name is used.
    writeFile(ini, iniText(pem, {"ftp|1|127.0.0.1|" + std::to_string(proxyPort) +
                                 "|unused.invalid|21|0|0|" + std::to_string(c.ftptype) + "|1"}));
    VornelProcess vornel({"--headless", "--config", ini});
    // Curl must not start before the proxy logs that it listens, or its connection could be
    // refused.
    ASSERT_TRUE(vornel.waitForLine("[ftp] Listening on 127.0.0.1 (127.0.0.1), port " +
                                   std::to_string(proxyPort)))
        << ::testing::PrintToString(vornel.lines()) << vornel.standardError();

    // The login names the server: "USER alice@127.0.0.1:PORT", written into the URL encoded.
    const std::string base = "ftp://alice%40127.0.0.1%3A" + std::to_string(ftpd.port()) +
                             ":secret@127.0.0.1:" + std::to_string(proxyPort);
    // --disable-epsv forces PASV, whose 227 reply is checked below; --max-time bounds a hung
    // transfer.
    const std::vector<std::string> curl = {kCurl, "-sS", "--disable-epsv", "--max-time", "20"};

    auto listing = curl;
    listing.push_back(base + "/");
    ProgramResult list = runProgram(listing);
    ASSERT_EQ(list.exitCode, 0) << list.err << readFile(dir.file("pyftpd.log"));
    // The leading space matches the name as the last column of a listing line.
    EXPECT_NE(list.out.find(" hello.txt"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find(" sub"), std::string::npos) << list.out;

    auto download = curl;
    download.push_back("-v");
    download.push_back(base + "/hello.txt");
    ProgramResult get = runProgram(download);
    ASSERT_EQ(get.exitCode, 0) << get.err << readFile(dir.file("pyftpd.log"));
    EXPECT_EQ(get.out.size(), content.size());
    // Plain == keeps a mismatch from printing the whole body.
    EXPECT_TRUE(get.out == content);

    // What curl saw of the login: the server's dialogue framed by the proxy's own replies.
    const std::vector<std::string> seen = serverLines(get.err);
    auto saw = [&](const std::string& line) {
        return std::find(seen.begin(), seen.end(), line) != seen.end();
    };
    EXPECT_TRUE(saw("220 Vornel FTP proxy server by Zad...")) << get.err;
    EXPECT_TRUE(saw("331- COMMAND >USER alice")) << get.err;
    EXPECT_TRUE(saw("331 Password required...")) << get.err;
    EXPECT_TRUE(saw("230- COMMAND > PASS <censored>")) << get.err;
    EXPECT_TRUE(saw("230 User logged in.")) << get.err;
    // AUTH TLS is forwarded only in explicit mode; implicit TLS starts encrypted.
    EXPECT_EQ(saw("331- COMMAND >AUTH TLS"), c.tls == PyFtpdServer::Tls::Explicit) << get.err;
    // The data connection was opened by curl straight to the server's passive port.
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const std::string& line) {
        return line.rfind("227 Entering passive mode (127,0,0,1,", 0) == 0;
    })) << get.err;
    // The password appears only as <censored>, never in clear.
    for (const auto& line : seen) EXPECT_EQ(line.find("secret"), std::string::npos) << line;

    // Both sessions changed to TLS, ended when curl quit, and never logged the password.
    ConnectionRecord loopbackName;
    loopbackName.remoteHost = "127.0.0.1";
    resolveRemote(loopbackName);
    const std::string where =
        loopbackName.remoteHost + " (127.0.0.1), port " + std::to_string(ftpd.port());
    EXPECT_TRUE(vornel.waitForLine(
        "[ftp] FTP Connection to " + where + " changed to SSL successfully...", 2));
    const std::string closing = "[ftp] Closing connection from 127.0.0.1, port ";
    // Two curl runs, the listing and the download, each open and close one session.
    EXPECT_TRUE(vornel.waitForCount(closing, 2));
    // Exactly two, so no session closes twice.
    EXPECT_EQ(vornel.countStartingWith(closing), 2u) << ::testing::PrintToString(vornel.messages());
    for (const auto& m : vornel.messages()) EXPECT_EQ(m.find("secret"), std::string::npos) << m;

    vornel.signal(SIGTERM);
    // SIGTERM must lead to a clean exit with status 0.
    EXPECT_EQ(vornel.waitExit(), 0);
}

// Each instance is named by its row, e.g.
// Pyftpdlib/RealFtpServerTest.CurlListsAndDownloadsThroughTheProxy/ImplicitTls.
INSTANTIATE_TEST_SUITE_P(Pyftpdlib, RealFtpServerTest, ::testing::ValuesIn(kRealServerCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
