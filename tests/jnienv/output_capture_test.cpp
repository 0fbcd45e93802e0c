#include "jnienv/output_capture.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace jnitest {
namespace {

TEST(OutputCapture, SeparatesTheStreamsAndTellsWhatWasNotFlushed) {
  CapturedOutput got;
  {
    OutputCapture capture;
    std::printf("flushed line\n");
    std::fflush(stdout);
    std::fprintf(stderr, "error line\n");
    // fputs: Wine's msvcrt flushes standard output at the end of every printf.
    std::fputs("left in the buffer\n", stdout);
    got = capture.finish();
  }
  EXPECT_EQ(got.out, "flushed line\nleft in the buffer\n");
  EXPECT_EQ(got.err, "error line\n");
  EXPECT_EQ(got.err_unflushed, "");
  EXPECT_EQ(got.out_unflushed, "left in the buffer\n");
}

TEST(OutputCapture, NothingPrintedGivesEmptyText) {
  OutputCapture capture;
  CapturedOutput got = capture.finish();
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(got.err, "");
}

TEST(OutputCapture, CapturesAgainAfterARestore) {
  for (const char* text : {"first\n", "second\n"}) {
    OutputCapture capture;
    std::fprintf(stderr, "%s", text);
    EXPECT_EQ(capture.finish().err, text);
  }
}

}  // namespace
}  // namespace jnitest
