#include "x11_display.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

// XESetCloseDisplay: the hook that frees a slot on XCloseDisplay. Last, as its
// macros clash with the standard headers.
#include <X11/Xlibint.h>

namespace {

// One slot per open connection of this module; errors land in the slot of
// their connection. Slots are freed through the close hook of each display.
struct ConnectionSlot {
  Display* display;
  int first_error;  // Success, or the first error code since the last trap push
};

constexpr size_t max_connections = 64;

struct ConnectionRegistry {
  std::mutex lock;
  std::array<ConnectionSlot, max_connections> slots{};
  XErrorHandler previous_handler = nullptr;
  bool handler_installed = false;
};

ConnectionRegistry& registry() {
  static ConnectionRegistry instance;
  return instance;
}

std::atomic<bool> no_display_reported{false};

std::mutex shared_lock;
Display* shared_display = nullptr;

// Called by Xlib for protocol errors on any connection of the process: errors
// of other connections (the JVM's AWT has its own) go to the handler that was
// there before.
int on_x_error(Display* display, XErrorEvent* event) {
  ConnectionRegistry& reg = registry();
  XErrorHandler previous = nullptr;
  {
    std::lock_guard<std::mutex> guard(reg.lock);
    for (ConnectionSlot& slot : reg.slots) {
      if (slot.display == display) {
        if (slot.first_error == Success) slot.first_error = event->error_code;
        return 0;
      }
    }
    previous = reg.previous_handler;
  }
  return previous != nullptr ? previous(display, event) : 0;
}

int on_close(Display* display, XExtCodes*) {
  ConnectionRegistry& reg = registry();
  std::lock_guard<std::mutex> guard(reg.lock);
  for (ConnectionSlot& slot : reg.slots) {
    if (slot.display == display) slot = {};
  }
  return 0;
}

// Xlib before 1.8 must be told about threads before its first call; later
// versions do it themselves and take the call as a no-op.
void init_threads_once() {
  static std::once_flag once;
  std::call_once(once, [] { XInitThreads(); });
}

bool register_connection(Display* display) {
  ConnectionRegistry& reg = registry();
  {
    std::lock_guard<std::mutex> guard(reg.lock);
    if (!reg.handler_installed) {
      reg.previous_handler = XSetErrorHandler(on_x_error);
      reg.handler_installed = true;
    }
    ConnectionSlot* free_slot = nullptr;
    for (ConnectionSlot& slot : reg.slots) {
      if (slot.display == nullptr) {
        free_slot = &slot;
        break;
      }
    }
    if (free_slot == nullptr) return false;
    *free_slot = ConnectionSlot{display, Success};
  }
  XExtCodes* codes = XAddExtension(display);
  if (codes != nullptr) XESetCloseDisplay(display, codes->extension, on_close);
  return true;
}

Display* open_registered() {
  init_threads_once();
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    x11_report_no_display();
    return nullptr;
  }
  if (!register_connection(display)) {
    // Without a slot its errors would reach the default handler, which exits.
    XCloseDisplay(display);
    std::fputs("X11: too many open connections\n", stdout);
    std::fflush(stdout);
    return nullptr;
  }
  return display;
}

ConnectionSlot* slot_of(ConnectionRegistry& reg, Display* display) {
  for (ConnectionSlot& slot : reg.slots) {
    if (slot.display == display) return &slot;
  }
  return nullptr;
}

}  // namespace

void x11_report_no_display() noexcept {
  if (no_display_reported.exchange(true)) return;
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || name[0] == '\0') {
    std::fputs("No X11 display is available (DISPLAY is not set)\n", stdout);
  } else {
    std::printf("No X11 display is available (cannot open DISPLAY=%s)\n", name);
  }
  std::fflush(stdout);
}

Display* x11_open_connection() noexcept {
  try {
    return open_registered();
  } catch (...) {
    return nullptr;
  }
}

Display* x11_shared_connection() noexcept {
  try {
    std::lock_guard<std::mutex> guard(shared_lock);
    if (shared_display == nullptr) shared_display = open_registered();
    return shared_display;
  } catch (...) {
    return nullptr;
  }
}

void x11_error_trap_push(Display* display) noexcept {
  if (display == nullptr) return;
  // Errors of earlier requests belong to nobody's trap.
  XSync(display, False);
  ConnectionRegistry& reg = registry();
  std::lock_guard<std::mutex> guard(reg.lock);
  if (ConnectionSlot* slot = slot_of(reg, display)) slot->first_error = Success;
}

int x11_error_trap_pop(Display* display) noexcept {
  if (display == nullptr) return BadImplementation;
  XSync(display, False);
  ConnectionRegistry& reg = registry();
  std::lock_guard<std::mutex> guard(reg.lock);
  ConnectionSlot* slot = slot_of(reg, display);
  if (slot == nullptr) return BadImplementation;
  const int error = slot->first_error;
  slot->first_error = Success;
  return error;
}
