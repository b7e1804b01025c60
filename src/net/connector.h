#pragma once

#include <memory>

#include "net/endpoint.h"
#include "net/socket_ops.h"

struct ConnectionRecord;
class SessionHost;

// Turns the record's `remoteHost` into an IPv4 address: 0 on success (remoteHost becomes the
// host's official name, remoteAddressText its first address), 1 when a name does not
// resolve (both emptied). A dotted address is always accepted, with or without a reverse
// entry. Answers are reused for a few seconds (LookupCache). Logs nothing. Worker thread.
int resolveRemote(ConnectionRecord& record);

// Connects to remoteAddressText:remotePort from a wildcard local address. Returns an endpoint
// on a connected, blocking socket, or null after logging why. Nothing is logged when the
// wait ended on the host's stop flag, or on `limits` (a deadline or a hang-up: the caller
// says what ended). Worker thread.
std::unique_ptr<PlainEndpoint> connectRemote(SessionHost& host, const WaitLimits& limits = {});
