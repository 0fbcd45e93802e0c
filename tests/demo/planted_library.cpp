// A library another user plants where the loader might look. It must never be
// loaded: the moment it is, it leaves a marker file (TOLO_PLANTED_MARKER) and a line.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

namespace {

__attribute__((constructor)) void announce() {
  static const char line[] = "planted library ran\n";
  if (write(STDOUT_FILENO, line, sizeof line - 1) < 0) {
    // Nothing else to tell; the marker below still speaks.
  }
  const char* marker = std::getenv("TOLO_PLANTED_MARKER");
  if (marker != nullptr) {
    const int fd = open(marker, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) close(fd);
  }
}

}  // namespace
