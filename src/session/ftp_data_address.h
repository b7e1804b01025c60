#pragma once

#include <netinet/in.h>

#include <string>
#include <string_view>

// The address texts of FTP's data connection commands and replies (IPv4), as the FTP proxy
// reads them from clients and servers and writes its own.

// The port named by a passive reply ("227 Entering Passive Mode (h1,h2,h3,h4,p1,p2)."): the
// first six comma-separated numbers after the code. Its host part is not returned: data
// connections go to the control connection's server, as FTP clients do. False when the reply
// holds no such numbers or the port is 0.
bool parsePassiveReply(std::string_view reply, int& port);
// The port named by an extended passive reply ("229 ... (|||port|)"), any delimiter.
bool parseExtendedPassiveReply(std::string_view reply, int& port);

// PORT's argument "h1,h2,h3,h4,p1,p2" (blanks around it allowed).
bool parsePortArgument(std::string_view argument, sockaddr_in& address);

enum class EprtArgument { Valid, Malformed, OtherFamily };
// EPRT's argument "|1|address|port|" (any delimiter from "!" to "~"). OtherFamily: a well
// formed argument for another network protocol than IPv4 (1).
EprtArgument parseEprtArgument(std::string_view argument, sockaddr_in& address);

// "227 Entering Passive Mode (h1,h2,h3,h4,p1,p2).\r\n" naming `address` and its port.
std::string passiveReply(const sockaddr_in& address);
// "229 Entering Extended Passive Mode (|||port|)\r\n".
std::string extendedPassiveReply(int port);
