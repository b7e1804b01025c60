// `vornel --check` over good and broken settings files: every problem printed, exit code 0
// only when the settings can run, and nothing listened on.
#include <gtest/gtest.h>

#include <cstdio>

#include "command.h"
#include "controller_harness.h"
#include "loopback.h"
#include "temp_dir.h"
#include "test_certs.h"
#include "vornel_process.h"

namespace {

std::string tunnel(const std::string& label, int inport, const std::string& extra = {},
                   const std::string& inhost = "127.0.0.1") {
    return label + "|0|" + inhost + "|" + std::to_string(inport) + "|127.0.0.1|8080" + extra;
}

}  // namespace

// Each case rewrites or removes the one settings file and runs the real binary with --check. It
// expects exit code 0 for settings that can run and 1 otherwise, and looks for each expected line
// in the output.
TEST(CheckCommand, GoodAndBrokenSettingsFiles) {
    TempDir dir;
    testcerts::writeSelfSigned(dir.file("good.pem"));
    testcerts::writeMismatched(dir.file("mismatch.pem"));
    // absent.pem is never written, so its certificate cannot be read.
    const std::string good = dir.file("good.pem"), absent = dir.file("absent.pem");
    // Two different free ports, so the two-tunnel case has no clash; the shared-port case reuses
    // `port` on purpose, with an empty inhost for its second service.
    const int port = loopback::unusedPort(), other = loopback::unusedPort();
    const std::string ini = dir.file("brenx.ini");

    // Every case's file sits at the same path `ini`, which is why the expected messages can name
    // it in advance.
    struct Case {
        const char* what;
        std::string text;  // empty: the file is not written
        int exitCode;
        std::vector<std::string> expected;  // lines that must be printed
    } cases[] = {
        {"a plain and a TLS tunnel",
         iniText(good, {tunnel("a", port), tunnel("b", other, "|1")}),
         0,
         {"Settings can run: 2 of 2 services enabled"}},
        {"an unusable certificate that no service uses is only a note",
         iniText(absent, {tunnel("a", port)}),
         0,
         {"Note: Certificate file " + absent +
          ": cannot be read: No such file or directory (no enabled service listens with SSL)"}},
        {"no file",
         "",
         1,
         {"Settings file " + ini + " cannot be read: No such file or directory",
          "Settings cannot run as they are: 1 problem"}},
        {"a typo in a key",
         iniText(good, {tunnel("a", port)}) + "enable=1\n",
         1,
         {"Settings file " + ini + ", line 13: unknown key \"enable\" in [Service-0]"}},
        {"a typo in a section",
         "[main]\ncount=1\n[service0]\nlabel=a\n",
         1,
         {"Settings file " + ini + ", line 3: unknown section [service0]"}},
        {"no services",
         "[main]\ncount=0\n",
         1,
         {"No services are defined: there is nothing to listen on"}},
        {"every service disabled",
         "[main]\ncount=1\n[Service-0]\nlabel=a\nenabled=0\n",
         1,
         {"Not one service is enabled: there is nothing to listen on"}},
        {"TLS in with a key that does not match",
         iniText(dir.file("mismatch.pem"), {tunnel("tls", port, "|1")}),
         1,
         {"Certificate file " + dir.file("mismatch.pem") +
          ": the private key does not belong to the certificate (services with sslin=1 would "
          "refuse their clients)"}},
        {"two services on one port",
         iniText(good, {tunnel("a", port), tunnel("b", port, "", "")}),
         1,
         {"[b] listens on the same port as [a]: it could not bind"}},
        {"a tunnel without a destination",
         iniText(good, {"t|0|127.0.0.1|" + std::to_string(port)}),
         1,
         {"[t] outhost is empty: a tunnel needs the host to connect to",
          "[t] outport 0 is not a port number (1 to 65535)"}},
        {"a listening address that does not resolve",
         iniText(good, {tunnel("n", port, "", "nowhere.invalid")}),
         1,
         {"[n] inhost nowhere.invalid is neither a host name that resolves nor an IPv4 address"}},
        {"a listening address of another machine",
         iniText(good, {tunnel("f", port, "", "192.0.2.1")}),
         1,
         {"[f] inhost 192.0.2.1 (192.0.2.1) is not an address of this machine"}},
        {"a port number out of range",
         iniText(good, {tunnel("p", 70000)}),
         1,
         {"[p] inport 70000 is not a port number (1 to 65535)"}},
        {"an FTP proxy needs no destination",
         iniText(good, {"ftp|1|127.0.0.1|" + std::to_string(port)}),
         0,
         {"Settings can run: 1 of 1 services enabled"}},
    };
    for (const Case& c : cases) {
        // The "no file" case comes after cases that wrote the file, so it must be removed;
        // std::remove on a path with no file only returns an error, which is ignored.
        if (c.text.empty()) {
            std::remove(ini.c_str());
        } else {
            writeFile(ini, c.text);
        }
        // Both the binary and the settings path are shell-quoted, because the whole command goes
        // to runCommand as one string.
        const CommandResult r = runCommand(shellQuote(VornelProcess::binary()) +
                                           " --check --config " + shellQuote(ini));
        EXPECT_EQ(r.exitCode, c.exitCode) << c.what << "\n" << r.output;
        // A starts-with test: the first line names the settings file even when that file does not
        // exist.
        EXPECT_EQ(r.output.rfind("Vornel v1.17, settings file " + ini + "\n", 0), 0u)
            << c.what << "\n"
            << r.output;
        for (const std::string& line : c.expected) {
            // The appended "\n" makes each expected text end a printed line, so a longer message
            // that merely begins with it does not match.
            EXPECT_NE(r.output.find(line + "\n"), std::string::npos)
                << c.what << ": missing \"" << line << "\" in\n"
                << r.output;
        }
    }
}

// A valid plain tunnel with a working echo backend. After --check exits 0, the listening port must
// refuse connections, so checking never binds.
TEST(CheckCommand, ListensOnNothing) {
    TempDir dir;
    loopback::Server backend(loopback::Server::echo());
    const int port = loopback::unusedPort();
    writeFile(dir.file("brenx.ini"), iniText("", {"a|0|127.0.0.1|" + std::to_string(port) +
                                                  "|127.0.0.1|" + std::to_string(backend.port())}));
    VornelProcess p({"--check", "--config", dir.file("brenx.ini")});
    EXPECT_EQ(p.waitExit(), 0);
    // A negative result from connectTo means the connection was refused.
    EXPECT_LT(loopback::connectTo(port), 0);
}
