#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

// The control socket as the tests reach it: through the real `vornel --ctl`, and raw.
namespace ctltest {

struct Reply {
    int exitCode = -1;
    std::string out;  // standard output
    std::string err;  // standard error

    // The lines of `out`, each split on blanks into its fields.
    std::vector<std::vector<std::string>> rows() const;
};

// Runs `vornel --ctl SOCKET ARGS` to its end. `args` is put on a shell command line as it is:
// quote what needs it.
Reply run(const std::string& socket, const std::string& args);
// Runs it again until `done` holds for the reply, or `timeout` passes; the last reply.
Reply runUntil(const std::string& socket, const std::string& args,
               const std::function<bool(const Reply&)>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A connected Unix stream socket to `path` (blocking, with 15 s time-outs), or -1.
int connectUnix(const std::string& path);
// A Unix stream socket bound to `path`, listening when `listening`; -1 on failure.
int bindUnix(const std::string& path, bool listening);

}  // namespace ctltest
