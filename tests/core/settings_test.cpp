// Settings load and save through the INI file.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include "config/ini_file.h"
#include "config/settings.h"
#include "controller_harness.h"
#include "temp_dir.h"
#include "vornel_process.h"

namespace {

// Writes the text to brenx.ini in the given folder and loads it into a default-constructed
// Settings; every call overwrites the same file, so one TempDir can serve a whole loop of cases.
Settings loadText(const TempDir& dir, const std::string& text) {
    writeFile(dir.file("brenx.ini"), text);
    Settings s;
    SettingsStore::load(s, dir.file("brenx.ini"));
    return s;
}

// Starts from ServiceDefinition::makeNew(), so every field other than label and inport keeps the
// value makeNew gives; the round-trip comparisons below rely on those defaults surviving save and
// load.
ServiceDefinition named(const std::string& label, int inport) {
    ServiceDefinition s = ServiceDefinition::makeNew();
    s.label = label;
    s.inport = inport;
    return s;
}

}  // namespace

// The expected values record what Settings holds when no file exists: the default certificate
// path, no log file, both window flags 0 and no services.
TEST(SettingsLoad, MissingFileGivesDefaults) {
    TempDir dir;
    Settings s;
    // The load result is not checked: a missing file must simply leave the defaults in place.
    SettingsStore::load(s, dir.file("absent.ini"));
    EXPECT_EQ(s.certfile, "./pellarin.pem");
    EXPECT_EQ(s.logfile, "");
    EXPECT_EQ(s.autohide, 0);
    EXPECT_EQ(s.autominimize, 0);
    EXPECT_TRUE(s.services.empty());
}

// count in [main] alone decides how many services are built: Service-5 lies beyond count=2 and is
// ignored, while the missing Service-1 is still created from defaults.
TEST(SettingsLoad, MissingSectionsTakeDefaultsAndCountDecides) {
    TempDir dir;
    Settings s = loadText(dir,
                          "[main]\ncount=2\n[Service-0]\nlabel=first\ninport=70000\nenabled=1\n"
                          "[Service-5]\nlabel=ignored\n");
    ASSERT_EQ(s.services.size(), 2u);
    EXPECT_EQ(s.services[0].label, "first");
    EXPECT_EQ(s.services[0].inport, 70000);  // kept whole; the listener uses the low 16 bits
    // An absent label loads as "error"; TextAndIntegerRules shows that a label present but empty
    // stays empty.
    EXPECT_EQ(s.services[1].label, "error");
    EXPECT_EQ(s.services[1].enabled, 0);
    EXPECT_EQ(s.services[1].inhost, "");
    EXPECT_EQ(s.services[1].outport, 0);
}

// Zero, negative, non-numeric and empty counts give no services; 2000000000 is capped at 4096; "
// +2x" reads the blanks, sign and digits and stops at x, giving 2. Only Service-0 exists, so the 2
// and 4096 cases also show missing sections being filled in.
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

// Section and key names match without regard to case ([MAIN], CertFile, COUNT, service-0), lines
// starting with ';' are skipped, and blanks around '=' and around the value are trimmed.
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
    // The leading integer of "-12abc" is taken with its sign and the rest dropped; the load
    // applies no range check, so a negative port comes back as it was.
    EXPECT_EQ(s.services[0].inport, -12);
    EXPECT_EQ(s.services[0].outhost, "host.example");
    EXPECT_EQ(s.services[0].type, 7);
    EXPECT_EQ(s.services[0].sslin, 1);
}

// For type=1 the loader discards outhost and outport even when the file gives them, and the save
// still writes both keys, one empty and one as 0.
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
    // getString returns its default only when the key is absent, so "" here proves that an empty
    // outhost line was written rather than left out.
    EXPECT_EQ(ini.getString("Service-0", "outhost", "missing"), "");
    EXPECT_EQ(ini.getString("Service-0", "outport", "missing"), "0");
}

// Keys added after the first release (maxconn, ftpdata) load as 0 when absent and are written
// only while they hold something else, so the files of users who never set them stay as they
// were.
TEST(SettingsSave, LaterServiceKeysAreWrittenOnlyWhenSet) {
    TempDir dir;
    Settings s = loadText(dir,
                          "[main]\ncount=2\n[Service-0]\nlabel=plain\ntype=1\n"
                          "[Service-1]\nlabel=data\ntype=1\nmaxconn=4\nftpdata=1\n");
    ASSERT_EQ(s.services.size(), 2u);
    EXPECT_EQ(s.services[0].ftpdata, 0);
    EXPECT_EQ(s.services[0].maxconn, 0);
    EXPECT_EQ(s.services[1].ftpdata, 1);
    EXPECT_EQ(s.services[1].maxconn, 4);
    // The two services differ in label as well; the copy below differs in ftpdata alone, proving
    // that equality looks at the later keys too, which the round-trip comparisons elsewhere depend
    // on.
    EXPECT_NE(s.services[0], s.services[1]);
    ServiceDefinition changed = s.services[1];
    changed.ftpdata = 0;
    EXPECT_NE(changed, s.services[1]);

    ASSERT_TRUE(SettingsStore::save(s, dir.file("brenx.ini")));
    IniFile ini;
    ASSERT_TRUE(ini.load(dir.file("brenx.ini")));
    std::string value;
    // This overload returns false when the key is absent: Service-0, holding zeroes, got no
    // ftpdata or maxconn line.
    EXPECT_FALSE(ini.getString("Service-0", "ftpdata", value));
    EXPECT_FALSE(ini.getString("Service-0", "maxconn", value));
    EXPECT_EQ(ini.getString("Service-1", "ftpdata", "missing"), "1");
    EXPECT_EQ(ini.getString("Service-1", "maxconn", "missing"), "4");

    // The file on disk now has ftpdata=1; saving a 0 over it must remove that line, not merely
    // leave it unwritten, since the save edits the existing file.
    s.services[1].ftpdata = 0;
    ASSERT_TRUE(SettingsStore::save(s, dir.file("brenx.ini")));
    ASSERT_TRUE(ini.load(dir.file("brenx.ini")));
    EXPECT_FALSE(ini.getString("Service-1", "ftpdata", value));
}

// The old file holds five services plus lines the settings do not own: a comment, an [other]
// section and an extra key in [main]. Saving three services must keep the foreign lines and drop
// Service-3 and Service-4.
TEST(SettingsSave, ShorterListRemovesOldSectionsAndKeepsOtherLines) {
    TempDir dir;
    std::string old = "# kept comment\n[other]\nkey=value\n[main]\ncount=5\nextra=1\n";
    for (int n = 0; n < 5; ++n)
        old += "[Service-" + std::to_string(n) + "]\nlabel=old" + std::to_string(n) + "\n";
    writeFile(dir.file("brenx.ini"), old);
    Settings s;
    // The inport of 70000 checks that values wider than 16 bits survive a save and a load.
    s.services = {named("a", 1), named("b", 2), named("c", 70000)};
    SettingsStore::save(s, dir.file("brenx.ini"));

    std::string text = readFile(dir.file("brenx.ini"));
    EXPECT_NE(text.find("# kept comment"), std::string::npos);
    EXPECT_NE(text.find("[other]\nkey=value"), std::string::npos);
    EXPECT_EQ(text.find("Service-3"), std::string::npos);
    EXPECT_EQ(text.find("Service-4"), std::string::npos);
    // No "old" anywhere means the labels of Service-0 to Service-2 were replaced in place, not
    // written beside the old ones.
    EXPECT_EQ(text.find("old"), std::string::npos);

    Settings back;
    SettingsStore::load(back, dir.file("brenx.ini"));
    ASSERT_EQ(back.services.size(), 3u);
    // Needs every field that makeNew sets to survive the save and the load unchanged.
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(back.services[i], s.services[i]);
    EXPECT_EQ(back.services[2].inport, 70000);

    // The keys of a section are written in their fixed order.
    size_t section = text.find("[Service-0]");
    const char* keys[] = {"inhost=",  "outhost=", "label=",     "inport=", "outport=", "type=",
                          "ftptype=", "enabled=", "ftpreject=", "sslin=",  "sslout="};
    // Each key is searched from where the one before it was found, so the test fails if a key is
    // missing after [Service-0] or comes before the key listed ahead of it.
    size_t at = section;
    for (const char* key : keys) {
        size_t next = text.find(key, at);
        ASSERT_NE(next, std::string::npos) << key;
        at = next;
    }
}

// An empty list must remove every Service-N section and still write count=0 into [main].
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

// A label and a log file path holding line breaks must not become extra lines of the file: after
// the round trip there is still one service and autominimize is still 0, not the 99 and 1 the
// texts spell out.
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

// Each bad content (empty, a block of non-text bytes, 100000 '[' characters, lines with empty
// names) must load without failing and leave the defaults.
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

// Names match without regard to case and keep the file's own spelling ("Count", "[main]"); a
// changed value is rewritten without blanks around '=', a new key goes after the last key of its
// section and before the blank line, a new section goes at the end, and deleteSection removes the
// header with its keys.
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

namespace {

// One service with inport 2121, whose label tells which save wrote the file.
Settings oneService(const std::string& label) {
    Settings s;
    s.services = {named(label, 2121)};
    return s;
}

// Returns the text stored in the link itself, not the resolved path, or an empty string when
// readlink fails (no such file, or not a link); readlink adds no terminating zero, so the length n
// is used.
std::string linkTarget(const std::string& path) {
    char buffer[4096];
    ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
    return n < 0 ? std::string() : std::string(buffer, static_cast<size_t>(n));
}

}  // namespace

// brenx.ini may be a symbolic link (to a file kept elsewhere, say): a save writes the file
// that the link names, and the link stays a link.
TEST(SettingsSave, ThroughASymbolicLinkWritesTheLinkedFile) {
    struct Case {
        const char* what;
        std::string target;  // relative to the link's folder, or absolute
        std::string via;     // a second link the first one points to, if any
        // False gives a dangling link: the save must create the file the link names.
        bool targetExists;
    };
    TempDir dir;
    // The link targets live in this subfolder so that relative links need a folder part.
    ASSERT_EQ(::mkdir(dir.file("real").c_str(), 0700), 0);
    const Case cases[] = {
        {"relative", "real/a.ini", "", true},
        {"absolute", dir.file("real/b.ini"), "", true},
        {"link to a link", "real/c.ini", "middle.ini", true},
        {"dangling: the file is made", "real/d.ini", "", false},
    };
    for (const Case& c : cases) {
        // The links from the previous case are removed so symlink() can create them anew; unlink
        // errors on a first pass, when nothing exists, are ignored.
        const std::string link = dir.file("brenx.ini");
        ::unlink(link.c_str());
        ::unlink(dir.file("middle.ini").c_str());
        // symlink() stores c.target as written, and a relative link resolves against the link's
        // folder, which is dir, so the test resolves it the same way to find the real file.
        const std::string target = c.target[0] == '/' ? c.target : dir.file(c.target);
        // The "; kept" first line lets the test see that the save edited the existing target
        // rather than writing a fresh file.
        if (c.targetExists) writeFile(target, "; kept\n[main]\ncount=0\n");
        if (c.via.empty()) {
            ASSERT_EQ(::symlink(c.target.c_str(), link.c_str()), 0);
        } else {
            ASSERT_EQ(::symlink(c.target.c_str(), dir.file(c.via).c_str()), 0);
            ASSERT_EQ(::symlink(c.via.c_str(), link.c_str()), 0);
        }
        std::string why;
        EXPECT_TRUE(SettingsStore::save(oneService(c.what), link, &why)) << c.what << ": " << why;

        // The link must still hold the same text: the save wrote through it rather than replacing
        // it with a regular file.
        EXPECT_EQ(linkTarget(link), c.via.empty() ? c.target : c.via) << c.what;
        Settings back;
        SettingsStore::load(back, target);
        ASSERT_EQ(back.services.size(), 1u) << c.what;
        EXPECT_EQ(back.services[0].label, c.what);
        if (c.targetExists) {
            // rfind with start 0 returning 0 means the file begins with "; kept\n".
            EXPECT_EQ(readFile(target).rfind("; kept\n", 0), 0u) << c.what;
        }
    }
}

// A save replaces the file with one that has the old one's mode, owner and group.
TEST(SettingsSave, KeepsModeOwnerAndGroup) {
    TempDir dir;
    const std::string path = dir.file("brenx.ini");
    writeFile(path, "[main]\ncount=0\n");
    // An unusual mode, so a replacement file created with default permissions would fail the check
    // below.
    ASSERT_EQ(::chmod(path.c_str(), 0604), 0);
    // Only the super-user can give a file away; others keep their own ids.
    const uid_t owner = ::geteuid() == 0 ? 65534 : ::geteuid();
    const gid_t group = ::geteuid() == 0 ? 65534 : ::getegid();
    ASSERT_EQ(::chown(path.c_str(), owner, group), 0);
    std::string why;
    ASSERT_TRUE(SettingsStore::save(oneService("x"), path, &why)) << why;
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Masking with 07777 keeps the permission bits together with setuid, setgid and sticky, and
    // drops the file type.
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    EXPECT_EQ(st.st_uid, owner);
    EXPECT_EQ(st.st_gid, group);
    EXPECT_NE(readFile(path).find("label=x"), std::string::npos);
}

// The temporary file is a new file of its own: a link planted where a fixed temporary name
// would be is never followed.
TEST(SettingsSave, PlantedLinkBesideTheFileIsNeverFollowed) {
    // A link named brenx.ini.tmp points at another file; the save must neither write through it
    // nor remove it, and must still write the real file.
    TempDir dir;
    const std::string path = dir.file("brenx.ini");
    writeFile(path, "[main]\ncount=0\n");
    writeFile(dir.file("victim"), "untouched\n");
    ASSERT_EQ(::symlink(dir.file("victim").c_str(), (path + ".tmp").c_str()), 0);
    std::string why;
    ASSERT_TRUE(SettingsStore::save(oneService("x"), path, &why)) << why;
    EXPECT_EQ(readFile(dir.file("victim")), "untouched\n");
    // The planted link still names the victim, so the save did not replace it either.
    EXPECT_EQ(linkTarget(path + ".tmp"), dir.file("victim"));
    EXPECT_NE(readFile(path).find("label=x"), std::string::npos);
}

// A save that fails says why and leaves the old file as it was, with no temporary file left.
TEST(SettingsSave, FailureLeavesTheOldFileWholeAndSaysWhy) {
    TempDir dir;
    const std::string path = dir.file("brenx.ini");
    const std::string old = "; the old file\n[main]\ncount=0\n";
    writeFile(path, old);
    Settings big = oneService("x");
    // With 201 services the new text far exceeds the 1000-byte limit below, while the small old
    // file fits within it.
    for (int i = 0; i < 200; ++i) big.services.push_back(named("service " + std::to_string(i), i));

    struct Case {
        const char* what;
        std::string path;
        bool limitFileSize;
        const char* reason;
    } cases[] = {
        {"folder missing", dir.file("missing/brenx.ini"), false, "No such file or directory"},
        {"file too large to write", path, true, "File too large"},
    };
    // Each case saves and restores the file size limit and the SIGXFSZ handler around the save;
    // ignoring SIGXFSZ makes a write past the limit fail with "File too large" instead of ending
    // the process.
    for (const Case& c : cases) {
        rlimit before{};
        ::getrlimit(RLIMIT_FSIZE, &before);
        auto oldSignal = std::signal(SIGXFSZ, SIG_IGN);
        if (c.limitFileSize) {
            rlimit small = before;
            small.rlim_cur = 1000;  // the old file fits, the new one does not
            ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        }
        std::string why;
        // The "folder missing" case saves to another path, so the old file must be untouched
        // anyway; the size case saves over the old file itself.
        const bool saved = SettingsStore::save(big, c.path, &why);
        ::setrlimit(RLIMIT_FSIZE, &before);
        std::signal(SIGXFSZ, oldSignal);
        EXPECT_FALSE(saved) << c.what;
        EXPECT_NE(why.find(c.reason), std::string::npos) << c.what << ": " << why;
        // Both cases compare the original file byte for byte with its old text.
        EXPECT_EQ(readFile(path), old) << c.what;
    }
    // After both failures the folder must hold only brenx.ini; entries starting with '.' are
    // skipped, which covers "." and "..".
    DIR* folder = ::opendir(dir.path().c_str());
    ASSERT_NE(folder, nullptr);
    std::vector<std::string> names;
    while (dirent* e = ::readdir(folder)) {
        if (e->d_name[0] != '.') names.push_back(e->d_name);
    }
    ::closedir(folder);
    EXPECT_EQ(names, std::vector<std::string>{"brenx.ini"});
}

// A file of millions of empty lines (16 MiB of line ends) is read by the real program without
// holding hundreds of megabytes; and saving keeps every line of a file as it was.
TEST(IniFile, MillionsOfEmptyLinesTakeLittleMemory) {
    TempDir dir;
    writeFile(dir.file("empty-lines.ini"), std::string(IniFile::kMaxFileSize, '\n'));
    writeFile(dir.file("small.ini"), "\n");
    // Runs the program headless on the given file, waits for the line it prints when there are no
    // services, expects exit code 1 and returns its peak resident size in KiB.
    auto peakKb = [&](const std::string& ini) {
        VornelProcess p({"--headless", "--config", dir.file(ini)});
        EXPECT_TRUE(p.waitForLine("No services defined !", 1, std::chrono::seconds(20)));
        EXPECT_EQ(p.waitExit(), 1);  // headless, with nothing to listen on
        return p.peakRssKb();
    };
    const long small = peakKb("small.ini");
    // The small file gives the baseline, so the difference measures only what reading the large
    // file costs.
    const long big = peakKb("empty-lines.ini");
    ASSERT_GT(small, 0);
    // The file itself is 16 MiB; one string per line took 545 MB.
    EXPECT_LT(big - small, 100 * 1024) << "small " << small << " KiB, big " << big << " KiB";
}

// Each case loads, sets count=7 in [main] and adds [new] k=v. A new key goes after the last
// non-blank line of its section, before blank or whitespace-only separator lines; runs of blank
// lines stay; CR LF becomes LF and a missing final line end is added; a file without [main] gets
// it appended, then [new].
TEST(IniFile, SaveKeepsEveryLineItDoesNotChange) {
    struct Case {
        const char* what;
        std::string before;
        std::string after;  // once count in [main] is set to 7 and [new] k=v added
    } cases[] = {
        {"runs of empty lines", "\n\n[main]\n\n\ncount=1\n\n\n\n[x]\n\n",
         "\n\n[main]\n\n\ncount=7\n\n\n\n[x]\n\n[new]\nk=v\n"},
        {"key added before blank separator lines", "[main]\na=1\n\n  \n\n[x]\n",
         "[main]\na=1\ncount=7\n\n  \n\n[x]\n[new]\nk=v\n"},
        {"section of blank lines only", "[main]\n\n\t\n[x]\n",
         "[main]\ncount=7\n\n\t\n[x]\n[new]\nk=v\n"},
        {"CR LF and no final line end", "[main]\r\n\r\ncount=1\r\n\r\nz=2",
         "[main]\n\ncount=7\n\nz=2\n[new]\nk=v\n"},
        {"nothing but line ends", "\n\n\n", "\n\n\n[main]\ncount=7\n[new]\nk=v\n"},
    };
    // A fresh folder per case, so no case sees another's file.
    for (const Case& c : cases) {
        TempDir dir;
        writeFile(dir.file("a.ini"), c.before);
        IniFile ini;
        ASSERT_TRUE(ini.load(dir.file("a.ini")));
        ini.setInt("main", "count", 7);
        ini.setString("new", "k", "v");
        std::string why;
        // On failure save fills why, which is printed with the assertion.
        ASSERT_TRUE(ini.save(dir.file("a.ini"), &why)) << why;
        EXPECT_EQ(readFile(dir.file("a.ini")), c.after) << c.what;
    }
}

// When the dialogs' settings cannot be saved, the log says so with the file and the reason,
// and the window shows it in a message box; the settings in use are the new ones.
TEST(SettingsSave, FailureIsLoggedAndShownWhenTheDialogsSave) {
    // The harness starts with a certificate path that does not exist and no services; the "No
    // services defined !" line shows the settings were loaded.
    ControllerHarness h(iniText("/nonexistent.pem", {}));
    h.start();
    ASSERT_TRUE(h.waitForLine("No services defined !"));
    const std::string ini = h.path("brenx.ini");
    // brenx.ini becomes a relative link into a folder that does not exist; the expected message
    // names that folder, so the temporary file is made beside the linked file and its creation
    // fails there.
    ASSERT_EQ(::unlink(ini.c_str()), 0);
    ASSERT_EQ(::symlink("missing/brenx.ini", ini.c_str()), 0);
    const std::string expected = "Unable to save the settings to " + ini +
                                 ": cannot create a temporary file in " + h.path("missing") +
                                 ": No such file or directory";

    // The new general settings take effect even though saving them fails: autominimize is 1
    // afterwards.
    h.app->applyGeneralSettings(0, 1, "/nonexistent.pem", "");
    EXPECT_TRUE(h.waitForLine(expected));
    EXPECT_TRUE(h.waitFor([&] { return h.view.messageBoxes.size() == 1; }));
    EXPECT_EQ(h.app->settings().autominimize, 1);

    std::vector<ServiceDefinition> list = {named("kept in memory", 0)};
    list[0].enabled = 0;
    // applyServices is called again until it returns true, within waitFor's time.
    EXPECT_TRUE(h.waitFor([&] { return h.app->applyServices(list); }));
    // The same message, file and reason included, must appear a second time, now for the services.
    EXPECT_TRUE(h.waitForLine(expected, 2));
    EXPECT_TRUE(h.waitFor([&] { return h.view.messageBoxes.size() == 2; }));
    EXPECT_EQ(h.view.messageBoxes, (std::vector<std::string>{expected, expected}));
    ASSERT_EQ(h.app->settings().services.size(), 1u);
    // The failed saves left the link as it was.
    EXPECT_EQ(linkTarget(ini), "missing/brenx.ini");
}
