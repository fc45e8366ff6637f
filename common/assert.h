// Assertions for programmer errors: on in every build, release included,
// since the tests run optimised and a broken hand-over must stop there, with
// its message, rather than corrupt a request later.
#pragma once

#include <cstdio>
#include <cstdlib>

#define VELTO_ASSERT(condition, message)                                                    \
  do {                                                                                      \
    if (!(condition)) {                                                                     \
      std::fprintf(stderr, "%s:%d: assertion failed: %s (%s)\n", __FILE__, __LINE__, message, \
                   #condition);                                                             \
      std::abort();                                                                         \
    }                                                                                       \
  } while (0)
