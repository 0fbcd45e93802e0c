// The GPU scaler on Wine's Direct3D 11: frames drawn by the test frame source,
// stretched and converted by the real pipeline, read back through capture_frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

#include "capture_test_support.h"

using namespace capture_test;
using Microsoft::WRL::ComPtr;

namespace {

class GpuScaler : public CaptureTest {
 protected:
  // The output of one frame through a fresh context of the given output.
  std::vector<uint8_t> scale(const fake::FrameSpec& frame, int32_t width, int32_t height, int32_t mode) {
    const size_t bytes = static_cast<size_t>(width) * static_cast<size_t>(height) * (mode == 1 ? 4 : 2);
    std::vector<uint8_t> output(bytes, 0xA5);
    // The frame is the whole window: a popup of its size.
    window_->resize(static_cast<int>(frame.width), static_cast<int>(frame.height));
    CaptureContext* context = open_started(width, height, mode);
    if (context == nullptr) {
      return output;
    }
    source().push(frame);
    EXPECT_EQ(capture_frame(context, output.data()), 0);
    close_and_check(context);
    return output;
  }
};

// Each output pixel's centre falls on a texel centre: nothing is blended.
TEST_F(GpuScaler, FrameOfTheOutputSizeComesOutExactly) {
  const struct {
    UINT width;
    UINT height;
  } sizes[] = {{320, 240}, {333, 7}, {1, 1}};
  for (const auto& size : sizes) {
    SCOPED_TRACE(testing::Message() << size.width << "x" << size.height);
    const fake::FrameSpec frame = random_frame(size.width, size.height, size.width * 7 + size.height);
    const std::vector<uint8_t> output =
        scale(frame, static_cast<int32_t>(size.width), static_cast<int32_t>(size.height), 1);
    for (UINT y = 0; y < size.height; ++y) {
      for (UINT x = 0; x < size.width; ++x) {
        ASSERT_EQ(pixel_at(output, static_cast<int>(size.width), static_cast<int>(x), static_cast<int>(y)),
                  frame.pixels[y * size.width + x])
            << "pixel " << x << "," << y;
      }
    }
  }
}

TEST_F(GpuScaler, WideFrameIsSqueezedHorizontallyOnly) {
  const std::vector<uint8_t> output = scale(quadrant_frame(1000, 500, kQuadrants), 500, 500, 1);
  for (int y = 0; y < 500; ++y) {
    for (int x = 0; x < 500; ++x) {
      ASSERT_EQ(pixel_at(output, 500, x, y), quadrant_colour(kQuadrants, x, y, 500, 500))
          << "pixel " << x << "," << y;
    }
  }
}

TEST_F(GpuScaler, EnlargedFrameHasNoBorderAndBlendsOnlyAtTheSeams) {
  const std::vector<uint8_t> output = scale(quadrant_frame(1000, 500, kQuadrants), 2000, 1000, 1);
  for (int y = 0; y < 1000; ++y) {
    for (int x = 0; x < 2000; ++x) {
      const bool seam = x == 999 || x == 1000 || y == 499 || y == 500;
      const uint32_t pixel = pixel_at(output, 2000, x, y);
      if (!seam) {
        ASSERT_EQ(pixel, quadrant_colour(kQuadrants, x, y, 2000, 1000)) << "pixel " << x << "," << y;
      } else {
        ASSERT_EQ(pixel >> 24, 0xFFu) << "seam pixel " << x << "," << y;
      }
    }
  }
  // Top seam: three quarters red and a quarter green, either side.
  const uint32_t left = pixel_at(output, 2000, 999, 0);
  EXPECT_NEAR(static_cast<int>((left >> 16) & 0xFF), 191, 1);
  EXPECT_NEAR(static_cast<int>((left >> 8) & 0xFF), 64, 1);
}

TEST_F(GpuScaler, EnlargementInterpolatesBilinearly) {
  fake::FrameSpec frame = solid_frame(2, 1, kBlack);
  frame.pixels[1] = kWhite;
  const std::vector<uint8_t> output = scale(frame, 4, 1, 1);
  const int expected[] = {0, 64, 191, 255};
  for (int x = 0; x < 4; ++x) {
    EXPECT_NEAR(static_cast<int>(pixel_at(output, 4, x, 0) & 0xFF), expected[x], 1) << "pixel " << x;
  }
}

TEST_F(GpuScaler, Rgb565WordsOfPureColours) {
  const struct {
    const char* name;
    uint32_t colour;
    uint16_t word;
  } cases[] = {
      {"white", kWhite, 0xFFFF}, {"black", kBlack, 0x0000}, {"red", kRed, 0xF800},
      {"green", kGreen, 0x07E0}, {"blue", kBlue, 0x001F},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> output = scale(solid_frame(40, 30, c.colour), 33, 17, 0);
    for (size_t i = 0; i < output.size(); i += 2) {
      ASSERT_EQ(static_cast<uint16_t>(output[i] | output[i + 1] << 8), c.word) << "pixel " << i / 2;
    }
  }
}

int channel(uint32_t pixel, int shift) { return static_cast<int>((pixel >> shift) & 0xFF); }

fake::FrameSpec checkerboard(UINT width, UINT height) {
  fake::FrameSpec board = solid_frame(width, height, kBlack);
  for (UINT y = 0; y < height; ++y) {
    for (UINT x = 0; x < width; ++x) {
      if ((x + y) % 2 == 1) {
        board.pixels[y * width + x] = kWhite;
      }
    }
  }
  return board;
}

// One-pixel strokes must not alias into noise: a black-and-white checkerboard
// shrunk comes out as the grey it averages to. 3.2 x 3 is the display case;
// 20 x 20 goes beyond the footprint the area mean covers exactly.
TEST_F(GpuScaler, CheckerboardShrunkIsMidGrey) {
  const struct {
    UINT width;
    UINT height;
    int out_width;
    int out_height;
  } cases[] = {{2560, 1440, 800, 480}, {2000, 400, 100, 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.width << "x" << c.height << " onto " << c.out_width << "x" << c.out_height);
    const std::vector<uint8_t> output = scale(checkerboard(c.width, c.height), c.out_width, c.out_height, 1);
    int worst = 0;
    for (int y = 0; y < c.out_height; ++y) {
      for (int x = 0; x < c.out_width; ++x) {
        const uint32_t pixel = pixel_at(output, c.out_width, x, y);
        for (const int shift : {0, 8, 16}) {
          worst = std::max(worst, std::abs(channel(pixel, shift) - 128));
        }
      }
    }
    EXPECT_LE(worst, 16) << "largest distance from mid-grey";
  }
}

// Shrinking by more than 2x averages exactly the area under each output pixel,
// partly covered texels by their share; 2x or less stays one bilinear tap.
TEST_F(GpuScaler, LargeShrinksAverageTheCoveredArea) {
  const UINT width = 333;
  const UINT height = 77;
  const fake::FrameSpec frame = random_frame(width, height, 42);
  const int out_width = 50;
  const int out_height = 20;
  const std::vector<uint8_t> output = scale(frame, out_width, out_height, 1);
  const double fx = static_cast<double>(width) / out_width;
  const double fy = static_cast<double>(height) / out_height;
  int worst = 0;
  for (int oy = 0; oy < out_height; ++oy) {
    for (int ox = 0; ox < out_width; ++ox) {
      double sums[4] = {0, 0, 0, 0};
      double area = 0;
      for (UINT y = static_cast<UINT>(oy * fy); y < height && y < (oy + 1) * fy; ++y) {
        const double wy = std::min<double>(y + 1, (oy + 1) * fy) - std::max<double>(y, oy * fy);
        for (UINT x = static_cast<UINT>(ox * fx); x < width && x < (ox + 1) * fx; ++x) {
          const double wx = std::min<double>(x + 1, (ox + 1) * fx) - std::max<double>(x, ox * fx);
          const uint32_t texel = frame.pixels[y * width + x];
          for (int c = 0; c < 4; ++c) {
            sums[c] += wx * wy * channel(texel, c * 8);
          }
          area += wx * wy;
        }
      }
      const uint32_t pixel = pixel_at(output, out_width, ox, oy);
      for (int c = 0; c < 4; ++c) {
        worst = std::max(worst, std::abs(channel(pixel, c * 8) - static_cast<int>(sums[c] / area + 0.5)));
      }
    }
  }
  EXPECT_LE(worst, 1) << "largest distance from the area average";
}

// Nothing outside the rectangle handed to the scaler is ever sampled, however
// the picture is stretched.
TEST_F(GpuScaler, OnlyTheSourceRectangleIsSampled) {
  CaptureContext* context = open_started(64, 48, 1);
  ASSERT_NE(context, nullptr);
  ID3D11Device* device = context->device.Get();
  ID3D11DeviceContext* immediate = context->immediate_context.Get();
  // A 300 x 200 texture of stale pixels with a quadrant picture at (37, 21, 237, 171).
  const RECT source{37, 21, 237, 171};
  std::vector<uint32_t> texels(300 * 200, fake::kStale);
  for (LONG y = source.top; y < source.bottom; ++y) {
    for (LONG x = source.left; x < source.right; ++x) {
      texels[static_cast<size_t>(y * 300 + x)] =
          quadrant_colour(kQuadrants, x - source.left, y - source.top, 200, 150);
    }
  }
  D3D11_TEXTURE2D_DESC desc{};
  desc.Width = 300;
  desc.Height = 200;
  desc.MipLevels = 1;
  desc.ArraySize = 1;
  desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
  desc.SampleDesc.Count = 1;
  desc.Usage = D3D11_USAGE_DEFAULT;
  desc.BindFlags = D3D11_BIND_SHADER_RESOURCE;
  const D3D11_SUBRESOURCE_DATA data{texels.data(), 300 * 4, 0};
  ComPtr<ID3D11Texture2D> texture;
  ASSERT_EQ(device->CreateTexture2D(&desc, &data, &texture), S_OK);
  ASSERT_EQ(gpu_scale_convert_texture(&context->scaler, device, immediate, texture.Get(), &source), 0);
  immediate->CopyResource(context->staging.Get(), context->render_target.Get());
  D3D11_MAPPED_SUBRESOURCE mapped{};
  ASSERT_EQ(immediate->Map(context->staging.Get(), 0, D3D11_MAP_READ, 0, &mapped), S_OK);
  std::vector<uint8_t> output(64 * 48 * 4);
  copy_mapped_rows(output.data(), static_cast<const uint8_t*>(mapped.pData), mapped.RowPitch, 64 * 4, 48);
  immediate->Unmap(context->staging.Get(), 0);
  for (int y = 0; y < 48; ++y) {
    for (int x = 0; x < 64; ++x) {
      ASSERT_EQ(pixel_at(output, 64, x, y), quadrant_colour(kQuadrants, x, y, 64, 48)) << x << "," << y;
    }
  }
  texture.Reset();
  close_and_check(context);
}

TEST_F(GpuScaler, MissingArgumentsAndUnviewableTextures) {
  CaptureContext* context = open_started(16, 16, 1);
  ASSERT_NE(context, nullptr);
  ID3D11Device* device = context->device.Get();
  ID3D11DeviceContext* immediate = context->immediate_context.Get();

  D3D11_TEXTURE2D_DESC desc{};
  desc.Width = 8;
  desc.Height = 8;
  desc.MipLevels = 1;
  desc.ArraySize = 1;
  desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
  desc.SampleDesc.Count = 1;
  desc.Usage = D3D11_USAGE_DEFAULT;
  desc.BindFlags = D3D11_BIND_SHADER_RESOURCE;
  ComPtr<ID3D11Texture2D> viewable;
  ASSERT_EQ(device->CreateTexture2D(&desc, nullptr, &viewable), S_OK);
  desc.BindFlags = 0;
  ComPtr<ID3D11Texture2D> unviewable;
  ASSERT_EQ(device->CreateTexture2D(&desc, nullptr, &unviewable), S_OK);

  GpuScalerContext* scaler = &context->scaler;
  EXPECT_EQ(gpu_scale_convert_texture(nullptr, device, immediate, viewable.Get()), -1);
  EXPECT_EQ(gpu_scale_convert_texture(scaler, nullptr, immediate, viewable.Get()), -1);
  EXPECT_EQ(gpu_scale_convert_texture(scaler, device, nullptr, viewable.Get()), -1);
  EXPECT_EQ(gpu_scale_convert_texture(scaler, device, immediate, nullptr), -1);
  EXPECT_EQ(gpu_scale_convert_texture(scaler, device, immediate, unviewable.Get()), -3);
  for (const RECT& wrong : {RECT{0, 0, 0, 8}, RECT{2, 2, 2, 2}, RECT{0, 0, 9, 8}, RECT{-1, 0, 8, 8}}) {
    EXPECT_EQ(gpu_scale_convert_texture(scaler, device, immediate, viewable.Get(), &wrong), -1)
        << wrong.left << "," << wrong.top << "," << wrong.right << "," << wrong.bottom;
  }
  EXPECT_EQ(gpu_scale_convert_texture(scaler, device, immediate, viewable.Get()), 0);

  ID3D11ShaderResourceView* bound = nullptr;
  immediate->PSGetShaderResources(0, 1, &bound);
  EXPECT_EQ(bound, nullptr) << "the pipeline kept the frame's view";
  if (bound != nullptr) {
    bound->Release();
  }
  viewable.Reset();
  unviewable.Reset();
  close_and_check(context);
}

TEST_F(GpuScaler, InitWithoutDeviceAndDeinitOfNothing) {
  auto* context = new CaptureContext();
  EXPECT_EQ(gpu_scaler_init(context), -1);
  EXPECT_EQ(gpu_scaler_init(nullptr), -1);
  gpu_scaler_deinit(nullptr);
  gpu_scaler_deinit(&context->scaler);
  delete context;
}

// On an HDR monitor the pool is FP16 scRGB: SDR white (the monitor's SDR
// white level) stays white, brighter values clamp to white instead of
// wrapping, and the rest is divided by the white level and encoded as sRGB.
TEST_F(GpuScaler, ScRgbFramesComeOutAsSdr) {
  // The byte an sRGB encoder gives for a linear SDR value.
  const auto srgb_byte = [](double linear) {
    const double l = std::min(std::max(linear, 0.0), 1.0);
    const double encoded = l <= 0.0031308 ? 12.92 * l : 1.055 * std::pow(l, 1.0 / 2.4) - 0.055;
    return static_cast<int>(std::lround(encoded * 255.0));
  };
  for (const float white : {1.0f, 2.5f}) {
    SCOPED_TRACE(testing::Message() << "SDR white " << white);
    source().reset();
    source().hdr_monitor = true;
    source().sdr_white = white;
    window_->resize(64, 48);
    CaptureContext* context = open_started(64, 48, 1);
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(source().record.pool_format, 10) << "R16G16B16A16Float";

    // Per quadrant, red, green, blue: SDR white; 2.0; a mid grey and a dark
    // red; far above white.
    const float quadrants[4][3] = {
        {white, white, white}, {2.0f, 2.0f, 2.0f}, {0.2f * white, 0.001f * white, 0.0f}, {8.0f, 0.0f, 20.0f}};
    fake::FrameSpec frame;
    frame.width = 64;
    frame.height = 48;
    for (int y = 0; y < 48; ++y) {
      for (int x = 0; x < 64; ++x) {
        const float* colour = quadrants[(y < 24 ? 0 : 2) + (x < 32 ? 0 : 1)];
        frame.scrgb.insert(frame.scrgb.end(), {colour[0], colour[1], colour[2], 1.0f});
      }
    }
    source().push(frame);
    std::vector<uint8_t> output(64 * 48 * 4);
    ASSERT_EQ(capture_frame(context, output.data()), 0);
    const int points[4][2] = {{5, 5}, {60, 5}, {5, 40}, {60, 40}};
    for (size_t q = 0; q < 4; ++q) {
      SCOPED_TRACE(q);
      const uint32_t pixel = pixel_at(output, 64, points[q][0], points[q][1]);
      const int red = static_cast<int>((pixel >> 16) & 0xFF);
      const int green = static_cast<int>((pixel >> 8) & 0xFF);
      const int blue = static_cast<int>(pixel & 0xFF);
      EXPECT_NEAR(red, srgb_byte(quadrants[q][0] / white), 1);
      EXPECT_NEAR(green, srgb_byte(quadrants[q][1] / white), 1);
      EXPECT_NEAR(blue, srgb_byte(quadrants[q][2] / white), 1);
      EXPECT_EQ(pixel >> 24, 0xFFu);
    }
    EXPECT_EQ(pixel_at(output, 64, 5, 5), kWhite) << "SDR white";
    EXPECT_EQ(pixel_at(output, 64, 60, 40) & 0x00FF00FFu, 0x00FF00FFu) << "above white: clamped, not wrapped";
    close_and_check(context);
  }
}

}  // namespace
