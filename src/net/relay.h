#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

class Endpoint;
class SessionHost;
struct ConnectionRecord;

// Deadlines of one relay.
struct RelayLimits {
    static constexpr std::chrono::seconds kDefaultLinger{60};
    // No byte either way for this long ends the relay; zero: never.
    std::chrono::milliseconds idleTimeout{0};
    // Once one direction has ended (its source closed and the end was passed on), the other
    // is given this long without a byte before the relay ends it: a peer that never finishes
    // after a half-close cannot hold the connection.
    std::chrono::milliseconds lingerTimeout{kDefaultLinger};
};

// How a relay ended.
enum class RelayEnd {
    Finished,       // both directions ended and were passed on
    Failed,         // a read or write failed: the connection is broken
    Stopped,        // the thread's stop flag
    IdleTimeout,    // RelayLimits::idleTimeout
    LingerTimeout,  // RelayLimits::lingerTimeout after a half-close
    WaitError,      // poll failed ("select() error" is logged)
};

// Copies bytes both ways between a client-side and a server-side endpoint, each direction on
// its own: while one destination cannot take more, the relay stops reading that direction's
// source and goes on serving the other direction. The end of one direction's stream becomes
// a shut-down sending half on its destination (FIN, or close_notify then FIN on TLS), and
// the other direction goes on until it ends too.
//
// Readiness-driven: wait() says which socket events it waits for and until when; the caller
// waits (poll) and hands the events to step(). It never blocks, so one thread could drive
// many relays. Both sockets must be in non-blocking mode. Owned and used by one thread.
class Relay {
  public:
    using Clock = std::chrono::steady_clock;

    struct Wait {
        short clientEvents = 0;  // poll events for the client socket; 0: not waited on
        short serverEvents = 0;
        // step() is due by then even without events; Clock::time_point::max(): no deadline.
        Clock::time_point until = Clock::time_point::max();
        // step() has more to do at once, without waiting.
        bool ready = false;
    };

    Relay(Endpoint& client, Endpoint& server, const RelayLimits& limits, Clock::time_point now);
    ~Relay();
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    // Bytes received ahead of the relay (held by a line reader, say) go out first.
    void queueToServer(std::string_view bytes);
    void queueToClient(std::string_view bytes);

    Wait wait() const;
    // Does every step that can be done now. `clientRevents` and `serverRevents` are what poll
    // reported for the two sockets (0 when not polled); `now` is the time after the wait.
    void step(short clientRevents, short serverRevents, Clock::time_point now);
    bool done() const;
    // Meaningful once done().
    RelayEnd end() const;

    uint64_t bytesToServer() const;
    uint64_t bytesToClient() const;
    // The server's stream has ended and every byte of it, and its end, reached the client.
    bool toClientEnded() const;
    // The same for the client's stream towards the server.
    bool toServerEnded() const;

  private:
    struct Flow;
    void evaluateDeadlines(Clock::time_point now, bool moved);

    RelayLimits limits_;
    std::unique_ptr<Flow> up_;    // client to server
    std::unique_ptr<Flow> down_;  // server to client
    Clock::time_point lastActivity_;
    bool done_ = false;
    RelayEnd end_ = RelayEnd::Finished;
};

// Adds what a Relay has moved since the last update to a connection's byte counts, so a
// window or a script reading them sees the traffic while it runs. Used by the relay's thread.
class TrafficCounter {
  public:
    explicit TrafficCounter(ConnectionRecord& record) : record_(record) {}
    void update(const Relay& relay);

  private:
    ConnectionRecord& record_;
    uint64_t countedUp_ = 0;
    uint64_t countedDown_ = 0;
};

// Runs a Relay on the calling thread until it is done or the host's stop flag is set. Puts
// both sockets in non-blocking mode; closes neither endpoint. Logs "select() error" when the
// wait fails; every other end is left to the caller, which logs what it needs. Bytes given as
// `aheadToServer`/`aheadToClient` (received before the relay began) go out first.
RelayEnd relay(Endpoint& client, Endpoint& server, SessionHost& host,
               const RelayLimits& limits = {}, std::string_view aheadToServer = {},
               std::string_view aheadToClient = {});
