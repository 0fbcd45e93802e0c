#include "x11_display.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>

// XESetWireToError and XESetCloseDisplay: the per-connection hooks for errors
// and closing. Last, as its macros clash with the standard headers.
#include <X11/Xlibint.h>

struct X11SharedRecord {
  Display* display;
  uint64_t generation;
  X11SharedRecord(Display* open, uint64_t number) : display(open), generation(number) {}
  X11SharedRecord(const X11SharedRecord&) = delete;
  X11SharedRecord& operator=(const X11SharedRecord&) = delete;
  ~X11SharedRecord() { XCloseDisplay(display); }
};

namespace {

// One slot per open connection of this module; errors and the loss of the
// server land in the slot of their connection. Slots are freed through the
// close hook of each display.
struct ConnectionSlot {
  Display* display;
  int first_error;  // Success, or the first error code since the last trap push
  bool lost;        // the server has gone
};

constexpr size_t max_connections = 64;

struct ConnectionRegistry {
  std::mutex lock;
  std::array<ConnectionSlot, max_connections> slots{};
  XIOErrorHandler previous_io_handler = nullptr;
  bool io_handler_installed = false;
};

ConnectionRegistry& registry() {
  static ConnectionRegistry instance;
  return instance;
}

std::atomic<bool> no_display_reported{false};
// One line per loss of the server, however many connections notice it; a
// connection opened afterwards arms it again.
std::atomic<bool> server_gone_reported{false};

std::mutex shared_lock;
// Never destroyed: at exit other threads may still hold the connection. Built in
// static storage, not on the heap, so that unloading the library leaves nothing behind.
alignas(std::shared_ptr<X11SharedRecord>) unsigned char shared_record_storage[sizeof(
    std::shared_ptr<X11SharedRecord>)];
std::shared_ptr<X11SharedRecord>& shared_record =
    *new (shared_record_storage) std::shared_ptr<X11SharedRecord>();
uint64_t shared_generation = 0;

ConnectionSlot* slot_of(ConnectionRegistry& reg, Display* display) {
  for (ConnectionSlot& slot : reg.slots) {
    if (slot.display == display) return &slot;
  }
  return nullptr;
}

// Xlib hands each protocol error on our connections here before any
// process-wide handler: recorded and dropped (False), so whoever owns the
// process-wide handler later (AWT installs its own) cannot take them away.
Bool on_wire_error(Display* display, XErrorEvent* event, xError*) {
  ConnectionRegistry& reg = registry();
  std::lock_guard<std::mutex> guard(reg.lock);
  if (ConnectionSlot* slot = slot_of(reg, display)) {
    if (slot->first_error == Success) slot->first_error = event->error_code;
  }
  return False;
}

// Marks the connection lost; true when it is one of ours.
bool mark_lost(Display* display) {
  ConnectionRegistry& reg = registry();
  std::lock_guard<std::mutex> guard(reg.lock);
  ConnectionSlot* slot = slot_of(reg, display);
  if (slot == nullptr) return false;
  slot->lost = true;
  return true;
}

void report_server_gone(Display* display) {
  if (server_gone_reported.exchange(true)) return;
  std::printf("X11: the X server %s has gone\n", DisplayString(display));
  std::fflush(stdout);
}

// The process-wide I/O error handler runs first and the default one exits:
// for our connections it returns, and Xlib goes on to the per-connection exit
// handler below; other connections go to the handler that was there before.
int on_io_error(Display* display) {
  if (mark_lost(display)) {
    report_server_gone(display);
    return 0;
  }
  XIOErrorHandler previous = nullptr;
  {
    ConnectionRegistry& reg = registry();
    std::lock_guard<std::mutex> guard(reg.lock);
    previous = reg.previous_io_handler;
  }
  return previous != nullptr ? previous(display) : 0;
}

// Returning instead of exiting leaves the connection failing every request at
// once. Also reached when a handler installed after ours returned. Xlib (1.8.4)
// takes the display's user lock (XLockDisplay's) before the handlers and never
// gives it back, expecting the process to end: released here, or every other
// thread on this connection would wait for it forever.
void on_io_exit(Display* display, void*) {
  mark_lost(display);
  report_server_gone(display);
  XUnlockDisplay(display);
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
    ConnectionSlot* free_slot = slot_of(reg, nullptr);
    if (free_slot == nullptr) return false;
    *free_slot = ConnectionSlot{display, Success, false};
    if (!reg.io_handler_installed) {
      reg.previous_io_handler = XSetIOErrorHandler(on_io_error);
      reg.io_handler_installed = true;
    }
  }
  // Error code 0 is Success, never an error.
  for (int code = 1; code < 256; ++code) XESetWireToError(display, code, on_wire_error);
  XSetIOErrorExitHandler(display, on_io_exit, nullptr);
  XExtCodes* codes = XAddExtension(display);
  if (codes != nullptr) XESetCloseDisplay(display, codes->extension, on_close);
  return true;
}

Display* open_registered() {
  init_threads_once();
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    // After a loss the "gone" line has said it.
    if (!server_gone_reported.load()) x11_report_no_display();
    return nullptr;
  }
  if (!register_connection(display)) {
    // Without a slot its errors would reach the default handler, which exits.
    XCloseDisplay(display);
    std::fputs("X11: too many open connections\n", stdout);
    std::fflush(stdout);
    return nullptr;
  }
  server_gone_reported.store(false);
  return display;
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

X11SharedConnection::X11SharedConnection() noexcept {
  try {
    std::lock_guard<std::mutex> guard(shared_lock);
    // A lost connection closes once its last hold ends.
    if (shared_record != nullptr && x11_connection_lost(shared_record->display)) shared_record.reset();
    if (shared_record == nullptr) {
      Display* display = open_registered();
      if (display != nullptr) {
        try {
          shared_record = std::make_shared<X11SharedRecord>(display, ++shared_generation);
        } catch (...) {
          XCloseDisplay(display);
          throw;
        }
      }
    }
    record_ = shared_record;
  } catch (...) {
    record_.reset();
  }
}

Display* X11SharedConnection::display() const noexcept {
  return record_ != nullptr ? record_->display : nullptr;
}

uint64_t X11SharedConnection::generation() const noexcept {
  return record_ != nullptr ? record_->generation : 0;
}

bool x11_connection_lost(Display* display) noexcept {
  if (display == nullptr) return false;
  ConnectionRegistry& reg = registry();
  std::lock_guard<std::mutex> guard(reg.lock);
  const ConnectionSlot* slot = slot_of(reg, display);
  return slot != nullptr && slot->lost;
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
  if (slot == nullptr || slot->lost) return BadImplementation;
  const int error = slot->first_error;
  slot->first_error = Success;
  return error;
}
