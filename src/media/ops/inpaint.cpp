#include "media/ops/inpaint.h"

#include <stb/stb_image.h>
#include <stb/stb_image_write.h>
#include <webp/decode.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <functional>
#include <numbers>

#include "core/base64.h"
#include "core/text.h"
#include "media/ops/image_bytes.h"

namespace sivo::media {
namespace {

constexpr uint64_t kEditPixelLimit = 67'108'864;
constexpr uint8_t kEditableGrey = 9;

Error fail(std::string text) { return Error{std::move(text)}; }

double sinc(double x) {
  if (x == 0.0) return 1.0;
  x *= std::numbers::pi;
  return std::sin(x) / x;
}
double lanczos3(double x) { return std::abs(x) < 3.0 ? sinc(x) * sinc(x / 3.0) : 0.0; }
double triangle(double x) { return std::max(0.0, 1.0 - std::abs(x)); }

struct Taps {
  uint32_t first = 0;
  std::vector<double> weights;
};

// The input taps of each output sample along one axis (the kernel widened when shrinking).
std::vector<Taps> axis_taps(uint32_t in, uint32_t out, const std::function<double(double)>& kernel,
                            double support) {
  std::vector<Taps> taps(out);
  const double scale = static_cast<double>(in) / out;
  const double filter_scale = std::max(scale, 1.0);
  const double reach = support * filter_scale;
  for (uint32_t i = 0; i < out; ++i) {
    const double center = (i + 0.5) * scale;
    const int64_t lo = std::max<int64_t>(static_cast<int64_t>(center - reach + 0.5), 0);
    const int64_t hi = std::min<int64_t>(static_cast<int64_t>(center + reach + 0.5), in);
    Taps& t = taps[i];
    t.first = static_cast<uint32_t>(lo);
    double sum = 0;
    for (int64_t j = lo; j < hi; ++j) {
      const double w = kernel((j - center + 0.5) / filter_scale);
      t.weights.push_back(w);
      sum += w;
    }
    if (t.weights.empty()) {
      t.first = static_cast<uint32_t>(std::min<int64_t>(static_cast<int64_t>(center), in - 1));
      t.weights.push_back(1.0);
      sum = 1.0;
    }
    for (double& w : t.weights) w /= sum;
  }
  return taps;
}

uint8_t to_byte(double v) { return static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

// A separable resample of `channels`-channel bytes.
std::vector<uint8_t> resample(const std::vector<uint8_t>& in, uint32_t w, uint32_t h, int channels,
                              uint32_t ow, uint32_t oh, const std::function<double(double)>& kernel,
                              double support) {
  const std::vector<Taps> tx = axis_taps(w, ow, kernel, support), ty = axis_taps(h, oh, kernel, support);
  std::vector<uint8_t> mid(size_t{ow} * h * channels);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < ow; ++x)
      for (int c = 0; c < channels; ++c) {
        double acc = 0;
        const Taps& t = tx[x];
        for (size_t k = 0; k < t.weights.size(); ++k)
          acc += t.weights[k] * in[(size_t{y} * w + t.first + k) * channels + c];
        mid[(size_t{y} * ow + x) * channels + c] = to_byte(acc);
      }
  std::vector<uint8_t> out(size_t{ow} * oh * channels);
  for (uint32_t y = 0; y < oh; ++y)
    for (uint32_t x = 0; x < ow; ++x)
      for (int c = 0; c < channels; ++c) {
        double acc = 0;
        const Taps& t = ty[y];
        for (size_t k = 0; k < t.weights.size(); ++k)
          acc += t.weights[k] * mid[((t.first + k) * size_t{ow} + x) * channels + c];
        out[(size_t{y} * ow + x) * channels + c] = to_byte(acc);
      }
  return out;
}

void append_bytes(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<size_t>(size));
}

Result<std::string> png_of(const std::vector<uint8_t>& pixels, uint32_t w, uint32_t h, int channels) {
  std::string out;
  if (w == 0 || h == 0 ||
      !stbi_write_png_to_func(append_bytes, &out, static_cast<int>(w), static_cast<int>(h), channels,
                              pixels.data(), static_cast<int>(w) * channels))
    return std::unexpected(fail("the PNG encoder refused the picture"));
  return out;
}

// The box (x0, y0, w, h) of a picture of `channels` bytes a pixel.
template <class Image>
Image cut(const Image& g, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h) {
  const size_t channels = g.pixels.size() / (size_t{g.width} * g.height);
  Image out{w, h, std::vector<uint8_t>(size_t{w} * h * channels)};
  for (uint32_t y = 0; y < h; ++y)
    std::copy_n(g.pixels.begin() + static_cast<ptrdiff_t>(((size_t{y0} + y) * g.width + x0) * channels),
                size_t{w} * channels, out.pixels.begin() + static_cast<ptrdiff_t>(size_t{y} * w * channels));
  return out;
}

// One pass of the dilation: a pixel becomes 255 when any pixel within `r` along the axis is 255.
GreyImage dilate_along(const GreyImage& g, uint32_t r, bool horizontal) {
  GreyImage out = g;
  const uint32_t length = horizontal ? g.width : g.height;
  auto at = [&](uint32_t x, uint32_t y, uint32_t k) {
    return horizontal ? size_t{y} * g.width + k : size_t{k} * g.width + x;
  };
  for (uint32_t y = 0; y < g.height; ++y)
    for (uint32_t x = 0; x < g.width; ++x) {
      const uint32_t pos = horizontal ? x : y;
      const uint32_t lo = pos >= r ? pos - r : 0, hi = std::min(length - 1, pos + r);
      for (uint32_t k = lo; k <= hi; ++k)
        if (g.pixels[at(x, y, k)] == 255) {
          out.pixels[size_t{y} * g.width + x] = 255;
          break;
        }
    }
  return out;
}
GreyImage dilate(const GreyImage& g, uint32_t r) { return dilate_along(dilate_along(g, r, true), r, false); }

// The bytes of a payload given as bare base64 or as a data URL, each failure told with the
// payload's label: empty, past the 128 MiB encoded limit, or not base64.
Result<std::string> decoded_text(std::string_view text, std::string_view label) {
  constexpr size_t kMaxEncodedBytes = size_t{128} * 1024 * 1024;
  if (const size_t comma = text.find(','); comma != std::string_view::npos) {
    std::string_view head = text.substr(0, comma);
    while (!head.empty() && std::isspace(static_cast<unsigned char>(head.front()))) head.remove_prefix(1);
    if (head.starts_with("data:")) text.remove_prefix(comma + 1);
  }
  text = text::trim(text);
  if (text.empty()) return std::unexpected(fail(std::string(label) + " was empty"));
  if (text.size() > kMaxEncodedBytes)
    return std::unexpected(fail(std::string(label) + " exceeded the 128 MiB encoded-image limit"));
  auto bytes = base64_decode(text);
  if (!bytes) return std::unexpected(fail(std::string(label) + " was not valid base64: " + bytes.error().message));
  return bytes;
}

}  // namespace

Result<RgbaImage> decode_rgba(std::string_view bytes) {
  auto header = checked_image_header(bytes);
  if (!header) return std::unexpected(header.error());
  RgbaImage out;
  if (bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WEBP") {
    int w = 0, h = 0;
    uint8_t* data = WebPDecodeRGBA(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &w, &h);
    if (!data) return std::unexpected(fail("the WebP decoder could not read the picture"));
    out = {static_cast<uint32_t>(w), static_cast<uint32_t>(h),
           std::vector<uint8_t>(data, data + size_t(w) * h * 4)};
    WebPFree(data);
    return out;
  }
  int w = 0, h = 0, channels = 0;
  unsigned char* data = stbi_load_from_memory(reinterpret_cast<const unsigned char*>(bytes.data()),
                                              static_cast<int>(bytes.size()), &w, &h, &channels, 4);
  if (!data) {
    const char* why = stbi_failure_reason();
    return std::unexpected(fail(why ? why : "the decoder could not read the picture"));
  }
  out = {static_cast<uint32_t>(w), static_cast<uint32_t>(h),
         std::vector<uint8_t>(data, data + size_t(w) * h * 4)};
  stbi_image_free(data);
  return out;
}

Result<std::string> encode_png(const RgbaImage& image) {
  return png_of(image.pixels, image.width, image.height, 4);
}
Result<std::string> encode_png(const GreyImage& image) {
  return png_of(image.pixels, image.width, image.height, 1);
}

namespace {
Result<std::string> as_payload(std::string_view label, Result<std::string> png) {
  if (!png)
    return std::unexpected(fail("Could not encode " + std::string(label) + " as PNG: " + png.error().message));
  return base64_encode(*png);
}
}  // namespace

Result<std::string> encode_png_payload(std::string_view label, const RgbaImage& image) {
  return as_payload(label, encode_png(image));
}
Result<std::string> encode_png_payload(std::string_view label, const GreyImage& image) {
  return as_payload(label, encode_png(image));
}

RgbaImage resize_lanczos3(const RgbaImage& image, uint32_t width, uint32_t height) {
  if (image.width == width && image.height == height) return image;
  return {width, height, resample(image.pixels, image.width, image.height, 4, width, height, lanczos3, 3.0)};
}

GreyImage resize_bilinear(const GreyImage& image, uint32_t width, uint32_t height) {
  if (image.width == width && image.height == height) return image;
  return {width, height, resample(image.pixels, image.width, image.height, 1, width, height, triangle, 1.0)};
}

GreyImage mask_grey(const RgbaImage& mask) {
  GreyImage out{mask.width, mask.height, std::vector<uint8_t>(size_t{mask.width} * mask.height)};
  for (size_t i = 0; i < out.pixels.size(); ++i) {
    const uint32_t r = mask.pixels[i * 4], g = mask.pixels[i * 4 + 1], b = mask.pixels[i * 4 + 2],
                   a = mask.pixels[i * 4 + 3];
    const uint32_t luma = (54 * r + 183 * g + 19 * b + 128) / 256;
    out.pixels[i] = static_cast<uint8_t>((a * luma + 127) / 255);
  }
  return out;
}

GreyImage gaussian_blur(const GreyImage& image, double sigma) {
  int length = static_cast<int>(2.0 * ((sigma - 0.8) / 0.3 + 1.0) + 1.0);
  length = std::max(length, 3);
  if (length % 2 == 0) ++length;
  const int half = length / 2;
  std::vector<double> kernel(static_cast<size_t>(length));
  double sum = 0;
  for (int k = -half; k <= half; ++k)
    sum += kernel[static_cast<size_t>(k + half)] = std::exp(-(k * k) / (2 * sigma * sigma));
  for (double& v : kernel) v /= sum;
  const int64_t w = image.width, h = image.height;
  auto pass = [&](const std::vector<uint8_t>& in, bool horizontal) {
    std::vector<uint8_t> out(in.size());
    for (int64_t y = 0; y < h; ++y)
      for (int64_t x = 0; x < w; ++x) {
        double acc = 0;
        for (int k = -half; k <= half; ++k) {
          const int64_t sx = horizontal ? std::clamp<int64_t>(x + k, 0, w - 1) : x;
          const int64_t sy = horizontal ? y : std::clamp<int64_t>(y + k, 0, h - 1);
          acc += kernel[static_cast<size_t>(k + half)] * in[static_cast<size_t>(sy * w + sx)];
        }
        out[static_cast<size_t>(y * w + x)] = to_byte(acc);
      }
    return out;
  };
  return {image.width, image.height, pass(pass(image.pixels, true), false)};
}

std::pair<uint32_t, uint32_t> inpaint_crop_render_size(uint32_t crop_width, uint32_t crop_height,
                                                       uint32_t render_width, uint32_t render_height) {
  const double rw = std::max(render_width, 64u), rh = std::max(render_height, 64u);
  const double area = rw * rh, longest = std::max(rw, rh);
  const double q = static_cast<double>(std::max(crop_width, 1u)) / std::max(crop_height, 1u);
  double w = std::sqrt(area * q), h = std::sqrt(area / q);
  if (std::max(w, h) > longest) {
    const double f = longest / std::max(w, h);
    w *= f;
    h *= f;
  }
  const int64_t cap = std::max<int64_t>(static_cast<int64_t>(longest) / 64 * 64, 64);
  auto snap = [cap](double side) { return std::clamp<int64_t>(std::llround(side / 64.0) * 64, 64, cap); };
  int64_t sw = snap(w), sh = snap(h);
  while (static_cast<double>(sw) * sh > area) {
    if (sw == 64) {
      if (sh == 64) break;
      sh -= 64;
    } else if (sh == 64) {
      sw -= 64;
    } else {
      const double eh = std::abs(std::log((static_cast<double>(sw) / std::max<int64_t>(sh - 64, 64)) / q));
      const double ew = std::abs(std::log((static_cast<double>(std::max<int64_t>(sw - 64, 64)) / sh) / q));
      if (eh >= ew)
        sw -= 64;
      else
        sh -= 64;
    }
  }
  return {static_cast<uint32_t>(sw), static_cast<uint32_t>(sh)};
}

Result<NativeInpaintPlan> prepare_native_inpaint(std::string_view source_text, std::string_view mask_text,
                                                 uint32_t render_width, uint32_t render_height) {
  auto source_bytes = decoded_text(source_text, "Source image");
  if (!source_bytes) return std::unexpected(source_bytes.error());
  auto mask_bytes = decoded_text(mask_text, "Inpaint mask");
  if (!mask_bytes) return std::unexpected(mask_bytes.error());
  auto source = decode_rgba(*source_bytes);
  if (!source) return std::unexpected(fail("Could not decode source image: " + source.error().message));
  const uint32_t W = source->width, H = source->height;
  if (W == 0 || H == 0 || uint64_t{W} * H > kEditPixelLimit)
    return std::unexpected(fail("Source image dimensions are outside the native edit limit"));
  auto mask = decode_rgba(*mask_bytes);
  if (!mask) return std::unexpected(fail("Could not decode inpaint mask: " + mask.error().message));
  GreyImage full = mask_grey(*mask);
  if (full.width != W || full.height != H) full = resize_bilinear(full, W, H);

  uint32_t x0 = W, y0 = H, x1 = 0, y1 = 0;
  for (uint32_t y = 0; y < H; ++y)
    for (uint32_t x = 0; x < W; ++x)
      if (full.pixels[size_t{y} * W + x] >= kEditableGrey) {
        x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x + 1), y1 = std::max(y1, y + 1);
      }
  if (x1 == 0) return std::unexpected(fail("Inpaint mask contains no editable white pixels"));

  NativeInpaintPlan plan;
  plan.padding = std::clamp(std::max(x1 - x0, y1 - y0) / 16, 32u, 96u);
  plan.crop_x = x0 > plan.padding ? x0 - plan.padding : 0;
  plan.crop_y = y0 > plan.padding ? y0 - plan.padding : 0;
  plan.crop_width = std::max(std::min(x1 + plan.padding, W) - plan.crop_x, 1u);
  plan.crop_height = std::max(std::min(y1 + plan.padding, H) - plan.crop_y, 1u);
  std::tie(plan.render_width, plan.render_height) =
      inpaint_crop_render_size(plan.crop_width, plan.crop_height, render_width, render_height);

  const RgbaImage source_crop =
      resize_lanczos3(cut(*source, plan.crop_x, plan.crop_y, plan.crop_width, plan.crop_height),
                      plan.render_width, plan.render_height);
  auto source_png = encode_png_payload("native inpaint source crop", source_crop);
  if (!source_png) return std::unexpected(source_png.error());
  GreyImage mask_crop =
      resize_bilinear(cut(full, plan.crop_x, plan.crop_y, plan.crop_width, plan.crop_height),
                      plan.render_width, plan.render_height);
  for (uint8_t& g : mask_crop.pixels) g = g >= kEditableGrey ? 255 : 0;
  const uint32_t shorter = std::min(plan.render_width, plan.render_height);
  const uint32_t radius = shorter < 128 ? 1 : std::min(std::max(shorter / 128, 1u), 8u);
  mask_crop = dilate(mask_crop, radius);
  auto mask_png = encode_png_payload("native inpaint mask crop", mask_crop);
  if (!mask_png) return std::unexpected(mask_png.error());
  plan.source_crop_base64 = std::move(*source_png);
  plan.mask_crop_base64 = std::move(*mask_png);
  plan.source = std::move(*source);
  plan.full_mask = std::move(full);
  return plan;
}

Result<std::string> composite_native_inpaint(std::string_view result_bytes, const NativeInpaintPlan& plan) {
  auto decoded = decode_rgba(result_bytes);
  if (!decoded)
    return std::unexpected(fail("Could not decode native inpaint result: " + decoded.error().message));
  const RgbaImage result = resize_lanczos3(*decoded, plan.crop_width, plan.crop_height);
  const uint32_t bw =
      std::min(plan.crop_width, plan.full_mask.width - std::min(plan.crop_x, plan.full_mask.width));
  const uint32_t bh =
      std::min(plan.crop_height, plan.full_mask.height - std::min(plan.crop_y, plan.full_mask.height));
  const GreyImage box = cut(plan.full_mask, plan.crop_x, plan.crop_y, bw, bh);
  const double sigma = std::clamp(std::min(plan.crop_width, plan.crop_height) / 160.0, 1.5, 6.0);
  const GreyImage blurred = gaussian_blur(box, sigma);
  RgbaImage out = plan.source;
  for (uint32_t y = 0; y < bh; ++y)
    for (uint32_t x = 0; x < bw; ++x) {
      const uint32_t a = std::min(blurred.pixels[size_t{y} * bw + x], box.pixels[size_t{y} * bw + x]);
      if (a == 0) continue;
      const uint8_t* r = &result.pixels[(size_t{y} * result.width + x) * 4];
      uint8_t* s = &out.pixels[((size_t{plan.crop_y} + y) * out.width + plan.crop_x + x) * 4];
      const uint64_t wr = uint64_t{r[3]} * a, ws = uint64_t{255 - a} * s[3], v = wr + ws;
      if (v == 0) {
        std::fill_n(s, 4, uint8_t{0});
        continue;
      }
      for (int c = 0; c < 3; ++c)
        s[c] = static_cast<uint8_t>(std::min<uint64_t>((v / 2 + s[c] * ws + r[c] * wr) / v, 255));
      s[3] = static_cast<uint8_t>(std::min<uint64_t>((v + 127) / 255, 255));
    }
  auto png = encode_png(out);
  if (!png)
    return std::unexpected(fail("Could not encode composited native inpaint result: " + png.error().message));
  return png;
}

}  // namespace sivo::media
