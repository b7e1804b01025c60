#pragma once

#include <string>

// What the command line asks for.
struct CommandLine {
    enum Action { Run, Help, Version, Error };
    Action action = Run;
    bool headless = false;
    std::string configPath;  // empty: brenx.ini beside the executable
    std::string error;       // for Error: the one-line message
};

CommandLine parseCommandLine(int argc, char** argv);
std::string usageText();
// brenx.ini in the directory of the running executable.
std::string defaultIniPath();
