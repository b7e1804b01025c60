#pragma once

#include <string>

// Where the settings file lives. In order: the file named by --config; brenx.ini beside the
// executable when that file exists (an unpacked copy keeps its settings with it); otherwise
// the user's own file, $XDG_CONFIG_HOME/vornel/brenx.ini or ~/.config/vornel/brenx.ini,
// which the first save creates together with its folder. Worked out once at start-up.
struct SettingsLocation {
    enum Source { CommandLine, BesideExecutable, UserConfig };
    std::string path;
    Source source = CommandLine;
};

// The search itself, on given inputs: `configOption` is --config's value (empty when not
// given), `executableDir` the folder of the running program, `xdgConfigHome` and `home` the
// environment's values (null or empty when unset).
SettingsLocation locateSettings(const std::string& configOption, const std::string& executableDir,
                                const char* xdgConfigHome, const char* home);
// The same for this process: its executable's folder and its environment.
SettingsLocation locateSettings(const std::string& configOption);

// The folder of the running executable (from /proc/self/exe), or "." when unknown.
std::string executableDirectory();

// When `iniPath` is the user's own settings file: creates its folder (with its parents,
// private to the user) if it does not exist yet. Returns false when it could not be made.
// Any other path is left as it is.
bool prepareSettingsFolder(const std::string& iniPath);
