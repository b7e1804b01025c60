// Where the settings file is found, what start-up says about a file it cannot read or only
// partly understands, and the keys added later (language, controlsocket).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>

#include <filesystem>

#include "app/app_controller.h"
#include "command.h"
#include "config/ini_file.h"
#include "config/settings.h"
#include "config/settings_check.h"
#include "config/settings_location.h"
#include "controller_harness.h"
#include "temp_dir.h"
#include "vornel_process.h"

namespace {

// The text is parsed in memory and the fixed path only appears in the messages, so no file is
// opened and every message names /etc/vornel/brenx.ini.
std::vector<std::string> unread(const std::string& text) {
    IniFile ini;
    ini.parse(text);
    return unreadEntries(ini, "/etc/vornel/brenx.ini");
}

std::string at(int line, const std::string& what) {
    return "Settings file /etc/vornel/brenx.ini, line " + std::to_string(line) + ": " + what;
}

}  // namespace

TEST(SettingsLocation, CommandLineThenBesideTheExecutableThenTheUsersConfigFolder) {
    TempDir dir;
    const std::string exe = dir.file("bin"), home = dir.file("home"), xdg = dir.file("xdg");
    // Only bin is created; the xdg and home folders never exist, so the search picks them by name
    // while only the file beside the executable is checked on disk.
    std::filesystem::create_directories(exe);
    // Each case gives the --config argument, whether brenx.ini exists beside the executable, the
    // XDG_CONFIG_HOME value with nullptr for unset, and the expected path and source.
    struct Case {
        const char* what;
        std::string config;
        bool besideExists;
        const char* xdg;
        std::string expected;
        SettingsLocation::Source source;
    } cases[] = {
        {"--config wins over a file beside the executable", "/srv/v.ini", true, xdg.c_str(),
         "/srv/v.ini", SettingsLocation::CommandLine},
        {"beside the executable when it exists", "", true, xdg.c_str(), exe + "/brenx.ini",
         SettingsLocation::BesideExecutable},
        {"XDG_CONFIG_HOME next", "", false, xdg.c_str(), xdg + "/vornel/brenx.ini",
         SettingsLocation::UserConfig},
        {"~/.config without XDG_CONFIG_HOME", "", false, nullptr,
         home + "/.config/vornel/brenx.ini", SettingsLocation::UserConfig},
        {"an empty XDG_CONFIG_HOME counts as unset", "", false, "",
         home + "/.config/vornel/brenx.ini", SettingsLocation::UserConfig},
        {"a relative XDG_CONFIG_HOME is ignored", "", false, "relative/dir",
         home + "/.config/vornel/brenx.ini", SettingsLocation::UserConfig},
    };
    // The cases share one folder, so each writes or removes the file beside the executable first
    // rather than depending on the previous case.
    for (const Case& c : cases) {
        if (c.besideExists) {
            writeFile(exe + "/brenx.ini", "[main]\n");
        } else {
            std::filesystem::remove(exe + "/brenx.ini");
        }
        // The environment values are passed in as arguments, so this loop never touches the
        // process environment.
        const SettingsLocation found = locateSettings(c.config, exe, c.xdg, home.c_str());
        EXPECT_EQ(found.path, c.expected) << c.what;
        EXPECT_EQ(found.source, c.source) << c.what;
    }
    // A relative --config is made absolute against the current folder.
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    // For example, with a current folder of /work, "my.ini" becomes "/work/my.ini".
    EXPECT_EQ(locateSettings("my.ini", exe, nullptr, home.c_str()).path,
              std::string(cwd) + "/my.ini");
}

// The real program, copied into a folder of its own, with a controlled environment: the
// start-up line of --check names the file it found.
TEST(SettingsLocation, TheProgramFollowsTheSearchOrder) {
    TempDir dir;
    const std::string bin = dir.file("bin"), home = dir.file("home");
    std::filesystem::create_directories(bin);
    std::filesystem::create_directories(home);
    // The copy sits in a folder the test controls, so bin is the place searched as "beside the
    // executable".
    std::filesystem::copy_file(VornelProcess::binary(), bin + "/vornel");
    // env -i clears the environment except the sanitizer settings, HOME and the one extra
    // variable, so nothing from the caller's environment changes the search; the result is the
    // first line that --check prints.
    auto settingsLine = [&](const std::string& env, const std::string& args) {
        const CommandResult r =
            runCommand("env -i " + sanitizerEnvironment() + "HOME=" + shellQuote(home) + " " + env +
                       " " + shellQuote(bin + "/vornel") + " --check " + args);
        // When the output has no newline, find gives npos and substr keeps the whole output.
        return r.output.substr(0, r.output.find('\n'));
    };
    const std::string prefix = "Vornel v1.17, settings file ";
    // With no XDG_CONFIG_HOME and nothing beside the binary, the file falls under HOME.
    EXPECT_EQ(settingsLine("", ""), prefix + home + "/.config/vornel/brenx.ini");
    EXPECT_EQ(settingsLine("XDG_CONFIG_HOME=" + dir.file("xdg"), ""),
              prefix + dir.file("xdg") + "/vornel/brenx.ini");
    // From here on the file beside the binary exists and wins over XDG_CONFIG_HOME, and the last
    // call shows that --config still wins over it.
    writeFile(bin + "/brenx.ini", "[main]\n");
    EXPECT_EQ(settingsLine("XDG_CONFIG_HOME=" + dir.file("xdg"), ""), prefix + bin + "/brenx.ini");
    EXPECT_EQ(settingsLine("", "--config " + shellQuote(dir.file("other.ini"))),
              prefix + dir.file("other.ini"));
}

TEST(SettingsLocation, TheFirstSaveCreatesTheFileAndItsFolder) {
    TempDir dir;
    // The user's own file, by XDG_CONFIG_HOME for the length of the test.
    const char* oldConfigHome = std::getenv("XDG_CONFIG_HOME");
    // The old value is copied before setenv, because setenv may change the memory that getenv's
    // pointer refers to.
    const std::string kept = oldConfigHome != nullptr ? oldConfigHome : "";
    ::setenv("XDG_CONFIG_HOME", dir.file("config").c_str(), 1);
    const std::string path = dir.file("config/vornel/brenx.ini");
    EventLoop loop;
    TestView view(loop);
    {
        AppController app(view, path);
        app.setLanguage("en");
        // The values read back below show that this call saved certfile and autominimize, together
        // with the language set just before.
        app.applyGeneralSettings(0, 1, "/etc/ssl/vornel.pem", "");
    }
    struct stat st;
    ASSERT_EQ(::stat(dir.file("config/vornel").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);  // the user's own settings stay the user's
    Settings back;
    SettingsStore::load(back, path);
    EXPECT_EQ(back.certfile, "/etc/ssl/vornel.pem");
    EXPECT_EQ(back.autominimize, 1);
    EXPECT_EQ(back.language, "en");
    // A folder that cannot be made is reported by the save's result.
    writeFile(dir.file("plainfile"), "");
    ::setenv("XDG_CONFIG_HOME", dir.file("plainfile").c_str(), 1);
    // XDG_CONFIG_HOME now names a plain file, so no folder can be made under it and the result is
    // false.
    EXPECT_FALSE(prepareSettingsFolder(dir.file("plainfile/vornel/brenx.ini")));
    // A file named elsewhere (--config) gets no folder made for it.
    EXPECT_TRUE(prepareSettingsFolder(dir.file("elsewhere/brenx.ini")));
    EXPECT_NE(::stat(dir.file("elsewhere").c_str(), &st), 0);
    // Puts XDG_CONFIG_HOME back as it was, unsetting it again when it was unset before the test.
    if (oldConfigHome != nullptr) {
        ::setenv("XDG_CONFIG_HOME", kept.c_str(), 1);
    } else {
        ::unsetenv("XDG_CONFIG_HOME");
    }
}

// Keys that files written before them lack: a save adds them only once they hold something
// other than their default, and keeps them from then on.
TEST(SettingsFile, LaterMainKeysAreWrittenOnlyOnceChosen) {
    // Each case gives the key, a pointer to its Settings member, the value load gives when the key
    // is absent, and a different value to choose.
    struct Case {
        const char* key;
        std::string Settings::*field;
        std::string defaultValue;
        std::string chosen;
    } cases[] = {{"language", &Settings::language, "ja", "auto"},
                 {"controlsocket", &Settings::controlsocket, "", "/run/vornel/control"}};
    for (const Case& c : cases) {
        TempDir dir;
        const std::string path = dir.file("brenx.ini");
        const std::string key = c.key;
        // The file holds neither key, like a file written before they existed.
        writeFile(path, "[main]\ncount=0\n");
        Settings s;
        SettingsStore::load(s, path);
        EXPECT_EQ(s.*c.field, c.defaultValue) << key;
        ASSERT_TRUE(SettingsStore::save(s, path));
        // A save while the value is still the default must not add the key.
        EXPECT_EQ(readFile(path).find(key), std::string::npos) << key;
        s.*c.field = c.chosen;
        ASSERT_TRUE(SettingsStore::save(s, path));
        EXPECT_NE(readFile(path).find(key + "=" + c.chosen + "\n"), std::string::npos) << key;
        Settings back;
        SettingsStore::load(back, path);
        EXPECT_EQ(back.*c.field, c.chosen) << key;
        s.*c.field = c.defaultValue;  // back to the default: the key stays, with the new value
        ASSERT_TRUE(SettingsStore::save(s, path));
        EXPECT_NE(readFile(path).find(key + "=" + c.defaultValue + "\n"), std::string::npos) << key;
    }
}

TEST(SettingsFile, EntriesVornelDoesNotReadAreNamedWithTheirLine) {
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::string> expected;
    } cases[] = {
        {"every known key, any letter case",
         "[main]\ncount=1\nCertFile=x\nlogfile=\nautohide=0\nautominimize=0\nlanguage=en\n"
         "handshaketimeout=5\nidletimeout=0\nmaxconnections=9\ncontrolsocket=/run/v\n"
         "; a comment\n# another\n\n[SERVICE-0]\nlabel=a\ntype=0\ninhost=\ninport=1\n"
         "outhost=b\noutport=2\nenabled=1\nsslin=0\nsslout=0\nftpreject=0\nftptype=0\n"
         "maxconn=3\nftpdata=1\nftpallow=x\ncertfile=y\nverify=1\ncafile=z\nverifyname=n\n"
         "clientca=c\n",
         {}},
        {"a typo in a key",
         "[main]\ncount=1\n[Service-0]\nenable=1\n",
         {at(4, "unknown key \"enable\" in [Service-0]")}},
        {"a typo in a section name",
         "[main]\ncount=1\n[service0]\nenabled=1\n",
         {at(3, "unknown section [service0]")}},
        {"a service key in [main]",
         "[main]\ninport=80\n",
         {at(2, "unknown key \"inport\" in [main]")}},
        {"a section beyond count",
         "[main]\ncount=1\n[Service-0]\n[Service-1]\nlabel=x\n",
         {at(4, "section [Service-1] is not read: [main] count is 1")}},
        {"leading zeros are another section",
         "[main]\ncount=2\n[Service-01]\n",
         {at(3, "unknown section [Service-01]")}},
        {"a key before any section",
         "count=1\n[main]\n",
         {at(1, "key \"count\" is outside any section")}},
        {"a repeated section and key",
         "[main]\ncount=0\ncount=1\n[main]\nlogfile=x\n",
         {at(3, "key \"count\" appears again in [main]; the first one counts"),
          at(4, "section [main] appears again; only the first one is read")}},
        {"a line that is nothing",
         "[main]\nthis is not a setting\n",
         {at(2, "not a section, a key=value line or a comment")}},
    };
    for (const Case& c : cases) EXPECT_EQ(unread(c.text), c.expected) << c.what;

    // A file of junk is reported in part, with a count of the rest.
    std::string junk = "[main]\n";
    for (int i = 0; i < 1000; ++i) junk += "junk" + std::to_string(i) + "=1\n";
    const std::vector<std::string> lines = unread(junk);
    // Only kMaxUnreadReported entries are named, each with its line, and one more line counts the
    // 1000 - kMaxUnreadReported left out.
    ASSERT_EQ(lines.size(), kMaxUnreadReported + 1);
    EXPECT_EQ(lines.front(), at(2, "unknown key \"junk0\" in [main]"));
    EXPECT_EQ(lines.back(),
              "Settings file /etc/vornel/brenx.ini: " + std::to_string(1000 - kMaxUnreadReported) +
                  " more entries that Vornel does not read");
}

TEST(SettingsFile, AFileThatCannotBeReadIsNamedWithTheReason) {
    TempDir dir;
    writeFile(dir.file("good.ini"), "[main]\n");
    writeFile(dir.file("empty.ini"), "");
    EXPECT_EQ(settingsFileProblem(dir.file("good.ini"), true), "");
    // An empty file counts as readable, not as a problem.
    EXPECT_EQ(settingsFileProblem(dir.file("empty.ini"), true), "");
    EXPECT_EQ(
        settingsFileProblem(dir.file("absent.ini"), true),
        "Settings file " + dir.file("absent.ini") + " cannot be read: No such file or directory");
    // The second argument decides how an absent file reads: with true it is an error with the
    // system's reason, with false a note that the defaults apply until the first save.
    EXPECT_EQ(settingsFileProblem(dir.file("absent.ini"), false),
              "Settings file " + dir.file("absent.ini") +
                  " does not exist yet: the defaults apply until the first save creates it");
    // A directory gets the reason from trying to read it, even when the second argument is false.
    EXPECT_EQ(settingsFileProblem(dir.path(), false),
              "Settings file " + dir.path() + " cannot be read: Is a directory");
    // Root can read a file with no permission bits, so the case below cannot fail there; the
    // checks above have already run before the skip.
    if (::geteuid() == 0) {
        GTEST_SKIP() << "running as root: every file is readable, the permission case is "
                        "left out";
    }
    writeFile(dir.file("locked.ini"), "[main]\n");
    ::chmod(dir.file("locked.ini").c_str(), 0);
    // chmod to 0 removed every permission bit, so reading fails with the system's reason.
    EXPECT_EQ(settingsFileProblem(dir.file("locked.ini"), true),
              "Settings file " + dir.file("locked.ini") + " cannot be read: Permission denied");
}
