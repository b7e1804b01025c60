// `cmake --install` into a staging folder: every file in its place, the desktop entry valid,
// the icons drawn like the window's in every size, the man page complete and clean, the
// example settings file read without complaint, the systemd units as the service needs them.
#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <filesystem>
#include <string>

#include "command.h"
#include "temp_dir.h"
#include "ui/vornel_icons.h"

namespace fs = std::filesystem;

namespace {

// The tree is installed once for every test of this program.
class StagingInstall : public ::testing::Test {
  protected:
    // Runs `cmake --install` only once for the whole suite, with DESTDIR naming the temporary
    // folder, so every install destination lands below it. The results are kept in static members
    // because the fixture object is rebuilt for each test.
    static void SetUpTestSuite() {
        stage_ = new TempDir;
        // VORNEL_BUILD_DIR is the configured build tree. Both paths are shell-quoted, so a folder
        // name with spaces still reaches cmake as one argument.
        const CommandResult r = runCommand("DESTDIR=" + shellQuote(stage_->path()) +
                                           " cmake --install " + shellQuote(VORNEL_BUILD_DIR));
        installOutput_ = new std::string(r.output);
        // A failed install is not asserted here. It is only recorded, so each test can report it
        // with cmake's output in SetUp.
        installed_ = r.exitCode == 0;
    }
    // Runs after the last test of the suite and deletes what SetUpTestSuite allocated.
    static void TearDownTestSuite() {
        delete stage_;
        delete installOutput_;
    }
    // When the install failed, each test stops at once and prints cmake's output, instead of
    // failing on every missing file one by one.
    void SetUp() override { ASSERT_TRUE(installed_) << *installOutput_; }

    // A path below the staging folder: prefix-relative, or absolute when it starts with '/'.
    static std::string at(const std::string& path) {
        // Absolute paths go straight below the stage, so "/etc/x" becomes stage + "/etc/x". Any
        // other path goes below the stage plus prefix, so "bin/vornel" becomes stage +
        // VORNEL_PREFIX + "/bin/vornel".
        if (!path.empty() && path[0] == '/') return stage_->path() + path;
        // `VORNEL_PREFIX "/"` relies on literal concatenation, so VORNEL_PREFIX must expand to a
        // string literal.
        return stage_->path() + VORNEL_PREFIX "/" + path;
    }

    static TempDir* stage_;
    static std::string* installOutput_;
    static bool installed_;
};

// These stay null or false until SetUpTestSuite runs.
TempDir* StagingInstall::stage_ = nullptr;
std::string* StagingInstall::installOutput_ = nullptr;
bool StagingInstall::installed_ = false;

// These are the hicolor bitmap sizes. Each must exist as NxN/apps/vornel.png and must match the
// drawn icon pixel for pixel.
const int kIconSizes[] = {16, 22, 24, 32, 48, 64, 128, 256};

// Share of pixels whose colour differs by more than `tolerance` in any channel.
double differingShare(const QImage& a, const QImage& b, int tolerance) {
    // Images of different sizes count as wholly different, and 1.0 fails any share threshold below
    // 1.
    if (a.size() != b.size()) return 1.0;
    // Both images are brought to one 32-bit format, so a palette PNG and an RGB image are compared
    // channel by channel on equal terms.
    const QImage x = a.convertToFormat(QImage::Format_ARGB32);
    const QImage y = b.convertToFormat(QImage::Format_ARGB32);
    long differing = 0;
    for (int row = 0; row < x.height(); ++row) {
        for (int col = 0; col < x.width(); ++col) {
            const QRgb p = x.pixel(col, row), q = y.pixel(col, row);
            // One channel past the tolerance marks the pixel. With tolerance 48, red 200 against
            // 240 passes (40) but 200 against 250 fails (50); with tolerance 0, any difference
            // fails.
            if (std::abs(qRed(p) - qRed(q)) > tolerance ||
                std::abs(qGreen(p) - qGreen(q)) > tolerance ||
                std::abs(qBlue(p) - qBlue(q)) > tolerance ||
                std::abs(qAlpha(p) - qAlpha(q)) > tolerance) {
                ++differing;
            }
        }
    }
    // For a 256 by 256 image there are 65536 pixels, so a share below 0.06 allows at most 3932
    // differing pixels.
    return static_cast<double>(differing) / (x.width() * x.height());
}

}  // namespace

TEST_F(StagingInstall, EveryFileIsInItsPlace) {
    for (const std::string& file :
         {std::string("bin/vornel"), std::string("share/applications/vornel.desktop"),
          std::string("share/man/man1/vornel.1.gz"),
          std::string("share/doc/vornel/examples/brenx.ini"),
          std::string("share/icons/hicolor/scalable/apps/vornel.svg"),
          std::string("lib/systemd/system/vornel.service"),
          std::string("lib/systemd/user/vornel.service"),
          std::string(VORNEL_CONFIG_DIR "/brenx.ini")}) {
        // The install output is printed with each missing file, because a wrong destination in the
        // install rules shows there.
        EXPECT_TRUE(fs::is_regular_file(at(file))) << file << "\n" << *installOutput_;
    }
    for (int size : kIconSizes) {
        EXPECT_TRUE(fs::is_regular_file(at("share/icons/hicolor/" + std::to_string(size) + "x" +
                                           std::to_string(size) + "/apps/vornel.png")))
            << size;
    }
    // Runs the staged copy, so this proves the installed binary starts from its installed place.
    // The version line must match exactly, trailing newline included.
    const CommandResult version = runCommand(shellQuote(at("bin/vornel")) + " --version");
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.output, "Vornel v" VORNEL_VERSION "\n");
}

TEST_F(StagingInstall, TheDesktopEntryIsValidAndNamesTheProgramAndIcon) {
    const std::string entry = at("share/applications/vornel.desktop");
    // Requires both exit status 0 and empty output, so even a hint from desktop-file-validate
    // fails the test.
    const CommandResult r = runCommand("desktop-file-validate " + shellQuote(entry));
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(r.output, "");  // not even a hint
    const std::string text = readFile(entry);
    // The newlines on both sides make this match a whole line only. "TryExec=vornel" or
    // "Exec=vornel %U" would not satisfy it.
    EXPECT_NE(text.find("\nExec=vornel\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nIcon=vornel\n"), std::string::npos) << text;
}

TEST_F(StagingInstall, TheIconsAreTheApplicationIconInEverySize) {
    for (int size : kIconSizes) {
        const std::string file = at("share/icons/hicolor/" + std::to_string(size) + "x" +
                                    std::to_string(size) + "/apps/vornel.png");
        QImage installed(QString::fromStdString(file));
        ASSERT_FALSE(installed.isNull()) << file;
        EXPECT_EQ(installed.size(), QSize(size, size));
        // Tolerance 0 and an expected share of exactly 0.0 require each installed PNG to equal the
        // image drawn by drawImage for the same size and colour argument.
        EXPECT_EQ(differingShare(installed,
                                 vornel_icons::drawImage(size, vornel_icons::kIdleLowerHalf), 0),
                  0.0)
            << size;
    }
    // The scalable icon, drawn by an SVG renderer, looks like the bitmap of the same size:
    // only the anti-aliased edges may differ.
    TempDir dir;
    // The SVG is rasterised at two sizes by rsvg-convert and compared against the bitmap drawn at
    // that size.
    for (int size : {64, 256}) {
        const std::string png = dir.file("svg-" + std::to_string(size) + ".png");
        const CommandResult r =
            runCommand("rsvg-convert -w " + std::to_string(size) + " -h " + std::to_string(size) +
                       " " + shellQuote(at("share/icons/hicolor/scalable/apps/vornel.svg")) +
                       " -o " + shellQuote(png));
        ASSERT_EQ(r.exitCode, 0) << r.output;
        const QImage rendered(QString::fromStdString(png));
        EXPECT_LT(differingShare(rendered,
                                 vornel_icons::drawImage(size, vornel_icons::kIdleLowerHalf), 48),
                  0.06)
            << size;
        // Samples one pixel that must be exactly kIdleLowerHalf. For size 256 it is (25, 179); for
        // 64 it is (6, 44), using integer division. QColor::rgb() carries alpha 0xff, so the pixel
        // must also be opaque.
        EXPECT_EQ(rendered.pixelColor(size / 10, size * 7 / 10).rgb(),
                  vornel_icons::kIdleLowerHalf);
    }
}

TEST_F(StagingInstall, TheManPageCoversOptionsSettingsSignalsFilesAndExitCodes) {
    const std::string page = at("share/man/man1/vornel.1.gz");
    // The redirections run in order: stderr goes to the captured stdout, then stdout goes to
    // /dev/null. Only the warnings are left to compare with "". LC_ALL and MANWIDTH fix the layout
    // on every machine.
    const CommandResult warnings = runCommand("LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l " +
                                              shellQuote(page) + " 2>&1 >/dev/null");
    EXPECT_EQ(warnings.output, "");
    CommandResult r = runCommand("LC_ALL=C.UTF-8 MANWIDTH=80 man -l " + shellQuote(page) +
                                 " 2>/dev/null | tr -s ' \\n' '  '");
    EXPECT_EQ(r.exitCode, 0);
    for (const char* part : {"NAME",
                             "SYNOPSIS",
                             "OPTIONS",
                             "--headless",
                             "--config",
                             "--check",
                             "--version",
                             "SETTINGS FILE",
                             "~/.config/vornel/brenx.ini",
                             "XDG_CONFIG_HOME",
                             "SETTINGS",
                             "certfile",
                             "logfile",
                             "language",
                             "inhost",
                             "ftpreject",
                             "SIGNALS",
                             "SIGHUP",
                             "SIGTERM",
                             "--ctl",
                             "controlsocket",
                             "CONTROL SOCKET",
                             "cut",
                             "--json",
                             "EXIT STATUS",
                             "FILES",
                             "/etc/vornel/brenx.ini",
                             "EXAMPLES",
                             "systemctl reload vornel"}) {
        // This is a plain substring search, so each entry only proves presence. "SETTINGS" is also
        // met inside "SETTINGS FILE".
        EXPECT_NE(r.output.find(part), std::string::npos) << part;
    }
}

TEST_F(StagingInstall, TheExampleSettingsAreReadWithoutComplaint) {
    TempDir dir;
    const std::string vornel = shellQuote(at("bin/vornel"));
    for (const std::string& example :
         {at("share/doc/vornel/examples/brenx.ini"), at(VORNEL_CONFIG_DIR "/brenx.ini")}) {
        // Both the documentation copy and the installed settings file must give the same result
        // under --check: exit status 1 and this exact report.
        const CommandResult r = runCommand(vornel + " --check --config " + shellQuote(example));
        // Its one service is switched off; the certificate it names is not made yet.
        EXPECT_EQ(r.exitCode, 1) << r.output;
        EXPECT_EQ(r.output, "Vornel v1.17, settings file " + example +
                                "\nNot one service is enabled: there is nothing to listen on\n"
                                "Note: Certificate file /etc/vornel/vornel.pem: cannot be read: "
                                "No such file or directory (no enabled service listens with SSL)\n"
                                "Settings cannot run as they are: 1 problem\n");
    }
    // Switched on, without TLS towards the client, it can run.
    std::string text = readFile(at("share/doc/vornel/examples/brenx.ini"));
    // The lengths 10, 8 and 12 are those of the searched texts, so each call swaps exactly the
    // matched key line. If a key is missing, find gives npos and replace throws std::out_of_range,
    // which fails the test.
    text.replace(text.find("\nenabled=0"), 10, "\nenabled=1");
    text.replace(text.find("\nsslin=1"), 8, "\nsslin=0");
    text.replace(text.find("\ninport=8443"), 12, "\ninport=0");
    // The edited copy goes to a temporary folder, so the staged files stay as installed.
    writeFile(dir.file("brenx.ini"), text);
    const CommandResult r =
        runCommand(vornel + " --check --config " + shellQuote(dir.file("brenx.ini")));
    EXPECT_EQ(r.exitCode, 0) << r.output;
}

TEST_F(StagingInstall, TheUnitsRunHeadlessHardenedAndReloadOnSighup) {
    const std::string system = readFile(at("lib/systemd/system/vornel.service"));
    for (const std::string& line :
         {std::string("ExecStart=" VORNEL_PREFIX
                      "/bin/vornel --headless --config " VORNEL_CONFIG_DIR "/brenx.ini"),
          std::string("ExecReload=/bin/kill -HUP $MAINPID"), std::string("User=vornel"),
          std::string("AmbientCapabilities=CAP_NET_BIND_SERVICE"),
          std::string("CapabilityBoundingSet=CAP_NET_BIND_SERVICE"),
          std::string("NoNewPrivileges=yes"), std::string("ProtectSystem=strict"),
          std::string("ProtectHome=yes"), std::string("PrivateTmp=yes"),
          std::string("RuntimeDirectory=vornel"), std::string("WantedBy=multi-user.target")}) {
        // Each unit setting must appear as a complete line of its own.
        EXPECT_NE(system.find("\n" + line + "\n"), std::string::npos) << line;
    }
    // The system service's settings name its control socket in its runtime folder.
    EXPECT_NE(readFile(at(VORNEL_CONFIG_DIR "/brenx.ini")).find("\ncontrolsocket=/run/vornel/"),
              std::string::npos);
    const std::string user = readFile(at("lib/systemd/user/vornel.service"));
    // Unlike the system unit, the user unit's ExecStart is matched with no --config. Any extra
    // argument on that line would fail the match.
    EXPECT_NE(user.find("\nExecStart=" VORNEL_PREFIX "/bin/vornel --headless\n"),
              std::string::npos);
    EXPECT_NE(user.find("\nExecReload=/bin/kill -HUP $MAINPID\n"), std::string::npos);
    EXPECT_NE(user.find("\nWantedBy=default.target\n"), std::string::npos);
}
