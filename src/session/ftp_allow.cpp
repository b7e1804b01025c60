/*
 * Parses a comma-separated destination list into normalised host patterns with optional ports, and
 * answers whether a host and port may be reached. The constructor splits the text, strips blanks,
 * and separates host from port by brackets or by a single colon. Items it cannot read are set
 * aside in unusable_. allows normalises the requested host the same way as the items and tries
 * each item. listed_ records any non-empty item, even an unreadable one, so a list of only
 * unreadable items allows nothing.
 */
#include "session/ftp_allow.h"

#include <cctype>

#include "net/socket_ops.h"

namespace {

// Blanks are removed from both ends; the cast to unsigned char keeps negative chars out of
// isspace, where they would be undefined.
std::string trimmed(std::string_view text) {
    size_t begin = 0, end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
    return std::string(text.substr(begin, end - begin));
}

// The form in which hosts are compared: lower case, without brackets or a final dot; a
// numeric address in its plain form (so 127.1 and 127.0.0.1, or 2001:DB8:0::1 and
// 2001:db8::1, are one).
std::string normalisedHost(const std::string& text) {
    std::string host = unbracketed(text);
    SocketAddress address;
    // A host holding "*" is a pattern and is never read as an address, so "10.*" stays as written.
    if (host.find('*') == std::string::npos && parseNumericHost(host, address))
        return addressText(address);
    for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The size test keeps a lone "." intact; "Example.COM." becomes "example.com".
    if (host.size() > 1 && host.back() == '.') host.pop_back();
    return host;
}

// "*" matches any run of characters, everything else itself.
bool globMatch(std::string_view pattern, std::string_view text) {
    // star remembers the last "*" seen and resume the text position it began matching from; on a
    // mismatch the star absorbs one more character. For "a*c" against "abc": "a" matches, the star
    // is noted with resume 1, "c" fails against "b", so t becomes 2, then "c" matches and the
    // pattern is used up.
    size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

// A port item: digits for 1 to 65535, or "*" for any (-1). False when it is neither.
bool readPort(const std::string& text, int& port) {
    if (text == "*") {
        port = -1;
        return true;
    }
    // Rejecting more than five digits first keeps value from overflowing int.
    if (text.empty() || text.size() > 5) return false;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 65535) return false;
    port = value;
    return true;
}

}  // namespace

FtpAllowList::FtpAllowList(std::string_view text) {
    size_t start = 0;
    // The test uses <= so that a trailing empty item after a final comma is still visited; when no
    // comma remains, start passes the size and the loop ends.
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string_view::npos) comma = text.size();
        const std::string item = trimmed(text.substr(start, comma - start));
        start = comma + 1;
        if (item.empty()) continue;
        // Set before the item is checked, so an unreadable item still makes the list restrictive.
        listed_ = true;
        std::string host = item;
        std::string portText;
        bool portGiven = false;
        // "[2001:db8::1]:21" gives host "2001:db8::1" and port text "21"; "[::1]x" is unusable.
        if (item.front() == '[') {
            const size_t close = item.find(']');
            if (close == std::string::npos) {
                unusable_.push_back(item);
                continue;
            }
            host = item.substr(1, close - 1);
            const std::string rest = item.substr(close + 1);
            if (!rest.empty()) {
                if (rest.front() != ':') {
                    unusable_.push_back(item);
                    continue;
                }
                portGiven = true;
                portText = rest.substr(1);
            }
        } else if (const size_t colon = item.find(':');
                   colon != std::string::npos && item.find(':', colon + 1) == std::string::npos) {
            // Exactly one colon splits "ftp.example.com:21"; "2001:db8::1" has several and stays
            // whole as a host with any port.
            host = item.substr(0, colon);
            portGiven = true;
            portText = item.substr(colon + 1);
        }
        // Without brackets, more than one ":" is an IPv6 literal (or pattern) alone.
        Item entry;
        SocketAddress address;
        // A host with a colon must be a pattern or parse as a numeric address, so "[foo:bar]" is
        // unusable.
        const bool hostUsable =
            !host.empty() && host.find_first_of("[] \t") == std::string::npos &&
            (host.find(':') == std::string::npos || host.find('*') != std::string::npos ||
             parseNumericHost(host, address));
        // readPort fills entry.port only when a port was given; otherwise it stays -1.
        if (!hostUsable || (portGiven && !readPort(portText, entry.port))) {
            unusable_.push_back(item);
            continue;
        }
        entry.host = normalisedHost(host);
        items_.push_back(std::move(entry));
    }
}

bool FtpAllowList::allows(const std::string& host, int port) const {
    if (!listed_) return true;
    const std::string destination = normalisedHost(host);
    // Only the low 16 bits count: 65557 is checked as 21.
    const int reached = port & 0xFFFF;
    for (const Item& item : items_) {
        if (item.port != -1 && item.port != reached) continue;
        if (globMatch(item.host, destination)) return true;
    }
    return false;
}
