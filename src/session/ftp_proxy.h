#pragma once

#include <string>

class PlainEndpoint;
class SessionHost;

// The parts of a "USER name@host:port" argument.
struct UserArgument {
    bool valid = false;  // false: no "@", "@" first, or a control byte (below 0x20, 0x7F)
    std::string userName;
    std::string host;
    int port = 21;
};

// Parses the text after "USER": leading white space dropped; the user is everything before
// the last "@"; the port follows the last blank of the host part, else its last ":", unless
// that separator is the host part's first character or, in a host part that begins with
// "[" (an IPv6 literal, "[2001:db8::1]:21"), stands before the "]"; 21 when there is none.
// An argument with a control byte after its leading white space is not valid.
UserArgument parseUserArgument(const std::string& argument);

// The FTP proxy's dialogue with its client: greeting, USER and PASS, the login to the named
// server, then the relay of the control connection. Worker thread; never closes `client`.
void runFtpProxy(SessionHost& host, PlainEndpoint& client);
