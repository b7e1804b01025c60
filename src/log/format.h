#pragma once

#include <string>

// printf-style formatting into a std::string, for the log lines and replies whose exact
// text is given as a C format ("[%s] Connection from %s, port %d").
std::string sformat(const char* format, ...) __attribute__((format(printf, 1, 2)));
