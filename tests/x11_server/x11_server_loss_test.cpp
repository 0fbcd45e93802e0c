// The X server killed under the catalogue, the capture and input injection,
// in one process (also under the sanitizers): the program starts its own
// Xvfb and a window of another client (xlogo), kills the server while other
// threads use it, and starts a new one on the same display.
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "capture_x11.h"
#include "input_injection.h"
#include "window_catalogue.h"

extern char** environ;

namespace {

pid_t spawn(std::vector<std::string> args, const posix_spawn_file_actions_t* actions = nullptr) {
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  return posix_spawnp(&pid, argv[0], actions, nullptr, argv.data(), environ) == 0 ? pid : -1;
}

void stop(pid_t pid, int signal) {
  if (pid <= 0) return;
  kill(pid, signal);
  waitpid(pid, nullptr, 0);
}

bool wait_until(const auto& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Xvfb on a free display well above those that servers picking the lowest free
// one take: once it is killed, no other program's server may take its number
// before the new one does. DISPLAY names it afterwards.
pid_t start_server(std::string& display) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int number = 300 + static_cast<int>((getpid() + attempt * 7919) % 600);
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const std::string name = ":" + std::to_string(number);
    const pid_t pid =
        spawn({"Xvfb", name, "-displayfd", "3", "-screen", "0", "640x480x24", "-nolisten", "tcp", "-noreset"},
              &actions);
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_fds[1]);
    // The number, then its newline in a write of its own: read both, as a
    // server writing into a closed pipe dies.
    std::string ready;
    char c = 0;
    while (read(pipe_fds[0], &c, 1) == 1 && c != '\n') ready += c;
    close(pipe_fds[0]);
    if (pid > 0 && !ready.empty()) {
      display = name;
      setenv("DISPLAY", display.c_str(), 1);
      return pid;
    }
    // Taken: that server ended without a word.
    if (pid > 0) waitpid(pid, nullptr, 0);
  }
  return -1;
}

TEST(X11ServerLoss, NativesFailWhileTheServerIsGoneAndReachTheNextOne) {
  std::string display;
  const pid_t server = start_server(display);
  ASSERT_GT(server, 0) << "Xvfb did not start";
  const pid_t client = spawn({"xlogo", "-geometry", "200x150+10+10"});
  NativeWindow window = 0;
  ASSERT_TRUE(wait_until([&] {
    WindowList list{};
    list_windows(list);
    window = list.count > 0 ? list.handles[0] : 0;
    return window != 0;
  })) << "xlogo's window is not listed";

  CaptureContext* capture = capture_init(64, 48, 1);
  ASSERT_NE(capture, nullptr);
  ASSERT_EQ(capture_start_hwnd(capture, window), 0);
  std::vector<uint8_t> pixels(64 * 48 * 4);
  ASSERT_EQ(capture_frame(capture, pixels.data()), 0);

  // Each thread keeps the answer of its last call begun after the server died.
  std::atomic<bool> killed{false};
  std::atomic<bool> done{false};
  std::atomic<int32_t> listed{-1};
  std::atomic<int> frame{1000};
  std::atomic<int> target{-1};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    while (!done) {
      const bool after = killed;
      WindowList list{};
      list_windows(list);
      WindowFacts facts;
      for (int32_t i = 0; i < list.count; ++i) {
        read_window_facts(list.handles[i], facts);
        calc_window_icon_hash(list.handles[i]);
      }
      if (after) listed = list.count;
    }
  });
  threads.emplace_back([&] {
    while (!done) {
      const bool after = killed;
      const int answer = capture_frame(capture, pixels.data());
      if (after) frame = answer;
    }
  });
  threads.emplace_back([&] {
    while (!done) {
      const bool after = killed;
      const auto answer = static_cast<int>(check_touch_target(window));
      if (after) target = answer;
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  stop(server, SIGKILL);
  killed = true;
  // Every thread answers after the loss (none waits forever on the dead connection).
  EXPECT_TRUE(wait_until([&] { return listed != -1 && frame != 1000 && target != -1; }));
  done = true;
  for (std::thread& thread : threads) thread.join();
  stop(client, SIGKILL);

  EXPECT_EQ(listed, 0) << "listings after the loss find nothing";
  EXPECT_EQ(frame, -3) << "frames after the loss fail";
  EXPECT_EQ(target, static_cast<int>(TouchTarget::no_desktop));
  EXPECT_FALSE(catalogue_available());
  EXPECT_EQ(capture_init(64, 48, 1), nullptr);
  send_click(window, 1, 1);
  send_key_chord('A', 0, 0, 0, 0);
  capture_deinit(capture);

  const pid_t again = spawn({"Xvfb", display, "-screen", "0", "640x480x24", "-nolisten", "tcp", "-noreset"});
  ASSERT_GT(again, 0);
  EXPECT_TRUE(wait_until([] { return catalogue_available(); })) << "the server back on " << display;
  EXPECT_EQ(check_touch_target(window), TouchTarget::not_a_window) << "a window of the old server";
  CaptureContext* anew = capture_init(64, 48, 1);
  EXPECT_NE(anew, nullptr);
  capture_deinit(anew);
  stop(again, SIGTERM);
}

}  // namespace
