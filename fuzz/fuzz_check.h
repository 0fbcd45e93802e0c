// A property a fuzz input broke: say which and abort, which libFuzzer reports
// as a crash and keeps the input. The line goes through the sanitizer's report
// stream too, which stays open when libFuzzer closes the target's stderr.
#pragma once

#include <cstdio>
#include <cstdlib>

#include <sanitizer/common_interface_defs.h>

#define FUZZ_CHECK_TEXT(x) #x
#define FUZZ_CHECK_LINE(x) FUZZ_CHECK_TEXT(x)
#define FUZZ_CHECK(condition)                                                            \
  do {                                                                                   \
    if (!(condition)) {                                                                  \
      __sanitizer_report_error_summary("check failed: " #condition " at " __FILE__       \
                                       ":" FUZZ_CHECK_LINE(__LINE__));                   \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (0)
