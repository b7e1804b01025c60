#include "command.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>

CommandResult runCommand(const std::string& shellCommand) {
    CommandResult result;
    const std::string full = "exec </dev/null 2>&1; " + shellCommand;
    FILE* pipe = ::popen(full.c_str(), "r");
    if (pipe == nullptr) return result;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
    const int status = ::pclose(pipe);
    if (status != -1 && WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    return result;
}

std::string shellQuote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

std::string sanitizerEnvironment() {
    std::string out;
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
        if (const char* value = std::getenv(name)) {
            out += std::string(name) + "=" + shellQuote(value) + " ";
        }
    }
    return out;
}
