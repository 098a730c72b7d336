// The pixel work of a regional inpaint: only a padded box around the mask is rendered (at a size
// the loaded model suits, no more pixels than a plain render), and the runtime's picture of that
// box is pasted back through a feathered mask so that every pixel outside the mask stays exactly
// as it was. Pictures are decoded here only after their header passed the pixel budget.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace sivo::media {

struct RgbaImage {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> pixels;  // 4 bytes a pixel, rows top to bottom
};
struct GreyImage {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> pixels;
};

// An encoded picture (within the pixel budget) as 8-bit RGBA.
Result<RgbaImage> decode_rgba(std::string_view bytes);
// PNG bytes of the picture.
Result<std::string> encode_png(const RgbaImage& image);
Result<std::string> encode_png(const GreyImage& image);
// The picture as PNG bytes in base64 text; a failure says "Could not encode {label} as PNG: {why}".
Result<std::string> encode_png_payload(std::string_view label, const RgbaImage& image);
Result<std::string> encode_png_payload(std::string_view label, const GreyImage& image);
// Separable resamples: three-lobe Lanczos for colour, triangle (bilinear) for masks.
RgbaImage resize_lanczos3(const RgbaImage& image, uint32_t width, uint32_t height);
GreyImage resize_bilinear(const GreyImage& image, uint32_t width, uint32_t height);
// One grey value per pixel: luminance times alpha.
GreyImage mask_grey(const RgbaImage& mask);
// Gaussian blur of standard deviation `sigma`, border pixels repeated.
GreyImage gaussian_blur(const GreyImage& image, double sigma);

// The size a crop box renders at: the crop's aspect within the render area and long edge, each
// side a multiple of 64.
std::pair<uint32_t, uint32_t> inpaint_crop_render_size(uint32_t crop_width, uint32_t crop_height,
                                                       uint32_t render_width, uint32_t render_height);

struct NativeInpaintPlan {
  RgbaImage source;
  GreyImage full_mask;
  uint32_t crop_x = 0, crop_y = 0, crop_width = 0, crop_height = 0;
  uint32_t render_width = 0, render_height = 0;
  uint32_t padding = 0;
  std::string source_crop_base64, mask_crop_base64;
};

// The plan for a base64 source and mask (data-URL prefixes allowed) and the plain render size.
Result<NativeInpaintPlan> prepare_native_inpaint(std::string_view source_text, std::string_view mask_text,
                                                 uint32_t render_width, uint32_t render_height);
// PNG bytes of the whole source with the runtime's picture of the box pasted in.
Result<std::string> composite_native_inpaint(std::string_view result_bytes, const NativeInpaintPlan& plan);

}  // namespace sivo::media
