#include "x11_properties.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <climits>
#include <cstring>
#include <mutex>
#include <unordered_set>
#include <unistd.h>

namespace {

constexpr const char* atom_names[] = {
    "_NET_CLIENT_LIST_STACKING",
    "_NET_SUPPORTING_WM_CHECK",
    "_NET_ACTIVE_WINDOW",
    "_NET_WM_NAME",
    "_NET_WM_PID",
    "_NET_WM_ICON",
    "_NET_WM_WINDOW_TYPE",
    "_NET_WM_WINDOW_TYPE_DOCK",
    "_NET_WM_WINDOW_TYPE_DESKTOP",
    "_NET_WM_WINDOW_TYPE_SPLASH",
    "_NET_WM_WINDOW_TYPE_MENU",
    "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU",
    "_NET_WM_WINDOW_TYPE_POPUP_MENU",
    "_NET_WM_WINDOW_TYPE_TOOLTIP",
    "_NET_WM_WINDOW_TYPE_NOTIFICATION",
    "UTF8_STRING",
    "COMPOUND_TEXT",
    "WM_STATE",
    "WM_CLIENT_MACHINE",
};
constexpr int atom_count = static_cast<int>(sizeof atom_names / sizeof atom_names[0]);
static_assert(sizeof(X11Atoms) == atom_count * sizeof(Atom), "one name per atom, in field order");

}  // namespace

X11Atoms x11_atoms(const X11SharedConnection& connection) {
  static std::mutex lock;
  static X11Atoms atoms{};
  static uint64_t generation = 0;
  std::lock_guard<std::mutex> guard(lock);
  if (generation != connection.generation() && connection.display() != nullptr) {
    Atom values[atom_count] = {};
    XInternAtoms(connection.display(), const_cast<char**>(atom_names), atom_count, False, values);
    std::memcpy(&atoms, values, sizeof atoms);
    generation = connection.generation();
  }
  return atoms;
}

X11Property::~X11Property() {
  if (data != nullptr) XFree(data);
}

bool read_property(Display* display, Window window, Atom property, Atom type, long max_items,
                   X11Property& out) {
  return read_property_at(display, window, property, type, 0, max_items, out);
}

bool read_property_at(Display* display, Window window, Atom property, Atom type, long offset, long max_items,
                      X11Property& out) {
  unsigned long after = 0;
  const int status = XGetWindowProperty(display, window, property, offset, max_items, False, type, &out.type,
                                        &out.format, &out.items, &after, &out.data);
  if (status != Success || out.type == None || out.data == nullptr) return false;
  return type == AnyPropertyType || out.type == type;
}

bool read_window_title(Display* display, Window window, const X11Atoms& atoms, X11Text& title) {
  {
    X11Property name;
    if (read_property(display, window, atoms.net_wm_name, atoms.utf8_string, 1024, name) &&
        name.format == 8) {
      title.bytes.assign(reinterpret_cast<const char*>(name.data), name.items);
      title.latin1 = false;
      return true;
    }
  }
  X11Property name;
  if (!read_property(display, window, XA_WM_NAME, AnyPropertyType, 1024, name) || name.format != 8)
    return false;
  if (name.type == atoms.compound_text) {
    XTextProperty text{name.data, name.type, name.format, name.items};
    char** list = nullptr;
    int count = 0;
    if (Xutf8TextPropertyToTextList(display, &text, &list, &count) == Success && list != nullptr) {
      title.bytes = count > 0 && list[0] != nullptr ? list[0] : "";
      title.latin1 = false;
      XFreeStringList(list);
      return true;
    }
  }
  title.bytes.assign(reinterpret_cast<const char*>(name.data), name.items);
  title.latin1 = name.type != atoms.utf8_string;
  return true;
}

pid_t local_process_of(Display* display, Window window, const X11Atoms& atoms) {
  X11Property pid;
  if (!read_property(display, window, atoms.net_wm_pid, XA_CARDINAL, 1, pid) || pid.format != 32 ||
      pid.items != 1) {
    return 0;
  }
  const unsigned long value = pid.longs()[0];
  if (value == 0 || value > static_cast<unsigned long>(INT_MAX)) return 0;
  // A process id from another machine names some unrelated local process.
  X11Property machine;
  if (read_property(display, window, atoms.wm_client_machine, AnyPropertyType, 256, machine) &&
      machine.format == 8) {
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0) return 0;
    const std::string client(reinterpret_cast<const char*>(machine.data), machine.items);
    if (client != host) return 0;
  }
  return static_cast<pid_t>(value);
}

bool window_manager_running(Display* display, const X11Atoms& atoms) {
  const Window root = DefaultRootWindow(display);
  X11Property check;
  if (!read_property(display, root, atoms.net_supporting_wm_check, XA_WINDOW, 1, check) ||
      check.format != 32 || check.items != 1) {
    return false;
  }
  // A window manager that has gone leaves the root's property behind, not its check window.
  const Window child = static_cast<Window>(check.longs()[0]);
  X11Property self;
  return read_property(display, child, atoms.net_supporting_wm_check, XA_WINDOW, 1, self) &&
         self.format == 32 && self.items == 1 && static_cast<Window>(self.longs()[0]) == child;
}

namespace {

// Topmost first, each window once, at most max_top_level_windows of them.
std::vector<Window> distinct_topmost_first(const unsigned long* bottom_to_top, unsigned long count) {
  std::vector<Window> windows;
  std::unordered_set<Window> seen;
  for (unsigned long i = count; i-- > 0 && windows.size() < max_top_level_windows;) {
    const Window window = static_cast<Window>(bottom_to_top[i]);
    if (window != None && seen.insert(window).second) windows.push_back(window);
  }
  return windows;
}

// The topmost part of the window manager's stacking list (bottom to top in the
// property): its end, max_top_level_windows items. False without a usable list.
bool read_stacking_top(Display* display, Window root, const X11Atoms& atoms, X11Property& out) {
  Atom type = None;
  int format = 0;
  unsigned long items = 0;
  unsigned long size = 0;
  unsigned char* none = nullptr;
  if (XGetWindowProperty(display, root, atoms.net_client_list_stacking, 0, 0, False, XA_WINDOW, &type,
                         &format, &items, &size, &none) != Success) {
    return false;
  }
  if (none != nullptr) XFree(none);
  if (type != XA_WINDOW || format != 32) return false;
  const unsigned long total = size / 4;
  const unsigned long offset = total > max_top_level_windows ? total - max_top_level_windows : 0;
  return read_property_at(display, root, atoms.net_client_list_stacking, XA_WINDOW, static_cast<long>(offset),
                          static_cast<long>(max_top_level_windows), out) &&
         out.format == 32;
}

}  // namespace

std::vector<Window> top_level_windows(Display* display, const X11Atoms& atoms) {
  const Window root = DefaultRootWindow(display);
  if (window_manager_running(display, atoms)) {
    X11Property stacking;
    if (read_stacking_top(display, root, atoms, stacking))
      return distinct_topmost_first(stacking.longs(), stacking.items);
  }
  Window tree_root = None;
  Window parent = None;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(display, root, &tree_root, &parent, &children, &count) == 0) return {};
  std::vector<unsigned long> bottom_to_top(children, children + count);
  if (children != nullptr) XFree(children);
  return distinct_topmost_first(bottom_to_top.data(), bottom_to_top.size());
}
