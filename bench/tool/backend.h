#pragma once

#include <string>
#include <vector>

// The backend that every contender relays to: an epoll server on 127.0.0.1 with a few
// event-loop threads, each with its own SO_REUSEPORT listening sockets, plain or TLS.
//
// Protocol, after the TLS handshake when there is one. A connection whose first byte is
// 'E' is an echo connection from that byte on: everything is sent back as it comes. Any
// other connection carries 9-byte requests (a command byte and a little-endian 64-bit count):
//   'U' n  the client uploads n bytes; the backend discards them and answers one byte 'K'
//   'D' n  the backend sends n bytes
//   'I' 0  the backend answers one line: the TLS version/cipher of this connection, or "plain"
namespace bench {

struct BackendPort {
    int port = 0;
    std::string pemFile;  // empty: plain
};

struct BackendOptions {
    std::vector<BackendPort> ports;
    int threads = 2;
    // TLS session tickets and cache: off by default, so that every handshake a proxy makes
    // towards the backend is a full one.
    bool tickets = false;
    // The backend ends by itself after this long, or on SIGTERM/SIGINT.
    int maxSeconds = 1800;
};

// Runs until stopped; prints "backend ready" once every port listens. Returns the exit code.
int runBackend(const BackendOptions& options);

}  // namespace bench
