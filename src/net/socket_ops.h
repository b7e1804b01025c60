#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <vector>

class StopFlag;

// The thin layer over the platform's socket calls. Everything else in Vornel reaches
// sockets through these functions or through endpoints.

// Process set-up: SIGPIPE is ignored (sends also use MSG_NOSIGNAL), and the open-file
// limit is raised to its hard limit, since every connection holds several descriptors.
// Returns false if the process could not be prepared.
bool prepareProcessForSockets();

// Descriptors the process may have open (the soft limit), and the share of them the relays may
// hold in splice pipes: connections are limited to a quarter of the descriptors (each holds
// three: client, server and its wake-up descriptor), and pipes (two descriptors each) to an
// eighth, so together they never take the descriptors the program needs for itself.
int descriptorLimit();
int connectionLimitFromDescriptors();
int splicePipeLimit();

bool setNonBlocking(int fd, bool nonBlocking);
void closeSocket(int fd);
void setNoDelay(int fd);
// Keeps TCP urgent data in the stream where it was sent. FTP clients send ABOR with its last
// byte urgent (RFC 959's synch); out of line, that byte would go missing from the line.
void setUrgentInline(int fd);
// For an outbound socket that is bound to the wildcard address and port 0 before connect:
// the port is then chosen by connect(), which knows the destination, so ports held in
// TIME_WAIT towards other destinations, or reusable ones, still serve. A bind that picks the
// port itself fails once closed connections hold every ephemeral port (about 28,000 within
// a minute of closes).
void deferPortChoice(int fd);

// A non-blocking socket bound to `local` (its port 0: the port is chosen by connect) with a
// connect to `remote` under way or done. -1 when no socket could be made or the connect
// failed at once.
int startConnect(const sockaddr_in& local, const sockaddr_in& remote);
// Once poll reports the connecting socket writable (or in error): 0 when the connect
// completed, otherwise its error.
int connectError(int fd);
// The local and the peer address of a connected IPv4 socket; false for any other.
bool localAddress(int fd, sockaddr_in& address);
bool peerAddress(int fd, sockaddr_in& address);

enum class WaitResult { Ready, Timeout, Stopped, Error, HungUp };

// What a wait gives up on besides its socket.
struct WaitLimits {
    const StopFlag* stop = nullptr;
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    // A second socket whose peer closing ends the wait (HungUp): the FTP proxy's client while
    // it waits for the server.
    int hangupFd = -1;
};

// Waits until `fd` has one of `events` (POLLIN/POLLOUT), `stop` is set, or `timeoutMs`
// passes (-1: no limit). Errors and hang-ups on `fd` count as Ready so the caller's next
// call on the socket reports them. EINTR is retried.
WaitResult waitFor(int fd, short events, const StopFlag* stop, int timeoutMs);
// The same with a deadline and an optional second socket to watch for a hang-up.
WaitResult waitFor(int fd, short events, const WaitLimits& limits);

// Dotted-decimal text of an IPv4 address (network byte order).
std::string dottedAddress(in_addr address);
// inet_addr's parsing: true and the address when `text` is a dotted IPv4 address.
bool parseDottedAddress(const std::string& text, in_addr& address);

// An IPv4 or IPv6 socket address, held by value.
struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;

    int family() const { return storage.ss_family; }
    sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
    // Port in host byte order; 0 when there is no address.
    int port() const;
    void setPort(int port);  // the low 16 bits
    bool isWildcard() const;

    static SocketAddress fromSockaddr(const sockaddr* address, socklen_t length);
    // The wildcard address of `family` (AF_INET or AF_INET6), port 0.
    static SocketAddress any(int family);
};

// Numeric text of an address: dotted decimal for IPv4 (and for an IPv4 address that reaches
// an IPv6 socket as ::ffff:a.b.c.d), the RFC 5952 form for IPv6.
std::string addressText(const SocketAddress& address);
// A host text that is a numeric address: dotted IPv4 as inet_addr reads it, or an IPv6
// literal; either may stand in brackets ("[::1]"). The port is 0.
bool parseNumericHost(const std::string& text, SocketAddress& address);
// The host text without the brackets of "[...]".
std::string unbracketed(const std::string& host);
// "host:port", with the host in brackets when it is an IPv6 literal that has none.
std::string hostPortText(const std::string& host, int port);

// Looks a host name (or numeric text) up: its official name and every address it has, its
// IPv4 addresses first, then its IPv6 ones, each family in the resolver's order. A name that
// has an IPv4 address is thus reached as it always was, and one that has only IPv6 addresses
// is reached too. Names under the reserved top-level domain "invalid" fail at once without
// asking any resolver, as RFC 6761 asks of name-resolution libraries.
bool lookupHostAddresses(const std::string& name, std::string& officialName,
                         std::vector<SocketAddress>& addresses);
