#pragma once

#include <string>
#include <string_view>
#include <vector>

// The destinations the clients of one FTP proxy service may name in their USER line
// (ftpallow): comma-separated items "host:port", "host" (any port), "[IPv6]:port", "[IPv6]"
// or an IPv6 literal alone. "*" in a host stands for any run of characters, and as the port
// for any port. Names match without regard to case or a final dot; numeric addresses match
// by value, whichever way they are written. An empty list allows every destination; an item
// that cannot be read allows nothing. A value; any thread.
class FtpAllowList {
  public:
    explicit FtpAllowList(std::string_view text);

    // Whether `host` (as the USER line gives it) and `port` (the low 16 bits count, as for
    // the connection) are allowed.
    bool allows(const std::string& host, int port) const;
    // The items that could not be read, as written.
    const std::vector<std::string>& unusableItems() const { return unusable_; }

  private:
    struct Item {
        std::string host;  // normalised; may hold "*"
        int port = -1;     // -1: any port
    };
    bool listed_ = false;  // the text names at least one item
    std::vector<Item> items_;
    std::vector<std::string> unusable_;
};
