/*
 * Turns what the listener knew about a failed bind or listen, plus errno, into one log line: a
 * missing socket or an unresolved host is reported first, else the system's message with a hint
 * for three common errors.
 */
#include "listen/bind_reason.h"

#include <cerrno>
#include <cstring>

#include "log/format.h"

std::string bindFailureReason(const std::string& labelText, const BindFailure& s, int error) {
    const char* label = labelText.c_str();
    // Only the low 16 bits are reported as the port, so an inport of 65616 shows as 80.
    const int port = s.inport & 0xFFFF;
    if (!s.socketMade) {
        return sformat("[%s] Reason: no socket could be made: %s", label, std::strerror(error));
    }
    if (!s.resolved) {
        return sformat("[%s] Reason: %s is neither a host name that resolves nor an IPv4 address",
                       label, s.inhost.c_str());
    }
    const char* hint = "";
    std::string detail;
    switch (error) {
        case EADDRINUSE:
            detail = sformat(" (another program or service already listens on port %d)", port);
            break;
        case EACCES:
            hint = " (ports below 1024 need root or the CAP_NET_BIND_SERVICE capability)";
            break;
        case EADDRNOTAVAIL:
            detail = sformat(" (%s is not an address of this machine)", s.localAddressText.c_str());
            break;
        default:
            break;
    }
    return sformat("[%s] Reason: %s%s%s", label, std::strerror(error), hint, detail.c_str());
}
