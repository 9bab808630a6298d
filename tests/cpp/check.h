// The assertion of the C++ unit tests: on failure, print where and what, and fail main. And the
// skip: a program that cannot test what it is for on this machine says why and ends.
#pragma once

#include <cstdio>
#include <cstdlib>

#define CHECK(cond)                                                         \
    do {                                                                    \
        if (!(cond)) {                                                      \
            std::fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond); \
            return 1;                                                       \
        }                                                                   \
    } while (0)

// Exit status of a skipped program, the convention of automake's test harness.
inline constexpr int kSkipped = 77;

// Ends the program as skipped: `reason` (a C string) becomes the last line on stdout, and
// tests/test_cpp.py reports the program as skipped with it. Nothing after SKIP runs, so put it
// after the checks that can always run, or give the optional part a program of its own.
#define SKIP(reason)                         \
    do {                                     \
        std::printf("%s\n", (reason));       \
        std::fflush(stdout);                 \
        std::exit(kSkipped);                 \
    } while (0)
