// The FTP proxy as its clients see it: through the real listener and worker threads of an
// in-process program core, against a scripted FTP server on 127.0.0.1. Each row is one client
// connection: the lines it sends, the exact replies it must get, what the server must have
// received (and whether over TLS), and the log lines the session must write.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "controller_harness.h"
#include "ftp_scripted_server.h"
#include "loopback.h"
#include "net/connection_record.h"
#include "net/connector.h"
#include "temp_dir.h"
#include "test_certs.h"

namespace {

using namespace std::chrono_literals;
using ftptest::kClose;
using ftptest::kSilent;
using ftptest::ProxyClient;
using ftptest::Script;
using ftptest::ScriptedFtpServer;
using ftptest::TlsStart;

// The program core with FTP proxy services on 127.0.0.1: "auth" (AUTH TLS, servers without
// TLS allowed), "reject" (AUTH TLS, such servers refused), "ftps" (implicit TLS), "data"
// (AUTH TLS, protected data connections relayed by Vornel) and "limited" (as "data", at most
// two open connections).
struct ProxyServices {
    ProxyServices() {
        pem = certDir.file("server.pem");
        testcerts::writeSelfSigned(pem);
        // label, ftptype, ftpreject, maxconn, ftpdata
        const char* rows[][5] = {{"auth", "0", "0", "", "0"},
                                 {"reject", "0", "1", "", "0"},
                                 {"ftps", "1", "0", "", "0"},
                                 {"data", "0", "0", "", "1"},
                                 {"limited", "0", "0", "2", "1"}};
        std::vector<std::string> services;
        for (const auto& s : rows) {
            // The port is chosen before the core starts and kept in `ports`, where each test looks
            // up its row's service by label.
            ports[s[0]] = loopback::unusedPort();
            services.push_back(std::string(s[0]) + "|1|127.0.0.1|" + std::to_string(ports[s[0]]) +
                               "|unused.invalid|21|0|0|" + s[1] + "|" + s[2] + "|" + s[3] + "|" +
                               s[4]);
        }
        // The harness gets the whole configuration as text, naming the certificate file and the
        // five services; start() then brings the listeners up, and their log lines are awaited
        // below.
        harness = std::make_unique<ControllerHarness>(iniText(pem, services));
        harness->start();
        ready = true;
        for (const auto& s : rows) {
            ready = ready && harness->waitForLine(std::string("[") + s[0] +
                                                  "] Listening on 127.0.0.1 (127.0.0.1), port " +
                                                  std::to_string(ports[s[0]]));
        }
        ConnectionRecord loopbackName;
        loopbackName.remoteHost = "127.0.0.1";
        resolveRemote(loopbackName);
        localName = loopbackName.remoteHost;
    }

    // Sets the stop flag of the session serving the client on `clientPort`.
    bool stopSessionOf(int clientPort) {
        // Looks through the live workers for the one whose client side uses `clientPort`. It
        // returns false when none matches, so a caller can assert that the session still existed
        // when the stop was asked for.
        for (const auto& w : harness->app->workerRegistry().listLive()) {
            if (w.clientPort == clientPort) return harness->app->requestStop(w.serial);
        }
        return false;
    }
    // rfind with start position 0 only matches at the front, so this counts the lines that start
    // with the prefix. It counts over the whole log, earlier rows' lines included, so callers that
    // need one row's effect compare against a count taken before the row.
    size_t countLogLinesStartingWith(const std::string& prefix) const {
        size_t n = 0;
        for (const auto& line : harness->view.lines()) {
            if (line.rfind(prefix, 0) == 0) ++n;
        }
        return n;
    }

    // Declared before `harness`, so it is destroyed after it: the certificate file stays in place
    // while the core is shut down.
    TempDir certDir;
    std::string pem;
    // Listening port of each service, keyed by its label.
    std::map<std::string, int> ports;
    std::unique_ptr<ControllerHarness> harness;
    std::string localName;  // the official name of 127.0.0.1, as the log shows it
    // Checked by every test before it connects; false means at least one service never reported
    // that it was listening.
    bool ready = false;
};

// One client turn: bytes to send (a line, to which CR LF is added, unless `raw`), and the
// replies expected back, byte for byte (empty: read nothing).
struct Step {
    // Expanded for {port}, {dead} and {host} before it is sent.
    std::string send = {};
    std::string expect = {};
    // Raw steps let one write carry several lines, as in the pipelining rows, or send bytes with
    // no line end at all, as in the line-too-long rows.
    bool raw = false;
};

// One client connection. In the texts, {port} stands for the scripted server's port, {dead}
// for a port where nothing listens and {host} for the official name of 127.0.0.1.
struct DialogueCase {
    // Also the gtest name of the row, so it must be a valid identifier.
    const char* name = "";
    // Label of the service the client connects to; it is a key of ProxyServices::ports.
    const char* service = "auth";
    // The default Script greets with "220 Scripted FTP ready", answers AUTH with 234 and USER with
    // 331, as kAuth331 shows.
    Script script = {};
    // Played in order; the first failing step ends the row.
    std::vector<Step> steps = {};
    // What the server received, each line as "clear LINE" or "tls LINE"; unset: not checked.
    std::optional<std::vector<std::string>> server = std::nullopt;
    // Each is expanded and waited for up to five seconds after the session's closing line.
    std::vector<std::string> log = {};          // lines that must appear
    std::vector<std::string> logStarting = {};  // a line starting with each must appear
    // Checked against one snapshot of the log, taken after the closing line and the expected lines
    // have appeared.
    std::vector<std::string> notLogged = {};    // lines that must not appear
    // Log lines starting with this must not be added by the row.
    std::string nothingLoggedStarting = {};
    // A stop of the session after the steps, once the server has received this many lines.
    std::optional<size_t> stopWhenServerHas = std::nullopt;
    // After the steps (and the stop): the replies that come before the proxy closes the
    // connection. Unset: the client closes.
    std::optional<std::string> thenProxyCloses = std::nullopt;
};

// gtest calls this to print a parameter; it shows the row by its name rather than as the raw bytes
// of the struct.
void PrintTo(const DialogueCase& c, std::ostream* os) {
    *os << c.name;
}

// The first reply on every client connection, before any step; the test asserts it byte for byte.
const std::string kGreeting = "220 Vornel FTP proxy server by Zad...\r\n";
// The proxy's own answer to a command it does not accept in the current state, such as NOOP before
// a login or a lower-case "user".
const std::string kNotLoggedIn = "530 Not logged in.\r\n";
// Given for a USER without a usable name@host:port, and for control bytes in it.
const std::string kFormat = "530 Format is USER name@host:port\r\n";
// The proxy's own answer to QUIT when no login is relayed; a relayed QUIT gets the server's "221
// Bye." instead.
const std::string kGoodbye = "221 Goodbye!\r\n";
// Sent after a session's stop flag is set, as the Stop rows show.
const std::string kTimeout = "530 Timeout !\r\n";
// {port} becomes the row's scripted server, so this USER reaches a live server.
const std::string kUser = "USER alice@127.0.0.1:{port}";
// What the client gets for USER from the default server over AUTH TLS.
const std::string kAuth331 =
    "331- 220 Scripted FTP ready\r\n"
    "331- COMMAND >AUTH TLS\r\n"
    "331- 234 AUTH TLS successful.\r\n"
    "331- COMMAND >USER alice\r\n"
    "331- 331 Password please.\r\n"
    "331 Password required...\r\n";
// After PASS: the PASS line with its password masked, the server's 230, then the proxy's own 230.
// PBSZ and PROT follow the login but add nothing to this reply.
const std::string kLoggedIn =
    "230- COMMAND > PASS <censored>\r\n"
    "230- 230 Welcome aboard.\r\n"
    "230 User logged in.\r\n";
// Back in the state that awaits USER: a USER without "@" gets the format reply (a session
// with an open link would answer "530 Proxy is already connected to ftpd...").
const Step kStillAwaitingUser = {"USER nobody", kFormat};
// The last step of rows without a relayed link, where the proxy answers QUIT itself.
const Step kQuit = {"QUIT", kGoodbye};
// Log lines of the "auth" service; {host} and {port} are replaced per test.
const std::string kConnecting = "[auth] FTP Connecting to {host} (127.0.0.1), port {port}";
const std::string kChangedToSsl =
    "[auth] FTP Connection to {host} (127.0.0.1), port {port} changed to SSL successfully...";
const std::string kNoAuthTls =
    "[auth] FTP Connection to {host} (127.0.0.1), port {port} failed to change to SSL or "
    "doesnt support AUTH TLS...";

// Builds a reply of `lines` continuation lines, each the code, '-', 96 fill bytes and CR LF, then
// "<code> Ready". multiLine("220", 60, 'w') is 60 × 102 + 11 = 6131 bytes, far more than one read
// of a line buffer.
std::string multiLine(const std::string& code, size_t lines, char fill) {
    std::string text;
    for (size_t i = 0; i < lines; ++i) text += code + "-" + std::string(96, fill) + "\r\n";
    return text + code + " Ready\r\n";
}

// Every CR LF-terminated line of `text` as a continuation line of `code`.
std::string framed(const std::string& code, const std::string& text) {
    // Prefixes each complete line with "<code>- ", the way the proxy wraps the server's transcript
    // in its own reply. framed("331", "a\r\nb\r\n") gives "331- a\r\n331- b\r\n"; bytes after the
    // last CR LF are dropped.
    std::string out;
    size_t start = 0, end;
    while ((end = text.find("\r\n", start)) != std::string::npos) {
        out += code + "- " + text.substr(start, end - start) + "\r\n";
        start = end + 2;
    }
    return out;
}

// Counts the final lines of replies, those whose fourth byte is a blank, so readReplies knows how
// many replies to wait for. kAuth331 counts 1 (five "331-" lines, one "331 " line), and kLoggedIn
// plus "200 NOOP ok." counts 2. Lines such as "331- 220 Ready" or " USER PASS QUIT" have no blank
// at index 3, and lines shorter than four bytes are never counted.
size_t replyCount(const std::string& text) {
    size_t n = 0, start = 0, end;
    while ((end = text.find("\r\n", start)) != std::string::npos) {
        if (end - start >= 4 && text[start + 3] == ' ') ++n;
        start = end + 2;
    }
    return n;
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    // The search resumes after the inserted text, so a replacement that itself contains `from` is
    // not rescanned.
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// A server with these replies (and this welcome, when given) in place of the defaults.
Script withReplies(std::map<std::string, std::string> replies, std::string welcome = {}) {
    Script s;
    s.replies = std::move(replies);
    // An empty welcome keeps the script's default greeting.
    if (!welcome.empty()) s.welcome = std::move(welcome);
    return s;
}

// For the "ftps" service: the server speaks TLS from the first byte, and `start` sets how its side
// of the handshake behaves.
Script implicitTls(TlsStart start = TlsStart::Handshake, std::string welcome = {}) {
    Script s;
    s.implicitTls = true;
    s.tlsStart = start;
    if (!welcome.empty()) s.welcome = std::move(welcome);
    return s;
}

// --- Logins that succeed ---------------------------------------------------------------------

using Lines = std::vector<std::string>;

// The AUTH TLS counterpart: the replies stay the defaults and only the handshake after the 234
// changes.
Script tlsStartsAs(TlsStart start) {
    Script s;
    s.tlsStart = start;
    return s;
}

// Rows that complete a login. After PASS the proxy sends PBSZ 0 and PROT C over TLS before
// relaying, except when the server refused AUTH TLS; then neither is sent. An empty
// thenProxyCloses means the proxy closes the client after the relayed QUIT with no further bytes.
const DialogueCase kLogins[] = {
    {.name = "ExplicitTlsLoginRelaysOverTls",
     .steps = {{kUser, kAuth331},
               {"PASS secret", kLoggedIn},
               {"NOOP", "200 NOOP ok.\r\n"},
               {"QUIT", "221 Bye.\r\n"}},
     .server = Lines{"clear AUTH TLS", "tls USER alice", "tls PASS secret", "tls PBSZ 0",
                     "tls PROT C", "tls NOOP", "tls QUIT"},
     .log = {kConnecting, kChangedToSsl},
     .notLogged = {kNoAuthTls},
     .thenProxyCloses = ""},
    {.name = "ServerWithoutAuthTlsContinuesInClear",
     .script = withReplies({{"AUTH", "534 Not available.\r\n"}}),
     .steps = {{kUser,
                "331- 220 Scripted FTP ready\r\n331- COMMAND >AUTH TLS\r\n"
                "331- 534 Not available.\r\n331- COMMAND >USER alice\r\n"
                "331- 331 Password please.\r\n331 Password required...\r\n"},
               {"PASS secret", kLoggedIn},
               {"NOOP", "200 NOOP ok.\r\n"},
               {"QUIT", "221 Bye.\r\n"}},
     .server = Lines{"clear AUTH TLS", "clear USER alice", "clear PASS secret", "clear NOOP",
                     "clear QUIT"},
     .log = {kConnecting, kNoAuthTls},
     .notLogged = {kChangedToSsl},
     .thenProxyCloses = ""},
    {.name = "ImplicitTlsSendsNoAuthTls",
     .service = "ftps",
     .script = implicitTls(),
     .steps = {{kUser,
                "331- 220 Scripted FTP ready\r\n331- COMMAND >USER alice\r\n"
                "331- 331 Password please.\r\n331 Password required...\r\n"},
               {"PASS secret", kLoggedIn},
               {"NOOP", "200 NOOP ok.\r\n"},
               {"QUIT", "221 Bye.\r\n"}},
     .server = Lines{"tls USER alice", "tls PASS secret", "tls PBSZ 0", "tls PROT C", "tls NOOP",
                     "tls QUIT"},
     .log = {"[ftps] FTP Connecting to {host} (127.0.0.1), port {port}",
             "[ftps] FTP Connection to {host} (127.0.0.1), port {port} changed to SSL "
             "successfully..."},
     .thenProxyCloses = ""},
    {.name = "MultiLineRepliesReachTheClientWhole",
     .script = withReplies({{"USER", "331-Need a\r\n331 password\r\n"},
                            {"PASS", "230-Hello\r\n230-there\r\n230 In\r\n"}},
                           "220-Line one\r\n220-Line two\r\n220 Ready\r\n"),
     .steps = {{kUser,
                "331- 220-Line one\r\n331- 220-Line two\r\n331- 220 Ready\r\n"
                "331- COMMAND >AUTH TLS\r\n331- 234 AUTH TLS successful.\r\n"
                "331- COMMAND >USER alice\r\n331- 331-Need a\r\n331- 331 password\r\n"
                "331 Password required...\r\n"},
               {"PASS secret",
                "230- COMMAND > PASS <censored>\r\n230- 230-Hello\r\n230- 230-there\r\n"
                "230- 230 In\r\n230 User logged in.\r\n"},
               {"QUIT", "221 Bye.\r\n"}},
     .thenProxyCloses = ""},
    {.name = "WelcomeLargerThanOneReadOverImplicitTls",
     .service = "ftps",
     .script = implicitTls(TlsStart::Handshake, multiLine("220", 60, 'w')),
     .steps = {{kUser, framed("331", multiLine("220", 60, 'w') +
                                         "COMMAND >USER alice\r\n331 Password please.\r\n") +
                           "331 Password required...\r\n"},
               {"PASS secret", kLoggedIn},
               {"QUIT", "221 Bye.\r\n"}},
     .thenProxyCloses = ""},
    {.name = "SecondUserIsRefusedAndTheLinkStaysUsable",
     .steps = {{kUser, kAuth331},
               {"USER bob@127.0.0.1:{port}", "530 Proxy is already connected to ftpd...\r\n"},
               {"NOOP", kNotLoggedIn},
               {"PASS secret", kLoggedIn},
               {"NOOP", "200 NOOP ok.\r\n"},
               {"QUIT", "221 Bye.\r\n"}},
     .server = Lines{"clear AUTH TLS", "tls USER alice", "tls PASS secret", "tls PBSZ 0",
                     "tls PROT C", "tls NOOP", "tls QUIT"},
     .thenProxyCloses = ""},
    {.name = "PassAloneSendsAnEmptyPassword",
     .steps = {{kUser, kAuth331}, {"PASS", kLoggedIn}, {"QUIT", "221 Bye.\r\n"}},
     .server = Lines{"clear AUTH TLS", "tls USER alice", "tls PASS ", "tls PBSZ 0", "tls PROT C",
                     "tls QUIT"},
     .thenProxyCloses = ""},
    {.name = "FifthCharacterOfPassBecomesABlank",
     .steps = {{kUser, kAuth331}, {"PASSxsecret", kLoggedIn}, {"QUIT", "221 Bye.\r\n"}},
     .server = Lines{"clear AUTH TLS", "tls USER alice", "tls PASS secret", "tls PBSZ 0",
                     "tls PROT C", "tls QUIT"},
     .thenProxyCloses = ""},
    {.name = "TextPipelinedBehindPassIsPassedOn",
     .steps = {{kUser, kAuth331},
               {"PASS secret\r\nNOOP\r\n", kLoggedIn + "200 NOOP ok.\r\n", true},
               {"QUIT", "221 Bye.\r\n"}},
     .server = Lines{"clear AUTH TLS", "tls USER alice", "tls PASS secret", "tls PBSZ 0",
                     "tls PROT C", "tls NOOP", "tls QUIT"},
     .thenProxyCloses = ""},
    {.name = "ServerTextAheadOfTheRelayIsPassedOn",
     // Text behind the PROT reply in the same TLS record, larger than one line-buffer read:
     // part of it is still inside the TLS layer when the relay starts.
     .script =
         withReplies({{"PROT", "200 Protection set to Clear.\r\n" + multiLine("211", 60, 'q')}}),
     .steps = {{kUser, kAuth331},
               {"PASS secret", kLoggedIn + multiLine("211", 60, 'q')},
               {"QUIT", "221 Bye.\r\n"}},
     .server = Lines{"clear AUTH TLS", "tls USER alice", "tls PASS secret", "tls PBSZ 0",
                     "tls PROT C", "tls QUIT"},
     .thenProxyCloses = ""},
};

// --- The server steps' failures: each row's exact reply, then back to awaiting USER ---------

const DialogueCase kServerFailures[] = {
    {.name = "UnresolvableHost",
     .steps = {{"USER alice@no-such-host.invalid:21",
                "530 Unable to resolve the hostname or ip...\r\n"},
               kStillAwaitingUser,
               kQuit},
     .server = Lines{},
     .log = {"[auth] Unable to resolve no-such-host.invalid (not valid hostname or ip)"}},
    {.name = "EmptyHostDoesNotResolve",
     .steps = {{"USER alice@", "530 Unable to resolve the hostname or ip...\r\n"},
               kStillAwaitingUser,
               kQuit},
     .server = Lines{},
     .log = {"[auth] Unable to resolve  (not valid hostname or ip)"}},
    {.name = "ColonFirstInHostDoesNotResolve",
     .steps = {{"USER alice@:127.0.0.1", "530 Unable to resolve the hostname or ip...\r\n"},
               kStillAwaitingUser,
               kQuit},
     .server = Lines{},
     .log = {"[auth] Unable to resolve :127.0.0.1 (not valid hostname or ip)"}},
    {.name = "ConnectRefused",
     .steps = {{"USER alice@127.0.0.1:{dead}", "530 Unable to connect...\r\n"},
               kStillAwaitingUser,
               kQuit},
     .server = Lines{},
     .log = {"[auth] FTP Connecting to {host} (127.0.0.1), port {dead}",
             "[auth] Unable to connect to {host} (127.0.0.1), port {dead}"}},
    {.name = "ImplicitHandshakeFails",
     .service = "ftps",
     .script = implicitTls(TlsStart::Garbage),
     .steps = {{kUser, "530 Unable to SSL_connect...\r\n"}, kStillAwaitingUser, kQuit},
     .server = Lines{},
     .logStarting = {"[ftps] SSL_connect() = "}},
    {.name = "ServerClosesBeforeTheWelcome",
     .script = withReplies({}, kClose),
     .steps = {{kUser, "530 Error getting welcome message...\r\n"}, kStillAwaitingUser, kQuit},
     .server = Lines{}},
    {.name = "MalformedWelcome",
     .script = withReplies({}, "Hello there\r\n"),
     .steps = {{kUser, "530 Error getting welcome message...\r\n"}, kStillAwaitingUser, kQuit},
     .server = Lines{}},
    {.name = "AuthTlsReplyUnreadable",
     .script = withReplies({{"AUTH", kClose}}),
     .steps = {{kUser, "530 Error getting AUTH TLS reply...\r\n"}, kStillAwaitingUser, kQuit},
     .server = Lines{"clear AUTH TLS"}},
    {.name = "AuthTlsRefusedAndTheServiceRejectsClearServers",
     .service = "reject",
     .script = withReplies({{"AUTH", "500 AUTH not understood.\r\n"}}),
     .steps = {{kUser, "530 Unable to get in SSL mode, rejecting...\r\n"},
               kStillAwaitingUser,
               kQuit},
     .server = Lines{"clear AUTH TLS"},
     .log = {"[reject] FTP Connection to {host} (127.0.0.1), port {port} failed to change to "
             "SSL or doesnt support AUTH TLS..."}},
    {.name = "AuthTlsHandshakeFails",
     .script = tlsStartsAs(TlsStart::Garbage),
     .steps = {{kUser, "530 Unable to connect...\r\n"}, kStillAwaitingUser, kQuit},
     .server = Lines{"clear AUTH TLS"},
     .logStarting = {"[auth] SSL_connect() = "}},
    {.name = "UserReplyUnreadable",
     .script = withReplies({{"USER", kClose}}),
     .steps = {{kUser, "530 Error getting welcome message...\r\n"}, kStillAwaitingUser, kQuit},
     .server = Lines{"clear AUTH TLS", "tls USER alice"}},
    {.name = "UserAnsweredWithoutAPasswordRequest",
     .script = withReplies({{"USER", "230 No password needed.\r\n"}}),
     .steps = {{kUser,
                "530- 220 Scripted FTP ready\r\n530- COMMAND >AUTH TLS\r\n"
                "530- 234 AUTH TLS successful.\r\n530- COMMAND >USER alice\r\n"
                "530- 230 No password needed.\r\n530 USER command rejected...\r\n"},
               kStillAwaitingUser,
               kQuit},
     .server = Lines{"clear AUTH TLS", "tls USER alice"}},
    {.name = "PassReplyUnreadable",
     .script = withReplies({{"PASS", kClose}}),
     .steps = {{kUser, kAuth331},
               {"PASS secret", "530 Error sending PASS...\r\n"},
               kStillAwaitingUser,
               kQuit},
     .server = Lines{"clear AUTH TLS", "tls USER alice", "tls PASS secret"}},
    {.name = "PasswordRejected",
     .script = withReplies({{"PASS", "530-Sorry\r\n530 Login incorrect.\r\n"}}),
     .steps = {{kUser, kAuth331},
               {"PASS secret", "530- 530 Login incorrect.\r\n530 PASS command rejected...\r\n"},
               kStillAwaitingUser,
               kQuit},
     .server = Lines{"clear AUTH TLS", "tls USER alice", "tls PASS secret"}},
    {.name = "PbszReplyUnreadable",
     .script = withReplies({{"PBSZ", kClose}}),
     .steps = {{kUser, kAuth331},
               {"PASS secret", kLoggedIn + "530 Error getting PBSZ reply...\r\n"},
               kStillAwaitingUser,
               kQuit},
     .server = Lines{"clear AUTH TLS", "tls USER alice", "tls PASS secret", "tls PBSZ 0"}},
    {.name = "PbszRejected",
     .script = withReplies({{"PBSZ", "500 PBSZ not understood.\r\n"}}),
     .steps = {{kUser, kAuth331},
               {"PASS secret", kLoggedIn +
                                   "530- COMMAND > PASS <censored>\r\n530- 230 Welcome aboard.\r\n"
                                   "530- COMMAND >PBSZ 0\r\n530- 500 PBSZ not understood.\r\n"
                                   "530 PBSZ command rejected...\r\n"},
               kStillAwaitingUser,
               kQuit},
     .server = Lines{"clear AUTH TLS", "tls USER alice", "tls PASS secret", "tls PBSZ 0"}},
    {.name = "ProtReplyUnreadable",
     .script = withReplies({{"PROT", kClose}}),
     .steps = {{kUser, kAuth331},
               {"PASS secret", kLoggedIn + "530 Error getting PROT reply...\r\n"},
               kStillAwaitingUser,
               kQuit},
     .server =
         Lines{"clear AUTH TLS", "tls USER alice", "tls PASS secret", "tls PBSZ 0", "tls PROT C"}},
    {.name = "ProtRejected",
     .script = withReplies({{"PROT", "534 PROT C refused.\r\n"}}),
     .steps = {{kUser, kAuth331},
               {"PASS secret", kLoggedIn +
                                   "530- COMMAND > PASS <censored>\r\n530- 230 Welcome aboard.\r\n"
                                   "530- COMMAND >PBSZ 0\r\n530- 200 PBSZ=0 successful.\r\n"
                                   "530- COMMAND >PROT C\r\n530- 534 PROT C refused.\r\n"
                                   "530 PROT command rejected...\r\n"},
               kStillAwaitingUser,
               kQuit},
     .server =
         Lines{"clear AUTH TLS", "tls USER alice", "tls PASS secret", "tls PBSZ 0", "tls PROT C"}},
    {.name = "UserAgainAfterAFailureOpensANewLink",
     .script = withReplies({{"PASS", "530 Login incorrect.\r\n"}}),
     .steps = {{kUser, kAuth331},
               {"PASS wrong", "530- 530 Login incorrect.\r\n530 PASS command rejected...\r\n"},
               {kUser, kAuth331},
               kQuit},
     .server = Lines{"clear AUTH TLS", "tls USER alice", "tls PASS wrong", "clear AUTH TLS",
                     "tls USER alice"}},
};

// --- The client dialogue -------------------------------------------------------------------

const DialogueCase kClientDialogue[] = {
    {.name = "CommandsBeforeLoginAreRefused",
     .steps = {{"NOOP", kNotLoggedIn},
               {"PASS secret", kNotLoggedIn},
               {"user alice@127.0.0.1:{port}", kNotLoggedIn},
               {"", kNotLoggedIn},
               {"USE", kNotLoggedIn},
               {"USER", kFormat},
               {"USER alice", kFormat},
               {"USER @127.0.0.1:{port}", kFormat},
               {"USER \t @127.0.0.1:{port}", kFormat},
               kQuit},
     .server = Lines{}},
    {.name = "SeveralLinesInOneReadAreAnsweredInOrder",
     .steps = {{"NOOP\r\nUSER alice\r\nPASS x\r\n", kNotLoggedIn + kFormat + kNotLoggedIn, true},
               kQuit},
     .server = Lines{}},
    {.name = "OnlyTheFirstFourCharactersCount", .steps = {{"QUITX", kGoodbye}}, .server = Lines{}},
    {.name = "QuitWithAnOpenLinkClosesItWithoutTellingTheServer",
     .steps = {{kUser, kAuth331}, kQuit},
     .server = Lines{"clear AUTH TLS", "tls USER alice"}},
    {.name = "LineTooLongEndsTheDialogue",
     .steps = {{std::string(65537, 'a'), "", true}},
     .server = Lines{},
     .thenProxyCloses = "530 Line too long !\r\n"},
    {.name = "LineTooLongWithAnOpenLinkClosesIt",
     .steps = {{kUser, kAuth331}, {"PASS " + std::string(70000, 'p'), "", true}},
     .server = Lines{"clear AUTH TLS", "tls USER alice"},
     .thenProxyCloses = "530 Line too long !\r\n"},
};

// --- Control bytes in USER and PASS: refused, never forwarded -------------------------------

// A server that ends commands at a bare LF or CR would run what follows one before the login.
const std::string kPassRejected = "530 PASS command rejected...\r\n";
// A refused line leaves nothing on the server side. In the USER rows the server list stays empty.
// A refused PASS closes the link already opened, so the next USER starts over with a fresh AUTH
// TLS, as the repeated pairs in ControlBytesInPassAreRefused show.
const DialogueCase kControlBytes[] = {
    {.name = "LineFeedInUserNeverReachesTheServer",
     .steps = {{"USER anonymous\nDELE important.txt@127.0.0.1:{port}", kFormat},
               {"USER anonymous\rDELE important.txt@127.0.0.1:{port}", kFormat},
               {"USER alice@127.0.0.1\nDELE x:{port}", kFormat},
               kStillAwaitingUser,
               kQuit},
     .server = Lines{}},
    {.name = "OtherControlBytesInUserAreRefused",
     .steps = {{"USER al\tice@127.0.0.1:{port}", kFormat},
               {"USER \x1b[2Jalice@127.0.0.1:{port}", kFormat},
               {"USER alice\x7f@127.0.0.1:{port}", kFormat},
               {"USER alice@127.0.0.1:{port}\x01", kFormat},
               kQuit},
     .server = Lines{}},
    {.name = "LineFeedInPassClosesTheLinkUnsent",
     .steps = {{kUser, kAuth331},
               {"PASS secret\nDELE important.txt", kPassRejected},
               kStillAwaitingUser,
               kQuit},
     .server = Lines{"clear AUTH TLS", "tls USER alice"}},
    {.name = "ControlBytesInPassAreRefused",
     .steps = {{kUser, kAuth331},
               {"PASS secret\rDELE x", kPassRejected},
               {kUser, kAuth331},
               {"PASS \tsecret", kPassRejected},
               {kUser, kAuth331},
               {"PASS \x1bsecret\x7f", kPassRejected},
               {kUser, kAuth331},
               {"PASS secret", kLoggedIn},
               {"QUIT", "221 Bye.\r\n"}},
     .server = Lines{"clear AUTH TLS", "tls USER alice", "clear AUTH TLS", "tls USER alice",
                     "clear AUTH TLS", "tls USER alice", "clear AUTH TLS", "tls USER alice",
                     "tls PASS secret", "tls PBSZ 0", "tls PROT C", "tls QUIT"},
     .thenProxyCloses = ""},
};

// --- The stop flag -------------------------------------------------------------------------

const DialogueCase kStops[] = {
    {.name = "StopWhileAwaitingUser",
     .server = Lines{},
     .stopWhenServerHas = 0,
     .thenProxyCloses = kTimeout},
    {.name = "StopWhileAwaitingPassClosesTheLink",
     .steps = {{kUser, kAuth331}},
     .server = Lines{"clear AUTH TLS", "tls USER alice"},
     .stopWhenServerHas = 2,
     .thenProxyCloses = kTimeout},
    {.name = "StopWhileTheServerIsSilent",
     .script = withReplies({{"AUTH", kSilent}}),
     .steps = {{kUser, ""}},
     .server = Lines{"clear AUTH TLS"},
     .stopWhenServerHas = 1,
     .thenProxyCloses = "530 Error getting AUTH TLS reply...\r\n" + kTimeout},
    {.name = "StopDuringTheAuthTlsHandshakeLogsNothing",
     .script = tlsStartsAs(TlsStart::Stall),
     .steps = {{kUser, ""}},
     .server = Lines{"clear AUTH TLS", "clear " + ftptest::kTlsHello},
     .nothingLoggedStarting = "[auth] SSL_connect() = ",
     .stopWhenServerHas = 2,
     .thenProxyCloses = "530 Unable to connect...\r\n" + kTimeout},
    {.name = "StopDuringTheImplicitHandshakeLogsNothing",
     .service = "ftps",
     .script = implicitTls(TlsStart::Stall),
     .steps = {{kUser, ""}},
     .server = Lines{"clear " + ftptest::kTlsHello},
     .nothingLoggedStarting = "[ftps] SSL_connect() = ",
     .stopWhenServerHas = 1,
     .thenProxyCloses = "530 Unable to SSL_connect...\r\n" + kTimeout},
    {.name = "StopWhileRelayingEndsTheRelay",
     // The NOOP's answer shows that the relay runs.
     .steps = {{kUser, kAuth331}, {"PASS secret", kLoggedIn}, {"NOOP", "200 NOOP ok.\r\n"}},
     .server = Lines{"clear AUTH TLS", "tls USER alice", "tls PASS secret", "tls PBSZ 0",
                     "tls PROT C", "tls NOOP"},
     .stopWhenServerHas = 6,
     .thenProxyCloses = ""},
    {.name = "StopEndsTheLingerAfterQuit",
     .steps = {kQuit},
     .server = Lines{},
     .stopWhenServerHas = 0,
     .thenProxyCloses = ""},
};

// --- Protected data (ftpdata=1): the login asks for PROT P, then lines are relayed ----------

Lines protectedLogin(std::vector<std::string> then) {
    // Every ftpdata=1 login ends with PROT P instead of PROT C; `then` appends what the row relays
    // afterwards.
    Lines lines = {"clear AUTH TLS", "tls USER alice", "tls PASS secret", "tls PBSZ 0",
                   "tls PROT P"};
    lines.insert(lines.end(), then.begin(), then.end());
    return lines;
}
// The transcript is the same as for the services without protected data.
const Step kLogin = {"PASS secret", kLoggedIn};
// A relayed QUIT, answered by the scripted server rather than by the proxy.
const Step kQuitRelayed = {"QUIT", "221 Bye.\r\n"};

// Rows for the "data" service. After the login the proxy answers some commands itself, and the
// server lists show they never reach it: protection requests, EPSV ALL and EPSV 2, and the PORT or
// EPRT it refuses. Other commands pass on, as do their replies, except where a row shows
// otherwise.
const DialogueCase kProtectedData[] = {
    {.name = "LoginAsksForProtectedDataAndCommandsPass",
     .service = "data",
     .steps = {{kUser, kAuth331}, kLogin, {"NOOP", "200 NOOP ok.\r\n"}, kQuitRelayed},
     .server = protectedLogin({"tls NOOP", "tls QUIT"}),
     .log = {"[data] FTP Connection to {host} (127.0.0.1), port {port} changed to SSL "
             "successfully..."},
     .thenProxyCloses = ""},
    {.name = "ProtPRefusedFailsTheLoginWithTheTranscript",
     .service = "data",
     .script = withReplies({{"PROT", "534 PROT P refused.\r\n"}}),
     .steps = {{kUser, kAuth331},
               {"PASS secret", kLoggedIn +
                                   "530- COMMAND > PASS <censored>\r\n530- 230 Welcome aboard.\r\n"
                                   "530- COMMAND >PBSZ 0\r\n530- 200 PBSZ=0 successful.\r\n"
                                   "530- COMMAND >PROT P\r\n530- 534 PROT P refused.\r\n"
                                   "530 PROT command rejected...\r\n"},
               kStillAwaitingUser,
               kQuit},
     .server = protectedLogin({})},
    {.name = "ProtectionRequestsAreAnsweredByVornel",
     .service = "data",
     .steps = {{kUser, kAuth331},
               kLogin,
               {"AUTH TLS",
                "534 AUTH not available: Vornel protects the connections to the server.\r\n"},
               {"PBSZ 0", "200 PBSZ=0\r\n"},
               {"PROT P",
                "536 Only PROT C is offered: Vornel protects the data to the server.\r\n"},
               {"prot C",
                "200 PROT C: clear data to the client, protected data to the server.\r\n"},
               {"CCC", "200 CCC: the connection to Vornel is in clear text already.\r\n"},
               {"EPSV ALL", "200 EPSV ALL ok.\r\n"},
               {"EPSV 2", "522 Network protocol not supported, use (1)\r\n"},
               {"NOOP", "200 NOOP ok.\r\n"},
               kQuitRelayed},
     .server = protectedLogin({"tls NOOP", "tls QUIT"}),
     .thenProxyCloses = ""},
    {.name = "PortToAnotherHostIsRefused",
     .service = "data",
     .steps = {{kUser, kAuth331},
               kLogin,
               {"PORT 10,0,0,1,4,1", "500 Illegal PORT command: not the client's own address.\r\n"},
               {"EPRT |1|127.0.0.2|1025|",
                "500 Illegal EPRT command: not the client's own address.\r\n"},
               {"EPRT |2|::1|1025|", "522 Network protocol not supported, use (1)\r\n"},
               {"PORT 127,0,0,1,4", "501 Syntax error in PORT argument.\r\n"},
               {"PORT 127,0,0,1,256,1", "501 Syntax error in PORT argument.\r\n"},
               {"EPRT 127.0.0.1 1025", "501 Syntax error in EPRT argument.\r\n"},
               {"NOOP", "200 NOOP ok.\r\n"},
               kQuitRelayed},
     .server = protectedLogin({"tls NOOP", "tls QUIT"}),
     // One line per session, however often the client tries.
     .log = {"[data] PORT to 10.0.0.1, port 1025 refused: not the client's address 127.0.0.1"},
     .notLogged = {"[data] EPRT to 127.0.0.2, port 1025 refused: not the client's address "
                   "127.0.0.1"},
     .thenProxyCloses = ""},
    {.name = "RepliesPassUnchangedMultiLineIncluded",
     .service = "data",
     .script = withReplies({{"HELP",
                             "214-The following commands are recognized:\r\n"
                             " USER PASS QUIT\r\n"
                             "214-Still more:\r\n"
                             "  NOOP\r\n"
                             "214 Help OK.\r\n"},
                            {"SYST", "215 UNIX Type: L8\r\n"}}),
     .steps = {{kUser, kAuth331},
               kLogin,
               {"HELP",
                "214-The following commands are recognized:\r\n USER PASS QUIT\r\n"
                "214-Still more:\r\n  NOOP\r\n214 Help OK.\r\n"},
               {"syst", "500 Unknown command.\r\n"},
               {"SYST", "215 UNIX Type: L8\r\n"},
               kQuitRelayed},
     .server = protectedLogin({"tls HELP", "tls syst", "tls SYST", "tls QUIT"}),
     .thenProxyCloses = ""},
    {.name = "PipelinedCommandsAreAnsweredInOrder",
     .service = "data",
     .script = withReplies({{"SYST", "215 UNIX Type: L8\r\n"}}),
     .steps = {{kUser, kAuth331},
               kLogin,
               {"NOOP\r\nPBSZ 0\r\nSYST\r\nPROT C\r\nNOOP\r\n",
                "200 NOOP ok.\r\n200 PBSZ=0\r\n215 UNIX Type: L8\r\n"
                "200 PROT C: clear data to the client, protected data to the server.\r\n"
                "200 NOOP ok.\r\n",
                true},
               kQuitRelayed},
     .server = protectedLogin({"tls NOOP", "tls SYST", "tls NOOP", "tls QUIT"}),
     .thenProxyCloses = ""},
    {.name = "ServerRefusalsOfPassiveModePassUnchanged",
     .service = "data",
     .script = withReplies({{"PASV", "500 PASV refused.\r\n"},
                            {"EPSV", "502 EPSV not implemented.\r\n"},
                            {"LIST", "425 Use PORT or PASV first.\r\n"}}),
     .steps = {{kUser, kAuth331},
               kLogin,
               {"PASV", "500 PASV refused.\r\n"},
               {"EPSV", "502 EPSV not implemented.\r\n"},
               // Vornel's own PASV behind the client's PORT: the server's answer is the reply.
               {"PORT 127,0,0,1,4,1", "500 PASV refused.\r\n"},
               {"LIST", "425 Use PORT or PASV first.\r\n"},
               kQuitRelayed},
     .server = protectedLogin({"tls PASV", "tls EPSV", "tls PASV", "tls LIST", "tls QUIT"}),
     .thenProxyCloses = ""},
    {.name = "PassiveReplyWithoutAPortIsNotPassedOn",
     .service = "data",
     .script = withReplies({{"PASV", "227 Entering Passive Mode.\r\n"},
                            {"EPSV", "229 Entering Extended Passive Mode (|||0|)\r\n"}}),
     .steps = {{kUser, kAuth331},
               kLogin,
               {"PASV", "425 Can't open data connection.\r\n"},
               {"EPSV", "425 Can't open data connection.\r\n"},
               kQuitRelayed},
     .server = protectedLogin({"tls PASV", "tls EPSV", "tls QUIT"}),
     .thenProxyCloses = ""},
    {.name = "StopWhileRelayingLinesEndsTheSession",
     .service = "data",
     .steps = {{kUser, kAuth331}, kLogin, {"NOOP", "200 NOOP ok.\r\n"}},
     .server = protectedLogin({"tls NOOP"}),
     .stopWhenServerHas = 6,
     .thenProxyCloses = ""},
};

// The rows of one suite share one ProxyServices, so the core and its log outlive each row. A row
// must end its session and its server connections, and the test checks both before it returns.
class ProxyDialogueTest : public ::testing::TestWithParam<DialogueCase> {
  protected:
    // Runs once per gtest test suite. Each instantiation below and each derived fixture is a suite
    // of its own, so each gets a freshly started core that its rows share.
    static void SetUpTestSuite() { services_ = new ProxyServices; }
    // Deleting the services destroys the harness first and the certificate directory after it.
    static void TearDownTestSuite() {
        delete services_;
        services_ = nullptr;
    }
    // Static, so the derived fixtures below read the same pointer.
    static inline ProxyServices* services_ = nullptr;
};

// Plays one row: greeting, the steps, an optional stop, an optional wait for the proxy to close.
// After the client closes, it checks that the session logged its end and the server saw every
// connection end. It then checks the row's server and log lines, and that the password never shows
// in the client's bytes or the log.
TEST_P(ProxyDialogueTest, ClientGetsTheExactReplies) {
    const DialogueCase& c = GetParam();
    ProxyServices& s = *services_;
    // Prints the whole log when the core never became ready, to show which service did not report
    // listening.
    ASSERT_TRUE(s.ready) << ::testing::PrintToString(s.harness->view.lines());
    // A fresh server per row, on its own port, with TLS from the shared certificate; it is
    // destroyed when the row ends.
    ScriptedFtpServer server(c.script, s.pem);
    // Only a port that was free when picked; nothing in the test listens there, which
    // ConnectRefused relies on.
    const int deadPort = loopback::unusedPort();
    // The same expansion is applied to sent bytes, expected replies and expected log lines.
    auto expand = [&](const std::string& text) {
        std::string out = replaceAll(text, "{port}", std::to_string(server.port()));
        out = replaceAll(out, "{dead}", std::to_string(deadPort));
        return replaceAll(out, "{host}", s.localName);
    };
    // Counted before the row acts, so lines from earlier rows do not count against it; zero when
    // the row sets no prefix.
    const size_t quietBefore =
        c.nothingLoggedStarting.empty() ? 0 : s.countLogLinesStartingWith(c.nothingLoggedStarting);

    ProxyClient client(s.ports.at(c.service));
    ASSERT_TRUE(client.connected());
    // The proxy's worker registry and its log name the session by this port, for the stop and for
    // the closing-line wait.
    const int clientPort = client.localPort();
    // `everything` collects every byte the client gets, for the password check at the end.
    std::string everything = client.readReply();
    ASSERT_EQ(everything, kGreeting);
    for (size_t i = 0; i < c.steps.size(); ++i) {
        const Step& step = c.steps[i];
        SCOPED_TRACE("step " + std::to_string(i) + ": " + step.send.substr(0, 60));
        // A line step gets CR LF here; a raw step is sent exactly as written.
        std::string bytes = expand(step.send) + (step.raw ? "" : "\r\n");
        ASSERT_TRUE(client.sendRaw(bytes));
        // An empty expectation sends without reading, for rows whose reply only comes after the
        // stop and is then read with the closing bytes.
        if (step.expect.empty()) continue;
        std::string expected = expand(step.expect);
        // Reads as many replies as the expectation has final lines, so a multi-line reply or
        // several pipelined replies are compared at once.
        std::string got = client.readReplies(static_cast<int>(replyCount(expected)));
        everything += got;
        ASSERT_EQ(got, expected);
    }
    // The wait makes the stop land in the state the row names. StopWhileAwaitingPassClosesTheLink
    // waits for 2 lines (AUTH TLS and USER), so the session is past USER and awaits PASS; 0 stops
    // at once.
    if (c.stopWhenServerHas) {
        ASSERT_TRUE(server.waitLines(*c.stopWhenServerHas));
        ASSERT_TRUE(s.stopSessionOf(clientPort));
    }
    // waitClosed collects what arrives until the proxy closes, with a limit of 10000. An empty
    // expectation means the close came with no bytes at all.
    if (c.thenProxyCloses) {
        std::string rest;
        EXPECT_TRUE(client.waitClosed(10000, &rest)) << "the proxy kept the connection open";
        everything += rest;
        EXPECT_EQ(rest, *c.thenProxyCloses);
    }
    // For rows without thenProxyCloses, the client ends the session here; for the others the proxy
    // has already closed its side.
    client.close();

    // The session ends at once (not through the client time-out), and leaves no server
    // connection behind.
    EXPECT_TRUE(s.harness->waitForLine("[" + std::string(c.service) +
                                           "] Closing connection from 127.0.0.1, port " +
                                           std::to_string(clientPort),
                                       1, 5s))
        << ::testing::PrintToString(s.harness->view.lines());
    // accepted() is how many connections the server took. Every one must have ended, including
    // those of rows that opened a new link after a failure.
    EXPECT_TRUE(server.waitEnded(server.accepted())) << "a server connection is still open";
    // Each received line becomes "tls LINE" or "clear LINE", compared in order with the row's
    // list.
    if (c.server) {
        std::vector<std::string> got;
        for (const auto& r : server.received())
            got.push_back((r.overTls ? "tls " : "clear ") + r.line);
        EXPECT_EQ(got, *c.server);
    }
    // Expected lines may be written after the closing line, hence the wait.
    for (const auto& line : c.log) {
        EXPECT_TRUE(s.harness->waitForLine(expand(line), 1, 5s)) << expand(line);
    }
    for (const auto& prefix : c.logStarting) {
        EXPECT_TRUE(s.harness->waitFor([&] { return s.countLogLinesStartingWith(prefix) > 0; }, 5s))
            << prefix;
    }
    // A single snapshot, taken after the waits above, for the checks that lines are absent.
    const auto lines = s.harness->view.lines();
    for (const auto& line : c.notLogged) {
        EXPECT_EQ(std::count(lines.begin(), lines.end(), expand(line)), 0) << expand(line);
    }
    // Equal counts mean the row added no line with that prefix, even when earlier rows did.
    if (!c.nothingLoggedStarting.empty()) {
        EXPECT_EQ(s.countLogLinesStartingWith(c.nothingLoggedStarting), quietBefore);
    }
    // The password reaches the server only: never the client's replies, never the log.
    EXPECT_EQ(everything.find("secret"), std::string::npos);
    // Every log line so far is searched, earlier rows' included.
    for (const auto& line : lines) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
}

// A row's full name is its group, the suite, the test and this name, e.g.
// Login/ProxyDialogueTest.ClientGetsTheExactReplies/PassAloneSendsAnEmptyPassword.
std::string caseName(const ::testing::TestParamInfo<DialogueCase>& info) {
    return info.param.name;
}

// Each group of rows becomes its own suite, named by the first argument.
INSTANTIATE_TEST_SUITE_P(Login, ProxyDialogueTest, ::testing::ValuesIn(kLogins), caseName);
INSTANTIATE_TEST_SUITE_P(ServerFailure, ProxyDialogueTest, ::testing::ValuesIn(kServerFailures),
                         caseName);
INSTANTIATE_TEST_SUITE_P(ClientDialogue, ProxyDialogueTest, ::testing::ValuesIn(kClientDialogue),
                         caseName);
INSTANTIATE_TEST_SUITE_P(ControlBytes, ProxyDialogueTest, ::testing::ValuesIn(kControlBytes),
                         caseName);
INSTANTIATE_TEST_SUITE_P(Stop, ProxyDialogueTest, ::testing::ValuesIn(kStops), caseName);
INSTANTIATE_TEST_SUITE_P(ProtectedData, ProxyDialogueTest, ::testing::ValuesIn(kProtectedData),
                         caseName);

// A data connection end to end against the scripted server, whose passive replies name a TLS
// data server of the test: Vornel's own 227 reply, a stranger turned away from its port, the
// data relayed in passive and active mode, the transfer's reply after the data, and the place
// the data connection takes among the service's connections.
class ProxyDataConnectionTest : public ProxyDialogueTest {};

// Splits the port into the two bytes of a 227 reply: 50000 gives 195,80, as 195 × 256 + 80 =
// 50000.
std::string passiveReplyFor(int port) {
    return "227 Entering Passive Mode (127,0,0,1," + std::to_string(port / 256) + "," +
           std::to_string(port % 256) + ").\r\n";
}

// The port of a 227 reply from Vornel: its own address is the client's control address.
int portOfPassiveReply(const std::string& reply) {
    unsigned p1 = 0, p2 = 0;
    if (std::sscanf(reply.c_str(), "227 Entering Passive Mode (127,0,0,1,%u,%u).", &p1, &p2) != 2)
        return 0;
    return static_cast<int>(p1 * 256 + p2);
}

// A socket from 127.0.0.2, another host as far as Vornel can tell, connected to `port`.
int connectFromAnotherHost(int port, int& ownPort) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x7F000002);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(port));
    // getsockname after connect reads the source port the kernel chose, which the proxy's refusal
    // log line names.
    socklen_t length = sizeof from;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&from), &length) != 0) {
        ::close(fd);
        // Any failed step closes the socket and returns -1, leaving ownPort untouched.
        return -1;
    }
    ownPort = ntohs(from.sin_port);
    return fd;
}

// One client session on the "limited" service drives, in order, a passive transfer, a refused
// extra client, a refused stranger on the data port, an active transfer and a new client once the
// data connections are gone. Each step relies on the connection count the previous ones left.
TEST_F(ProxyDataConnectionTest, PassiveAndActiveTransfersAndTheConnectionLimit) {
    ProxyServices& s = *services_;
    ASSERT_TRUE(s.ready);
    // 300000 bytes, far more than one TLS record, so the relay has to pass many reads.
    const std::string payload = loopback::randomBytes(300000, 5);
    // Every connection it accepts gets the whole payload over TLS; the int argument is not used.
    loopback::Server dataServer(
        [&payload](int, SSL* ssl) { loopback::tlsWriteAll(ssl, payload.data(), payload.size()); },
        s.pem);
    // The server answers a transfer command with its 1xx and, at once, its 226: the client must
    // still get the data before the 226.
    ScriptedFtpServer server(
        withReplies({{"PASV", passiveReplyFor(dataServer.port())},
                     {"RETR", "150 Here it comes.\r\n226 Transfer complete.\r\n"}}),
        s.pem);
    // The service that allows two open connections.
    const int limitedPort = s.ports.at("limited");
    ProxyClient client(limitedPort);
    ASSERT_EQ(client.readReply(), kGreeting);
    // The expected transcript is the default one with the server's port filled in.
    ASSERT_EQ(client.command("USER alice@127.0.0.1:" + std::to_string(server.port())),
              replaceAll(kAuth331, "{port}", std::to_string(server.port())));
    ASSERT_EQ(client.command("PASS secret"), kLoggedIn);

    // Passive: Vornel's own address and port, never the server's.
    const std::string reply = client.command("PASV");
    const int dataPort = portOfPassiveReply(reply);
    ASSERT_GT(dataPort, 0) << reply;
    // The client must be given the proxy's own listening port, not the data server's.
    EXPECT_NE(dataPort, dataServer.port());

    // The session and its data connection fill the service's limit of two.
    {
        // A third client while the session and its data connection hold both places. It is closed
        // with no byte sent, not even the greeting, so `rest` stays empty.
        ProxyClient refused(limitedPort);
        const int refusedPort = refused.localPort();
        std::string rest;
        EXPECT_TRUE(refused.waitClosed(5000, &rest));
        EXPECT_EQ(rest, "");
        EXPECT_TRUE(s.harness->waitForLine(
            "[limited] Connection from 127.0.0.1, port " + std::to_string(refusedPort) +
            " refused: the service's limit of 2 open connections is reached"));
    }

    int strangerPort = 0;
    const int stranger = connectFromAnotherHost(dataPort, strangerPort);
    ASSERT_GE(stranger, 0);
    EXPECT_TRUE(loopback::waitClosed(stranger));
    loopback::closeFd(stranger);
    EXPECT_TRUE(s.harness->waitForLine("[limited] FTP data connection from 127.0.0.2, port " +
                                       std::to_string(strangerPort) +
                                       " refused: not the client's address"));

    const int data = loopback::connectTo(dataPort);
    ASSERT_GE(data, 0);
    ASSERT_TRUE(client.sendRaw("RETR file.bin\r\n"));
    // The 150 comes first; the 226, already sent by the server, must wait until the data
    // connection has delivered everything.
    EXPECT_EQ(client.readReply(), "150 Here it comes.\r\n");
    // Reading until the proxy closes the data connection must yield the payload and nothing else.
    EXPECT_TRUE(loopback::readUntilClosed(data) == payload) << "the passive download differs";
    loopback::closeFd(data);
    EXPECT_EQ(client.readReply(), "226 Transfer complete.\r\n");

    // Active: Vornel connects to the address the client names, its own.
    loopback::Listener clientData;
    // The proxy answers PORT itself with 200; toward the server it uses PASV, as the line counts
    // at the end show.
    ASSERT_EQ(client.command("PORT 127,0,0,1," + std::to_string(clientData.port / 256) + "," +
                             std::to_string(clientData.port % 256)),
              "200 PORT command successful.\r\n");
    ASSERT_TRUE(client.sendRaw("RETR file.bin\r\n"));
    EXPECT_EQ(client.readReply(), "150 Here it comes.\r\n");
    // Accepts the proxy's connection to the address named in PORT.
    const int activeData = clientData.accept();
    ASSERT_GE(activeData, 0);
    EXPECT_TRUE(loopback::readUntilClosed(activeData) == payload) << "the active download differs";
    loopback::closeFd(activeData);
    EXPECT_EQ(client.readReply(), "226 Transfer complete.\r\n");
    // One data-server connection per transfer: the passive one and the active one.
    EXPECT_EQ(dataServer.accepted(), 2);

    // Both data connections end (the second once Vornel has seen both sides close): the place
    // is free for a new client.
    EXPECT_TRUE(s.harness->waitFor(
        [&] { return s.harness->app->workerRegistry().openConnections() == 1; }));
    // A new client now gets the greeting instead of being turned away.
    ProxyClient next(limitedPort);
    EXPECT_EQ(next.readReply(), kGreeting);
    next.close();
    EXPECT_EQ(client.command("QUIT"), "221 Bye.\r\n");
    client.close();
    // lines() holds the received lines without a tls or clear tag. Two PASV, one per transfer, the
    // active one included, and no PORT must have reached the server.
    EXPECT_TRUE(server.waitEnded(server.accepted()));
    const std::vector<std::string> lines = server.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "PASV"), 2);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "PORT"), 0);
}

class ProxyClientResetTest : public ProxyDialogueTest {};

// A client that resets its connection right after the greeting must still end its session, with
// the usual closing line.
TEST_F(ProxyClientResetTest, ResetByTheClientEndsTheSessionAtOnce) {
    ProxyServices& s = *services_;
    ASSERT_TRUE(s.ready);
    ProxyClient client(s.ports.at("auth"));
    ASSERT_EQ(client.readReply(), kGreeting);
    const int clientPort = client.localPort();
    // SO_LINGER on with a zero time makes close() send a TCP reset instead of the normal FIN
    // exchange.
    linger hard{1, 0};  // close with a reset
    ASSERT_EQ(::setsockopt(client.fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard), 0);
    client.close();
    EXPECT_TRUE(s.harness->waitForLine("[auth] Closing connection from 127.0.0.1, port " +
                                       std::to_string(clientPort)));
}

}  // namespace
