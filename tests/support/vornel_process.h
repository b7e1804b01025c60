#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The real program, started as a child process (`vornel --headless --config PATH` by
// default) with its standard output read line by line. `program` names another executable
// to start instead of the built vornel (a shell that starts an installed one, say).
class VornelProcess {
  public:
    explicit VornelProcess(const std::vector<std::string>& args, const std::string& program = {});
    ~VornelProcess();

    // Waits until a line whose message (after the "[HH:MM:SS] " stamp) equals `text` has been
    // printed `times` times.
    bool waitForLine(const std::string& text, int times = 1,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Same, for a line containing `part`.
    bool waitForLineContaining(const std::string& part,
                               std::chrono::milliseconds timeout = std::chrono::seconds(10));
    std::vector<std::string> lines() const;     // raw lines as printed
    std::vector<std::string> messages() const;  // without stamps
    std::string standardError() const;
    void signal(int sig);
    // Exit code, or -1 if it did not end in time (then it is killed).
    int waitExit(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    pid_t pid() const { return pid_; }

    static std::string binary();

  private:
    void readLoop(int fd, bool isStdout);

    pid_t pid_ = -1;
    int status_ = -1;
    bool exited_ = false;
    std::thread outReader_, errReader_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    std::string stderr_;
};
