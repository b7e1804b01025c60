// The trust and reach keys in the settings file: loaded and saved like the others, written
// only when set, known to the unknown-key check, named in a reload's change list, and
// checked by --check; a file without them is written back as it was.
#include <gtest/gtest.h>

#include "app/settings_reload.h"
#include "command.h"
#include "config/ini_file.h"
#include "config/settings.h"
#include "config/settings_check.h"
#include "controller_harness.h"
#include "temp_dir.h"
#include "test_certs.h"
#include "vornel_process.h"

namespace {

// Service-0 sets every per-service trust key and Service-1 sets verify and an ftpallow list, while
// [main] adds only cafile to the certfile it already had; count=2 matches the two service
// sections.
const char* const kWithTrustKeys =
    "[main]\n"
    "certfile=/etc/vornel/main.pem\n"
    "cafile=/etc/vornel/ca.pem\n"
    "count=2\n"
    "[Service-0]\n"
    "label=out\n"
    "sslin=1\n"
    "sslout=1\n"
    "certfile=/etc/vornel/out.pem\n"
    "clientca=/etc/vornel/clients.pem\n"
    "verify=1\n"
    "cafile=/etc/vornel/out-ca\n"
    "verifyname=backend.example\n"
    "[Service-1]\n"
    "label=ftp\n"
    "type=1\n"
    "verify=1\n"
    "ftpallow=ftp.example.org:21, [2001:db8::1]\n";

// Each new key is checked on its own field after a load, then the whole service list makes a round
// trip through a second file, and last the default-valued keys must drop out of a save.
TEST(TrustSettings, LoadAndSaveTheNewKeys) {
    TempDir dir;
    writeFile(dir.file("brenx.ini"), kWithTrustKeys);
    Settings settings;
    SettingsStore::load(settings, dir.file("brenx.ini"));
    EXPECT_EQ(settings.cafile, "/etc/vornel/ca.pem");
    // ASSERT rather than EXPECT, since both indexes are used below.
    ASSERT_EQ(settings.services.size(), 2u);
    const ServiceDefinition& out = settings.services[0];
    EXPECT_EQ(out.certfile, "/etc/vornel/out.pem");
    EXPECT_EQ(out.clientca, "/etc/vornel/clients.pem");
    EXPECT_EQ(out.verify, 1);
    EXPECT_EQ(out.cafile, "/etc/vornel/out-ca");
    EXPECT_EQ(out.verifyname, "backend.example");
    // The ftpallow list comes back as the raw text, with the space after the comma and the IPv6
    // brackets kept.
    EXPECT_EQ(settings.services[1].ftpallow, "ftp.example.org:21, [2001:db8::1]");

    // Written back, into a new file, the same values come back.
    ASSERT_TRUE(SettingsStore::save(settings, dir.file("copy.ini")));
    Settings again;
    SettingsStore::load(again, dir.file("copy.ini"));
    EXPECT_EQ(again.cafile, settings.cafile);
    // Comparing whole ServiceDefinitions with == makes any field lost on the way through the file
    // fail the test, not just the ones checked above.
    EXPECT_TRUE(again.services == settings.services);

    // A service key back at its default is left out, like every later key of a service.
    settings.services[0].verify = 0;
    settings.services[1].verify = 0;
    settings.services[0].clientca.clear();
    ASSERT_TRUE(SettingsStore::save(settings, dir.file("brenx.ini")));
    const std::string text = readFile(dir.file("brenx.ini"));
    EXPECT_EQ(text.find("verify="), std::string::npos) << text;
    EXPECT_EQ(text.find("clientca="), std::string::npos) << text;
    // verifyname keeps its value, so it must still be written even though verify beside it is not.
    EXPECT_NE(text.find("verifyname=backend.example"), std::string::npos) << text;
}

// iniText writes the file without any of the new keys, so a load followed by a save must not add
// any of them.
TEST(TrustSettings, AFileWithoutTheNewKeysIsWrittenBackWithoutThem) {
    TempDir dir;
    const std::string ini =
        iniText("/x.pem", {"a|0|127.0.0.1|9080|127.0.0.1|80|1|1", "f|1|127.0.0.1|2121"});
    writeFile(dir.file("brenx.ini"), ini);
    Settings settings;
    SettingsStore::load(settings, dir.file("brenx.ini"));
    ASSERT_TRUE(SettingsStore::save(settings, dir.file("brenx.ini")));
    const std::string text = readFile(dir.file("brenx.ini"));
    // The bare names match anywhere in the text, values included, and "verify" also covers
    // "verifyname".
    for (const char* key : {"cafile", "clientca", "verify", "verifyname", "ftpallow"}) {
        EXPECT_EQ(text.find(key), std::string::npos) << key << " in\n" << text;
    }
    // certfile only as the [main] key it always was.
    EXPECT_EQ(text.find("certfile="), text.rfind("certfile=")) << text;
}

// A second [main] header is appended, so exactly one unread entry is expected; every trust key in
// kWithTrustKeys must therefore count as read in its section.
TEST(TrustSettings, TheUnknownKeyCheckKnowsThemInTheirSections) {
    TempDir dir;
    writeFile(dir.file("brenx.ini"), std::string(kWithTrustKeys) + "[main]\n");
    IniFile good;
    good.load(dir.file("brenx.ini"));
    const std::vector<std::string> lines = unreadEntries(good, dir.file("brenx.ini"));
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);  // the repeated [main]

    // Only cafile means anything in [main]: the others are per service.
    IniFile misplaced;
    misplaced.parse("[main]\ncafile=/x\nverify=1\nclientca=/y\ncount=0\n");
    EXPECT_EQ(unreadEntries(misplaced, "f.ini"),
              (std::vector<std::string>{"Settings file f.ini, line 3: unknown key \"verify\" in "
                                        "[main]",
                                        "Settings file f.ini, line 4: unknown key \"clientca\" "
                                        "in [main]"}));
}

TEST(TrustSettings, AReloadNamesChangedKeysAndACaFileChangeRestartsTheListener) {
    ServiceDefinition before = ServiceDefinition::makeNew();
    ServiceDefinition after = before;
    after.verify = 1;
    after.cafile = "/ca.pem";
    after.ftpallow = "h:21";
    // Only the three changed fields are named, in the order verify, cafile, ftpallow, and an empty
    // old value prints as "(empty)".
    EXPECT_EQ(describeServiceChanges({before}, {after}),
              (std::vector<std::string>{"Reload: [new] changed: verify 0 -> 1, cafile (empty) -> "
                                        "/ca.pem, ftpallow (empty) -> h:21"}));

    // The same one-service text is used before and after the reload, so the cafile line is the
    // only difference the reload can see.
    ControllerHarness h(iniText("/nonexistent.pem", {"a|0|127.0.0.1|0|127.0.0.1|9"}));
    h.start();
    ASSERT_TRUE(h.waitForLine("[a] Listening on 127.0.0.1 (127.0.0.1), port 0"));
    writeFile(h.path("brenx.ini"),
              iniText("/nonexistent.pem", {"a|0|127.0.0.1|0|127.0.0.1|9"}, {}, "cafile=/ca.pem\n"));
    h.app->reloadSettings();
    // The reload reports the [main] cafile change on its own line, without a service name.
    EXPECT_TRUE(h.waitForLine("Reload: cafile (empty) -> /ca.pem"))
        << ::testing::PrintToString(h.view.lines());
    // The listening line has to appear again after the reload, which is what shows the listener
    // was started anew.
    EXPECT_TRUE(h.waitForLine("[a] Listening on 127.0.0.1 (127.0.0.1), port 0", 2));
    ASSERT_TRUE(h.shutdown());
}

// Four problems are expected: a missing certificate and a missing client CA for [in], a missing CA
// file for [out], and one bad ftpallow item for [ftp]; [fine] points at a readable CA file and
// must stay silent.
TEST(TrustSettings, CheckReportsUnusableFilesAndRulesAndTakesIpv6Addresses) {
    TempDir dir;
    testcerts::writeSelfSigned(dir.file("good.pem"));
    const std::string good = dir.file("good.pem"), absent = dir.file("absent.pem");
    const std::string ini = dir.file("brenx.ini");
    writeFile(ini, "[main]\ncertfile=" + good + "\ncount=4\n" +
                       "[Service-0]\nlabel=in\nenabled=1\ninhost=127.0.0.1\ninport=0\n"
                       "outhost=127.0.0.1\noutport=80\nsslin=1\ncertfile=" +
                       absent + "\nclientca=" + absent +
                       "\n"
                       "[Service-1]\nlabel=out\nenabled=1\ninhost=::\ninport=0\n"
                       "outhost=::1\noutport=80\nsslout=1\nverify=1\ncafile=" +
                       absent +
                       "\n"
                       "[Service-2]\nlabel=ftp\nenabled=1\ntype=1\ninhost=[::1]\ninport=0\n"
                       "ftpallow=ok:21, bad:port\n"
                       "[Service-3]\nlabel=fine\nenabled=1\ninhost=127.0.0.1\ninport=0\n"
                       "outhost=localhost\noutport=443\nsslout=1\nverify=1\ncafile=" +
                       good + "\n");
    // The real binary runs with --check and exits 1 because problems were found.
    const CommandResult r =
        runCommand(shellQuote(VornelProcess::binary()) + " --check --config " + shellQuote(ini));
    EXPECT_EQ(r.exitCode, 1) << r.output;
    const std::string missing = ": cannot be read: No such file or directory";
    for (const std::string& line : {
             "[in] Certificate file " + absent + missing + " (its clients would be refused)",
             "[in] Client CA file " + absent + missing + " (its clients would be refused)",
             "[out] CA file " + absent + missing + " (no server certificate could be verified)",
             std::string("[ftp] ftpallow item \"bad:port\" is not a host, host:port or "
                         "[IPv6]:port"),
             std::string("Settings cannot run as they are: 4 problems"),
         }) {
        // The trailing newline requires each message to end where the expected text ends, so a
        // longer message does not pass.
        EXPECT_NE(r.output.find(line + "\n"), std::string::npos)
            << "missing \"" << line << "\" in\n"
            << r.output;
    }
    // "\n[fine]" matches only a line that starts with that service name.
    EXPECT_EQ(r.output.find("\n[fine]"), std::string::npos) << r.output;
    // The services listen on "::" and "[::1]" and connect to "::1", so any inhost complaint would
    // mean an IPv6 address had been rejected.
    EXPECT_EQ(r.output.find("inhost"), std::string::npos) << r.output;  // IPv6 ones are fine
}

}  // namespace
