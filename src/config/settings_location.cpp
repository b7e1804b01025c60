#include "config/settings_location.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace {

constexpr const char* kFileName = "brenx.ini";

bool isSet(const char* value) {
    return value != nullptr && *value != '\0';
}

std::string homeDirectory(const char* home) {
    if (isSet(home)) return home;
    // A service or su without a login shell may have no HOME; the password entry knows.
    if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && isSet(entry->pw_dir)) {
        return entry->pw_dir;
    }
    return ".";
}

// The user's own settings file. A relative XDG_CONFIG_HOME counts as unset, as the XDG
// base directory rules say.
std::string userSettingsPath(const char* xdgConfigHome, const char* home) {
    const std::string configHome = isSet(xdgConfigHome) && xdgConfigHome[0] == '/'
                                       ? std::string(xdgConfigHome)
                                       : homeDirectory(home) + "/.config";
    return configHome + "/vornel/" + kFileName;
}

}  // namespace

SettingsLocation locateSettings(const std::string& configOption, const std::string& executableDir,
                                const char* xdgConfigHome, const char* home) {
    if (!configOption.empty()) {
        // Made absolute once, so the start-up line names the file plainly.
        char cwd[PATH_MAX];
        if (configOption[0] != '/' && ::getcwd(cwd, sizeof cwd) != nullptr) {
            return {std::string(cwd) + "/" + configOption, SettingsLocation::CommandLine};
        }
        return {configOption, SettingsLocation::CommandLine};
    }
    const std::string beside = executableDir + "/" + kFileName;
    struct stat st;
    if (::stat(beside.c_str(), &st) == 0) return {beside, SettingsLocation::BesideExecutable};
    return {userSettingsPath(xdgConfigHome, home), SettingsLocation::UserConfig};
}

SettingsLocation locateSettings(const std::string& configOption) {
    return locateSettings(configOption, executableDirectory(), ::getenv("XDG_CONFIG_HOME"),
                          ::getenv("HOME"));
}

std::string executableDirectory() {
    char path[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return ".";
    const std::string exe(path, static_cast<size_t>(n));
    const size_t slash = exe.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : exe.substr(0, slash);
}

bool prepareSettingsFolder(const std::string& iniPath) {
    // Only the user's own file comes with its folder: a file named elsewhere (--config) is
    // written where it is said to be, or its save fails and says why.
    if (iniPath != userSettingsPath(::getenv("XDG_CONFIG_HOME"), ::getenv("HOME"))) return true;
    const size_t slash = iniPath.rfind('/');
    if (slash == std::string::npos || slash == 0) return true;
    const std::string folder = iniPath.substr(0, slash);
    struct stat st;
    if (::stat(folder.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    // Each missing parent in turn, from the top; ~/.config itself is usually there already.
    for (size_t at = folder.find('/', 1);; at = folder.find('/', at + 1)) {
        const std::string part = at == std::string::npos ? folder : folder.substr(0, at);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
        if (at == std::string::npos) break;
    }
    return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
