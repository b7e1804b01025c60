#pragma once

#include <chrono>
#include <string>

// printf-style formatting into a std::string, for the log lines and replies whose exact
// text is given as a C format ("[%s] Connection from %s, port %d").
std::string sformat(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A duration as seconds with three decimals, "12.345", rounded to the millisecond. Written
// with integers: printf's "%.3f" follows the C library's numeric locale, which the desktop
// program takes from the user ("12,345" in many languages).
std::string formatSeconds(std::chrono::steady_clock::duration d);
