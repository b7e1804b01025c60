// End to end with real programs: plain FTP clients (curl, lftp, Python's ftplib) through the
// real `vornel --headless` to FTP servers that accept protected data connections only:
// pyftpdlib with TLS required on data, and vsftpd with the package's TLS defaults (data forced
// over TLS, TLS session reuse required). Through a service with ftpdata=1 they list, download
// and upload in passive and active mode; through one with ftpdata=0 they get the server's
// refusal, as before.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "controller_harness.h"
#include "ftp_external_programs.h"
#include "ftp_scripted_server.h"
#include "loopback.h"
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
using ftptest::VsftpdServer;

constexpr const char* kCurl = "/usr/bin/curl";
constexpr const char* kLftp = "/usr/bin/lftp";
constexpr const char* kPython = "/usr/bin/python3";
// "A few MB", and not a multiple of any buffer size.
constexpr size_t kFileSize = 2 * 1024 * 1024 + 4321;
// pyftpdlib names this address in its passive replies: Vornel must connect to the control
// connection's server instead (192.0.2.0/24 is reserved for documentation, never routed).
constexpr const char* kMasquerade = "192.0.2.1";

enum class Server { Pyftpdlib, Vsftpd };
enum class Client { Curl, Lftp, Ftplib };
enum class Mode { Passive, Active };

std::string script(const char* name) {
    return std::string(VORNEL_SOURCE_DIR) + "/tests/ftp/" + name;
}

std::string urlEncoded(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
            out += static_cast<char>(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// The two servers with one file to download, and a vornel with a service of each kind:
// "data" (ftpdata=1) and "clear" (ftpdata=0). Shared by the suite: starting them is most of
// the cost.
struct Rig {
    Rig() {
        pem = dir.file("server.pem");
        testcerts::writeSelfSigned(pem);
        content = loopback::randomBytes(kFileSize, 14);
        for (const std::string& root : {dir.file("py"), dir.file("vs")}) {
            ::mkdir(root.c_str(), 0755);
            writeFile(root + "/big.bin", content);
            ::chmod((root + "/big.bin").c_str(), 0644);
        }
        dataPort = loopback::unusedPort();
        clearPort = loopback::unusedPort();
        auto service = [](const std::string& label, int port, int ftpdata) {
            return label + "|1|127.0.0.1|" + std::to_string(port) + "|unused.invalid|21|0|0|0|0||" +
                   std::to_string(ftpdata);
        };
        writeFile(dir.file("brenx.ini"),
                  iniText(pem, {service("data", dataPort, 1), service("clear", clearPort, 0)}));
        vornel = std::make_unique<VornelProcess>(
            std::vector<std::string>{"--headless", "--config", dir.file("brenx.ini")});
        ready = vornel->waitForLine("[data] Listening on 127.0.0.1 (127.0.0.1), port " +
                                    std::to_string(dataPort)) &&
                vornel->waitForLine("[clear] Listening on 127.0.0.1 (127.0.0.1), port " +
                                    std::to_string(clearPort));
    }

    // Starts `server` unless it runs already (most tests use one of them); returns why a
    // test against it cannot run, empty when it can.
    std::string missing(Server server) {
        if (!ready) return "vornel did not start";
        if (server == Server::Pyftpdlib) {
            if (!py && PyFtpdServer::available()) {
                py = std::make_unique<PyFtpdServer>(
                    script("pyftpd_server.py"), dir.file("py"), pem, PyFtpdServer::Tls::Explicit,
                    "alice", "secret", dir.file("pyftpd.log"),
                    std::vector<std::string>{"--data-tls", "--writable", "--masquerade",
                                             kMasquerade});
            }
            if (!py) return "/usr/bin/python3 lacks pyftpdlib or OpenSSL";
            if (py->port() == 0)
                return "pyftpdlib did not start: " + readFile(dir.file("pyftpd.log"));
            return {};
        }
        if (!vs && vsftpdMissing.empty()) {
            vsftpdMissing = VsftpdServer::unavailableReason();
            if (vsftpdMissing.empty()) {
                vs = std::make_unique<VsftpdServer>(dir.path(), dir.file("vs"), pem);
                if (vs->port() == 0) vsftpdMissing = "vsftpd cannot start here: " + vs->problem();
            }
        }
        return vsftpdMissing;
    }
    int serverPort(Server server) const {
        return server == Server::Pyftpdlib ? py->port() : vs->port();
    }
    std::string user(Server server) const {
        return std::string(server == Server::Pyftpdlib ? "alice" : "anonymous") +
               "@127.0.0.1:" + std::to_string(serverPort(server));
    }
    static std::string password(Server server) {
        return server == Server::Pyftpdlib ? "secret" : "guest@example.org";
    }
    std::string root(Server server) const {
        return dir.file(server == Server::Pyftpdlib ? "py" : "vs");
    }
    // Where uploads go, relative to the login's root.
    static std::string uploads(Server server) {
        return server == Server::Pyftpdlib ? "" : "incoming/";
    }
    size_t countLinesContaining(const std::string& part) const {
        const auto messages = vornel->messages();
        return static_cast<size_t>(std::count_if(messages.begin(), messages.end(), [&](auto& m) {
            return m.find(part) != std::string::npos;
        }));
    }

    TempDir dir;
    std::string pem;
    std::string content;
    std::unique_ptr<PyFtpdServer> py;
    std::unique_ptr<VsftpdServer> vs;
    std::string vsftpdMissing;
    int dataPort = 0;
    int clearPort = 0;
    std::unique_ptr<VornelProcess> vornel;
    bool ready = false;
};

class ProtectedDataTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { rig_ = new Rig; }
    static void TearDownTestSuite() {
        delete rig_;
        rig_ = nullptr;
    }
    static inline Rig* rig_ = nullptr;
};

struct TransferCase {
    const char* name;
    Server server;
    Client client;
    Mode mode;
};

void PrintTo(const TransferCase& c, std::ostream* os) {
    *os << c.name;
}

// What one client run did, in terms the checks share.
struct ClientRun {
    ProgramResult result;
    std::string listing;  // the directory listing as the client wrote it
};

ClientRun runClient(const Rig& rig, const TransferCase& c, const std::string& download,
                    const std::string& upload, const std::string& remote) {
    const std::string user = rig.user(c.server);
    const std::string password = Rig::password(c.server);
    const std::string port = std::to_string(rig.dataPort);
    ClientRun run;
    switch (c.client) {
        case Client::Curl: {
            // One control connection for all three: the options after --next apply to the
            // next URL. Passive mode is curl's EPSV, active mode its EPRT.
            const std::string base =
                "ftp://" + urlEncoded(user) + ":" + urlEncoded(password) + "@127.0.0.1:" + port;
            std::vector<std::string> mode = {"-sS", "--max-time", "60"};
            if (c.mode == Mode::Active) mode.insert(mode.end(), {"-P", "127.0.0.1"});
            const std::string listing = download + ".list";
            std::vector<std::string> argv = {kCurl};
            argv.insert(argv.end(), mode.begin(), mode.end());
            argv.insert(argv.end(), {base + "/", "-o", listing, "--next"});
            argv.insert(argv.end(), mode.begin(), mode.end());
            argv.insert(argv.end(), {base + "/big.bin", "-o", download, "--next"});
            argv.insert(argv.end(), mode.begin(), mode.end());
            argv.insert(argv.end(), {"-T", upload, base + "/" + remote});
            run.result = runProgram(argv, 90000);
            run.listing = readFile(listing);
            break;
        }
        case Client::Lftp: {
            // Passive mode is lftp's PASV, active mode its PORT. The client speaks clear FTP to
            // Vornel: no AUTH TLS of its own.
            const std::string commands =
                "set cmd:fail-exit yes; set ftp:ssl-allow no; set net:max-retries 1; "
                "set net:timeout 30; set xfer:clobber on; set ftp:passive-mode " +
                std::string(c.mode == Mode::Passive ? "yes" : "no") + "; open -u '" + user + "','" +
                password + "' -p " + port + " 127.0.0.1; cls -1; get big.bin -o " + download +
                "; put " + upload + " -o " + remote;
            run.result = runProgram({kLftp, "-c", commands}, 90000);
            run.listing = run.result.out;
            break;
        }
        case Client::Ftplib: {
            // Passive mode is ftplib's PASV, active mode its PORT; then an ABOR and a transfer
            // cut by the client, after which the session goes on.
            run.result = runProgram(
                {kPython, script("ftplib_client.py"), port, user, password,
                 c.mode == Mode::Passive ? "passive" : "active", "list", "get", "big.bin", download,
                 "put", upload, remote, "abort", "big.bin", "noop", "cut", "big.bin", "noop"},
                90000);
            run.listing = run.result.out;
            break;
        }
    }
    return run;
}

class ProtectedDataTransferTest : public ProtectedDataTest,
                                  public ::testing::WithParamInterface<TransferCase> {};

TEST_P(ProtectedDataTransferTest, ListsDownloadsAndUploadsByteForByte) {
    const TransferCase& c = GetParam();
    Rig& rig = *rig_;
    if (const std::string why = rig.missing(c.server); !why.empty()) GTEST_SKIP() << why;
    const char* program = c.client == Client::Curl   ? kCurl
                          : c.client == Client::Lftp ? kLftp
                                                     : kPython;
    if (::access(program, X_OK) != 0) GTEST_SKIP() << "no " << program;

    const std::string download = rig.dir.file(std::string("down-") + c.name);
    const std::string upload = rig.dir.file(std::string("up-") + c.name);
    const std::string uploadContent =
        loopback::randomBytes(kFileSize - 999, 2 + static_cast<unsigned>(c.client));
    writeFile(upload, uploadContent);
    const std::string remote = Rig::uploads(c.server) + "from-" + c.name + ".bin";
    const size_t failuresBefore = rig.countLinesContaining("FTP data connection");

    const ClientRun run = runClient(rig, c, download, upload, remote);
    ASSERT_EQ(run.result.exitCode, 0)
        << run.result.out << run.result.err << ::testing::PrintToString(rig.vornel->messages());
    EXPECT_NE(run.listing.find("big.bin"), std::string::npos) << run.listing;
    EXPECT_TRUE(readFile(download) == rig.content) << "the download differs";
    EXPECT_TRUE(readFile(rig.root(c.server) + "/" + remote) == uploadContent)
        << "the upload differs";
    EXPECT_EQ(rig.countLinesContaining("FTP data connection"), failuresBefore)
        << ::testing::PrintToString(rig.vornel->messages());

    if (c.client != Client::Ftplib) return;
    const std::vector<std::string> lines = linesOf(run.result.out);
    // The ABOR: the transfer's reply (cut: 426; already over: 226), then the ABOR's own.
    const std::regex aborted(R"(abort (426|451|226) .* \| 22[56] .*)");
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
        return std::regex_match(l, aborted);
    })) << run.result.out;
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.rfind("noop 200", 0) == 0; }),
              2)
        << run.result.out;
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "get " + std::to_string(kFileSize)), 1)
        << run.result.out;
    // The session's traffic line counts the data connections' bytes too.
    ASSERT_FALSE(lines.empty());
    ASSERT_EQ(lines.front().rfind("local ", 0), 0u) << run.result.out;
    const std::string closing =
        "[data] Closing connection from 127.0.0.1, port " + lines.front().substr(6);
    ASSERT_TRUE(rig.vornel->waitForLine(closing));
    const auto messages = rig.vornel->messages();
    const auto at = std::find(messages.begin(), messages.end(), closing);
    ASSERT_NE(at + 1, messages.end());
    unsigned long long fromClient = 0, toClient = 0;
    ASSERT_EQ(std::sscanf((at + 1)->c_str(),
                          "[data] Traffic: %llu bytes from the client, %llu bytes to the client",
                          &fromClient, &toClient),
              2)
        << *(at + 1);
    EXPECT_GE(fromClient, uploadContent.size());
    EXPECT_GE(toClient, rig.content.size());
}

const TransferCase kTransfers[] = {
    {"PyftpdlibCurlPassive", Server::Pyftpdlib, Client::Curl, Mode::Passive},
    {"PyftpdlibCurlActive", Server::Pyftpdlib, Client::Curl, Mode::Active},
    {"PyftpdlibLftpPassive", Server::Pyftpdlib, Client::Lftp, Mode::Passive},
    {"PyftpdlibLftpActive", Server::Pyftpdlib, Client::Lftp, Mode::Active},
    {"PyftpdlibFtplibPassive", Server::Pyftpdlib, Client::Ftplib, Mode::Passive},
    {"PyftpdlibFtplibActive", Server::Pyftpdlib, Client::Ftplib, Mode::Active},
    {"VsftpdCurlPassive", Server::Vsftpd, Client::Curl, Mode::Passive},
    {"VsftpdCurlActive", Server::Vsftpd, Client::Curl, Mode::Active},
    {"VsftpdLftpPassive", Server::Vsftpd, Client::Lftp, Mode::Passive},
    {"VsftpdLftpActive", Server::Vsftpd, Client::Lftp, Mode::Active},
    {"VsftpdFtplibPassive", Server::Vsftpd, Client::Ftplib, Mode::Passive},
    {"VsftpdFtplibActive", Server::Vsftpd, Client::Ftplib, Mode::Active},
};

INSTANTIATE_TEST_SUITE_P(RealClientsAndServers, ProtectedDataTransferTest,
                         ::testing::ValuesIn(kTransfers),
                         [](const auto& info) { return std::string(info.param.name); });

// Without ftpdata the proxy asks for clear data ("PROT C") and the data connection goes
// directly to the server, which refuses it: the client sees the server's own reply.
TEST_F(ProtectedDataTest, ClearDataServiceGetsTheServersRefusal) {
    Rig& rig = *rig_;
    if (::access(kCurl, X_OK) != 0) GTEST_SKIP() << "no curl";
    const struct {
        Server server;
        const char* refusal;
    } rows[] = {
        {Server::Pyftpdlib, "< 550 SSL/TLS required on the data channel."},
        {Server::Vsftpd, "< 522 Data connections must be encrypted."},
    };
    int ran = 0;
    std::string skipped;
    for (const auto& row : rows) {
        if (const std::string why = rig.missing(row.server); !why.empty()) {
            skipped += why + "; ";
            continue;
        }
        ++ran;
        const std::string url = "ftp://" + urlEncoded(rig.user(row.server)) + ":" +
                                urlEncoded(Rig::password(row.server)) +
                                "@127.0.0.1:" + std::to_string(rig.clearPort) + "/";
        const ProgramResult r = runProgram({kCurl, "-v", "-sS", "--max-time", "30", url}, 40000);
        EXPECT_NE(r.exitCode, 0) << r.out;
        EXPECT_NE(r.err.find(row.refusal), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("< 230 User logged in."), std::string::npos) << r.err;
    }
    if (ran == 0) GTEST_SKIP() << skipped;
}

// A data connection that never becomes ready, or on which nothing moves, is closed after
// handshaketimeout or idletimeout; the session goes on.
TEST(ProtectedDataDeadlines, StalledDataConnectionsAreClosedAndTheSessionGoesOn) {
    if (!PyFtpdServer::available()) GTEST_SKIP() << "/usr/bin/python3 lacks pyftpdlib or OpenSSL";
    TempDir dir;
    const std::string pem = dir.file("server.pem");
    testcerts::writeSelfSigned(pem);
    ::mkdir(dir.file("root").c_str(), 0755);
    writeFile(dir.file("root/big.bin"), loopback::randomBytes(kFileSize, 7));
    PyFtpdServer ftpd(script("pyftpd_server.py"), dir.file("root"), pem,
                      PyFtpdServer::Tls::Explicit, "alice", "secret", dir.file("pyftpd.log"),
                      {"--data-tls"});
    ASSERT_GT(ftpd.port(), 0) << readFile(dir.file("pyftpd.log"));
    const int port = loopback::unusedPort();
    writeFile(
        dir.file("brenx.ini"),
        iniText(pem, {"slow|1|127.0.0.1|" + std::to_string(port) + "|unused.invalid|21|0|0|0|0||1"},
                {}, "handshaketimeout=1\nidletimeout=1\n"));
    VornelProcess vornel({"--headless", "--config", dir.file("brenx.ini")});
    ASSERT_TRUE(vornel.waitForLine("[slow] Listening on 127.0.0.1 (127.0.0.1), port " +
                                   std::to_string(port)));

    // "stall": the client reads nothing for 2.5 s; "noconnect": it never opens the data
    // connection it asked for.
    const ProgramResult r =
        runProgram({kPython, script("ftplib_client.py"), std::to_string(port),
                    "alice@127.0.0.1:" + std::to_string(ftpd.port()), "secret", "passive", "stall",
                    "big.bin", "2.5", "noop", "noconnect", "big.bin", "noop"},
                   60000);
    ASSERT_EQ(r.exitCode, 0) << r.out << ::testing::PrintToString(vornel.messages());
    EXPECT_TRUE(vornel.waitForLine(
        "[slow] No data either way for 1 s: closing the idle FTP data connection"));
    EXPECT_TRUE(vornel.waitForLine("[slow] FTP data connection timed out after 1 s"));
    const std::vector<std::string> lines = linesOf(r.out);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.rfind("noop 200", 0) == 0; }),
              2)
        << r.out;
    // The server learns that the data connection went and says so to the client.
    const std::regex noconnect(R"(noconnect 1\d\d .* \| 4\d\d .*)");
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
        return std::regex_match(l, noconnect);
    })) << r.out;
}

// When the process has no descriptors to spare for a data connection, PASV and PORT are
// refused with a 425 reply and one log line, and the session goes on.
TEST(ProtectedDataLimits, NoDescriptorsToSpareMeansNoDataConnection) {
    TempDir dir;
    const std::string pem = dir.file("server.pem");
    testcerts::writeSelfSigned(pem);
    ftptest::ScriptedFtpServer server(ftptest::Script{}, pem);
    const int port = loopback::unusedPort();
    writeFile(dir.file("brenx.ini"), iniText(pem, {"tight|1|127.0.0.1|" + std::to_string(port) +
                                                   "|unused.invalid|21|0|0|0|0||1"}));
    VornelProcess::Options options;
    // 64 descriptors are kept in reserve and each connection is given four: room for one.
    options.openFileLimit = 68;
    VornelProcess vornel({"--headless", "--config", dir.file("brenx.ini")}, options);
    ASSERT_TRUE(vornel.waitForLine("[tight] Listening on 127.0.0.1 (127.0.0.1), port " +
                                   std::to_string(port)));

    ftptest::ProxyClient client(port);
    ASSERT_EQ(client.readReply(), "220 Vornel FTP proxy server by Zad...\r\n");
    const std::string user =
        client.command("USER alice@127.0.0.1:" + std::to_string(server.port()));
    ASSERT_NE(user.find("331 Password required...\r\n"), std::string::npos) << user;
    ASSERT_NE(client.command("PASS secret").find("230 User logged in.\r\n"), std::string::npos);
    const std::string refused = "425 Too many open connections: no data connection now.\r\n";
    EXPECT_EQ(client.command("PASV"), refused);
    EXPECT_EQ(client.command("PORT 127,0,0,1,4,1"), refused);
    EXPECT_EQ(client.command("NOOP"), "200 NOOP ok.\r\n");
    EXPECT_EQ(client.command("QUIT"), "221 Bye.\r\n");
    client.close();
    const std::string line =
        "[tight] FTP data connection refused: no room for another open connection";
    EXPECT_TRUE(vornel.waitForLine(line));
    const auto messages = vornel.messages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(), line), 1);
    const auto lines = server.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "PASV"), 0);
}

}  // namespace
