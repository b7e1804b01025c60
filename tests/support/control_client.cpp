/*
 * Drives the program's control socket from tests. run starts the binary with --ctl against a
 * socket path and returns its exit code, standard output and standard error. runUntil repeats that
 * every 50 ms until a condition holds, and Reply::rows splits the output into whitespace-separated
 * fields. connectUnix and bindUnix open Unix stream sockets at a path for tests that act as client
 * or server themselves, each returning -1 on any failure.
 */
#include "control_client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <thread>

#include "command.h"
#include "temp_dir.h"
#include "vornel_process.h"

namespace ctltest {

namespace {

sockaddr_un addressOf(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The zeroed struct keeps the last byte as the terminator; a longer path is cut to fit.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    return address;
}

}  // namespace

Reply run(const std::string& socket, const std::string& args) {
    TempDir dir;
    const std::string errFile = dir.file("stderr");
    // The command's own 2> redirection overrides the 2>&1 that runCommand adds, so output holds
    // standard output only; args is appended unquoted, as shell text.
    const CommandResult r =
        runCommand(shellQuote(VornelProcess::binary()) + " --ctl " + shellQuote(socket) + " " +
                   args + " 2>" + shellQuote(errFile));
    return {r.exitCode, r.output, readFile(errFile)};
}

std::vector<std::vector<std::string>> Reply::rows() const {
    std::vector<std::vector<std::string>> result;
    std::istringstream lines(out);
    // An empty line yields an empty row, so row indexes match line indexes.
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::vector<std::string> fields;
        for (std::string word; words >> word;) fields.push_back(word);
        result.push_back(std::move(fields));
    }
    return result;
}

Reply runUntil(const std::string& socket, const std::string& args,
               const std::function<bool(const Reply&)>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        Reply r = run(socket, args);
        // The command always runs at least once; at the deadline the last reply is returned
        // whether or not done accepted it.
        if (done(r) || std::chrono::steady_clock::now() >= deadline) return r;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

int connectUnix(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = addressOf(path);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    // 15 s send and receive time-outs make a silent peer fail reads and writes instead of blocking
    // them.
    timeval tv{15, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return fd;
}

int bindUnix(const std::string& path, bool listening) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = addressOf(path);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        (listening && ::listen(fd, 4) != 0)) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace ctltest
