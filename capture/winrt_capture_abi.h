// The few Windows Runtime ABI interfaces of Windows.Graphics.Capture and its
// Direct3D 11 interop that mingw-w64 does not ship. Method order and IIDs follow
// the Windows SDK headers windows.graphics.capture.h, windows.graphics.h,
// windows.graphics.directx.h, windows.graphics.directx.direct3d11.h,
// windows.graphics.capture.interop.h and windows.graphics.directx.direct3d11.interop.h
// (their public copies as recompiled by microsoft/win32metadata), and the
// Windows.Graphics.Capture reference on learn.microsoft.com.
// Methods the capture never calls keep their slots with loose parameter types.
// IClosable is declared here too: mingw-w64's windows.foundation.h does not
// compile as C++.
#ifndef TOLO_WINRT_CAPTURE_ABI_H
#define TOLO_WINRT_CAPTURE_ABI_H

#include <windows.h>

#include <eventtoken.h>
#include <inspectable.h>

// COM interfaces are released through Release, never deleted through a base.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

#ifndef ____x_ABI_CWindows_CFoundation_CIClosable_INTERFACE_DEFINED__
#define ____x_ABI_CWindows_CFoundation_CIClosable_INTERFACE_DEFINED__
namespace ABI::Windows::Foundation {

// IID 30d5a829-7fa4-4026-83bb-d75bae4ea99e (windows.foundation.h)
struct IClosable : public IInspectable {
  virtual HRESULT STDMETHODCALLTYPE Close() = 0;
};

}  // namespace ABI::Windows::Foundation
__CRT_UUID_DECL(ABI::Windows::Foundation::IClosable, 0x30d5a829, 0x7fa4, 0x4026, 0x83, 0xbb, 0xd7, 0x5b, 0xae,
                0x4e, 0xa9, 0x9e)
#endif

namespace ABI::Windows::Graphics {

struct SizeInt32 {
  INT32 Width;
  INT32 Height;
};

}  // namespace ABI::Windows::Graphics

namespace ABI::Windows::Graphics::DirectX {

// Same numbering as DXGI_FORMAT.
enum DirectXPixelFormat : int {
  DirectXPixelFormat_R16G16B16A16Float = 10,
  DirectXPixelFormat_B8G8R8A8UIntNormalized = 87,
};

}  // namespace ABI::Windows::Graphics::DirectX

namespace ABI::Windows::Graphics::DirectX::Direct3D11 {

struct Direct3DMultisampleDescription {
  INT32 Count;
  INT32 Quality;
};

struct Direct3DSurfaceDescription {
  INT32 Width;
  INT32 Height;
  DirectXPixelFormat Format;
  Direct3DMultisampleDescription MultisampleDescription;
};

// IID a37624ab-8d5f-4650-9d3e-9eae3d9bc670
struct IDirect3DDevice : public IInspectable {
  virtual HRESULT STDMETHODCALLTYPE Trim() = 0;
};

// IID 0bf4a146-13c1-4694-bee3-7abf15eaf586
struct IDirect3DSurface : public IInspectable {
  virtual HRESULT STDMETHODCALLTYPE get_Description(Direct3DSurfaceDescription* value) = 0;
};

// IID a9b3d012-3df2-4ee3-b8d1-8695f457d3c1 (windows.graphics.directx.direct3d11.interop.h)
struct IDirect3DDxgiInterfaceAccess : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetInterface(REFIID iid, void** p) = 0;
};

}  // namespace ABI::Windows::Graphics::DirectX::Direct3D11

namespace ABI::Windows::Graphics::Capture {

struct IGraphicsCaptureSession;
struct IGraphicsCaptureItem;

// TypedEventHandler<GraphicsCaptureItem, Object>, the handler of the item's
// Closed event. IID e9c610c0-a68c-5bd9-8021-8589346eeee2
struct IGraphicsCaptureItemClosedHandler : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(IGraphicsCaptureItem* sender, IInspectable* args) = 0;
};

// IID 79c3f95b-31f7-4ec2-a464-632ef5d30760
struct IGraphicsCaptureItem : public IInspectable {
  virtual HRESULT STDMETHODCALLTYPE get_DisplayName(HSTRING* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Size(SizeInt32* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_Closed(IGraphicsCaptureItemClosedHandler* handler,
                                               EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_Closed(EventRegistrationToken token) = 0;
};

// IID 3628e81b-3cac-4c60-b7f4-23ce0e0c3356 (windows.graphics.capture.interop.h)
struct IGraphicsCaptureItemInterop : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE CreateForWindow(HWND window, REFIID riid, void** result) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateForMonitor(HMONITOR monitor, REFIID riid, void** result) = 0;
};

// IID fa50c623-38da-4b32-acf3-fa9734ad800e
struct IDirect3D11CaptureFrame : public IInspectable {
  virtual HRESULT STDMETHODCALLTYPE get_Surface(DirectX::Direct3D11::IDirect3DSurface** value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_SystemRelativeTime(INT64* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ContentSize(SizeInt32* value) = 0;
};

// IID 24eb6d22-1975-422e-82e7-780dbd8ddf24
struct IDirect3D11CaptureFramePool : public IInspectable {
  virtual HRESULT STDMETHODCALLTYPE Recreate(DirectX::Direct3D11::IDirect3DDevice* device,
                                             DirectX::DirectXPixelFormat pixel_format,
                                             INT32 number_of_buffers, SizeInt32 size) = 0;
  virtual HRESULT STDMETHODCALLTYPE TryGetNextFrame(IDirect3D11CaptureFrame** result) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_FrameArrived(IUnknown* handler, EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_FrameArrived(EventRegistrationToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateCaptureSession(IGraphicsCaptureItem* item,
                                                         IGraphicsCaptureSession** result) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_DispatcherQueue(IInspectable** value) = 0;
};

// IID 589b103f-6bbc-5df5-a991-02e28b3b66d5 (statics of Direct3D11CaptureFramePool)
struct IDirect3D11CaptureFramePoolStatics2 : public IInspectable {
  virtual HRESULT STDMETHODCALLTYPE CreateFreeThreaded(DirectX::Direct3D11::IDirect3DDevice* device,
                                                       DirectX::DirectXPixelFormat pixel_format,
                                                       INT32 number_of_buffers, SizeInt32 size,
                                                       IDirect3D11CaptureFramePool** result) = 0;
};

// IID 814e42a9-f70f-4ad7-939b-fddcc6eb880d
struct IGraphicsCaptureSession : public IInspectable {
  virtual HRESULT STDMETHODCALLTYPE StartCapture() = 0;
};

// IID 2c39ae40-7d2e-5044-804e-8b6799d4cf9e
struct IGraphicsCaptureSession2 : public IInspectable {
  virtual HRESULT STDMETHODCALLTYPE get_IsCursorCaptureEnabled(boolean* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsCursorCaptureEnabled(boolean value) = 0;
};

// Windows 11 (and Windows 10 from build 20348): the yellow border around a
// captured window. IID f2cdd966-22ae-5ea1-9596-3a289344c3be
struct IGraphicsCaptureSession3 : public IInspectable {
  virtual HRESULT STDMETHODCALLTYPE get_IsBorderRequired(boolean* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsBorderRequired(boolean value) = 0;
};

enum GraphicsCaptureAccessKind : int {
  GraphicsCaptureAccessKind_Borderless = 0,
  GraphicsCaptureAccessKind_Programmatic = 1,
};

// Statics of GraphicsCaptureAccess. The operation is an
// IAsyncOperation<AppCapabilityAccessStatus>, taken here only as IInspectable
// (its IAsyncInfo tells when it is done). IID 743ed370-06ec-5040-a58a-901f0f757095
struct IGraphicsCaptureAccessStatics : public IInspectable {
  virtual HRESULT STDMETHODCALLTYPE RequestAccessAsync(GraphicsCaptureAccessKind request,
                                                       IInspectable** operation) = 0;
};

}  // namespace ABI::Windows::Graphics::Capture

__CRT_UUID_DECL(ABI::Windows::Graphics::DirectX::Direct3D11::IDirect3DDevice, 0xa37624ab, 0x8d5f, 0x4650,
                0x9d, 0x3e, 0x9e, 0xae, 0x3d, 0x9b, 0xc6, 0x70)
__CRT_UUID_DECL(ABI::Windows::Graphics::DirectX::Direct3D11::IDirect3DSurface, 0x0bf4a146, 0x13c1, 0x4694,
                0xbe, 0xe3, 0x7a, 0xbf, 0x15, 0xea, 0xf5, 0x86)
__CRT_UUID_DECL(ABI::Windows::Graphics::DirectX::Direct3D11::IDirect3DDxgiInterfaceAccess, 0xa9b3d012, 0x3df2,
                0x4ee3, 0xb8, 0xd1, 0x86, 0x95, 0xf4, 0x57, 0xd3, 0xc1)
__CRT_UUID_DECL(ABI::Windows::Graphics::Capture::IGraphicsCaptureItemClosedHandler, 0xe9c610c0, 0xa68c,
                0x5bd9, 0x80, 0x21, 0x85, 0x89, 0x34, 0x6e, 0xee, 0xe2)
__CRT_UUID_DECL(ABI::Windows::Graphics::Capture::IGraphicsCaptureItem, 0x79c3f95b, 0x31f7, 0x4ec2, 0xa4, 0x64,
                0x63, 0x2e, 0xf5, 0xd3, 0x07, 0x60)
__CRT_UUID_DECL(ABI::Windows::Graphics::Capture::IGraphicsCaptureItemInterop, 0x3628e81b, 0x3cac, 0x4c60,
                0xb7, 0xf4, 0x23, 0xce, 0x0e, 0x0c, 0x33, 0x56)
__CRT_UUID_DECL(ABI::Windows::Graphics::Capture::IDirect3D11CaptureFrame, 0xfa50c623, 0x38da, 0x4b32, 0xac,
                0xf3, 0xfa, 0x97, 0x34, 0xad, 0x80, 0x0e)
__CRT_UUID_DECL(ABI::Windows::Graphics::Capture::IDirect3D11CaptureFramePool, 0x24eb6d22, 0x1975, 0x422e,
                0x82, 0xe7, 0x78, 0x0d, 0xbd, 0x8d, 0xdf, 0x24)
__CRT_UUID_DECL(ABI::Windows::Graphics::Capture::IDirect3D11CaptureFramePoolStatics2, 0x589b103f, 0x6bbc,
                0x5df5, 0xa9, 0x91, 0x02, 0xe2, 0x8b, 0x3b, 0x66, 0xd5)
__CRT_UUID_DECL(ABI::Windows::Graphics::Capture::IGraphicsCaptureSession, 0x814e42a9, 0xf70f, 0x4ad7, 0x93,
                0x9b, 0xfd, 0xdc, 0xc6, 0xeb, 0x88, 0x0d)
__CRT_UUID_DECL(ABI::Windows::Graphics::Capture::IGraphicsCaptureSession2, 0x2c39ae40, 0x7d2e, 0x5044, 0x80,
                0x4e, 0x8b, 0x67, 0x99, 0xd4, 0xcf, 0x9e)
__CRT_UUID_DECL(ABI::Windows::Graphics::Capture::IGraphicsCaptureSession3, 0xf2cdd966, 0x22ae, 0x5ea1, 0x95,
                0x96, 0x3a, 0x28, 0x93, 0x44, 0xc3, 0xbe)
__CRT_UUID_DECL(ABI::Windows::Graphics::Capture::IGraphicsCaptureAccessStatics, 0x743ed370, 0x06ec, 0x5040,
                0xa5, 0x8a, 0x90, 0x1f, 0x0f, 0x75, 0x70, 0x95)

#pragma GCC diagnostic pop

#endif
