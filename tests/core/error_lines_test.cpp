// The lines that say why, each right after the specified line it explains: the certificate,
// a failed bind, and the start-up line with the version and the settings file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "command.h"
#include "controller_harness.h"
#include "loopback.h"
#include "net/certificate_check.h"
#include "temp_dir.h"
#include "test_certs.h"

namespace {

// The first of two fixed lines printed when the certificate cannot be loaded; the tests below look
// for the reason on the line right after the second one.
const char* const kCertLine1 =
    "Error loading private key/certificate, set correct file in options...";
const char* const kCertLine2 = "Listening in SSL mode will be disabled...";

// The certificate and the key blocks of a PEM file written by testcerts.
struct PemParts {
    // Both strings are cut from one file's text and keep its exact bytes, trailing newlines
    // included.
    std::string certificate, key;
};

// Assumes the generated file holds the certificate block before the key. Everything up to and
// including the END CERTIFICATE line goes into certificate, and the rest goes into key.
PemParts splitPem(const std::string& path) {
    const std::string text = readFile(path);
    const std::string end = "-----END CERTIFICATE-----\n";
    // cut points just past the marker's newline, so key starts at the first line of the key block.
    const size_t cut = text.find(end) + end.size();
    return {text.substr(0, cut), text.substr(cut)};
}

// The line that follows `line`, or "" when `line` is missing or last.
std::string lineAfter(const std::vector<std::string>& lines, const std::string& line) {
    // std::find stops at the first equal line, so when a line repeats, only the line after its
    // first appearance is returned.
    auto it = std::find(lines.begin(), lines.end(), line);
    if (it == lines.end() || it + 1 == lines.end()) return {};
    return *(it + 1);
}

std::string tunnelService(const std::string& label, const std::string& inhost, int inport,
                          int sslin) {
    return label + "|0|" + inhost + "|" + std::to_string(inport) + "|127.0.0.1|9|" +
           std::to_string(sslin);
}

}  // namespace

// Each certificate fault gets its own file in a fresh directory, so certificateProblem can be
// checked case by case; a good file gives the empty string.
TEST(CertificateProblem, EachReasonIsNamed) {
    TempDir dir;
    testcerts::writeSelfSigned(dir.file("good.pem"));
    testcerts::writeMismatched(dir.file("mismatch.pem"));
    const PemParts parts = splitPem(dir.file("good.pem"));
    // The two halves of a valid pair are written to separate files, to show that one file must
    // hold both.
    writeFile(dir.file("cert-only.pem"), parts.certificate);
    writeFile(dir.file("key-only.pem"), parts.key);
    writeFile(dir.file("empty.pem"), "");
    writeFile(dir.file("text.pem"), "not a certificate at all\n");
    writeFile(dir.file("key.pem"), parts.key);
    // The key is encrypted with the openssl command-line tool. The test stops if that fails, since
    // the pass-phrase case would then have no file.
    const CommandResult encrypt =
        runCommand("openssl pkey -in " + shellQuote(dir.file("key.pem")) +
                   " -aes256 -passout pass:secret -out " + shellQuote(dir.file("enc.key")));
    ASSERT_EQ(encrypt.exitCode, 0) << encrypt.output;
    // The certificate followed by the encrypted key, so only the pass phrase keeps this file from
    // being a usable pair.
    writeFile(dir.file("encrypted.pem"), parts.certificate + readFile(dir.file("enc.key")));

    const std::string noKey =
        "holds no private key (the certificate and the key belong in one file)";
    // Pairs a file name under dir with the exact reason expected. The empty name stands for the
    // directory itself, hence the "Is a directory" reason.
    struct Case {
        const char* file;
        std::string reason;
    } cases[] = {
        {"good.pem", ""},
        {"absent.pem", "cannot be read: No such file or directory"},
        {"", "cannot be read: Is a directory"},
        {"empty.pem", "holds neither a certificate nor a private key in PEM form"},
        {"text.pem", "holds neither a certificate nor a private key in PEM form"},
        {"cert-only.pem", noKey},
        {"key-only.pem", "holds no certificate (the certificate and the key belong in one file)"},
        {"mismatch.pem", "the private key does not belong to the certificate"},
        {"encrypted.pem",
         "the private key is protected by a pass phrase, which Vornel cannot ask for (remove it "
         "with: openssl pkey -in FILE -out NEWFILE)"},
    };
    for (const Case& c : cases) {
        // The file name is printed on failure to tell which case broke, since every case goes
        // through this one assertion.
        EXPECT_EQ(certificateProblem(dir.file(c.file)), c.reason) << c.file;
    }
    // An absolute path is shown as given, followed by the reason after a colon.
    EXPECT_EQ(certificateProblemLine("/etc/vornel/v.pem", "holds no certificate"),
              "Certificate file /etc/vornel/v.pem: holds no certificate");
    // A relative path is also shown resolved against the working directory, in parentheses, so the
    // expected text is built from getcwd at run time.
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(certificateProblemLine("./pellarin.pem", "x"),
              std::string("Certificate file ./pellarin.pem (") + cwd + "/pellarin.pem): x");
    // With no path set, "(none set)" takes the place of the name.
    EXPECT_EQ(certificateProblemLine("", "x"), "Certificate file (none set): x");
}

// A mismatched pair plus an unknown key appended to the last service section gives two problems,
// and the order of the first five view lines is checked exactly.
TEST(StartupLines, VersionAndSettingsFileFirstThenWhatIsNotReadThenTheCertificateReason) {
    TempDir certs;
    testcerts::writeMismatched(certs.file("mismatch.pem"));
    const int port = loopback::unusedPort();
    ControllerHarness h(
        iniText(certs.file("mismatch.pem"), {tunnelService("tls", "127.0.0.1", port, 1)}) +
        "enable=1\n");
    h.start();
    // The TLS service listening shows that start-up has finished, so every start-up line is
    // already in the view.
    ASSERT_TRUE(
        h.waitForLine("[tls] Listening on 127.0.0.1 (127.0.0.1), port " + std::to_string(port)));
    const std::vector<std::string> lines = h.view.lines();
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[0], "Vornel v1.17, settings file " + h.path("brenx.ini"));
    EXPECT_EQ(lines[1], "Settings file " + h.path("brenx.ini") +
                            ", line 14: unknown key \"enable\" in [Service-0]");
    EXPECT_EQ(lines[2], kCertLine1);
    EXPECT_EQ(lines[3], kCertLine2);
    EXPECT_EQ(lines[4], "Certificate file " + certs.file("mismatch.pem") +
                            ": the private key does not belong to the certificate");
    EXPECT_EQ(h.app->exitCode(), 0);  // the desktop keeps running whatever it found
}

// The certificate file does not exist and the only service has sslin 0, so the reason gains a note
// that nothing is affected.
TEST(StartupLines, ACertificateThatNoServiceUsesSaysSo) {
    TempDir certs;
    const int port = loopback::unusedPort();
    ControllerHarness h(
        iniText(certs.file("absent.pem"), {tunnelService("plain", "127.0.0.1", port, 0)}));
    h.start();
    ASSERT_TRUE(
        h.waitForLine("[plain] Listening on 127.0.0.1 (127.0.0.1), port " + std::to_string(port)));
    // lineAfter finds the reason wherever the certificate lines fall, since this test does not pin
    // their positions.
    EXPECT_EQ(lineAfter(h.view.lines(), kCertLine2),
              "Certificate file " + certs.file("absent.pem") +
                  ": cannot be read: No such file or directory (no enabled service listens with "
                  "SSL: nothing is affected)");
}

// One port is already held by another listener, one address is not on this machine, and one name
// does not resolve; the fourth service binds normally.
TEST(StartupLines, AFailedBindIsFollowedByTheSystemsReason) {
    loopback::Listener taken;  // something else already listens on this port
    const int free = loopback::unusedPort();
    // foreign, nohost and ok share the one free port; only ok can bind it, since the expected
    // reasons show the other two fail on their address.
    ControllerHarness h(iniText("", {tunnelService("busy", "127.0.0.1", taken.port, 0),
                                     tunnelService("foreign", "192.0.2.1", free, 0),
                                     tunnelService("nohost", "nowhere.invalid", free, 0),
                                     tunnelService("ok", "127.0.0.1", free, 0)}));
    h.start();
    ASSERT_TRUE(
        h.waitForLine("[ok] Listening on 127.0.0.1 (127.0.0.1), port " + std::to_string(free)));
    const std::vector<std::string> lines = h.view.lines();
    const std::string bindBusy =
        "[busy] Unable to bind to 127.0.0.1 (127.0.0.1), port " + std::to_string(taken.port);
    // Each bind failure line must be followed at once by a Reason line giving the system's error
    // text and a hint.
    EXPECT_EQ(lineAfter(lines, bindBusy),
              "[busy] Reason: Address already in use (another program or service already "
              "listens on port " +
                  std::to_string(taken.port) + ")");
    EXPECT_EQ(lineAfter(lines, "[foreign] Unable to bind to 192.0.2.1 (192.0.2.1), port " +
                                   std::to_string(free)),
              "[foreign] Reason: Cannot assign requested address (192.0.2.1 is not an address "
              "of this machine)");
    EXPECT_EQ(lineAfter(lines,
                        "[nohost] Unable to bind to nowhere.invalid (nowhere.invalid), "
                        "port " +
                            std::to_string(free)),
              "[nohost] Reason: nowhere.invalid is neither a host name that resolves nor an IPv4 "
              "address");
}

TEST(StartupLines, ALowPortWithoutTheRightSaysWhatIsNeeded) {
    // Stays 1024, the usual Linux default, when the file cannot be read; otherwise the kernel's
    // current setting replaces it.
    int unprivilegedStart = 1024;
    std::ifstream("/proc/sys/net/ipv4/ip_unprivileged_port_start") >> unprivilegedStart;
    // As root, or when even port 1 counts as unprivileged, binding port 1 would succeed and the
    // failure under test cannot happen, so the test is skipped.
    if (::geteuid() == 0 || unprivilegedStart <= 1) {
        GTEST_SKIP() << "this process may bind low ports (root, or ip_unprivileged_port_start "
                        "is "
                     << unprivilegedStart << "): the permission case cannot happen here";
    }
    // Port 1 lies below the unprivileged start whenever the test is not skipped, so the bind must
    // fail with a permission error.
    ControllerHarness h(iniText("", {tunnelService("low", "127.0.0.1", 1, 0)}));
    h.start();
    ASSERT_TRUE(h.waitForLine("[low] Unable to bind to 127.0.0.1 (127.0.0.1), port 1"));
    EXPECT_EQ(lineAfter(h.view.lines(), "[low] Unable to bind to 127.0.0.1 (127.0.0.1), port 1"),
              "[low] Reason: Permission denied (ports below 1024 need root or the "
              "CAP_NET_BIND_SERVICE capability)");
}
