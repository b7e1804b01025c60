// parseUserArgument: the user name is everything before the last "@" of the argument without
// its leading white space, the host and port follow it, and nothing is lost or invented; an
// argument with a control byte after its leading white space is refused.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "config/ini_file.h"
#include "fuzz_check.h"
#include "session/ftp_proxy.h"

namespace {

bool isSpace(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string argument(reinterpret_cast<const char*>(data), size);
    UserArgument parsed = parseUserArgument(argument);

    size_t start = 0;
    while (start < argument.size() && isSpace(argument[start])) ++start;
    const std::string arg = argument.substr(start);
    bool control = false;
    for (char c : arg) control = control || static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
    const size_t at = arg.rfind('@');
    if (control || at == std::string::npos || at == 0) {
        FUZZ_CHECK(!parsed.valid);
        return 0;
    }
    FUZZ_CHECK(parsed.valid);
    FUZZ_CHECK(parsed.userName == arg.substr(0, at));
    const std::string rest = arg.substr(at + 1);
    FUZZ_CHECK(parsed.host.find('@') == std::string::npos);
    FUZZ_CHECK(rest.compare(0, parsed.host.size(), parsed.host) == 0);
    if (parsed.host.size() == rest.size()) {
        FUZZ_CHECK(parsed.port == 21);
    } else {
        const char separator = rest[parsed.host.size()];
        FUZZ_CHECK(separator == ' ' || separator == ':');
        FUZZ_CHECK(!parsed.host.empty());
        FUZZ_CHECK(parsed.port ==
                   parseLeadingInt(std::string_view(rest).substr(parsed.host.size() + 1)));
        if (separator == ':') FUZZ_CHECK(rest.find(' ', 1) == std::string::npos);
    }
    return 0;
}
