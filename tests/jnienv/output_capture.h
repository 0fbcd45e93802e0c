// Captures what a native prints: file descriptors 1 and 2 are redirected to
// temporary files from construction to finish(). The library shares the C runtime
// (and so the stdio buffers) with the test program, in both builds. While capturing,
// standard output is fully buffered (as on Windows and Linux when it is a file or a
// pipe), so what a native prints without flushing shows up in out_unflushed.
// Under Wine that holds for fputs and fwrite only: Wine's msvcrt flushes standard
// output at the end of every printf whatever its buffer, so whether a native
// flushes its printf output can only be seen in the Linux build.
#pragma once

#include <string>

namespace jnitest {

struct CapturedOutput {
  std::string out;  // everything written to standard output
  std::string err;  // everything written to standard error
  // The part of `out` / `err` still sitting in the stdio buffer when finish()
  // began, that is, what the code under test printed but did not flush.
  std::string out_unflushed;
  std::string err_unflushed;
};

class OutputCapture {
 public:
  OutputCapture();
  ~OutputCapture();  // restores the streams if finish() was not called
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;

  // Restores standard output and error and returns what was written meanwhile.
  CapturedOutput finish();

 private:
  struct Stream {
    int fd = -1;
    int saved = -1;
    int file = -1;
    std::string path;
  };
  void restore();
  Stream streams_[2];
  bool active_ = false;
};

template <class R>
struct CallOutput {
  R result;
  CapturedOutput printed;
};

// Runs call() with its output captured: what it returned, and what it printed.
template <class F>
auto capture_output(F&& call) {
  OutputCapture capture;
  auto result = call();
  return CallOutput<decltype(result)>{result, capture.finish()};
}

}  // namespace jnitest
