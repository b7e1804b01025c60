#pragma once

#include <string>

struct ServiceDefinition;

// The line that follows "[%s] Unable to bind to %s (%s), port %d" or "[%s] Unable to listen
// to ...": why, in the system's words with a hint for the usual causes (port in use, a low
// port without the right, an address that is not this machine's, a host name that does not
// resolve). `error` is errno as the failed call left it. Listener thread.
std::string bindFailureReason(const ServiceDefinition& service, int error);
