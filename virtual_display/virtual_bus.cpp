// The virtual bus on umockdev: sysfs entries and device nodes for libusb's
// enumeration, uevents for hotplug, and the public API under one lock. The
// devices' behaviour lives in display_device.cpp, their usbfs side in usbfs.cpp.
#include "virtual_bus.h"

#include <glib.h>
#include <glib/gstdio.h>
#include <glob.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <umockdev.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "display_device.h"
#include "panel_touch.h"
#include "png_writer.h"
#include "usb_descriptors.h"

namespace tolo::vusb {

namespace {

constexpr size_t devices_per_bus = 126;

}  // namespace

struct VirtualBus::Shared {
  std::mutex mu;
  bool open = true;
  // Detaches the ioctl handlers of removed devices once they have settled.
  std::thread reaper;
  std::condition_variable reaper_wake;
  // Handler calls on umockdev's worker thread, running or waiting for mu.
  std::atomic<int> ioctls_in_flight{0};
  std::weak_ptr<Shared> self;
  UMockdevTestbed* testbed = nullptr;
  std::string root;
  // The latest plug-in of each id; removed ones stay to answer their open handles.
  std::map<int, std::unique_ptr<Device>> devices;
  // Earlier plug-ins of replugged ids, for the same reason.
  std::vector<std::unique_ptr<Device>> retired;
  int next_id = 1;
  size_t next_slot = 0;
};

namespace {

using Shared = VirtualBus::Shared;

// Each plug-in has its own device node and handler, so a handle opened before a
// replug keeps talking to the record it opened. Records live as long as the bus.
struct Route {
  std::weak_ptr<Shared> shared;
  Device* device;
};

gboolean on_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) {
  auto* route = static_cast<Route*>(data);
  std::shared_ptr<Shared> shared = route->shared.lock();
  if (!shared) {
    umockdev_ioctl_client_complete(client, -1, ENODEV);
    return TRUE;
  }
  shared->ioctls_in_flight += 1;
  {
    std::lock_guard lock(shared->mu);
    if (!shared->open)
      umockdev_ioctl_client_complete(client, -1, ENODEV);
    else
      serve_usbfs(*route->device, client);
  }
  shared->ioctls_in_flight -= 1;
  return TRUE;
}

void forget_route(gpointer data, GClosure*) { delete static_cast<Route*>(data); }

std::string format(const char* pattern, unsigned a, unsigned b) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, a, b);
  return text;
}

std::string format(const char* pattern, unsigned a) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, a);
  return text;
}

Device& live(Shared& s, int id) {
  auto it = s.devices.find(id);
  if (it == s.devices.end() || it->second->gone)
    throw std::out_of_range("no virtual display " + std::to_string(id));
  return *it->second;
}

const Device& known(const Shared& s, int id) {
  auto it = s.devices.find(id);
  if (it == s.devices.end()) throw std::out_of_range("no virtual display " + std::to_string(id));
  return *it->second;
}

// umockdev's uevent sender aborts the whole process when a listener's queue
// is full, and a Unix datagram queue holds only net.unix.max_dgram_qlen (10)
// messages: libusb's monitor thread falls behind a burst of adds. So every
// event waits until each listener can take one more.
bool wait_for_event_listeners(const std::string& root) {
  std::string pattern = root + "/event[0-9]*";
  glob_t found{};
  if (glob(pattern.c_str(), GLOB_NOSORT, nullptr, &found) != 0) return true;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool drained = true;
  for (size_t i = 0; i < found.gl_pathc; ++i) {
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, found.gl_pathv[i], sizeof addr.sun_path - 1);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      pollfd p{fd, POLLOUT, 0};
      while (poll(&p, 1, 10) == 0 && std::chrono::steady_clock::now() < deadline) {
      }
      drained = drained && (p.revents & POLLOUT) != 0;
    }
    if (fd >= 0) close(fd);
  }
  globfree(&found);
  return drained;
}

void unplug(Shared& s, Device& d) {
  if (d.gone) return;
  d.gone = true;
  for (Urb& urb : d.node.held) complete_done(d, std::move(urb), -ESHUTDOWN, 0);
  d.node.held.clear();
  d.touch[0].clear();
  d.touch[1].clear();
  // The event first, so long-lived libusb contexts drop the device.
  // A listener that stopped taking events does not get this one.
  if (wait_for_event_listeners(s.root)) umockdev_testbed_uevent(s.testbed, d.syspath.c_str(), "remove");
  umockdev_testbed_remove_device(s.testbed, d.syspath.c_str());
  // The ioctl handler stays attached a while (reap_removed). umockdev's
  // preload connects to it right after a successful open(2) of the node and
  // aborts the process when that connection is refused, or dropped before
  // umockdev's worker thread accepted it, which detaching here did to an open
  // racing this removal. Each plug-in has its own node path, so meanwhile the
  // handler answers only handles of this record: ENODEV.
  d.gone_at = std::chrono::steady_clock::now();
  s.reaper_wake.notify_one();
  g_unlink((s.root + d.node.path).c_str());
  d.image = std::vector<uint16_t>();  // "= {}" would keep its capacity
  d.work = DecodeWork{};
  update_ready(d);
}

void detach(Shared& s, Device& d) {
  if (!d.ioctl_attached) return;
  umockdev_testbed_detach_ioctl(s.testbed, d.node.path.c_str(), nullptr);
  d.ioctl_attached = false;
}

// An open that got the node before it went connects within microseconds, and
// is accepted as soon as umockdev's worker thread is free; past this, no such
// open is left.
constexpr auto detach_grace = std::chrono::milliseconds(500);

// Detaches the ioctl handlers of devices removed long enough ago, while the
// worker thread is free, so a bus that sees many removals does not keep a
// listening socket for each. Returns when to look again.
std::chrono::steady_clock::time_point detach_settled(Shared& s) {
  auto now = std::chrono::steady_clock::now();
  if (s.ioctls_in_flight > 0) return now + std::chrono::milliseconds(20);
  auto next = std::chrono::steady_clock::time_point::max();
  auto settle = [&](Device& d) {
    if (!d.gone || !d.ioctl_attached) return;
    if (now - d.gone_at >= detach_grace)
      detach(s, d);
    else
      next = std::min(next, d.gone_at + detach_grace);
  };
  for (auto& [id, device] : s.devices) settle(*device);
  for (auto& device : s.retired) settle(*device);
  return next;
}

void reap_removed(Shared& s) {
  std::unique_lock lock(s.mu);
  while (s.open) {
    auto next = detach_settled(s);
    if (next == std::chrono::steady_clock::time_point::max())
      s.reaper_wake.wait(lock);
    else
      s.reaper_wake.wait_until(lock, next);
  }
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  if (!g_file_set_contents(path.c_str(), reinterpret_cast<const gchar*>(bytes.data()), gssize(bytes.size()),
                           nullptr)) {
    throw std::runtime_error("cannot write " + path);
  }
}

}  // namespace

VirtualBus::VirtualBus() : shared_(std::make_shared<Shared>()) {
  shared_->self = shared_;
  shared_->reaper = std::thread(reap_removed, std::ref(*shared_));
  shared_->testbed = umockdev_testbed_new();
  gchar* root = umockdev_testbed_get_root_dir(shared_->testbed);
  shared_->root = root;
  g_free(root);
}

VirtualBus::~VirtualBus() {
  {
    std::lock_guard lock(shared_->mu);
    shared_->open = false;
  }
  shared_->reaper_wake.notify_one();
  shared_->reaper.join();
  std::lock_guard lock(shared_->mu);
  auto release = [this](Device& device) {
    unplug(*shared_, device);
    detach(*shared_, device);
    device.node.done.clear();
    if (device.node.fifo >= 0) close(device.node.fifo);
    g_signal_handler_disconnect(device.node.handler, device.node.handler_signal);
    g_object_unref(device.node.handler);
  };
  for (auto& [id, device] : shared_->devices) release(*device);
  for (auto& device : shared_->retired) release(*device);
  shared_->devices.clear();
  shared_->retired.clear();
  g_object_unref(shared_->testbed);
  shared_->testbed = nullptr;
}

namespace {

// Puts the record on the bus at the next free address, under the bus's lock.
Device& plug(Shared& s, std::unique_ptr<Device> d) {
  size_t slot = s.next_slot;
  auto bus = unsigned(1 + slot / devices_per_bus);
  auto devnum = unsigned(2 + slot % devices_per_bus);
  if (bus > 255) throw std::length_error("no bus address left for another virtual display");
  // Adding sends an event at the end; nothing is built unless it can go out.
  if (!wait_for_event_listeners(s.root))
    throw std::runtime_error("a uevent listener of the testbed does not take events");

  if (!d->config.serial) d->config.serial = format("VUSB%04u", unsigned(d->id));
  d->vid = d->config.vid;
  d->pid = d->config.pid;
  d->has_serial = !d->config.no_serial;
  d->second_hid = d->config.second_hid;
  d->address = Address{uint8_t(bus), uint8_t(devnum)};
  std::string name = format("%u-%u", bus, devnum - 1);
  d->syspath = "/sys/devices/" + name;
  d->node.path = format("/dev/bus/usb/%03u/%03u", bus, devnum);

  // Descriptors before the device itself: the add event makes libusb read them at once.
  std::string sysdir = s.root + d->syspath;
  g_mkdir_with_parents(sysdir.c_str(), 0755);
  std::vector<uint8_t> descriptors = device_descriptor(d->vid, d->pid, d->has_serial);
  std::vector<uint8_t> config_desc = config_descriptor(d->second_hid);
  descriptors.insert(descriptors.end(), config_desc.begin(), config_desc.end());
  write_file(sysdir + "/descriptors", descriptors);

  open_node_fifo(d->node, s.root);

  d->node.handler = umockdev_ioctl_base_new();
  d->node.handler_signal = g_signal_connect_data(d->node.handler, "handle-ioctl", G_CALLBACK(on_ioctl),
                                                 new Route{s.self, d.get()}, forget_route, GConnectFlags(0));
  GError* error = nullptr;
  if (!umockdev_testbed_attach_ioctl(s.testbed, d->node.path.c_str(), d->node.handler, &error)) {
    std::string message = error != nullptr ? error->message : "unknown error";
    g_clear_error(&error);
    g_object_unref(d->node.handler);
    close(d->node.fifo);
    throw std::runtime_error("cannot attach ioctl handler to " + d->node.path + ": " + message);
  }
  d->ioctl_attached = true;

  // Real sysfs attributes end in a newline; libusb warns about any that does not.
  std::string busnum = std::to_string(bus) + "\n", devnum_text = std::to_string(devnum) + "\n";
  std::string busnum3 = format("%03u", bus), devnum3 = format("%03u", devnum);
  std::string id_vendor = format("%04x", d->vid), id_product = format("%04x", d->pid);
  const gchar* attributes[] = {
      "busnum",    busnum.c_str(),        "devnum", devnum_text.c_str(), "speed",
      "480\n",     "bConfigurationValue", "1\n",    "idVendor",          id_vendor.c_str(),
      "idProduct", id_product.c_str(),    nullptr};
  const gchar* properties[] = {
      "SUBSYSTEM", "usb",           "DEVTYPE", "usb_device",    "DEVNAME", d->node.path.c_str(),
      "BUSNUM",    busnum3.c_str(), "DEVNUM",  devnum3.c_str(), nullptr};
  gchar* syspath =
      umockdev_testbed_add_devicev(s.testbed, "usb", name.c_str(), nullptr, const_cast<gchar**>(attributes),
                                   const_cast<gchar**>(properties));
  g_free(syspath);

  s.next_slot += 1;
  Device& plugged = *d;
  auto it = s.devices.find(plugged.id);
  if (it == s.devices.end()) {
    s.devices.emplace(plugged.id, std::move(d));
  } else {
    s.retired.push_back(std::move(it->second));
    it->second = std::move(d);
  }
  return plugged;
}

// A different code each time, never the one before.
uint32_t next_scrambling_code(uint32_t code) { return code * 1664525u + 1013904223u; }

}  // namespace

int VirtualBus::add_display(const DisplayConfig& config) {
  std::lock_guard lock(shared_->mu);
  Shared& s = *shared_;
  auto d = std::make_unique<Device>();
  d->id = s.next_id;
  d->config = config;
  plug(s, std::move(d));
  return s.next_id++;
}

int VirtualBus::add_display(std::string_view settings) {
  DisplayConfig config;
  std::string error;
  if (!apply_settings(settings, config, &error)) throw std::invalid_argument(error);
  return add_display(config);
}

void VirtualBus::remove(int id) {
  std::lock_guard lock(shared_->mu);
  unplug(*shared_, live(*shared_, id));
}

void VirtualBus::replug(int id, const std::function<void(DisplayConfig&)>& edit) {
  std::lock_guard lock(shared_->mu);
  const Device& old = known(*shared_, id);
  if (!old.gone) throw std::logic_error("virtual display " + std::to_string(id) + " is on the bus");
  auto d = std::make_unique<Device>();
  d->id = id;
  d->config = old.config;
  if (edit) edit(d->config);
  plug(*shared_, std::move(d));
}

void VirtualBus::replug(int id, std::string_view settings) {
  std::string error;
  replug(id, [&](DisplayConfig& config) {
    if (!apply_settings(settings, config, &error)) throw std::invalid_argument(error);
  });
}

void VirtualBus::reset(int id) {
  std::lock_guard lock(shared_->mu);
  Shared& s = *shared_;
  Device& old = live(s, id);
  unplug(s, old);
  auto d = std::make_unique<Device>();
  d->id = id;
  d->config = old.config;
  d->config.scrambling_code = next_scrambling_code(old.config.scrambling_code);
  plug(s, std::move(d));
}

void VirtualBus::remove_all() {
  std::lock_guard lock(shared_->mu);
  for (auto& [id, device] : shared_->devices) unplug(*shared_, *device);
}

std::vector<int> VirtualBus::ids() const {
  std::lock_guard lock(shared_->mu);
  std::vector<int> ids;
  for (const auto& [id, device] : shared_->devices) {
    if (!device->gone) ids.push_back(id);
  }
  return ids;
}

void VirtualBus::configure(int id, const std::function<void(DisplayConfig&)>& edit) {
  std::lock_guard lock(shared_->mu);
  Device& d = live(*shared_, id);
  edit(d.config);
  if (!d.config.serial) d.config.serial = format("VUSB%04u", unsigned(d.id));
}

void VirtualBus::configure(int id, std::string_view settings) {
  std::string error;
  std::lock_guard lock(shared_->mu);
  Device& d = live(*shared_, id);
  if (!apply_settings(settings, d.config, &error)) throw std::invalid_argument(error);
}

DisplayConfig VirtualBus::config(int id) const {
  std::lock_guard lock(shared_->mu);
  return known(*shared_, id).config;
}

Address VirtualBus::address(int id) const {
  std::lock_guard lock(shared_->mu);
  return known(*shared_, id).address;
}

int VirtualBus::find(uint8_t bus, uint8_t devnum) const {
  std::lock_guard lock(shared_->mu);
  for (const auto& [id, device] : shared_->devices) {
    if (!device->gone && device->address.bus == bus && device->address.devnum == devnum) return id;
  }
  return 0;
}

std::vector<Transfer> VirtualBus::requests(int id) const {
  std::lock_guard lock(shared_->mu);
  return known(*shared_, id).log;
}

void VirtualBus::clear_requests(int id) {
  std::lock_guard lock(shared_->mu);
  auto it = shared_->devices.find(id);
  if (it == shared_->devices.end()) throw std::out_of_range("no virtual display " + std::to_string(id));
  it->second->log.clear();
}

FrameInfo VirtualBus::last_frame(int id) const {
  std::lock_guard lock(shared_->mu);
  return known(*shared_, id).frame;
}

Image VirtualBus::last_image(int id) const {
  std::lock_guard lock(shared_->mu);
  const Device& d = known(*shared_, id);
  return Image{d.image_width, d.image_height, d.image};
}

bool VirtualBus::last_image(int id, Image& into) const {
  std::lock_guard lock(shared_->mu);
  const Device& d = known(*shared_, id);
  into.width = d.image_width;
  into.height = d.image_height;
  into.pixels.assign(d.image.begin(), d.image.end());
  return !into.pixels.empty();
}

bool VirtualBus::write_png(int id, const std::string& path) const {
  Image image = last_image(id);
  if (image.pixels.empty()) return false;
  return write_rgb565_png(path, image.pixels.data(), image.width, image.height);
}

void VirtualBus::inject_touch(int id, std::vector<uint8_t> report, int interface_number) {
  std::lock_guard lock(shared_->mu);
  Device& d = live(*shared_, id);
  size_t queue = 0;
  if (interface_number == interface_touch2 && d.second_hid)
    queue = 1;
  else if (interface_number != 0)
    throw std::out_of_range("no HID interface " + std::to_string(interface_number));
  d.touch[queue].push_back(std::move(report));
  drop_dead_clients(d);
  while (deliver_touch(d, queue)) {
  }
  update_ready(d);
}

size_t VirtualBus::pending_touch(int id, int interface_number) const {
  std::lock_guard lock(shared_->mu);
  const Device& d = known(*shared_, id);
  return d.touch[interface_number == interface_touch2 ? 1 : 0].size();
}

void VirtualBus::touch_pixel(int id, bool down, int x, int y) {
  uint8_t report[6];
  {
    std::lock_guard lock(shared_->mu);
    const DisplayConfig& c = live(*shared_, id).config;
    touch_report(down, pixel_to_panel(x, c.width, c.x_min, c.x_max),
                 pixel_to_panel(y, c.height, c.y_min, c.y_max), report);
  }
  inject_touch(id, std::vector<uint8_t>(std::begin(report), std::end(report)));
}

std::string VirtualBus::root_dir() const {
  std::lock_guard lock(shared_->mu);
  return shared_->root;
}

VirtualBus& shared_bus() {
  static VirtualBus bus;
  return bus;
}

}  // namespace tolo::vusb
