#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// Real FTP programs for end-to-end tests of the proxy: a client run to completion, and a
// pyftpdlib server run for the length of a test. Used from the test thread only.
namespace ftptest {

struct ProgramResult {
    int exitCode = -1;  // -1: killed at the time limit, or not started
    std::string out;
    std::string err;
};

// Runs `argv` (argv[0] a full path) with no input, collecting its output; killed after
// `timeoutMs`.
ProgramResult runProgram(const std::vector<std::string>& argv, int timeoutMs = 30000);

// Debian's pyftpdlib with TLS, started through tests/ftp/pyftpd_server.py with
// /usr/bin/python3, listening on 127.0.0.1 (kernel-chosen port), serving `root` to one user.
// `options` are the script's (--data-tls, --writable, --masquerade ADDR). Stops when the
// object goes: its standard input is closed, and it is killed if it lingers.
class PyFtpdServer {
  public:
    enum class Tls { Explicit, Implicit };
    PyFtpdServer(const std::string& scriptPath, const std::string& root, const std::string& pem,
                 Tls tls, const std::string& user, const std::string& password,
                 const std::string& logPath, const std::vector<std::string>& options = {});
    ~PyFtpdServer();
    PyFtpdServer(const PyFtpdServer&) = delete;
    PyFtpdServer& operator=(const PyFtpdServer&) = delete;

    // 0 when the server did not come up (see the log file).
    int port() const { return port_; }

    // True when /usr/bin/python3 can import pyftpdlib and OpenSSL.
    static bool available();

  private:
    pid_t pid_ = -1;
    int stdinFd_ = -1;
    int port_ = 0;
};

// Debian's vsftpd, run in the foreground as a child of the test with a configuration the test
// writes into `dir`: listening on 127.0.0.1 at a free port, explicit TLS with `pem` and the
// package's defaults for TLS on data connections (forced) and TLS session reuse (required),
// anonymous login (any password) with the same TLS rules as for local users, `root` as the
// anonymous root (made world-readable) and its folder "incoming" open for uploads. Stopped
// (SIGTERM, by its process id) when the object goes.
class VsftpdServer {
  public:
    VsftpdServer(const std::string& dir, const std::string& root, const std::string& pem);
    ~VsftpdServer();
    VsftpdServer(const VsftpdServer&) = delete;
    VsftpdServer& operator=(const VsftpdServer&) = delete;

    // 0 when the server did not come up; then `problem()` says why.
    int port() const { return port_; }
    const std::string& problem() const { return problem_; }

    // Empty when vsftpd can run here; otherwise why not (not installed, not root: it needs
    // root to change into its chroot and drop privileges).
    static std::string unavailableReason();

  private:
    pid_t pid_ = -1;
    int port_ = 0;
    std::string problem_;
};

}  // namespace ftptest
