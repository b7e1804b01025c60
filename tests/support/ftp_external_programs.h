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
// /usr/bin/python3, listening on `address` (127.0.0.1 or ::1; kernel-chosen port), serving
// `root` to one user.
// Stops when the object goes: its standard input is closed, and it is killed if it lingers.
class PyFtpdServer {
  public:
    enum class Tls { Explicit, Implicit };
    PyFtpdServer(const std::string& scriptPath, const std::string& root, const std::string& pem,
                 Tls tls, const std::string& user, const std::string& password,
                 const std::string& logPath, const std::string& address = "127.0.0.1");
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

}  // namespace ftptest
