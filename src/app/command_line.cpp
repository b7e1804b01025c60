#include "app/command_line.h"

#include <unistd.h>

#include <climits>
#include <cstring>

CommandLine parseCommandLine(int argc, char** argv) {
    CommandLine result;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--headless") {
            result.headless = true;
        } else if (arg == "--config") {
            if (i + 1 >= argc) {
                result.action = CommandLine::Error;
                result.error = "option --config needs a file path";
                return result;
            }
            result.configPath = argv[++i];
        } else if (arg.rfind("--config=", 0) == 0) {
            result.configPath = arg.substr(9);
        } else if (arg == "--help" || arg == "-h") {
            result.action = CommandLine::Help;
        } else if (arg == "--version") {
            result.action = CommandLine::Version;
        } else {
            result.action = CommandLine::Error;
            result.error = "unknown option '" + arg + "' (try --help)";
            return result;
        }
    }
    return result;
}

std::string usageText() {
    return "Usage: vornel [--headless] [--config PATH]\n"
           "  --headless     run without window or tray; the log goes to standard output,\n"
           "                 SIGINT or SIGTERM stop every service and end the program\n"
           "  --config PATH  use PATH instead of brenx.ini beside the executable\n"
           "  --version      print the version and exit\n"
           "  --help         print this text and exit\n";
}

std::string defaultIniPath() {
    char path[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return "brenx.ini";
    std::string exe(path, static_cast<size_t>(n));
    size_t slash = exe.rfind('/');
    if (slash == std::string::npos) return "brenx.ini";
    return exe.substr(0, slash) + "/brenx.ini";
}
