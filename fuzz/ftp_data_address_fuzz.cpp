// The data connection addresses that peers send: a server's passive replies and a client's
// PORT and EPRT arguments. Whatever arrives, an accepted port is 1 to 65535, and an address
// taken from a client reads back the same from Vornel's own texts.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_check.h"
#include "session/ftp_data_address.h"

namespace {

bool samePlace(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_family == AF_INET && b.sin_family == AF_INET &&
           a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    int port = 0;
    if (parsePassiveReply(text, port)) FUZZ_CHECK(port >= 1 && port <= 65535);
    port = 0;
    if (parseExtendedPassiveReply(text, port)) FUZZ_CHECK(port >= 1 && port <= 65535);

    sockaddr_in address{};
    if (parsePortArgument(text, address)) {
        FUZZ_CHECK(ntohs(address.sin_port) >= 1);
        // Vornel's 227 reply for that address names it again.
        const std::string reply = passiveReply(address);
        const std::string argument =
            reply.substr(reply.find('(') + 1, reply.find(')') - reply.find('(') - 1);
        sockaddr_in again{};
        FUZZ_CHECK(parsePortArgument(argument, again));
        FUZZ_CHECK(samePlace(address, again));
        FUZZ_CHECK(parsePassiveReply(reply, port) && port == ntohs(address.sin_port));
    }
    address = sockaddr_in{};
    if (parseEprtArgument(text, address) == EprtArgument::Valid) {
        FUZZ_CHECK(ntohs(address.sin_port) >= 1);
        char dotted[INET_ADDRSTRLEN];
        FUZZ_CHECK(inet_ntop(AF_INET, &address.sin_addr, dotted, sizeof dotted) != nullptr);
        sockaddr_in again{};
        FUZZ_CHECK(parseEprtArgument("|1|" + std::string(dotted) + "|" +
                                         std::to_string(ntohs(address.sin_port)) + "|",
                                     again) == EprtArgument::Valid);
        FUZZ_CHECK(samePlace(address, again));
    }
    return 0;
}
