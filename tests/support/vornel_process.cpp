#include "vornel_process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstring>
#include <stdexcept>

#ifndef VORNEL_BINARY
#error "VORNEL_BINARY must name the built vornel executable"
#endif

std::string VornelProcess::binary() {
    return VORNEL_BINARY;
}

VornelProcess::VornelProcess(const std::vector<std::string>& args, const std::string& program) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        std::vector<char*> argv;
        std::string bin = program.empty() ? binary() : program;
        argv.push_back(bin.data());
        std::vector<std::string> copy = args;
        for (auto& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(bin.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    outReader_ = std::thread([this, fd = out[0]] { readLoop(fd, true); });
    errReader_ = std::thread([this, fd = err[0]] { readLoop(fd, false); });
}

VornelProcess::~VornelProcess() {
    if (!exited_) {
        ::kill(pid_, SIGKILL);
        waitExit(std::chrono::seconds(5));
    }
    if (outReader_.joinable()) outReader_.join();
    if (errReader_.joinable()) errReader_.join();
}

void VornelProcess::readLoop(int fd, bool isStdout) {
    std::string partial;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        std::lock_guard lock(mutex_);
        if (!isStdout) {
            stderr_.append(buf, static_cast<size_t>(n));
            continue;
        }
        partial.append(buf, static_cast<size_t>(n));
        size_t nl;
        while ((nl = partial.find('\n')) != std::string::npos) {
            lines_.push_back(partial.substr(0, nl));
            partial.erase(0, nl + 1);
        }
        changed_.notify_all();
    }
    ::close(fd);
}

static std::string message(const std::string& line) {
    return line.size() >= 11 && line[0] == '[' ? line.substr(11) : line;
}

bool VornelProcess::waitForLine(const std::string& text, int times,
                                std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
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
        for (const auto& l : lines_) {
            if (l.find(part) != std::string::npos) return true;
        }
        return false;
    });
}

std::vector<std::string> VornelProcess::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::vector<std::string> VornelProcess::messages() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& l : lines_) out.push_back(message(l));
    return out;
}

std::string VornelProcess::standardError() const {
    std::lock_guard lock(mutex_);
    return stderr_;
}

void VornelProcess::signal(int sig) {
    ::kill(pid_, sig);
}

int VornelProcess::waitExit(std::chrono::milliseconds timeout) {
    if (exited_) return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        pid_t r = ::waitpid(pid_, &status_, WNOHANG);
        if (r == pid_) {
            exited_ = true;
            // Its output pipes reach end of file now: collect the last lines.
            if (outReader_.joinable()) outReader_.join();
            if (errReader_.joinable()) errReader_.join();
            return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status_, 0);
            exited_ = true;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}
