#pragma once

#include <cstdio>
#include <cstdlib>

// A check that holds in every build of a fuzz target (assert is gone under NDEBUG): the
// failed condition and its place on standard error, then abort(), which the fuzzer reports
// as a crash with its input.
#define FUZZ_CHECK(condition)                                                                    \
    do {                                                                                         \
        if (!(condition)) {                                                                      \
            std::fprintf(stderr, "check failed: %s at %s:%d\n", #condition, __FILE__, __LINE__); \
            std::abort();                                                                        \
        }                                                                                        \
    } while (0)
