/*
 * Starts the child with fork and execve, with its standard output and error on pipes and, if
 * asked, its standard input on a pipe or pseudo-terminal, then collects the output on two reader
 * threads. readLoop splits standard output into lines_ and appends standard error unchanged to
 * stderr_, both under mutex_. It signals changed_ after each output chunk so the wait methods
 * check their predicates again. waitExit reaps the child, records its status and peak memory, then
 * joins the readers so all output is in before callers read it. The destructor kills a child that
 * has not been reaped and joins the threads before closing the remaining descriptors.
 */
#include "vornel_process.h"

#include "command.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#ifndef VORNEL_BINARY
#error "VORNEL_BINARY must name the built vornel executable"
#endif

// VORNEL_BINARY comes from the build; the #error above stops compilation without it.
std::string VornelProcess::binary() {
    return VORNEL_BINARY;
}

namespace {

// The environment of this process with `changes` applied ("NAME=value" sets, "NAME" removes).
std::vector<std::string> changedEnvironment(const std::vector<std::string>& changes) {
    // Any change, with or without '=', drops the inherited entry of that name; only entries with
    // '=' are added back at the end. Example: {"LANG=C","HOME"} removes LANG and HOME and appends
    // "LANG=C".
    std::vector<std::string> result;
    auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        bool changed = false;
        for (const auto& c : changes) changed = changed || nameOf(c) == nameOf(entry);
        if (!changed) result.push_back(entry);
    }
    for (const auto& c : changes) {
        if (c.find('=') != std::string::npos) result.push_back(c);
    }
    return result;
}

}  // namespace

VornelProcess::VornelProcess(const std::vector<std::string>& args, const Options& options) {
    int out[2], err[2];
    // O_CLOEXEC keeps these ends out of the exec'd program. dup2 onto 0, 1 and 2 clears the flag
    // on the copies, so only those survive execve.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    int childInput = -1;
    std::string terminal;
    if (options.input == Options::Input::OpenPipe) {
        int in[2];
        if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        childInput = in[0];
        inputFd_ = in[1];
    } else if (options.input == Options::Input::Terminal) {
        // O_NOCTTY keeps the test process from taking this terminal as its own controlling
        // terminal.
        inputFd_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[128];
        if (inputFd_ < 0 || ::grantpt(inputFd_) != 0 || ::unlockpt(inputFd_) != 0 ||
            ::ptsname_r(inputFd_, name, sizeof name) != 0)
            throw std::runtime_error("pseudo-terminal");
        terminal = name;
    }
    // Everything the child needs is made before fork: it only calls what is safe there.
    std::string bin = options.program.empty() ? binary() : options.program;
    // execve needs non-const char*, so the arguments are copied into strings whose data() can be
    // pointed at. argv[0] is the program path.
    std::vector<std::string> argStrings = args;
    std::vector<char*> argv;
    argv.push_back(bin.data());
    for (auto& a : argStrings) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStrings = changedEnvironment(options.environment);
    std::vector<char*> envp;
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
        // A new session has no controlling terminal. That lets the open of the slave below, made
        // without O_NOCTTY, make it the controlling terminal.
        if (options.input != Options::Input::Inherit) ::setsid();
        if (!terminal.empty()) childInput = ::open(terminal.c_str(), O_RDWR);  // controlling
        if (childInput >= 0) ::dup2(childInput, 0);
        if (options.openFileLimit > 0) {
            // Soft and hard limits are set to the same value, so the child cannot raise its limit
            // again.
            const auto n = static_cast<rlim_t>(options.openFileLimit);
            rlimit limit{n, n};
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::execve(bin.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    // The parent closes its copies of the child's ends, so the readers see end of file once the
    // child exits.
    if (childInput >= 0) ::close(childInput);
    ::close(out[1]);
    ::close(err[1]);
    if (options.output == Options::Output::Unread) {
        // The read end stays open but unread, so once the pipe buffer fills, the child's writes
        // block instead of failing.
        unreadFd_ = out[0];
    } else {
        outReader_ = std::thread([this, fd = out[0]] { readLoop(fd, true); });
    }
    errReader_ = std::thread([this, fd = err[0]] { readLoop(fd, false); });
}

VornelProcess::~VornelProcess() {
    // A child that was never reaped is killed and reaped here, so no zombie outlives the object.
    if (!exited_) {
        ::kill(pid_, SIGKILL);
        waitExit(std::chrono::seconds(5));
    }
    // The readers finish only at end of file, which the exit of the killed child brings.
    if (outReader_.joinable()) outReader_.join();
    if (errReader_.joinable()) errReader_.join();
    if (inputFd_ >= 0) ::close(inputFd_);
    if (unreadFd_ >= 0) ::close(unreadFd_);
}

void VornelProcess::readLoop(int fd, bool isStdout) {
    std::string partial;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        // Zero is end of file and a negative value is an error; either one ends the thread.
        if (n <= 0) break;
        std::lock_guard lock(mutex_);
        if (!isStdout) {
            stderr_.append(buf, static_cast<size_t>(n));
            continue;
        }
        // Only complete lines reach lines_. Bytes after the last newline wait in partial for the
        // next chunk.
        partial.append(buf, static_cast<size_t>(n));
        size_t nl;
        while ((nl = partial.find('\n')) != std::string::npos) {
            lines_.push_back(partial.substr(0, nl));
            partial.erase(0, nl + 1);
        }
        // Only output chunks wake waiters; standard error never does, because no wait method looks
        // at it.
        changed_.notify_all();
    }
    ::close(fd);
}

static std::string message(const std::string& line) {
    // The stamp "[HH:MM:SS] " is 11 characters, so "[12:00:01] Ready" gives "Ready". Lines that do
    // not start with '[', or are shorter than 11 characters, come back whole.
    return line.size() >= 11 && line[0] == '[' ? line.substr(11) : line;
}

static bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

bool VornelProcess::waitForLine(const std::string& text, int times,
                                std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // The predicate recounts all lines at each wake-up. At timeout the call returns the
    // predicate's last result.
    return changed_.wait_for(lock, timeout, [&] {
        int n = 0;
        for (const auto& l : lines_) {
            if (message(l) == text) ++n;
        }
        return n >= times;
    });
}

bool VornelProcess::waitForLineContaining(const std::string& part,
                                          std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        // Matches against the raw line, stamp included, unlike waitForLine.
        for (const auto& l : lines_) {
            if (l.find(part) != std::string::npos) return true;
        }
        return false;
    });
}

bool VornelProcess::waitForCount(const std::string& prefix, size_t n,
                                 std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        size_t found = 0;
        // The bool adds 1 or 0.
        for (const auto& l : lines_) found += startsWith(message(l), prefix);
        return found >= n;
    });
}

bool VornelProcess::waitForMessages(
    const std::function<bool(const std::vector<std::string>&)>& done,
    std::chrono::milliseconds timeout) {
    // The deadline is fixed once, so spurious or repeated wake-ups do not extend the total wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(mutex_);
    for (;;) {
        // done runs with mutex_ held, so it must not call locking methods of this object;
        // std::mutex is not recursive.
        if (done(messagesLocked())) return true;
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
            return done(messagesLocked());
        }
    }
}

size_t VornelProcess::countStartingWith(const std::string& prefix) const {
    std::lock_guard lock(mutex_);
    size_t found = 0;
    for (const auto& l : lines_) found += startsWith(message(l), prefix);
    return found;
}

std::vector<std::string> VornelProcess::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::vector<std::string> VornelProcess::messages() const {
    std::lock_guard lock(mutex_);
    return messagesLocked();
}

// The caller must already hold mutex_.
std::vector<std::string> VornelProcess::messagesLocked() const {
    std::vector<std::string> out;
    for (const auto& l : lines_) out.push_back(message(l));
    return out;
}

std::string VornelProcess::standardError() const {
    std::lock_guard lock(mutex_);
    return stderr_;
}

bool VornelProcess::writeInput(const std::string& text) {
    size_t at = 0;
    // Loops over partial writes and retries after EINTR.
    while (inputFd_ >= 0 && at < text.size()) {
        ssize_t n = ::write(inputFd_, text.data() + at, text.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at += static_cast<size_t>(n);
    }
    // False when there is no input descriptor, as with Input::Inherit or after closeInput.
    return inputFd_ >= 0;
}

void VornelProcess::closeInput() {
    // Setting -1 makes later writes fail at once and keeps the destructor from closing it again.
    if (inputFd_ >= 0) ::close(inputFd_);
    inputFd_ = -1;
}

void VornelProcess::signal(int sig) {
    ::kill(pid_, sig);
}

int VornelProcess::waitExit(std::chrono::milliseconds timeout) {
    if (!exited_) {
        rusage usage{};
        const bool ended = reapChild(pid_, timeout, status_, &usage);
        // Set even when the wait timed out, so later calls skip the wait and return from the
        // stored status.
        exited_ = true;
        if (!ended) return -1;
        // On Linux, ru_maxrss is in kilobytes.
        peakRssKb_ = usage.ru_maxrss;
        // Its output pipes reach end of file now: collect the last lines.
        if (outReader_.joinable()) outReader_.join();
        if (errReader_.joinable()) errReader_.join();
    }
    // A child ended by a signal gives -1, like a timeout.
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}
