// The window catalogue on X11: the window manager's client list (or the root's
// children without one), EWMH and ICCCM properties, /proc for the executable.
#include "window_catalogue.h"
#include "x11_display.h"
#include "x11_properties.h"
#include "x11_text.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <vector>

namespace {

// The largest icon image read (1 MiB of pixels): larger ones are passed over,
// so no client can make a listing read megabytes per window.
constexpr unsigned long max_icon_side = 512;
// Images of _NET_WM_ICON looked at; real icons carry a handful of sizes.
constexpr int max_icon_images = 32;
// Title limit in UTF-16 units, as the Windows backend reads them.
constexpr int32_t title_units = title_size - 1;

// Window types that are never offered: panels, the desktop, splash screens,
// menus, tooltips and notifications.
bool is_excluded_type(const X11Atoms& atoms, Atom type) {
  return type == atoms.net_wm_window_type_dock || type == atoms.net_wm_window_type_desktop ||
         type == atoms.net_wm_window_type_splash || type == atoms.net_wm_window_type_menu ||
         type == atoms.net_wm_window_type_dropdown_menu || type == atoms.net_wm_window_type_popup_menu ||
         type == atoms.net_wm_window_type_tooltip || type == atoms.net_wm_window_type_notification;
}

// The first type in the window's list decides (the list is in order of preference).
bool has_excluded_type(Display* display, Window window, const X11Atoms& atoms) {
  X11Property property;
  if (!read_property(display, window, atoms.net_wm_window_type, XA_ATOM, 16, property) ||
      property.format != 32 || property.items == 0) {
    return false;
  }
  return is_excluded_type(atoms, static_cast<Atom>(property.longs()[0]));
}

bool is_viewable(Display* display, Window window) {
  XWindowAttributes attributes{};
  return XGetWindowAttributes(display, window, &attributes) != 0 && attributes.map_state == IsViewable;
}

Window transient_for(Display* display, Window window) {
  Window owner = None;
  if (XGetTransientForHint(display, window, &owner) == 0) return None;
  return owner;
}

bool is_candidate(Display* display, Window window, const X11Atoms& atoms) {
  if (!is_viewable(display, window)) return false;
  if (transient_for(display, window) != None) return false;
  if (has_excluded_type(display, window, atoms)) return false;
  X11Text title;
  return read_window_title(display, window, atoms, title) && !title.bytes.empty();
}

void facts_of(Display* display, Window window, const X11Atoms& atoms, WindowFacts& facts) {
  facts = {};
  XClassHint hint{};
  if (XGetClassHint(display, window, &hint) != 0) {
    if (hint.res_class != nullptr) {
      x11_text_to_java(hint.res_class, std::strlen(hint.res_class), true, class_name_size - 1,
                       facts.class_name, class_name_size);
    }
    if (hint.res_name != nullptr) XFree(hint.res_name);
    if (hint.res_class != nullptr) XFree(hint.res_class);
  }

  const pid_t pid = local_process_of(display, window, atoms);
  if (pid > 0) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/%d/exe", static_cast<int>(pid));
    char path[exec_path_size];
    const ssize_t length = readlink(link, path, sizeof path);
    if (length > 0 && length < static_cast<ssize_t>(sizeof path)) {
      x11_text_to_java(path, static_cast<size_t>(length), false, exec_path_size - 1, facts.exec_path,
                       exec_path_size);
    }
  }

  X11Text title;
  if (read_window_title(display, window, atoms, title)) {
    x11_text_to_java(title.bytes.data(), title.bytes.size(), title.latin1, title_units, facts.title,
                     title_size);
  }
}

// One read of count 32-bit items of _NET_WM_ICON from offset (in items).
// False unless all of them are there.
bool read_icon_items(Display* display, Window window, const X11Atoms& atoms, unsigned long offset,
                     unsigned long count, X11Property& out, unsigned long& after) {
  after = 0;
  const int status = XGetWindowProperty(display, window, atoms.net_wm_icon, static_cast<long>(offset),
                                        static_cast<long>(count), False, XA_CARDINAL, &out.type, &out.format,
                                        &out.items, &after, &out.data);
  return status == Success && out.data != nullptr && out.type == XA_CARDINAL && out.format == 32 &&
         out.items == count;
}

// Images follow each other: width, height, then width x height ARGB values.
// Only the image headers and then the chosen image are read, so a client
// claiming a huge icon costs a few small reads.
uint64_t icon_hash_of(Display* display, Window window, const X11Atoms& atoms) {
  unsigned long best = 0;
  unsigned long best_width = 0;
  unsigned long best_height = 0;
  unsigned long best_distance = ULONG_MAX;
  unsigned long offset = 0;
  for (int image = 0; image < max_icon_images; ++image) {
    X11Property header;
    unsigned long after = 0;
    if (!read_icon_items(display, window, atoms, offset, 2, header, after)) break;
    const unsigned long width = header.longs()[0] & 0xFFFFFFFFu;
    const unsigned long height = header.longs()[1] & 0xFFFFFFFFu;
    // after: bytes behind the header. Both sides fit 32 bits, so their product fits.
    if (width == 0 || height == 0 || width * height > after / 4) break;
    if (width > max_icon_side || height > max_icon_side) {
      offset += 2 + width * height;
      continue;
    }
    const unsigned long distance =
        (width > 16 ? width - 16 : 16 - width) + (height > 16 ? height - 16 : 16 - height);
    if (distance < best_distance) {
      best_distance = distance;
      best = offset + 2;
      best_width = width;
      best_height = height;
    }
    offset += 2 + width * height;
    if (distance == 0) break;
  }
  if (best_distance == ULONG_MAX) return 0;
  X11Property property;
  unsigned long after = 0;
  const unsigned long count = best_width * best_height;
  // The client may have changed the icon since its header was read.
  if (!read_icon_items(display, window, atoms, best, count, property, after)) return 0;
  const unsigned long* items = property.longs();
  std::vector<uint8_t> pixels(count * 4);
  for (unsigned long p = 0; p < count; ++p) {
    const unsigned long argb = items[p];
    pixels[4 * p + 0] = static_cast<uint8_t>(argb);
    pixels[4 * p + 1] = static_cast<uint8_t>(argb >> 8);
    pixels[4 * p + 2] = static_cast<uint8_t>(argb >> 16);
    pixels[4 * p + 3] = static_cast<uint8_t>(argb >> 24);
  }
  return hash_icon_pixels(static_cast<int32_t>(best_width), static_cast<int32_t>(best_height), pixels.data());
}

// The client window inside a top-level window: itself when it carries
// WM_STATE (or when no window manager frames clients), else the first
// descendant that does.
Window client_of(Display* display, Window top, const X11Atoms& atoms, int depth) {
  X11Property state;
  if (read_property(display, top, atoms.wm_state, AnyPropertyType, 2, state)) return top;
  if (depth == 0) return None;
  Window root = None;
  Window parent = None;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(display, top, &root, &parent, &children, &count) == 0) return None;
  Window found = None;
  for (unsigned int i = count; i-- > 0 && found == None;)
    found = client_of(display, children[i], atoms, depth - 1);
  if (children != nullptr) XFree(children);
  return found;
}

Window focus_top_level(Display* display, Window root, const X11Atoms& atoms) {
  Window focus = None;
  int revert = 0;
  XGetInputFocus(display, &focus, &revert);
  if (focus == None || focus == PointerRoot || focus == root) return None;
  // Up to the child of the root: the client itself, or the window manager's frame around it.
  for (int steps = 0; steps < 64; ++steps) {
    Window tree_root = None;
    Window parent = None;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display, focus, &tree_root, &parent, &children, &count) == 0) return None;
    if (children != nullptr) XFree(children);
    if (parent == tree_root || parent == None) break;
    focus = parent;
  }
  const Window client = client_of(display, focus, atoms, 3);
  return client != None ? client : focus;
}

}  // namespace

// No function below holds the connection's lock across more than one request:
// touch and key calls on other threads wait for one read at most.

bool catalogue_available() { return X11SharedConnection().display() != nullptr; }

void list_windows(WindowList& list) {
  const X11SharedConnection connection;
  Display* display = connection.display();
  if (display == nullptr) return;
  const X11Atoms atoms = x11_atoms(connection);
  const std::vector<Window> stack = top_level_windows(display, atoms);
  for (const Window window : stack) {
    if (list.count < 0 || list.count >= window_list_capacity) break;
    if (is_candidate(display, window, atoms)) list.handles[list.count++] = window;
  }
}

void read_window_facts(NativeWindow window, WindowFacts& facts) {
  facts = {};
  const X11SharedConnection connection;
  Display* display = connection.display();
  if (display == nullptr || window == None) return;
  facts_of(display, window, x11_atoms(connection), facts);
}

uint64_t calc_window_icon_hash(NativeWindow window) {
  const X11SharedConnection connection;
  Display* display = connection.display();
  if (display == nullptr || window == None) return 0;
  return icon_hash_of(display, window, x11_atoms(connection));
}

NativeWindow foreground_window() {
  const X11SharedConnection connection;
  Display* display = connection.display();
  if (display == nullptr) return None;
  const X11Atoms atoms = x11_atoms(connection);
  const Window root = DefaultRootWindow(display);
  if (window_manager_running(display, atoms)) {
    X11Property active;
    if (read_property(display, root, atoms.net_active_window, XA_WINDOW, 1, active) && active.format == 32 &&
        active.items == 1 && active.longs()[0] != None) {
      return static_cast<Window>(active.longs()[0]);
    }
  }
  return focus_top_level(display, root, atoms);
}

NativeWindow find_own_window() {
  const X11SharedConnection connection;
  Display* display = connection.display();
  if (display == nullptr) return None;
  const X11Atoms atoms = x11_atoms(connection);
  const pid_t self = getpid();
  for (const Window window : top_level_windows(display, atoms)) {
    if (local_process_of(display, window, atoms) != self) continue;
    if (!is_viewable(display, window)) continue;
    if (transient_for(display, window) != None) continue;
    return window;
  }
  return None;
}

bool window_belongs_to_me(NativeWindow window, NativeWindow own_window) {
  if (window == None || own_window == None) return false;
  if (window == own_window) return true;
  const X11SharedConnection connection;
  Display* display = connection.display();
  if (display == nullptr) return false;
  const X11Atoms atoms = x11_atoms(connection);
  // Dialogs name their main window in WM_TRANSIENT_FOR; the chain is bounded against loops.
  Window up = window;
  for (int steps = 0; steps < 32 && up != None; ++steps) {
    up = transient_for(display, up);
    if (up == own_window) return true;
  }
  return local_process_of(display, window, atoms) == getpid();
}
