#include "jnienv/output_capture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <random>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#define tolo_dup _dup
#define tolo_dup2 _dup2
#define tolo_close _close
#define tolo_read _read
#define tolo_lseek _lseek
#else
#include <fcntl.h>
#include <unistd.h>
#define tolo_dup dup
#define tolo_dup2 dup2
#define tolo_close close
#define tolo_read read
#define tolo_lseek lseek
#endif

namespace jnitest {
namespace {

std::string temp_path(int fd) {
  static std::mt19937_64 rng{std::random_device{}()};
  auto name = "tolo-capture-" + std::to_string(fd) + "-" + std::to_string(rng()) + ".txt";
  return (std::filesystem::temp_directory_path() / name).string();
}

int open_temp(const std::string& path) {
#ifdef _WIN32
  return _open(path.c_str(), _O_CREAT | _O_TRUNC | _O_RDWR | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
  return open(path.c_str(), O_CREAT | O_TRUNC | O_RDWR, 0600);
#endif
}

std::string read_all(int fd) {
  std::string text;
  tolo_lseek(fd, 0, SEEK_SET);
  char buf[4096];
  for (;;) {
    auto n = tolo_read(fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

}  // namespace

OutputCapture::OutputCapture() {
  std::fflush(stdout);
  std::fflush(stderr);
  for (int i = 0; i < 2; ++i) {
    Stream& s = streams_[i];
    s.fd = i + 1;
    s.path = temp_path(s.fd);
    s.file = open_temp(s.path);
    s.saved = tolo_dup(s.fd);
    if (s.file < 0 || s.saved < 0 || tolo_dup2(s.file, s.fd) < 0) {
      ADD_FAILURE() << "OutputCapture: cannot redirect fd " << s.fd << " to " << s.path;
    }
  }
  // Standard output to a file or pipe is fully buffered on Windows and Linux, but
  // Wine's msvcrt flushes after every printf; a buffer of our own keeps what a native
  // leaves unflushed visible under Wine too.
  std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
  active_ = true;
}

OutputCapture::~OutputCapture() {
  if (active_) restore();
  for (Stream& s : streams_) {
    if (s.file >= 0) tolo_close(s.file);
    std::error_code ignored;
    if (!s.path.empty()) std::filesystem::remove(s.path, ignored);
  }
}

CapturedOutput OutputCapture::finish() {
  CapturedOutput result;
  if (!active_) {
    ADD_FAILURE() << "OutputCapture::finish called twice";
    return result;
  }
  // What reached the files before our own flush is what the code flushed itself.
  std::string out_flushed = read_all(streams_[0].file);
  std::string err_flushed = read_all(streams_[1].file);
  restore();
  result.out = read_all(streams_[0].file);
  result.err = read_all(streams_[1].file);
  result.out_unflushed = result.out.substr(std::min(out_flushed.size(), result.out.size()));
  result.err_unflushed = result.err.substr(std::min(err_flushed.size(), result.err.size()));
  return result;
}

void OutputCapture::restore() {
  std::fflush(stdout);
  std::fflush(stderr);
  for (Stream& s : streams_) {
    if (s.saved >= 0) {
      tolo_dup2(s.saved, s.fd);
      tolo_close(s.saved);
      s.saved = -1;
    }
  }
#ifdef _WIN32
  std::setvbuf(stdout, nullptr, _IONBF, 0);
#else
  std::setvbuf(stdout, nullptr, isatty(1) ? _IOLBF : _IOFBF, BUFSIZ);
#endif
  active_ = false;
}

}  // namespace jnitest
