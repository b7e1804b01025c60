/*
 * Formats log text into a std::string with printf rules, and durations with integer arithmetic.
 */
#include "log/format.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

std::string sformat(const char* format, ...) {
    char small[256];
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    // n is the full length needed, so a 300-character result takes a second pass into a 300-byte
    // string.
    int n = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    std::string out;
    if (n < 0) {
        va_end(copy);
        return out;
    }
    if (static_cast<size_t>(n) < sizeof small) {
        out.assign(small, static_cast<size_t>(n));
    } else {
        out.resize(static_cast<size_t>(n));
        // size()+1 lets the terminator land in the string's own final null slot.
        std::vsnprintf(out.data(), out.size() + 1, format, copy);
    }
    va_end(copy);
    return out;
}

std::string formatSeconds(std::chrono::steady_clock::duration d) {
    // A negative duration shows as 0.000, and 12345 ms splits into 12 and 345.
    const long long ms =
        std::max<long long>(std::chrono::round<std::chrono::milliseconds>(d).count(), 0);
    return sformat("%lld.%03lld", ms / 1000, ms % 1000);
}
