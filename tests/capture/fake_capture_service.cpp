#include "fake_capture_service.h"

#include <activation.h>
#include <wrl/client.h>

#include <cstring>
#include <map>
#include <stdexcept>

using Microsoft::WRL::ComPtr;
namespace wgc = ABI::Windows::Graphics::Capture;
namespace d3d = ABI::Windows::Graphics::DirectX::Direct3D11;
using ABI::Windows::Foundation::IClosable;
using ABI::Windows::Graphics::SizeInt32;

namespace fake {
namespace {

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

class Item final : public Object<wgc::IGraphicsCaptureItem> {
 public:
  explicit Item(HWND window) : Object("item"), window_(window) {}
  HRESULT STDMETHODCALLTYPE get_DisplayName(HSTRING*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Size(SizeInt32* value) override {
    if (FAILED(source().fail.get_size)) {
      return source().fail.get_size;
    }
    RECT client{};
    GetClientRect(window_, &client);
    *value = SizeInt32{client.right - client.left, client.bottom - client.top};
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_Closed(IUnknown*, EventRegistrationToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_Closed(EventRegistrationToken) override { return E_NOTIMPL; }

 private:
  HWND window_;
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

class Surface final : public Object<d3d::IDirect3DSurface, d3d::IDirect3DDxgiInterfaceAccess, IClosable> {
 public:
  explicit Surface(ID3D11Texture2D* texture) : Object("surface"), texture_(texture) {}
  HRESULT STDMETHODCALLTYPE get_Description(d3d::Direct3DSurfaceDescription*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetInterface(REFIID iid, void** p) override {
    if (FAILED(source().fail.surface_interface)) {
      return source().fail.surface_interface;
    }
    return texture_->QueryInterface(iid, p);
  }
  HRESULT STDMETHODCALLTYPE Close() override { return S_OK; }

 private:
  ComPtr<ID3D11Texture2D> texture_;
};

class Frame final : public Object<wgc::IDirect3D11CaptureFrame, IClosable> {
 public:
  explicit Frame(ID3D11Texture2D* texture) : Object("frame"), texture_(texture) {}
  HRESULT STDMETHODCALLTYPE get_Surface(d3d::IDirect3DSurface** value) override {
    if (source().during_surface) {
      source().during_surface();
    }
    if (FAILED(source().fail.get_surface)) {
      return source().fail.get_surface;
    }
    *value = new Surface(texture_.Get());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_SystemRelativeTime(INT64*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_ContentSize(SizeInt32*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Close() override { return S_OK; }

 private:
  ComPtr<ID3D11Texture2D> texture_;
};

// The client area of `window` as BGRA words, alpha opaque; false once it is gone.
bool snapshot(HWND window, FrameSpec& frame) {
  if (!IsWindow(window)) {
    return false;
  }
  RECT client{};
  GetClientRect(window, &client);
  const int width = client.right - client.left;
  const int height = client.bottom - client.top;
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(info.bmiHeader);
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;  // top-down
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HDC window_dc = GetDC(window);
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

class Pool final : public Object<wgc::IDirect3D11CaptureFramePool, IClosable> {
 public:
  explicit Pool(d3d::IDirect3DDevice* device) : Object("frame pool"), device_(device) {}

  HRESULT STDMETHODCALLTYPE Recreate(d3d::IDirect3DDevice*,
                                     ABI::Windows::Graphics::DirectX::DirectXPixelFormat, INT32,
                                     SizeInt32) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE TryGetNextFrame(wgc::IDirect3D11CaptureFrame** result) override {
    *result = nullptr;
    if (closed_) {
      return kClosed;
    }
    if (FAILED(source().fail.try_get_next_frame)) {
      return source().fail.try_get_next_frame;
    }
    if (source().frames.empty()) {
      return S_OK;
    }
    FrameSpec frame_spec = std::move(source().frames.front());
    source().frames.pop_front();
    if (frame_spec.window != nullptr && !snapshot(frame_spec.window, frame_spec)) {
      return S_OK;
    }
    ComPtr<ID3D11Texture2D> texture;
    const HRESULT hr = make_texture(frame_spec, texture);
    if (FAILED(hr)) {
      return hr;
    }
    ++source().record.frames_taken;
    *result = new Frame(texture.Get());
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
    return source().fail.close_pool;
  }

 private:
  // Frames live on the pool's device, as the real pool's do.
  HRESULT make_texture(const FrameSpec& frame_spec, ComPtr<ID3D11Texture2D>& texture) {
    ComPtr<d3d::IDirect3DDxgiInterfaceAccess> access;
    HRESULT hr = device_.As(&access);
    if (FAILED(hr)) {
      return hr;
    }
    ComPtr<ID3D11Device> device;
    hr = access->GetInterface(__uuidof(ID3D11Device), &device);
    if (FAILED(hr)) {
      return hr;
    }
    D3D11_TEXTURE2D_DESC desc{};
    desc.Width = frame_spec.width;
    desc.Height = frame_spec.height;
    desc.MipLevels = 1;
    desc.ArraySize = 1;
    desc.Format = frame_spec.format;
    desc.SampleDesc.Count = 1;
    desc.Usage = D3D11_USAGE_DEFAULT;
    desc.BindFlags = frame_spec.bind_flags;
    std::vector<uint32_t> pixels = frame_spec.pixels;
    pixels.resize(static_cast<size_t>(frame_spec.width) * frame_spec.height);
    D3D11_SUBRESOURCE_DATA data{};
    data.pSysMem = pixels.data();
    data.SysMemPitch = frame_spec.width * 4;
    return device->CreateTexture2D(&desc, &data, &texture);
  }

  ComPtr<d3d::IDirect3DDevice> device_;
  bool closed_ = false;
};

class Session final : public Object<wgc::IGraphicsCaptureSession, wgc::IGraphicsCaptureSession2, IClosable> {
 public:
  explicit Session(wgc::IGraphicsCaptureItem* item) : Object("session"), item_(item) {}
  HRESULT STDMETHODCALLTYPE StartCapture() override {
    if (FAILED(source().fail.start)) {
      return source().fail.start;
    }
    ++source().record.starts;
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
  HRESULT STDMETHODCALLTYPE Close() override {
    ++source().record.session_closes;
    return source().fail.close_session;
  }

 protected:
  bool refuses(REFIID iid) override {
    return iid == __uuidof(wgc::IGraphicsCaptureSession2) && FAILED(source().fail.session2);
  }

 private:
  ComPtr<wgc::IGraphicsCaptureItem> item_;
};

HRESULT STDMETHODCALLTYPE Pool::CreateCaptureSession(wgc::IGraphicsCaptureItem* item,
                                                     wgc::IGraphicsCaptureSession** result) {
  if (FAILED(source().fail.create_session)) {
    return source().fail.create_session;
  }
  *result = new Session(item);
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
    *result = new Pool(device);
    return S_OK;
  }
};

HRESULT create_direct3d11_device(IDXGIDevice* dxgi_device, IInspectable** device) {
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
  return REGDB_E_CLASSNOTREG;
}

const CaptureService kService = {create_direct3d11_device, get_activation_factory};

}  // namespace

void FrameSource::reset() {
  fail = Failures{};
  record = Record{};
  frames.clear();
  during_surface = nullptr;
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
