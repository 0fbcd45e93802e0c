// The GPU scaler: stretches a captured frame (the whole frame or a rectangle
// of it) onto the session's render target, in the output's size and format,
// with one draw of a full-screen triangle.
#include "gpu_scaler.h"

#include <d3dcompiler.h>

#include <algorithm>

#include "capture_win11.h"

using Microsoft::WRL::ComPtr;

namespace {

// The triangle's corners come from two tables; rows are picked with
// conditionals because Wine's HLSL compiler cannot index arrays dynamically.
// It has no SampleLevel, no calls of functions of one's own and miscompiles
// loops: the area mean reads its texels with Load, written out, and the
// source point is written out in both pixel shaders.
constexpr char kShaderSource[] = R"hlsl(
Texture2D<float4> tex0 : register(t0);
SamplerState samp0 : register(s0);

cbuffer ScaleConstants : register(b0) {
    float4 source_rect;  // left, top, right, bottom, in texels of the frame
    float4 texel;        // 1 / frame width, 1 / frame height, texels per output pixel in x, in y
    float2 exact;        // per axis 1 where the area mean is exact (footprint of 7 texels or less)
    float4 colour;       // x: 1 for an scRGB frame, 0 otherwise; y: 1 / its SDR white level
};

// Both pixel shaders end alike: an scRGB frame (linear, 1.0 is 80 nits) is
// divided by the SDR white level, clamped and encoded as sRGB, the linear
// segment below 0.0031308 picked by an arithmetic step; any other frame
// (colour.x 0) passes unchanged. Written out in each: Wine's preprocessor
// leaves the parameters of nested macros unreplaced.

struct VS_OUT {
    float4 pos : SV_Position;
    float2 uv : TEXCOORD0;
};

static const float2 positions[3] = { float2(-1.0, -1.0), float2(-1.0, 3.0), float2(3.0, -1.0) };
static const float2 texcoords[3] = { float2(0.0, 1.0), float2(0.0, -1.0), float2(2.0, 1.0) };

VS_OUT vs_main(uint id : SV_VertexID) {
    float2 pos = positions[2];
    float2 uv = texcoords[2];
    if (id == 0) {
        pos = positions[0];
        uv = texcoords[0];
    } else if (id == 1) {
        pos = positions[1];
        uv = texcoords[1];
    }
    VS_OUT output;
    output.pos = float4(pos, 0.0, 1.0);
    output.uv = uv;
    return output;
}

// Half a texel inside the rectangle at most, so that the bilinear tap never
// reaches a texel outside it.
float4 ps_main(VS_OUT input) : SV_Target {
    float2 p = source_rect.xy + input.uv * (source_rect.zw - source_rect.xy);
    p = min(max(p, source_rect.xy + 0.5), source_rect.zw - 0.5);
    float4 sampled = tex0.Sample(samp0, p * texel.xy);
    float3 sdr = saturate(sampled.rgb * colour.y);
    float3 encoded = lerp(12.92 * sdr, 1.055 * pow(sdr, 1.0 / 2.4) - 0.055, saturate((sdr - 0.0031308) * 1.0e7));
    return lerp(sampled, float4(encoded, saturate(sampled.a)), colour.x);
}

// The mean of the area under the output pixel. Per axis 8 texels: while the
// footprint spans at most 7, the 8 from its first one, each weighted by the
// part of it that the footprint covers (exactly the area mean); beyond that, 8
// texels spread evenly over it. Written out without loops, which Wine's
// compiler gets wrong.
#define ROW(row, row_weight) ((tex0.Load(int3((int)px0.x, (int)(row), 0)) * wx0.x + \
    tex0.Load(int3((int)px0.y, (int)(row), 0)) * wx0.y + \
    tex0.Load(int3((int)px0.z, (int)(row), 0)) * wx0.z + \
    tex0.Load(int3((int)px0.w, (int)(row), 0)) * wx0.w + \
    tex0.Load(int3((int)px1.x, (int)(row), 0)) * wx1.x + \
    tex0.Load(int3((int)px1.y, (int)(row), 0)) * wx1.y + \
    tex0.Load(int3((int)px1.z, (int)(row), 0)) * wx1.z + \
    tex0.Load(int3((int)px1.w, (int)(row), 0)) * wx1.w) * (row_weight))

float4 ps_box(VS_OUT input) : SV_Target {
    float2 centre = source_rect.xy + input.uv * (source_rect.zw - source_rect.xy);
    float2 a = max(centre - texel.zw * 0.5, source_rect.xy);
    float2 b = min(centre + texel.zw * 0.5, source_rect.zw);
    float2 first = floor(a);
    float2 spread = (b - a) / 8.0;
    float4 low = float4(0.0, 1.0, 2.0, 3.0);
    float4 high = float4(4.0, 5.0, 6.0, 7.0);

    float4 ex0 = first.xxxx + low;
    float4 ex1 = first.xxxx + high;
    float4 sx0 = floor(a.xxxx + (low + 0.5) * spread.xxxx);
    float4 sx1 = floor(a.xxxx + (high + 0.5) * spread.xxxx);
    float4 px0 = sx0 + exact.xxxx * (ex0 - sx0);
    float4 px1 = sx1 + exact.xxxx * (ex1 - sx1);
    float4 cx0 = min(max(min(b.xxxx, ex0 + 1.0) - max(a.xxxx, ex0), 0.0), 1.0);
    float4 cx1 = min(max(min(b.xxxx, ex1 + 1.0) - max(a.xxxx, ex1), 0.0), 1.0);
    float4 wx0 = 1.0 + exact.xxxx * (cx0 - 1.0);
    float4 wx1 = 1.0 + exact.xxxx * (cx1 - 1.0);

    float4 ey0 = first.yyyy + low;
    float4 ey1 = first.yyyy + high;
    float4 sy0 = floor(a.yyyy + (low + 0.5) * spread.yyyy);
    float4 sy1 = floor(a.yyyy + (high + 0.5) * spread.yyyy);
    float4 py0 = sy0 + exact.yyyy * (ey0 - sy0);
    float4 py1 = sy1 + exact.yyyy * (ey1 - sy1);
    float4 cy0 = min(max(min(b.yyyy, ey0 + 1.0) - max(a.yyyy, ey0), 0.0), 1.0);
    float4 cy1 = min(max(min(b.yyyy, ey1 + 1.0) - max(a.yyyy, ey1), 0.0), 1.0);
    float4 wy0 = 1.0 + exact.yyyy * (cy0 - 1.0);
    float4 wy1 = 1.0 + exact.yyyy * (cy1 - 1.0);

    float4 sum = ROW(py0.x, wy0.x) +
        ROW(py0.y, wy0.y) +
        ROW(py0.z, wy0.z) +
        ROW(py0.w, wy0.w) +
        ROW(py1.x, wy1.x) +
        ROW(py1.y, wy1.y) +
        ROW(py1.z, wy1.z) +
        ROW(py1.w, wy1.w);
    float total_x = wx0.x + wx0.y + wx0.z + wx0.w + wx1.x + wx1.y + wx1.z + wx1.w;
    float total_y = wy0.x + wy0.y + wy0.z + wy0.w + wy1.x + wy1.y + wy1.z + wy1.w;
    float4 mean = sum / (total_x * total_y);
    float3 sdr = saturate(mean.rgb * colour.y);
    float3 encoded = lerp(12.92 * sdr, 1.055 * pow(sdr, 1.0 / 2.4) - 0.055, saturate((sdr - 0.0031308) * 1.0e7));
    return lerp(mean, float4(encoded, saturate(mean.a)), colour.x);
}
)hlsl";

// The layout of ScaleConstants.
struct ScaleConstants {
  float source_rect[4];
  float texel[4];
  float exact[4];
  float colour[4];
};

// The area mean is exact for footprints up to this many texels.
constexpr float kExactFootprint = 7.0f;

// Below this an SDR white level is taken for a wrong reading.
constexpr float kLeastSdrWhite = 0.25f;

// Shrinking by more than this in either axis averages areas.
constexpr float kBilinearLimit = 2.0f;

// The HLSL compiler, loaded for the scaler's creation only: the library then
// loads where d3dcompiler_47.dll is missing, and blobs must go before it does.
class ShaderCompiler {
 public:
  ShaderCompiler() : module_(LoadLibraryExW(L"d3dcompiler_47.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32)) {
    if (module_ != nullptr) {
      compile_ =
          reinterpret_cast<pD3DCompile>(reinterpret_cast<void*>(GetProcAddress(module_, "D3DCompile")));
    }
  }
  ~ShaderCompiler() {
    if (module_ != nullptr) {
      FreeLibrary(module_);
    }
  }
  ShaderCompiler(const ShaderCompiler&) = delete;
  ShaderCompiler& operator=(const ShaderCompiler&) = delete;

  bool compile(const char* entry_point, const char* profile, ComPtr<ID3DBlob>& code) const {
    if (compile_ == nullptr) {
      return false;
    }
    ComPtr<ID3DBlob> errors;
    return SUCCEEDED(compile_(kShaderSource, sizeof kShaderSource - 1, nullptr, nullptr, nullptr, entry_point,
                              profile, 0, 0, &code, &errors));
  }

 private:
  HMODULE module_;
  pD3DCompile compile_ = nullptr;
};

LONG width_of(const RECT& rect) { return rect.right - rect.left; }
LONG height_of(const RECT& rect) { return rect.bottom - rect.top; }

}  // namespace

int gpu_scaler_init(CaptureContext* context) {
  if (context == nullptr || !context->device) {
    return -1;
  }
  ID3D11Device* device = context->device.Get();
  GpuScalerContext& scaler = context->scaler;

  // Declared before the blobs so that they are released first.
  const ShaderCompiler compiler;
  ComPtr<ID3DBlob> vs_code;
  ComPtr<ID3DBlob> ps_code;
  ComPtr<ID3DBlob> box_code;
  if (!compiler.compile("vs_main", "vs_4_0", vs_code)) {
    return -2;
  }
  if (!compiler.compile("ps_main", "ps_4_0", ps_code) || !compiler.compile("ps_box", "ps_4_0", box_code)) {
    return -3;
  }
  if (FAILED(device->CreateVertexShader(vs_code->GetBufferPointer(), vs_code->GetBufferSize(), nullptr,
                                        &scaler.vertex_shader))) {
    return -4;
  }
  if (FAILED(device->CreatePixelShader(ps_code->GetBufferPointer(), ps_code->GetBufferSize(), nullptr,
                                       &scaler.pixel_shader)) ||
      FAILED(device->CreatePixelShader(box_code->GetBufferPointer(), box_code->GetBufferSize(), nullptr,
                                       &scaler.box_shader))) {
    return -5;
  }

  D3D11_SAMPLER_DESC sampler_desc{};
  sampler_desc.Filter = D3D11_FILTER_MIN_MAG_MIP_LINEAR;
  sampler_desc.AddressU = D3D11_TEXTURE_ADDRESS_CLAMP;
  sampler_desc.AddressV = D3D11_TEXTURE_ADDRESS_CLAMP;
  sampler_desc.AddressW = D3D11_TEXTURE_ADDRESS_CLAMP;
  sampler_desc.MipLODBias = 0.0f;
  sampler_desc.MaxAnisotropy = 0;
  sampler_desc.ComparisonFunc = D3D11_COMPARISON_NEVER;
  sampler_desc.MinLOD = 0.0f;
  sampler_desc.MaxLOD = D3D11_FLOAT32_MAX;
  if (FAILED(device->CreateSamplerState(&sampler_desc, &scaler.sampler))) {
    return -6;
  }

  // Wine's Direct3D accepts a negative size as a huge unsigned one, which the
  // row copy would then run past the caller's buffer; Windows refuses it here.
  if (context->width <= 0 || context->height <= 0) {
    return -7;
  }
  D3D11_TEXTURE2D_DESC target_desc{};
  target_desc.Width = static_cast<UINT>(context->width);
  target_desc.Height = static_cast<UINT>(context->height);
  target_desc.MipLevels = 1;
  target_desc.ArraySize = 1;
  target_desc.Format = context->format;
  target_desc.SampleDesc.Count = 1;
  target_desc.SampleDesc.Quality = 0;
  target_desc.Usage = D3D11_USAGE_DEFAULT;
  target_desc.BindFlags = D3D11_BIND_RENDER_TARGET;
  target_desc.CPUAccessFlags = 0;
  target_desc.MiscFlags = 0;
  ComPtr<ID3D11Texture2D> target;
  if (FAILED(device->CreateTexture2D(&target_desc, nullptr, &target))) {
    return -7;
  }
  // Not kept: the binding below holds it for the life of the device context.
  ComPtr<ID3D11RenderTargetView> target_view;
  if (FAILED(device->CreateRenderTargetView(target.Get(), nullptr, &target_view))) {
    return -8;
  }
  D3D11_BUFFER_DESC constants_desc{};
  constants_desc.ByteWidth = sizeof(ScaleConstants);
  constants_desc.Usage = D3D11_USAGE_DEFAULT;
  constants_desc.BindFlags = D3D11_BIND_CONSTANT_BUFFER;
  if (FAILED(device->CreateBuffer(&constants_desc, nullptr, &scaler.constants))) {
    return -9;
  }
  scaler.width = context->width;
  scaler.height = context->height;

  ID3D11DeviceContext* immediate = context->immediate_context.Get();
  ID3D11RenderTargetView* targets[] = {target_view.Get()};
  immediate->OMSetRenderTargets(1, targets, nullptr);
  D3D11_VIEWPORT viewport{};
  viewport.TopLeftX = 0.0f;
  viewport.TopLeftY = 0.0f;
  viewport.Width = static_cast<float>(context->width);
  viewport.Height = static_cast<float>(context->height);
  viewport.MinDepth = 0.0f;
  viewport.MaxDepth = 1.0f;
  immediate->RSSetViewports(1, &viewport);
  immediate->IASetInputLayout(nullptr);
  immediate->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
  immediate->VSSetShader(scaler.vertex_shader.Get(), nullptr, 0);
  immediate->PSSetShader(scaler.pixel_shader.Get(), nullptr, 0);
  ID3D11SamplerState* samplers[] = {scaler.sampler.Get()};
  immediate->PSSetSamplers(0, 1, samplers);
  ID3D11Buffer* constant_buffers[] = {scaler.constants.Get()};
  immediate->PSSetConstantBuffers(0, 1, constant_buffers);

  context->render_target = target;
  return 0;
}

int gpu_scale_convert_texture(GpuScalerContext* scaler, ID3D11Device* device,
                              ID3D11DeviceContext* immediate_context, ID3D11Texture2D* frame_texture,
                              const RECT* source) {
  if (scaler == nullptr || device == nullptr || immediate_context == nullptr || frame_texture == nullptr ||
      !scaler->constants || scaler->width <= 0 || scaler->height <= 0) {
    return -1;
  }
  D3D11_TEXTURE2D_DESC frame_desc{};
  frame_texture->GetDesc(&frame_desc);
  const RECT whole{0, 0, static_cast<LONG>(frame_desc.Width), static_cast<LONG>(frame_desc.Height)};
  const RECT area = source != nullptr ? *source : whole;
  RECT inside{};
  if (IsRectEmpty(&area) || !IntersectRect(&inside, &area, &whole) || !EqualRect(&inside, &area)) {
    return -1;
  }

  D3D11_SHADER_RESOURCE_VIEW_DESC view_desc{};
  view_desc.Format = frame_desc.Format;
  view_desc.ViewDimension = D3D11_SRV_DIMENSION_TEXTURE2D;
  view_desc.Texture2D.MostDetailedMip = 0;
  view_desc.Texture2D.MipLevels = 1;
  ComPtr<ID3D11ShaderResourceView> view;
  if (FAILED(device->CreateShaderResourceView(frame_texture, &view_desc, &view))) {
    return -3;
  }

  // Footprints under one texel are widened to one: a one-texel box is the
  // same linear interpolation as the bilinear tap.
  const float footprint_x =
      std::max(1.0f, static_cast<float>(width_of(area)) / static_cast<float>(scaler->width));
  const float footprint_y =
      std::max(1.0f, static_cast<float>(height_of(area)) / static_cast<float>(scaler->height));
  const ScaleConstants constants = {
      {static_cast<float>(area.left), static_cast<float>(area.top), static_cast<float>(area.right),
       static_cast<float>(area.bottom)},
      {1.0f / static_cast<float>(frame_desc.Width), 1.0f / static_cast<float>(frame_desc.Height), footprint_x,
       footprint_y},
      {footprint_x <= kExactFootprint ? 1.0f : 0.0f, footprint_y <= kExactFootprint ? 1.0f : 0.0f, 0.0f,
       0.0f},
      {frame_desc.Format == DXGI_FORMAT_R16G16B16A16_FLOAT ? 1.0f : 0.0f,
       1.0f / std::max(scaler->sdr_white, kLeastSdrWhite), 0.0f, 0.0f},
  };
  immediate_context->UpdateSubresource(scaler->constants.Get(), 0, nullptr, &constants, 0, 0);
  const bool shrinks_much = footprint_x > kBilinearLimit || footprint_y > kBilinearLimit;
  immediate_context->PSSetShader(shrinks_much ? scaler->box_shader.Get() : scaler->pixel_shader.Get(),
                                 nullptr, 0);

  ID3D11ShaderResourceView* views[] = {view.Get()};
  immediate_context->PSSetShaderResources(0, 1, views);
  immediate_context->Draw(3, 0);
  // The pipeline must not keep the frame, or the pool could not reuse it.
  ID3D11ShaderResourceView* no_view = nullptr;
  immediate_context->PSSetShaderResources(0, 1, &no_view);
  return 0;
}

void gpu_scaler_deinit(GpuScalerContext* scaler) {
  if (scaler == nullptr) {
    return;
  }
  scaler->constants.Reset();
  scaler->box_shader.Reset();
  scaler->sampler.Reset();
  scaler->pixel_shader.Reset();
  scaler->vertex_shader.Reset();
}
