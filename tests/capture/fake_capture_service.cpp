#include "fake_capture_service.h"

#include <activation.h>
#include <asyncinfo.h>
#include <d3d11_4.h>
#include <wrl/client.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

using Microsoft::WRL::ComPtr;
namespace wgc = ABI::Windows::Graphics::Capture;
namespace d3d = ABI::Windows::Graphics::DirectX::Direct3D11;
using ABI::Windows::Foundation::IClosable;
using ABI::Windows::Graphics::SizeInt32;

namespace fake {
namespace {

// IEEE half precision, rounded to nearest; tiny values flush to zero.
uint16_t to_half(float value) {
  uint32_t bits = 0;
  memcpy(&bits, &value, sizeof bits);
  const auto sign = static_cast<uint16_t>((bits >> 16) & 0x8000u);
  const int exponent = static_cast<int>((bits >> 23) & 0xFFu) - 127 + 15;
  const uint32_t mantissa = bits & 0x7FFFFFu;
  if (exponent <= 0) {
    return sign;
  }
  if (exponent >= 31) {
    return static_cast<uint16_t>(sign | 0x7C00u);
  }
  return static_cast<uint16_t>(sign |
                               ((static_cast<uint32_t>(exponent) << 10) + ((mantissa + 0x1000u) >> 13)));
}

float srgb_to_linear(uint8_t encoded) {
  const float c = static_cast<float>(encoded) / 255.0f;
  return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f);
}

std::map<std::string, int>& live() {
  static std::map<std::string, int> counts;
  return counts;
}

// COM objects are deleted by their own Release, never through an interface.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

// A COM object offering `Interfaces`, counted while alive.
template <typename... Interfaces>
class Object : public Interfaces... {
 public:
  explicit Object(const char* kind) : kind_(kind) { ++live()[kind_]; }
  virtual ~Object() { --live()[kind_]; }
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) {
      return E_POINTER;
    }
    *out = nullptr;
    if (refuses(iid)) {
      return E_NOINTERFACE;
    }
    if (iid == __uuidof(IUnknown) || iid == __uuidof(IInspectable)) {
      *out = first();
    } else {
      static_cast<void>(
          ((iid == __uuidof(Interfaces) ? (*out = static_cast<Interfaces*>(this), true) : false) || ...));
    }
    if (*out == nullptr) {
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG refs = --refs_;
    if (refs == 0) {
      delete this;
    }
    return refs;
  }
  // IInspectable, for the interfaces that derive from it.
  HRESULT STDMETHODCALLTYPE GetIids(ULONG*, IID**) { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetRuntimeClassName(HSTRING*) { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetTrustLevel(TrustLevel*) { return E_NOTIMPL; }

 protected:
  virtual bool refuses(REFIID) { return false; }

 private:
  template <typename First, typename... Rest>
  static First* first_of(Object* self) {
    return static_cast<First*>(self);
  }
  void* first() { return first_of<Interfaces...>(this); }

  std::string kind_;
  ULONG refs_ = 1;
};

#pragma GCC diagnostic pop

// Hands the object's `iid` interface out and drops the creation reference.
template <typename T>
HRESULT hand_out(T* object, REFIID iid, void** out) {
  const HRESULT hr = object->QueryInterface(iid, out);
  object->Release();
  return hr;
}

// The Direct3D 11 device inside a Windows Runtime device object.
HRESULT d3d_device_of(d3d::IDirect3DDevice* device, ComPtr<ID3D11Device>& d3d_device) {
  ComPtr<d3d::IDirect3DDxgiInterfaceAccess> access;
  const HRESULT hr = device->QueryInterface(__uuidof(d3d::IDirect3DDxgiInterfaceAccess), &access);
  return FAILED(hr) ? hr : access->GetInterface(__uuidof(ID3D11Device), &d3d_device);
}

// --- Multithread protection, as the pool finds it on the device ---
bool device_protected(d3d::IDirect3DDevice* device) {
  ComPtr<ID3D11Device> d3d_device;
  if (device == nullptr || FAILED(d3d_device_of(device, d3d_device))) {
    return false;
  }
  ComPtr<ID3D11DeviceContext> immediate;
  d3d_device->GetImmediateContext(&immediate);
  ComPtr<ID3D11Multithread> multithread;
  return SUCCEEDED(immediate.As(&multithread)) && multithread->GetMultithreadProtected();
}

class WinrtDevice final : public Object<d3d::IDirect3DDevice, d3d::IDirect3DDxgiInterfaceAccess, IClosable> {
 public:
  explicit WinrtDevice(IDXGIDevice* dxgi) : Object("winrt device"), dxgi_(dxgi) {}
  HRESULT STDMETHODCALLTYPE Trim() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE GetInterface(REFIID iid, void** p) override {
    return dxgi_->QueryInterface(iid, p);
  }
  HRESULT STDMETHODCALLTYPE Close() override { return S_OK; }

 private:
  ComPtr<IDXGIDevice> dxgi_;
};

class Item;
std::set<Item*>& live_items() {
  static std::set<Item*> items;
  return items;
}

SizeInt32 window_size(HWND window) {
  RECT rect{};
  GetWindowRect(window, &rect);
  return SizeInt32{rect.right - rect.left, rect.bottom - rect.top};
}

class Item final : public Object<wgc::IGraphicsCaptureItem> {
 public:
  explicit Item(HWND window) : Object("item"), window_(window) { live_items().insert(this); }
  ~Item() override {
    live_items().erase(this);
    source().record.closed_handlers -= static_cast<int>(handlers_.size());
  }
  HRESULT STDMETHODCALLTYPE get_DisplayName(HSTRING*) override { return E_NOTIMPL; }
  // The whole window, as on Windows 10.
  HRESULT STDMETHODCALLTYPE get_Size(SizeInt32* value) override {
    if (FAILED(source().fail.get_size)) {
      return source().fail.get_size;
    }
    *value = window_size(window_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_Closed(wgc::IGraphicsCaptureItemClosedHandler* handler,
                                       EventRegistrationToken* token) override {
    if (handler == nullptr || token == nullptr) {
      return E_POINTER;
    }
    token->value = ++last_token_;
    handlers_[token->value] = handler;
    ++source().record.closed_handlers;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE remove_Closed(EventRegistrationToken token) override {
    source().record.closed_handlers -= static_cast<int>(handlers_.erase(token.value));
    return S_OK;
  }

  // Raised once, on a thread of its own: the handlers must not care which.
  void raise_closed() {
    if (closed_) {
      return;
    }
    closed_ = true;
    ++source().record.closed_raised;
    std::thread worker([this] {
      for (auto& [token, handler] : handlers_) {
        handler->Invoke(this, nullptr);
      }
    });
    worker.join();
  }
  bool closed() const { return closed_; }
  HWND window() const { return window_; }

 private:
  HWND window_;
  std::map<INT64, ComPtr<wgc::IGraphicsCaptureItemClosedHandler>> handlers_;
  INT64 last_token_ = 0;
  bool closed_ = false;
};

class ItemFactory final : public Object<IActivationFactory, wgc::IGraphicsCaptureItemInterop> {
 public:
  ItemFactory() : Object("item factory") {}
  HRESULT STDMETHODCALLTYPE ActivateInstance(IInspectable**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CreateForWindow(HWND window, REFIID riid, void** result) override {
    if (source().fail.throw_in_create_for_window) {
      throw std::runtime_error("frame source gave up");
    }
    if (FAILED(source().fail.create_for_window)) {
      return source().fail.create_for_window;
    }
    if (!IsWindow(window)) {
      return E_INVALIDARG;
    }
    source().record.item_window = window;
    return hand_out(new Item(window), riid, result);
  }
  HRESULT STDMETHODCALLTYPE CreateForMonitor(HMONITOR, REFIID, void**) override { return E_NOTIMPL; }
};

// --- Device loss: a pool whose device was removed ---
// Shared by a pool generation and the frames it handed out: set once the
// pool's device is removed, never cleared (Recreate starts a new generation).
using LostFlag = std::shared_ptr<std::atomic<bool>>;

class Surface final : public Object<d3d::IDirect3DSurface, d3d::IDirect3DDxgiInterfaceAccess, IClosable> {
 public:
  Surface(ID3D11Texture2D* texture, LostFlag lost)
      : Object("surface"), texture_(texture), lost_(std::move(lost)) {}
  HRESULT STDMETHODCALLTYPE get_Description(d3d::Direct3DSurfaceDescription*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetInterface(REFIID iid, void** p) override {
    if (FAILED(source().fail.surface_interface)) {
      return source().fail.surface_interface;
    }
    if (lost_->load() && source().device_loss_at_surface) {
      return DXGI_ERROR_DEVICE_REMOVED;
    }
    return texture_->QueryInterface(iid, p);
  }
  HRESULT STDMETHODCALLTYPE Close() override { return S_OK; }

 private:
  ComPtr<ID3D11Texture2D> texture_;
  LostFlag lost_;
};

// A buffer of the pool and the holders of its content: a frame waiting in the
// pool, or one handed out and not yet released. Free when none.
struct Buffer {
  ComPtr<ID3D11Texture2D> texture;
  std::shared_ptr<std::atomic<int>> holders = std::make_shared<std::atomic<int>>(0);
};

class Frame final : public Object<wgc::IDirect3D11CaptureFrame, IClosable> {
 public:
  // Takes over the hold that the waiting frame had on its buffer.
  Frame(const Buffer& buffer, SizeInt32 content, LostFlag lost)
      : Object("frame"), buffer_(buffer), content_(content), lost_(std::move(lost)) {}
  ~Frame() override { --*buffer_.holders; }
  HRESULT STDMETHODCALLTYPE get_Surface(d3d::IDirect3DSurface** value) override {
    if (source().during_surface) {
      source().during_surface();
    }
    if (FAILED(source().fail.get_surface)) {
      return source().fail.get_surface;
    }
    *value = new Surface(buffer_.texture.Get(), lost_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_SystemRelativeTime(INT64*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_ContentSize(SizeInt32* value) override {
    *value = content_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Close() override { return S_OK; }

 private:
  Buffer buffer_;
  SizeInt32 content_;
  LostFlag lost_;
};

// The whole window, title bar and frame included, as BGRA words, alpha opaque;
// false once it is gone. Read from the window DC, which shows what is on the
// window's surface, child windows included.
bool snapshot(HWND window, FrameSpec& frame) {
  if (!IsWindow(window)) {
    return false;
  }
  const SizeInt32 size = window_size(window);
  const int width = size.Width;
  const int height = size.Height;
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(info.bmiHeader);
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;  // top-down
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HDC window_dc = GetWindowDC(window);
  // --- Mirrored windows ---
  // A mirrored window's DC is right-to-left, and BitBlt from it into a
  // left-to-right DC flips the copy. The screen, and so the service, shows the
  // window's pixels as they lie: copy them with the layout off.
  SetLayout(window_dc, 0);
  // --- End of mirrored windows ---
  HDC memory_dc = CreateCompatibleDC(window_dc);
  HBITMAP bitmap = CreateDIBSection(window_dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  HGDIOBJ old = SelectObject(memory_dc, bitmap);
  BitBlt(memory_dc, 0, 0, width, height, window_dc, 0, 0, SRCCOPY);
  GdiFlush();
  frame.width = static_cast<UINT>(width);
  frame.height = static_cast<UINT>(height);
  const auto* words = static_cast<const uint32_t*>(bits);
  frame.pixels.assign(words, words + static_cast<size_t>(width) * static_cast<size_t>(height));
  for (uint32_t& pixel : frame.pixels) {
    pixel |= 0xFF000000u;
  }
  SelectObject(memory_dc, old);
  DeleteObject(bitmap);
  DeleteDC(memory_dc);
  ReleaseDC(window, window_dc);
  return true;
}

class Pool;
std::set<Pool*>& live_pools() {
  static std::set<Pool*> pools;
  return pools;
}

// Frames arrive on their own: a frame pushed by a test is drawn into a free
// buffer of a started pool at once, on a worker thread of the pool's own
// under the device's multithread lock, and waits there for TryGetNextFrame.
// With every buffer held, the frame is dropped.
class Pool final : public Object<wgc::IDirect3D11CaptureFramePool, IClosable> {
 public:
  explicit Pool(d3d::IDirect3DDevice* device) : Object("frame pool"), device_(device) {
    live_pools().insert(this);
  }
  ~Pool() override {
    live_pools().erase(this);
    drop_waiting();
  }

  HRESULT make_buffers(INT32 count, SizeInt32 size, int pixel_format) {
    format_ = static_cast<DXGI_FORMAT>(pixel_format);
    drop_waiting();
    buffers_.clear();
    next_ = 0;
    size_ = size;
    for (INT32 i = 0; i < count; ++i) {
      Buffer buffer;
      const HRESULT hr = make_surface(D3D11_BIND_SHADER_RESOURCE, buffer.texture);
      if (FAILED(hr)) {
        return hr;
      }
      buffers_.push_back(buffer);
    }
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE Recreate(d3d::IDirect3DDevice* device,
                                     ABI::Windows::Graphics::DirectX::DirectXPixelFormat pixel_format,
                                     INT32 number_of_buffers, SizeInt32 size) override {
    if (closed_) {
      return kClosed;
    }
    if (device == nullptr || number_of_buffers < 1 || size.Width < 1 || size.Height < 1) {
      return E_INVALIDARG;
    }
    // Buffers cannot be made on a removed device.
    if (lost_->load() && device == device_.Get()) {
      return DXGI_ERROR_DEVICE_REMOVED;
    }
    Record& record = source().record;
    ++record.recreates;
    record.recreate_size = size;
    record.recreate_format = pixel_format;
    record.recreate_buffers = number_of_buffers;
    record.recreate_same_device = device == device_.Get();
    record.recreate_device_protected = device_protected(device);
    if (device != device_.Get()) {
      lost_ = std::make_shared<std::atomic<bool>>(false);
    }
    device_ = device;
    return make_buffers(number_of_buffers, size, pixel_format);
  }
  HRESULT STDMETHODCALLTYPE TryGetNextFrame(wgc::IDirect3D11CaptureFrame** result) override {
    *result = nullptr;
    if (closed_) {
      return kClosed;
    }
    if (FAILED(source().fail.try_get_next_frame)) {
      return source().fail.try_get_next_frame;
    }
    if (lost_->load() && !source().device_loss_at_surface) {
      return DXGI_ERROR_DEVICE_REMOVED;
    }
    if (item_ && item()->closed()) {
      return S_OK;
    }
    if (waiting_.empty()) {
      return S_OK;
    }
    ++source().record.frames_taken;
    *result = new Frame(waiting_.front().first, waiting_.front().second, lost_);
    waiting_.pop_front();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_FrameArrived(IUnknown*, EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_FrameArrived(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CreateCaptureSession(wgc::IGraphicsCaptureItem* item,
                                                 wgc::IGraphicsCaptureSession** result) override;
  HRESULT STDMETHODCALLTYPE get_DispatcherQueue(IInspectable**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Close() override {
    ++source().record.pool_closes;
    closed_ = true;
    drop_waiting();
    buffers_.clear();
    return source().fail.close_pool;
  }

  // A frame arriving: drawn into the next free buffer, or dropped.
  void arrive(FrameSpec frame_spec) {
    if (closed_ || !started_ || lost_->load() || (item_ && item()->closed())) {
      return;
    }
    // --- Minimised windows ---
    // The service renders no frames of a minimised (iconic) window.
    if (frame_spec.window != nullptr && IsIconic(frame_spec.window)) {
      return;
    }
    // --- End of minimised windows ---
    if (frame_spec.window != nullptr && !snapshot(frame_spec.window, frame_spec)) {
      if (item_) {
        item()->raise_closed();
      }
      return;
    }
    black_out_if_protected(frame_spec);
    Buffer buffer;
    if (frame_spec.bind_flags != D3D11_BIND_SHADER_RESOURCE) {
      if (FAILED(make_surface(frame_spec.bind_flags, buffer.texture))) {
        return;
      }
    } else if (!take_free_buffer(buffer)) {
      ++source().record.frames_dropped;
      return;
    }
    ++*buffer.holders;
    draw_on_worker(frame_spec, buffer.texture.Get());
    const SizeInt32 drawn{static_cast<INT32>(frame_spec.width), static_cast<INT32>(frame_spec.height)};
    waiting_.emplace_back(buffer, frame_spec.content.Width > 0 ? frame_spec.content : drawn);
  }

  void lose_device() { lost_->store(true); }
  bool accepts_frames() const { return started_ && !closed_; }
  bool started_ = false;

 private:
  // --- Display affinity: protected windows come out black ---
  void black_out_if_protected(FrameSpec& frame_spec) {
    const HWND window = item_ ? item()->window() : nullptr;
    const auto found = source().affinities.find(window);
    if (found != source().affinities.end() && found->second != WDA_NONE) {
      std::fill(frame_spec.pixels.begin(), frame_spec.pixels.end(), 0xFF000000u);
      for (size_t i = 0; i < frame_spec.scrgb.size(); ++i) {
        frame_spec.scrgb[i] = i % 4 == 3 ? 1.0f : 0.0f;
      }
    }
  }

  bool take_free_buffer(Buffer& buffer) {
    for (size_t i = 0; i < buffers_.size(); ++i) {
      const size_t at = (next_ + i) % buffers_.size();
      if (buffers_[at].holders->load() == 0) {
        buffer = buffers_[at];
        next_ = (at + 1) % buffers_.size();
        return true;
      }
    }
    return false;
  }

  void drop_waiting() {
    for (auto& waiting : waiting_) {
      --*waiting.first.holders;
    }
    waiting_.clear();
  }

  // Surfaces live on the pool's device, as the real pool's do.
  HRESULT device(ComPtr<ID3D11Device>& d3d_device) { return d3d_device_of(device_.Get(), d3d_device); }

  // A surface of the pool's size that no frame has been drawn into yet.
  HRESULT make_surface(UINT bind_flags, ComPtr<ID3D11Texture2D>& surface) {
    ComPtr<ID3D11Device> d3d_device;
    HRESULT hr = device(d3d_device);
    if (FAILED(hr)) {
      return hr;
    }
    D3D11_TEXTURE2D_DESC desc{};
    desc.Width = static_cast<UINT>(size_.Width);
    desc.Height = static_cast<UINT>(size_.Height);
    desc.MipLevels = 1;
    desc.ArraySize = 1;
    desc.Format = format_;
    desc.SampleDesc.Count = 1;
    desc.Usage = D3D11_USAGE_DEFAULT;
    desc.BindFlags = bind_flags;
    FrameSpec stale;
    stale.width = static_cast<UINT>(size_.Width);
    stale.height = static_cast<UINT>(size_.Height);
    stale.pixels.assign(static_cast<size_t>(size_.Width) * static_cast<size_t>(size_.Height), kStale);
    const std::vector<uint8_t> bytes = surface_bytes(stale);
    D3D11_SUBRESOURCE_DATA data{};
    data.pSysMem = bytes.data();
    data.SysMemPitch = static_cast<UINT>(size_.Width) * bytes_per_texel();
    return d3d_device->CreateTexture2D(&desc, &data, &surface);
  }

  // The content into the top-left corner, cropped to the surface; the rest as
  // it was. The service's own thread writes on the application's device,
  // under the device's lock.
  void draw_on_worker(const FrameSpec& frame_spec, ID3D11Texture2D* surface) {
    const UINT width = std::min(frame_spec.width, static_cast<UINT>(size_.Width));
    const UINT height = std::min(frame_spec.height, static_cast<UINT>(size_.Height));
    ComPtr<ID3D11Device> d3d_device;
    if (width == 0 || height == 0 || FAILED(device(d3d_device))) {
      return;
    }
    const std::vector<uint8_t> bytes = surface_bytes(frame_spec);
    std::thread worker([&] {
      ComPtr<ID3D11DeviceContext> immediate;
      d3d_device->GetImmediateContext(&immediate);
      ComPtr<ID3D11Multithread> lock;
      immediate.As(&lock);
      lock->Enter();
      const D3D11_BOX box{0, 0, 0, width, height, 1};
      immediate->UpdateSubresource(surface, 0, &box, bytes.data(), frame_spec.width * bytes_per_texel(), 0);
      lock->Leave();
    });
    worker.join();
  }

  // --- HDR: surfaces in the pool's format, FP16 scRGB or BGRA ---
  UINT bytes_per_texel() const { return format_ == DXGI_FORMAT_R16G16B16A16_FLOAT ? 8 : 4; }

  // The frame's texels in the pool's format, rows packed.
  std::vector<uint8_t> surface_bytes(const FrameSpec& frame_spec) const {
    const size_t count = static_cast<size_t>(frame_spec.width) * frame_spec.height;
    std::vector<uint8_t> bytes(count * bytes_per_texel());
    if (format_ != DXGI_FORMAT_R16G16B16A16_FLOAT) {
      std::vector<uint32_t> pixels = frame_spec.pixels;
      pixels.resize(count);
      memcpy(bytes.data(), pixels.data(), bytes.size());
      return bytes;
    }
    std::vector<float> scrgb = frame_spec.scrgb;
    if (scrgb.size() < count * 4) {
      scrgb.assign(count * 4, 0.0f);
      for (size_t i = 0; i < count && i < frame_spec.pixels.size(); ++i) {
        const uint32_t pixel = frame_spec.pixels[i];
        for (size_t channel = 0; channel < 3; ++channel) {
          const auto encoded = static_cast<uint8_t>(pixel >> (16 - 8 * channel));
          scrgb[i * 4 + channel] = srgb_to_linear(encoded) * source().sdr_white;
        }
        scrgb[i * 4 + 3] = static_cast<float>(pixel >> 24) / 255.0f;
      }
    }
    for (size_t i = 0; i < count * 4; ++i) {
      const uint16_t half = to_half(scrgb[i]);
      memcpy(bytes.data() + i * 2, &half, 2);
    }
    return bytes;
  }

  ComPtr<d3d::IDirect3DDevice> device_;
  DXGI_FORMAT format_ = DXGI_FORMAT_B8G8R8A8_UNORM;
  std::vector<Buffer> buffers_;
  std::deque<std::pair<Buffer, SizeInt32>> waiting_;
  size_t next_ = 0;
  SizeInt32 size_{0, 0};
  bool closed_ = false;
  LostFlag lost_ = std::make_shared<std::atomic<bool>>(false);

 public:
  Item* item() { return static_cast<Item*>(item_.Get()); }
  ComPtr<wgc::IGraphicsCaptureItem> item_;  // the item of the pool's session
};

// Frames pushed before a pool started arrive when it starts.
void deliver_pushed_frames() {
  for (Pool* pool : live_pools()) {
    if (pool->accepts_frames()) {
      while (!source().frames.empty()) {
        FrameSpec frame = std::move(source().frames.front());
        source().frames.pop_front();
        pool->arrive(std::move(frame));
      }
      return;
    }
  }
}

// --- Borderless capture: the access request and the session's border ---
class AccessRequest final : public Object<IAsyncInfo> {
 public:
  AccessRequest() : Object("access request") {}
  HRESULT STDMETHODCALLTYPE get_Id(UINT32* id) override {
    *id = 1;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Status(AsyncStatus* status) override {
    *status = static_cast<AsyncStatus>(source().access_status);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ErrorCode(HRESULT* error_code) override {
    *error_code = S_OK;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Cancel() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE Close() override { return S_OK; }
};

class AccessFactory final : public Object<IActivationFactory, wgc::IGraphicsCaptureAccessStatics> {
 public:
  AccessFactory() : Object("capture access factory") {}
  HRESULT STDMETHODCALLTYPE ActivateInstance(IInspectable**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE RequestAccessAsync(wgc::GraphicsCaptureAccessKind request,
                                               IInspectable** operation) override {
    ++source().record.access_requests;
    source().record.access_kind = request;
    return hand_out(new AccessRequest(), __uuidof(IInspectable), reinterpret_cast<void**>(operation));
  }
};

// Only a request answered with a grant lets the border go.
bool access_granted() {
  return source().record.access_requests > 0 && source().access_status == Completed &&
         source().access_granted;
}

class Session final : public Object<wgc::IGraphicsCaptureSession, wgc::IGraphicsCaptureSession2,
                                    wgc::IGraphicsCaptureSession3, IClosable> {
 public:
  Session(wgc::IGraphicsCaptureItem* item, Pool* pool) : Object("session"), item_(item), pool_(pool) {}
  HRESULT STDMETHODCALLTYPE StartCapture() override {
    if (FAILED(source().fail.start)) {
      return source().fail.start;
    }
    ++source().record.starts;
    pool_->started_ = true;
    deliver_pushed_frames();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsCursorCaptureEnabled(boolean*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_IsCursorCaptureEnabled(boolean value) override {
    if (FAILED(source().fail.put_cursor)) {
      return source().fail.put_cursor;
    }
    source().record.cursor_capture = value ? 1 : 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsBorderRequired(boolean*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_IsBorderRequired(boolean value) override {
    if (FAILED(source().fail.put_border)) {
      return source().fail.put_border;
    }
    source().record.border_required = value ? 1 : 0;
    source().record.border_drawn = value || !access_granted();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Close() override {
    ++source().record.session_closes;
    return source().fail.close_session;
  }

 protected:
  bool refuses(REFIID iid) override {
    return (iid == __uuidof(wgc::IGraphicsCaptureSession2) && FAILED(source().fail.session2)) ||
           (iid == __uuidof(wgc::IGraphicsCaptureSession3) && FAILED(source().fail.session3));
  }

 private:
  ComPtr<wgc::IGraphicsCaptureItem> item_;
  ComPtr<Pool> pool_;
};

HRESULT STDMETHODCALLTYPE Pool::CreateCaptureSession(wgc::IGraphicsCaptureItem* item,
                                                     wgc::IGraphicsCaptureSession** result) {
  if (FAILED(source().fail.create_session)) {
    return source().fail.create_session;
  }
  item_ = item;
  *result = new Session(item, this);
  return S_OK;
}

class PoolFactory final : public Object<IActivationFactory, wgc::IDirect3D11CaptureFramePoolStatics2> {
 public:
  PoolFactory() : Object("frame pool factory") {}
  HRESULT STDMETHODCALLTYPE ActivateInstance(IInspectable**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CreateFreeThreaded(
      d3d::IDirect3DDevice* device, ABI::Windows::Graphics::DirectX::DirectXPixelFormat pixel_format,
      INT32 number_of_buffers, SizeInt32 size, wgc::IDirect3D11CaptureFramePool** result) override {
    if (FAILED(source().fail.create_free_threaded)) {
      return source().fail.create_free_threaded;
    }
    source().record.pool_size = size;
    source().record.pool_format = pixel_format;
    source().record.pool_buffers = number_of_buffers;
    source().record.pool_device_protected = device_protected(device);
    auto* pool = new Pool(device);
    const HRESULT hr = pool->make_buffers(number_of_buffers, size, pixel_format);
    if (FAILED(hr)) {
      pool->Release();
      return hr;
    }
    *result = pool;
    return S_OK;
  }
};

HRESULT create_direct3d11_device(IDXGIDevice* dxgi_device, IInspectable** device) {
  ++source().record.devices_wrapped;
  if (FAILED(source().fail.create_device)) {
    return source().fail.create_device;
  }
  return hand_out(new WinrtDevice(dxgi_device), __uuidof(IInspectable), reinterpret_cast<void**>(device));
}

HRESULT get_activation_factory(const wchar_t* class_id, REFIID iid, void** factory) {
  if (wcscmp(class_id, L"Windows.Graphics.Capture.GraphicsCaptureItem") == 0) {
    if (FAILED(source().fail.item_factory)) {
      return source().fail.item_factory;
    }
    return hand_out(new ItemFactory(), iid, factory);
  }
  if (wcscmp(class_id, L"Windows.Graphics.Capture.Direct3D11CaptureFramePool") == 0) {
    if (FAILED(source().fail.pool_factory)) {
      return source().fail.pool_factory;
    }
    return hand_out(new PoolFactory(), iid, factory);
  }
  if (wcscmp(class_id, L"Windows.Graphics.Capture.GraphicsCaptureAccess") == 0) {
    if (FAILED(source().fail.access_class)) {
      return source().fail.access_class;
    }
    return hand_out(new AccessFactory(), iid, factory);
  }
  return REGDB_E_CLASSNOTREG;
}

BOOL get_display_affinity(HWND window, DWORD* affinity) {
  if (!IsWindow(window) || affinity == nullptr) {
    return FALSE;
  }
  const auto found = source().affinities.find(window);
  *affinity = found == source().affinities.end() ? WDA_NONE : found->second;
  return TRUE;
}

BOOL get_window_hdr(HWND window, float* sdr_white) {
  *sdr_white = 1.0f;
  if (!IsWindow(window) || !source().hdr_monitor) {
    return FALSE;
  }
  *sdr_white = source().sdr_white;
  return TRUE;
}

const CaptureService kService = {create_direct3d11_device, get_activation_factory, get_display_affinity,
                                 get_window_hdr};

}  // namespace

void FrameSource::reset() {
  fail = Failures{};
  record = Record{};
  frames.clear();
  during_surface = nullptr;
  device_loss_at_surface = false;
  access_status = Completed;
  access_granted = true;
  hdr_monitor = false;
  sdr_white = 1.0f;
  affinities.clear();
}

void FrameSource::set_display_affinity(HWND window, DWORD affinity) { affinities[window] = affinity; }

void FrameSource::push(FrameSpec frame) {
  frames.push_back(std::move(frame));
  deliver_pushed_frames();
}

void FrameSource::lose_device(bool at_surface) {
  device_loss_at_surface = at_surface;
  for (Pool* pool : live_pools()) {
    pool->lose_device();
  }
}

void FrameSource::close_items() {
  for (Item* item : live_items()) {
    item->raise_closed();
  }
}

FrameSource& source() {
  static FrameSource state;
  return state;
}

const CaptureService& service() { return kService; }

int live_objects() {
  int total = 0;
  for (const auto& [kind, count] : live()) {
    total += count;
  }
  return total;
}

std::string live_object_kinds() {
  std::string kinds;
  for (const auto& [kind, count] : live()) {
    if (count != 0) {
      kinds += kind + " x" + std::to_string(count) + "; ";
    }
  }
  return kinds;
}

}  // namespace fake
