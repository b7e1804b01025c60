#pragma once

#include <cstdint>

// The measuring clients. Each connects to a proxy on 127.0.0.1 that relays to the backend
// (backend.h), runs for a bounded time or byte count, and prints one result line on stdout:
// "<kind> key=value ...". A failed run prints "<kind> error=..." and returns non-zero.
namespace bench {

struct ClientOptions {
    int port = 0;
    bool tls = false;  // the client speaks TLS to the proxy
    double seconds = 1.0;
};

// One connection; 'U' moves `bytes` client -> backend, 'D' backend -> client.
int runBulk(const ClientOptions& options, char direction, uint64_t bytes);
// `clients` threads, each: connect, (full TLS handshake), 64-byte echo, close; for `seconds`.
int runRate(const ClientOptions& options, int clients);
// 64-byte round trips over one held connection for `seconds`.
int runPingPong(const ClientOptions& options);

}  // namespace bench
