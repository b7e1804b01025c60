#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The real program, started as a child process (`vornel --headless --config PATH` by
// default) with its standard output read line by line; or another program (Options::program)
// driven the same way. Two reader threads collect the output; the test thread waits on it.
class VornelProcess {
  public:
    struct Options {
        // Standard input: the test's own; a pipe that stays open and silent; or a terminal
        // (a pseudo-terminal that becomes the child's controlling terminal). The last two
        // start the child in a session of its own, away from any terminal of the test's.
        enum class Input { Inherit, OpenPipe, Terminal } input = Input::Inherit;
        // Changes to the environment: "NAME=value" sets NAME, "NAME" alone removes it.
        std::vector<std::string> environment = {};
        // Standard output: read line by line (Read), or a pipe that nobody reads (Unread), as
        // when the program's output goes to a reader that has stopped.
        enum class Output { Read, Unread } output = Output::Read;
        // When not 0: the child's limit of open descriptors (soft and hard).
        int openFileLimit = 0;
        // Another executable to start instead of the built vornel (a shell that starts an
        // installed one, say); empty: the built one.
        std::string program = {};
    };

    explicit VornelProcess(const std::vector<std::string>& args) : VornelProcess(args, {}) {}
    VornelProcess(const std::vector<std::string>& args, const Options& options);
    ~VornelProcess();

    // Waits until a line whose message (after the "[HH:MM:SS] " stamp) equals `text` has been
    // printed `times` times.
    bool waitForLine(const std::string& text, int times = 1,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Same, for a line containing `part`.
    bool waitForLineContaining(const std::string& part,
                               std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Waits until `n` messages (lines without their stamps) start with `prefix`.
    bool waitForCount(const std::string& prefix, size_t n,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Waits until `done` holds for the messages printed so far; it is asked again after each
    // new line.
    bool waitForMessages(const std::function<bool(const std::vector<std::string>&)>& done,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Messages starting with `prefix`, so far.
    size_t countStartingWith(const std::string& prefix) const;
    std::vector<std::string> lines() const;     // raw lines as printed
    std::vector<std::string> messages() const;  // without stamps
    std::string standardError() const;
    // With Input::OpenPipe: writes to the child's standard input, or closes it (the child
    // then reads end of file).
    bool writeInput(const std::string& text);
    void closeInput();
    void signal(int sig);
    // Exit code, or -1 if it did not end in time (then it is killed).
    int waitExit(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    pid_t pid() const { return pid_; }
    // The most memory the process held at once (its peak resident set), in KiB; known once
    // waitExit has seen it end.
    long peakRssKb() const { return peakRssKb_; }

    static std::string binary();

  private:
    void readLoop(int fd, bool isStdout);
    std::vector<std::string> messagesLocked() const;

    pid_t pid_ = -1;
    int inputFd_ = -1;   // the parent's end of a pipe or terminal given as standard input
    int unreadFd_ = -1;  // the read end of an Unread standard output, held open
    int status_ = -1;
    bool exited_ = false;
    long peakRssKb_ = 0;
    std::thread outReader_, errReader_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    std::string stderr_;
};
