/*
 * Reads and writes the address texts of FTP data connection commands and replies for IPv4. Small
 * scanners parse bounded decimal fields, advancing an index in place. The parsers built on them
 * return only what the caller needs. passiveReply and extendedPassiveReply format the proxy's own
 * replies.
 */
#include "session/ftp_data_address.h"

#include <arpa/inet.h>

#include <cstdint>

#include "log/format.h"

namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// A decimal number of at most `maxDigits` digits and at most `limit`, at `at`; advances `at`.
bool readNumber(std::string_view text, size_t& at, size_t maxDigits, unsigned limit,
                unsigned& value) {
    // The digit cap keeps value small, and a digit left after the cap fails the read. With
    // maxDigits 3, "2555" reads 255, but the next character is a digit, so it is rejected.
    size_t digits = 0;
    value = 0;
    while (at < text.size() && isDigit(text[at]) && digits < maxDigits) {
        value = value * 10 + static_cast<unsigned>(text[at] - '0');
        ++at;
        ++digits;
    }
    return digits > 0 && value <= limit && (at == text.size() || !isDigit(text[at]));
}

// Six comma-separated numbers of 0 to 255 starting at `at`: four of an address, two of a
// port. Advances `at` past them.
bool readHostPort(std::string_view text, size_t& at, uint32_t& host, int& port) {
    unsigned parts[6];
    for (int i = 0; i < 6; ++i) {
        if (i > 0) {
            if (at >= text.size() || text[at] != ',') return false;
            ++at;
        }
        if (!readNumber(text, at, 3, 255, parts[i])) return false;
    }
    // The first four numbers form the host word, high byte first; the port is p1*256+p2, so 4,1
    // gives 1025.
    host = (parts[0] << 24) | (parts[1] << 16) | (parts[2] << 8) | parts[3];
    port = static_cast<int>(parts[4] * 256 + parts[5]);
    // Port 0 makes the whole read fail.
    return port > 0;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

bool readPort(std::string_view text, int& port) {
    size_t at = 0;
    unsigned value = 0;
    if (!readNumber(text, at, 5, 65535, value) || at != text.size() || value == 0) return false;
    port = static_cast<int>(value);
    return true;
}

}  // namespace

bool parsePassiveReply(std::string_view reply, int& port) {
    // Past the code; the numbers may stand in parentheses or not.
    for (size_t at = 3; at < reply.size(); ++at) {
        // A start must be a digit not preceded by a digit, so each run of digits is tried once. A
        // run that fails to read as six numbers lets a later run be tried.
        if (!isDigit(reply[at]) || isDigit(reply[at - 1])) continue;
        size_t from = at;
        uint32_t host = 0;
        if (readHostPort(reply, from, host, port)) return true;
    }
    return false;
}

bool parseExtendedPassiveReply(std::string_view reply, int& port) {
    const size_t open = reply.find('(');
    // There must be room for "(", three delimiters and one more character.
    if (open == std::string_view::npos || reply.size() < open + 5) return false;
    const char delimiter = reply[open + 1];
    // The network-protocol and address fields must be empty: "(|||2121|)" yields port text "2121".
    if (reply[open + 2] != delimiter || reply[open + 3] != delimiter) return false;
    const size_t end = reply.find(delimiter, open + 4);
    if (end == std::string_view::npos || end + 1 >= reply.size() || reply[end + 1] != ')') {
        return false;
    }
    return readPort(reply.substr(open + 4, end - open - 4), port);
}

bool parsePortArgument(std::string_view argument, sockaddr_in& address) {
    const std::string_view text = trimmed(argument);
    size_t at = 0;
    uint32_t host = 0;
    int port = 0;
    if (!readHostPort(text, at, host, port) || at != text.size()) return false;
    address = sockaddr_in{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(host);
    address.sin_port = htons(static_cast<uint16_t>(port));
    return true;
}

EprtArgument parseEprtArgument(std::string_view argument, sockaddr_in& address) {
    const std::string_view text = trimmed(argument);
    // The delimiter must be printable ASCII other than a space.
    if (text.size() < 2 || text.front() < '!' || text.front() > '~') {
        return EprtArgument::Malformed;
    }
    const char delimiter = text.front();
    std::string_view fields[3];
    size_t at = 1;
    for (auto& field : fields) {
        const size_t end = text.find(delimiter, at);
        if (end == std::string_view::npos) return EprtArgument::Malformed;
        field = text.substr(at, end - at);
        at = end + 1;
    }
    if (at != text.size()) return EprtArgument::Malformed;
    int port = 0;
    // The port is checked before the family, so a bad port with family 2 is Malformed, not
    // OtherFamily.
    if (!readPort(fields[2], port)) return EprtArgument::Malformed;
    if (fields[0] != "1") {
        return fields[0] == "2" ? EprtArgument::OtherFamily : EprtArgument::Malformed;
    }
    address = sockaddr_in{};
    address.sin_family = AF_INET;
    // inet_pton with AF_INET takes only a dotted quad.
    if (::inet_pton(AF_INET, std::string(fields[1]).c_str(), &address.sin_addr) != 1) {
        return EprtArgument::Malformed;
    }
    address.sin_port = htons(static_cast<uint16_t>(port));
    return EprtArgument::Valid;
}

std::string passiveReply(const sockaddr_in& address) {
    const uint32_t host = ntohl(address.sin_addr.s_addr);
    const unsigned port = ntohs(address.sin_port);
    // Host bytes are written high to low, and the port in two bytes: 1025 becomes 4,1.
    return sformat("227 Entering Passive Mode (%u,%u,%u,%u,%u,%u).\r\n", (host >> 24) & 0xFF,
                   (host >> 16) & 0xFF, (host >> 8) & 0xFF, host & 0xFF, port >> 8, port & 0xFF);
}

std::string extendedPassiveReply(int port) {
    return sformat("229 Entering Extended Passive Mode (|||%d|)\r\n", port);
}
