/*
 * Runs external programs as child processes for FTP end-to-end tests. spawn forks and wires the
 * child's standard descriptors. runProgram collects both output pipes with poll until they close
 * or a deadline passes, then reaps the child. PyFtpdServer starts the Python server script and
 * reads the port it announces on its first output line. It keeps the script's standard input pipe
 * open until the object is destroyed.
 */
#include "ftp_external_programs.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace ftptest {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kPython = "/usr/bin/python3";

// Milliseconds until `deadline`, clamped at 0, so poll never receives a negative value, which
// would mean waiting forever.
int msLeft(Clock::time_point deadline) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Starts `argv` with the given descriptors as its standard input, output and error (-1:
// /dev/null). Returns the child's id, or -1.
pid_t spawn(const std::vector<std::string>& argv, int in, int out, int err) {
    // The argument strings are copied and their pointers collected before fork, so the child only
    // has to wire descriptors and exec.
    std::vector<std::string> copy = argv;
    std::vector<char*> args;
    for (auto& a : copy) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    // Child only. Descriptors given as -1 become /dev/null. The O_CLOEXEC pipe ends close at
    // execv, while their dup2 copies on 0, 1 and 2 stay open.
    int devNull = ::open("/dev/null", O_RDWR);
    ::dup2(in >= 0 ? in : devNull, 0);
    ::dup2(out >= 0 ? out : devNull, 1);
    ::dup2(err >= 0 ? err : devNull, 2);
    ::execv(args[0], args.data());
    ::_exit(127);
}

// Waits for the child to end within `timeoutMs`, killing it otherwise. Returns its exit code,
// or -1 when it was killed or died of a signal.
int reap(pid_t pid, int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    int status = 0;
    for (;;) {
        // Polls without blocking every 10 ms, so the deadline can be checked between tries.
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (r < 0 && errno != EINTR) return -1;
        if (Clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace

ProgramResult runProgram(const std::vector<std::string>& argv, int timeoutMs) {
    ProgramResult result;
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return result;
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return result;
    }
    // The parent closes its write ends right after spawning. Only then does read return 0 once the
    // child exits; otherwise the loop would run until the deadline.
    pid_t pid = spawn(argv, -1, out[1], err[1]);
    ::close(out[1]);
    ::close(err[1]);
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    // Counts the pipes still being read. A failed fork leaves both unread and skips the loop.
    int open = pid > 0 ? 2 : 0;
    while (open > 0) {
        int n = ::poll(fds, 2, msLeft(deadline));
        if (n < 0 && errno == EINTR) continue;
        // A time-out or poll error ends collection, possibly with pipes still open.
        if (n <= 0) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buf[65536];
            ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
            if (got > 0) {
                sinks[i]->append(buf, static_cast<size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                fds[i].fd = -1;
                --open;
            }
        }
    }
    ::close(out[0]);
    ::close(err[0]);
    // If a pipe was still open, the deadline has passed, so reap gets 0 ms and kills at once.
    // Otherwise the child gets the remaining time plus one second to exit after closing its
    // output.
    if (pid > 0) result.exitCode = reap(pid, open > 0 ? 0 : msLeft(deadline) + 1000);
    return result;
}

bool PyFtpdServer::available() {
    // Exit code 0 only when both imports succeed. A missing interpreter yields 127 from spawn's
    // child.
    ProgramResult r = runProgram({kPython, "-c", "import pyftpdlib.handlers, OpenSSL"}, 20000);
    return r.exitCode == 0;
}

PyFtpdServer::PyFtpdServer(const std::string& scriptPath, const std::string& root,
                           const std::string& pem, Tls tls, const std::string& user,
                           const std::string& password, const std::string& logPath,
                           const std::string& address) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return;
    }
    // The server's standard error goes to this log file. If the file cannot be opened, -1 makes
    // spawn use /dev/null.
    int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_ = spawn({kPython, scriptPath, root, pem, tls == Tls::Implicit ? "implicit" : "explicit",
                  user, password, address},
                 in[0], out[1], log);
    ::close(in[0]);
    ::close(out[1]);
    if (log >= 0) ::close(log);
    // The write end of the input pipe is kept: the server runs until the destructor closes it.
    stdinFd_ = in[1];
    // The first line is "PORT <n>".
    std::string line;
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    // Reads until a newline arrives, the pipe ends, or 20 s pass. A failed spawn skips the loop
    // and leaves port_ at 0.
    while (pid_ > 0 && line.find('\n') == std::string::npos) {
        pollfd p{out[0], POLLIN, 0};
        int n = ::poll(&p, 1, msLeft(deadline));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        char buf[256];
        ssize_t got = ::read(out[0], buf, sizeof buf);
        if (got <= 0) break;
        line.append(buf, static_cast<size_t>(got));
    }
    ::close(out[0]);
    // Only a reply starting with "PORT " sets the port: "PORT 40123\n" gives 40123. Anything else
    // leaves port_ at 0.
    if (line.rfind("PORT ", 0) == 0) port_ = std::atoi(line.c_str() + 5);
}

PyFtpdServer::~PyFtpdServer() {
    // Closing standard input asks the server to stop; reap kills it if it is still running after 5
    // s.
    if (stdinFd_ >= 0) ::close(stdinFd_);
    if (pid_ > 0) reap(pid_, 5000);
}

}  // namespace ftptest
