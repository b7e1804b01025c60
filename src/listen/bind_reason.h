#pragma once

#include <string>

// What the listener knew about a service whose socket could not be bound or listen.
struct BindFailure {
    std::string inhost;
    int inport = 0;
    bool socketMade = false;  // a socket could be made at all
    bool resolved = false;    // inhost named an address (empty, a name that resolves, a number)
    std::string localAddressText;
};

// The line that follows "[%s] Unable to bind to %s (%s), port %d" or "[%s] Unable to listen
// to ...": why, in the system's words with a hint for the usual causes (port in use, a low
// port without the right, an address that is not this machine's, a host name that does not
// resolve). `error` is errno as the failed call left it. Listener thread.
std::string bindFailureReason(const std::string& label, const BindFailure& failure, int error);
