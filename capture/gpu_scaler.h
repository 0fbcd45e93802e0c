// The GPU scaler of the capture session: one draw stretches a captured frame
// onto the session's render target, in the output's size and format. The
// session creates it (gpu_scaler_init), draws each frame through it
// (gpu_scale_convert_texture) and destroys it (gpu_scaler_deinit), all on the
// session's device and immediate context.
#ifndef TOLO_GPU_SCALER_H
#define TOLO_GPU_SCALER_H

#include <windows.h>

#include <d3d11.h>
#include <wrl/client.h>

#include <cstdint>

class CaptureContext;

// The scaler's pipeline objects, held inside CaptureContext. References are
// released in reverse order: constants, box_shader, sampler, pixel_shader,
// vertex_shader.
class GpuScalerContext {
 public:
  Microsoft::WRL::ComPtr<ID3D11VertexShader> vertex_shader;
  // One bilinear tap: enlarging, and shrinking by 2x or less.
  Microsoft::WRL::ComPtr<ID3D11PixelShader> pixel_shader;
  Microsoft::WRL::ComPtr<ID3D11SamplerState> sampler;
  // The average of the area each output pixel covers: shrinking by more than 2x.
  Microsoft::WRL::ComPtr<ID3D11PixelShader> box_shader;
  // Where in the frame to sample, updated for every frame.
  Microsoft::WRL::ComPtr<ID3D11Buffer> constants;
  int32_t width = 0;  // output size, from the session
  int32_t height = 0;
  // The SDR white level of scRGB frames (R16G16B16A16_FLOAT, from a pool on
  // an HDR monitor), in scRGB units; set by the session.
  float sdr_white = 1.0f;
};

// Creates the pipeline on the session's device, the render target of the
// session's output size and format (kept in the session's render_target), and
// binds it on the session's immediate context.
// 0, or -1 no device, -2 compiling vs_main, -3 compiling ps_main or ps_box,
// -4 vertex shader, -5 pixel shaders, -6 sampler, -7 render-target texture,
// -8 its view, -9 the constant buffer.
int gpu_scaler_init(CaptureContext* context);

// Draws `source` (texels of the frame; null: the whole frame) stretched over
// the output. Shrinking by more than 2x in either axis averages the area each
// output pixel covers; otherwise one bilinear tap. Nothing outside `source` is
// ever sampled. A frame in R16G16B16A16_FLOAT is scRGB: it is divided by the
// SDR white level, clamped and encoded as sRGB; any other is drawn as it is. 0 drawn; -1 an argument is
// missing, or `source` is empty or not inside the frame; -3 no view of the frame texture.
int gpu_scale_convert_texture(GpuScalerContext* scaler, ID3D11Device* device,
                              ID3D11DeviceContext* immediate_context, ID3D11Texture2D* frame_texture,
                              const RECT* source = nullptr);

void gpu_scaler_deinit(GpuScalerContext* scaler);

#endif
