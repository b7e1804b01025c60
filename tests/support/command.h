#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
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

// Waits for the child `pid` to end within `timeout`, on a pidfd (no polling), and reaps it:
// its wait status in `status`, its resource use in `usage` when given. A child still running
// at the time-out is killed and reaped; then false.
bool reapChild(pid_t pid, std::chrono::milliseconds timeout, int& status, rusage* usage = nullptr);
