#pragma once

#include <string>

// A shell command run to its end, with its standard output and standard error together.
struct CommandResult {
    int exitCode = -1;  // -1 when it did not exit normally
    std::string output;
};

// Runs `shellCommand` with /bin/sh, standard input from /dev/null.
CommandResult runCommand(const std::string& shellCommand);

// Quotes `text` for the shell.
std::string shellQuote(const std::string& text);

// "NAME=VALUE " for each sanitizer option variable that is set, quoted, to pass on through
// `env -i` so a child under a clean environment still runs with the test pass's options.
std::string sanitizerEnvironment();
