#pragma once

class Endpoint;
class SessionHost;

// Copies bytes both ways between the client-side and the server-side endpoint until either
// side closes or fails, or the host's stop flag is set. Closes neither endpoint. Switches both
// sockets to non-blocking mode, so that a TLS record without application data, or a read
// that would block, never holds the relay inside a read. Worker thread.
void relay(Endpoint& client, Endpoint& server, SessionHost& host);
