// The GPU scaler on Wine's Direct3D 11: frames drawn by the test frame source,
// stretched and converted by the real pipeline, read back through capture_frame.
#include <gtest/gtest.h>

#include <cstdlib>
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

}  // namespace
