#pragma once

#include <string>

// What the command line asks for.
struct CommandLine {
    enum Action { Run, Help, Version, Check, Error };
    Action action = Run;
    bool headless = false;
    std::string configPath;  // empty: the settings file is searched for
    std::string error;       // for Error: the one-line message
};

CommandLine parseCommandLine(int argc, char** argv);
// The --help text: options, where the settings file is found, signals, exit codes.
std::string usageText();
