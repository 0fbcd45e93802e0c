#include "png_writer.h"

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <vector>

namespace tolo::vusb {

namespace {

// libpng reports errors by longjmp; nothing with a destructor may live
// between setjmp and the calls that can jump.
bool write_rows(FILE* file, const std::vector<png_bytep>& rows, uint16_t width, uint16_t height) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_init_io(png, file);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, const_cast<png_bytepp>(rows.data()));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

bool write_rgb565_png(const std::string& path, const uint16_t* pixels, uint16_t width, uint16_t height) {
  if (width == 0 || height == 0 || pixels == nullptr) return false;
  std::vector<png_byte> rgb(size_t(width) * height * 3);
  for (size_t i = 0, n = size_t(width) * height; i < n; ++i) {
    unsigned p = pixels[i];
    unsigned r = p >> 11 & 31u, g = p >> 5 & 63u, b = p & 31u;
    rgb[3 * i] = png_byte(r << 3 | r >> 2);
    rgb[3 * i + 1] = png_byte(g << 2 | g >> 4);
    rgb[3 * i + 2] = png_byte(b << 3 | b >> 2);
  }
  std::vector<png_bytep> rows(height);
  for (size_t y = 0; y < height; ++y) rows[y] = rgb.data() + y * width * 3;

  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  bool ok = write_rows(file, rows, width, height);
  if (std::fclose(file) != 0) ok = false;
  return ok;
}

}  // namespace tolo::vusb
