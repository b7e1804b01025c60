#pragma once

#include <string>
#include <vector>

// What the command line asks for.
struct CommandLine {
    enum Action { Run, Help, Version, Check, Control, Error };
    Action action = Run;
    bool headless = false;
    std::string configPath;  // empty: the settings file is searched for
    std::string error;       // for Error: the one-line message
    // For Control (--ctl PATH COMMAND [ARGS]): the socket and the command with its words.
    std::string controlPath;
    std::vector<std::string> controlCommand;
};

CommandLine parseCommandLine(int argc, char** argv);
// The --help text: options, where the settings file is found, signals, exit codes.
std::string usageText();
