#include "socket_io.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstddef>

namespace tolo::vusb {

bool send_all(int fd, std::string_view text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

}  // namespace tolo::vusb
