/*
 * Runs shell commands and reaps child processes for the tests. runCommand captures a command's
 * combined output and exit code through popen. shellQuote and sanitizerEnvironment build
 * single-quoted shell text. reapChild waits on a pidfd until a child ends or a deadline passes.
 */
#include "command.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

CommandResult runCommand(const std::string& shellCommand) {
    CommandResult result;
    // exec applies both redirections to the shell itself, so every later command reads /dev/null
    // and its standard error goes into the pipe beside standard output.
    const std::string full = "exec </dev/null 2>&1; " + shellCommand;
    FILE* pipe = ::popen(full.c_str(), "r");
    if (pipe == nullptr) return result;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
    const int status = ::pclose(pipe);
    // A popen failure, a failed pclose or an end by signal leaves exitCode at -1.
    if (status != -1 && WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    return result;
}

std::string shellQuote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            // Closes the quote, adds an escaped quote and reopens it, so it's becomes 'it'\''s'.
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

bool reapChild(pid_t pid, std::chrono::milliseconds timeout, int& status, rusage* usage) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + timeout;
    // Readable once the child has ended.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    bool ended = false;
    for (;;) {
        if (::wait4(pid, &status, WNOHANG, usage) == pid) {
            ended = true;
            break;
        }
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // Without a pidfd, only the single WNOHANG check above is made before the child is killed.
        if (left <= 0 || pidfd < 0) break;
        pollfd p{pidfd, POLLIN, 0};
        // EINTR just repeats the loop; readiness or the poll time-out leads back to another wait4
        // check.
        if (::poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) break;
    }
    if (pidfd >= 0) ::close(pidfd);
    if (ended) return true;
    ::kill(pid, SIGKILL);
    ::wait4(pid, &status, 0, usage);
    return false;
}
