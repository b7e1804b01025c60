#pragma once

#include <memory>
#include <string>

#include "net/endpoint.h"
#include "net/socket_ops.h"

struct ConnectionRecord;
class SessionHost;

// Turns the record's `remoteHost` into addresses: 0 on success (remoteHost becomes the host's
// official name, remoteAddressText its first address, remoteAddresses every address in the
// order to try), 1 when a name does not resolve (all emptied). A numeric address (dotted
// IPv4, an IPv6 literal, either in brackets) is always accepted, with or without a reverse
// entry. Answers are reused for a few seconds (LookupCache). Logs nothing. Worker thread.
int resolveRemote(ConnectionRecord& record);

// Connects to remoteAddressText:remotePort from a wildcard local address. Returns an endpoint
// on a connected, blocking socket, or null after logging why. Nothing is logged when the
// wait ended on the host's stop flag, or on `limits` (a deadline or a hang-up: the caller
// says what ended). Worker thread.
std::unique_ptr<PlainEndpoint> connectRemote(SessionHost& host, const WaitLimits& limits = {});

// Connects to the addresses resolveRemote found, in order, until one connects. Before each
// attempt it logs "[%s] <connecting> %s (%s), port %d" ("Connecting to" for a tunnel) with
// remoteAddressText set to the address tried; an address that does not connect while others
// remain gets a line with the system's reason, and the last one's failure is logged as
// connectRemote logs it. Worker thread.
std::unique_ptr<PlainEndpoint> connectResolved(SessionHost& host, const std::string& connecting,
                                               const WaitLimits& limits = {});
