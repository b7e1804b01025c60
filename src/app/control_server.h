#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <thread>

#include "base/mutex.h"
#include "base/unique_fd.h"

// What the control socket runs for each request line. Called on the control socket's own
// threads, several at once; it may wait (bounded) but never for long.
class ControlHandler {
  public:
    virtual ~ControlHandler() = default;
    // The whole reply to one line: any data lines, then one status line "OK[ text]" or
    // "ERR text", each ending in "\n".
    virtual std::string handle(const std::string& line) = 0;
};

// The control socket (`controlsocket=PATH`): a Unix stream socket, mode 0600, on which
// `vornel --ctl` and scripts send one command per line. One thread accepts; each client has
// a thread of its own, at most kMaxClients at once. Nothing here waits for a worker, the
// listener or the user-interface thread: the handler decides what it waits for. Owned by the
// AppController, which opens it at start-up and stops it at shutdown; open and requestStop
// are called on the user-interface thread.
class ControlServer {
  public:
    // A request line longer than this ends the conversation.
    static constexpr size_t kMaxLine = 4096;
    static constexpr int kMaxClients = 8;
    // A client that sends no complete line for this long is closed.
    static constexpr std::chrono::seconds kIdleTimeout{10};
    // A client that takes no reply bytes for this long is closed.
    static constexpr std::chrono::seconds kWriteTimeout{5};

    ControlServer(ControlHandler& handler, std::function<void(const std::string&)> log);
    // Stops and joins every thread and removes the socket file if it is still ours.
    ~ControlServer();
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    // Creates the socket at `path` (replacing a stale socket file) and starts serving it.
    // Logs one line either way; false when there is no socket.
    bool open(const std::string& path);
    // Asks every thread to end and removes the socket file; never waits.
    void requestStop();
    // Every thread has ended (true also when none ever ran).
    bool ended() const { return running_.load() == 0; }

  private:
    struct Client {
        std::thread thread;
        std::atomic<bool> done{false};
    };

    void acceptLoop();
    void serve(UniqueFd client);
    // Removes the socket file when it is still the one this server made.
    void removeSocketFile();
    // Joins the client threads that have ended; all of them with `all`.
    void joinClients(bool all);

    ControlHandler& handler_;
    std::function<void(const std::string&)> log_;
    std::string path_;
    UniqueFd listenFd_;  // the accepting thread's, once it runs
    UniqueFd wakeRead_;
    UniqueFd wakeWrite_;
    dev_t socketDevice_ = 0;
    ino_t socketInode_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> running_{0};  // the accepting thread and the client threads
    std::atomic<int> clients_{0};
    std::thread acceptThread_;
    Mutex clientsLock_;
    std::list<std::unique_ptr<Client>> clientThreads_ GUARDED_BY(clientsLock_);
    std::once_flag removed_;
};
