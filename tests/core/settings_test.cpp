// Settings load and save through the INI file.
#include <gtest/gtest.h>

#include "config/ini_file.h"
#include "config/settings.h"
#include "temp_dir.h"

namespace {

Settings loadText(const TempDir& dir, const std::string& text) {
    writeFile(dir.file("brenx.ini"), text);
    Settings s;
    SettingsStore::load(s, dir.file("brenx.ini"));
    return s;
}

ServiceDefinition named(const std::string& label, int inport) {
    ServiceDefinition s = ServiceDefinition::makeNew();
    s.label = label;
    s.inport = inport;
    return s;
}

}  // namespace

TEST(SettingsLoad, MissingFileGivesDefaults) {
    TempDir dir;
    Settings s;
    SettingsStore::load(s, dir.file("absent.ini"));
    EXPECT_EQ(s.certfile, "./pellarin.pem");
    EXPECT_EQ(s.logfile, "");
    EXPECT_EQ(s.autohide, 0);
    EXPECT_EQ(s.autominimize, 0);
    EXPECT_TRUE(s.services.empty());
}

TEST(SettingsLoad, MissingSectionsTakeDefaultsAndCountDecides) {
    TempDir dir;
    Settings s = loadText(dir,
                          "[main]\ncount=2\n[Service-0]\nlabel=first\ninport=70000\nenabled=1\n"
                          "[Service-5]\nlabel=ignored\n");
    ASSERT_EQ(s.services.size(), 2u);
    EXPECT_EQ(s.services[0].label, "first");
    EXPECT_EQ(s.services[0].inport, 70000);  // kept whole; the listener uses the low 16 bits
    EXPECT_EQ(s.services[1].label, "error");
    EXPECT_EQ(s.services[1].enabled, 0);
    EXPECT_EQ(s.services[1].inhost, "");
    EXPECT_EQ(s.services[1].outport, 0);
}

TEST(SettingsLoad, CountZeroNegativeOrAbsurd) {
    TempDir dir;
    struct Case {
        const char* count;
        size_t expected;
    } cases[] = {{"0", 0}, {"-3", 0}, {"junk", 0}, {"", 0}, {"2000000000", 4096}, {" +2x", 2}};
    for (const Case& c : cases) {
        Settings s =
            loadText(dir, std::string("[main]\ncount=") + c.count + "\n[Service-0]\nlabel=a\n");
        EXPECT_EQ(s.services.size(), c.expected) << "count=" << c.count;
    }
}

TEST(SettingsLoad, TextAndIntegerRules) {
    TempDir dir;
    Settings s =
        loadText(dir,
                 "; comment\n[MAIN]\nCertFile = \"/etc/x.pem\"\nlogfile=\nautominimize= 1\n"
                 "COUNT=1\n[service-0]\nlabel=\ninport=-12abc\nOutHost= host.example \n"
                 "type=7\nsslin=1\n");
    EXPECT_EQ(s.certfile, "/etc/x.pem");  // one pair of quotes dropped, blanks trimmed
    EXPECT_EQ(s.logfile, "");
    EXPECT_EQ(s.autominimize, 1);
    ASSERT_EQ(s.services.size(), 1u);
    EXPECT_EQ(s.services[0].label, "");  // present but empty: not "error"
    EXPECT_EQ(s.services[0].inport, -12);
    EXPECT_EQ(s.services[0].outhost, "host.example");
    EXPECT_EQ(s.services[0].type, 7);
    EXPECT_EQ(s.services[0].sslin, 1);
}

TEST(SettingsLoad, FtpProxyDropsItsDestinationAndSaveWritesItEmpty) {
    TempDir dir;
    Settings s = loadText(dir,
                          "[main]\ncount=1\n[Service-0]\nlabel=ftp\ntype=1\nouthost=ftp.example\n"
                          "outport=21\n");
    ASSERT_EQ(s.services.size(), 1u);
    EXPECT_EQ(s.services[0].outhost, "");
    EXPECT_EQ(s.services[0].outport, 0);
    SettingsStore::save(s, dir.file("brenx.ini"));
    IniFile ini;
    ASSERT_TRUE(ini.load(dir.file("brenx.ini")));
    EXPECT_EQ(ini.getString("Service-0", "outhost", "missing"), "");
    EXPECT_EQ(ini.getString("Service-0", "outport", "missing"), "0");
}

TEST(SettingsSave, ShorterListRemovesOldSectionsAndKeepsOtherLines) {
    TempDir dir;
    std::string old = "# kept comment\n[other]\nkey=value\n[main]\ncount=5\nextra=1\n";
    for (int n = 0; n < 5; ++n)
        old += "[Service-" + std::to_string(n) + "]\nlabel=old" + std::to_string(n) + "\n";
    writeFile(dir.file("brenx.ini"), old);
    Settings s;
    s.services = {named("a", 1), named("b", 2), named("c", 70000)};
    SettingsStore::save(s, dir.file("brenx.ini"));

    std::string text = readFile(dir.file("brenx.ini"));
    EXPECT_NE(text.find("# kept comment"), std::string::npos);
    EXPECT_NE(text.find("[other]\nkey=value"), std::string::npos);
    EXPECT_EQ(text.find("Service-3"), std::string::npos);
    EXPECT_EQ(text.find("Service-4"), std::string::npos);
    EXPECT_EQ(text.find("old"), std::string::npos);

    Settings back;
    SettingsStore::load(back, dir.file("brenx.ini"));
    ASSERT_EQ(back.services.size(), 3u);
    for (size_t i = 0; i < 3; ++i)
        EXPECT_TRUE(back.services[i].samePersistentFields(s.services[i]));
    EXPECT_EQ(back.services[2].inport, 70000);

    // The keys of a section are written in their fixed order.
    size_t section = text.find("[Service-0]");
    const char* keys[] = {"inhost=",  "outhost=", "label=",     "inport=", "outport=", "type=",
                          "ftptype=", "enabled=", "ftpreject=", "sslin=",  "sslout="};
    size_t at = section;
    for (const char* key : keys) {
        size_t next = text.find(key, at);
        ASSERT_NE(next, std::string::npos) << key;
        at = next;
    }
}

TEST(SettingsSave, EmptyListRemovesEverySection) {
    TempDir dir;
    writeFile(dir.file("brenx.ini"),
              "[main]\ncount=2\n[Service-0]\nlabel=a\n[Service-1]\nlabel=b\n");
    Settings s;
    SettingsStore::save(s, dir.file("brenx.ini"));
    std::string text = readFile(dir.file("brenx.ini"));
    EXPECT_EQ(text.find("Service-"), std::string::npos);
    EXPECT_NE(text.find("count=0"), std::string::npos);
}

TEST(SettingsSave, LineBreaksInTextsCannotAddKeys) {
    TempDir dir;
    Settings s;
    s.services = {named("evil\n[main]\ncount=99", 1)};
    s.logfile = "a\r\nautominimize=1";
    SettingsStore::save(s, dir.file("brenx.ini"));
    Settings back;
    SettingsStore::load(back, dir.file("brenx.ini"));
    EXPECT_EQ(back.services.size(), 1u);
    EXPECT_EQ(back.autominimize, 0);
}

TEST(IniFile, BadFilesLoadAsEmpty) {
    TempDir dir;
    std::string binary;
    for (int i = 0; i < 4096; ++i) binary += static_cast<char>((i * 37) & 0xFF);
    const std::string cases[] = {"", binary, std::string(100000, '['), "=\n=\n[\n]\n[]\n=x\n"};
    for (const std::string& text : cases) {
        Settings s = loadText(dir, text);
        EXPECT_EQ(s.certfile, "./pellarin.pem");
        EXPECT_TRUE(s.services.empty());
    }
}

TEST(IniFile, WritesReplaceInPlaceAndAddToSection) {
    IniFile ini;
    TempDir dir;
    writeFile(dir.file("a.ini"), "[main]\nCount = 3\n\n[Service-0]\nlabel=x\n");
    ASSERT_TRUE(ini.load(dir.file("a.ini")));
    ini.setInt("MAIN", "count", 4);
    ini.setString("main", "logfile", "/tmp/l");
    ini.setString("new", "k", "v");
    ini.deleteSection("service-0");
    ASSERT_TRUE(ini.save(dir.file("a.ini")));
    EXPECT_EQ(readFile(dir.file("a.ini")), "[main]\nCount=4\nlogfile=/tmp/l\n\n[new]\nk=v\n");
}
