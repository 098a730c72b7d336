#include "desktop/pictures.h"

#include <stb/stb_image.h>
#include <stb/stb_image_write.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "core/whole_file.h"

namespace sivo::desktop {
namespace {

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

void append_to_string(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<size_t>(size));
}

double lanczos3(double x) {
  x = std::abs(x);
  if (x < 1e-9) return 1.0;
  if (x >= 3.0) return 0.0;
  const double px = std::numbers::pi * x;
  return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

double triangle(double x) { return std::max(0.0, 1.0 - std::abs(x)); }

// The filters a resample can take: the kernel and how far from its centre it reaches.
struct Kernel {
  double (*weight)(double);
  double radius;
};
constexpr Kernel kLanczos3{lanczos3, 3.0};
constexpr Kernel kTriangle{triangle, 1.0};

// One pass of a separable resample along one axis: `lines` lines of `in_len` pixels into lines of
// `out_len`, each output pixel the kernel-weighted mean of the input pixels under it (the kernel
// widened by the scale when shrinking). The weights are normalised in double precision, so no
// ratio of sizes can make them sum to anything but one.
std::vector<double> resample_axis(const std::vector<double>& in, uint32_t in_len, uint32_t out_len,
                                  uint32_t lines, bool along_rows, uint32_t other_len, Kernel kernel) {
  std::vector<double> out(static_cast<size_t>(out_len) * lines * 3);
  const double scale = static_cast<double>(in_len) / out_len;
  const double support = kernel.radius * std::max(1.0, scale);
  const double filter_scale = std::max(1.0, scale);
  std::vector<double> weights;
  for (uint32_t o = 0; o < out_len; ++o) {
    const double centre = (o + 0.5) * scale - 0.5;
    const int64_t first = static_cast<int64_t>(std::floor(centre - support)) + 1;
    const int64_t last = static_cast<int64_t>(std::floor(centre + support));
    weights.clear();
    double total = 0;
    for (int64_t i = first; i <= last; ++i) {
      const double w = kernel.weight((i - centre) / filter_scale);
      weights.push_back(w);
      total += w;
    }
    if (total == 0) total = 1;
    for (uint32_t line = 0; line < lines; ++line) {
      double acc[3] = {0, 0, 0};
      for (int64_t i = first; i <= last; ++i) {
        const int64_t clamped = std::clamp<int64_t>(i, 0, in_len - 1);
        const size_t at = along_rows ? (static_cast<size_t>(line) * in_len + clamped) * 3
                                     : (static_cast<size_t>(clamped) * other_len + line) * 3;
        const double w = weights[static_cast<size_t>(i - first)];
        for (int c = 0; c < 3; ++c) acc[c] += in[at + c] * w;
      }
      const size_t to = along_rows ? (static_cast<size_t>(line) * out_len + o) * 3
                                   : (static_cast<size_t>(o) * other_len + line) * 3;
      for (int c = 0; c < 3; ++c) out[to + c] = acc[c] / total;
    }
  }
  return out;
}

}  // namespace

std::optional<std::pair<uint32_t, uint32_t>> picture_dimensions(std::string_view bytes) {
  int w = 0, h = 0, n = 0;
  if (bytes.empty() || bytes.size() > static_cast<size_t>(INT32_MAX)) return std::nullopt;
  if (stbi_info_from_memory(bytes_of(bytes), static_cast<int>(bytes.size()), &w, &h, &n) == 0)
    return std::nullopt;
  if (w <= 0 || h <= 0) return std::nullopt;
  return std::pair{static_cast<uint32_t>(w), static_cast<uint32_t>(h)};
}

std::optional<std::pair<uint32_t, uint32_t>> image_dimensions(const std::filesystem::path& path) {
  const auto bytes = read_whole_file(path);
  if (!bytes) return std::nullopt;
  return picture_dimensions(*bytes);
}

Result<Picture> decode_picture(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > static_cast<size_t>(INT32_MAX))
    return fail("the picture is empty or too large");
  int w = 0, h = 0, n = 0;
  unsigned char* data = stbi_load_from_memory(bytes_of(bytes), static_cast<int>(bytes.size()), &w, &h, &n, 3);
  if (data == nullptr) return fail(std::string("the picture could not be decoded: ") + stbi_failure_reason());
  Picture p;
  p.width = static_cast<uint32_t>(w);
  p.height = static_cast<uint32_t>(h);
  p.rgb.assign(data, data + static_cast<size_t>(w) * h * 3);
  stbi_image_free(data);
  return p;
}

Result<Picture> read_picture(const std::filesystem::path& path) {
  const auto bytes = read_whole_file(path);
  if (!bytes) return fail("could not read " + path.string());
  return decode_picture(*bytes);
}

Picture black_canvas(uint32_t width, uint32_t height) {
  Picture p;
  p.width = width;
  p.height = height;
  p.rgb.assign(static_cast<size_t>(width) * height * 3, 0);
  return p;
}

void paste_picture(Picture& canvas, const Picture& part, int64_t x, int64_t y) {
  for (uint32_t row = 0; row < part.height; ++row) {
    const int64_t cy = y + row;
    if (cy < 0 || cy >= canvas.height) continue;
    const int64_t from = std::max<int64_t>(0, -x);
    const int64_t to = std::min<int64_t>(part.width, static_cast<int64_t>(canvas.width) - x);
    if (to <= from) continue;
    std::copy_n(part.rgb.begin() + (static_cast<size_t>(row) * part.width + from) * 3, (to - from) * 3,
                canvas.rgb.begin() + (static_cast<size_t>(cy) * canvas.width + x + from) * 3);
  }
}

namespace {

Picture resize_with(const Picture& in, uint32_t width, uint32_t height, Kernel kernel) {
  std::vector<double> values(in.rgb.begin(), in.rgb.end());
  // Rows first (width changes), then columns (height changes).
  const auto wide = resample_axis(values, in.width, width, in.height, true, width, kernel);
  const auto both = resample_axis(wide, in.height, height, width, false, width, kernel);
  Picture out;
  out.width = width;
  out.height = height;
  out.rgb.resize(both.size());
  for (size_t i = 0; i < both.size(); ++i)
    out.rgb[i] = static_cast<uint8_t>(std::clamp(std::lround(both[i]), 0L, 255L));
  return out;
}

}  // namespace

Picture resize_lanczos3(const Picture& in, uint32_t width, uint32_t height) {
  return resize_with(in, width, height, kLanczos3);
}

// Our own triangle filter rather than the image library's: its single-precision weights fail an
// assertion (and abort the process) at some ratios, e.g. a 1400-pixel screen shrunk to 900.
Picture resize_triangle(const Picture& in, uint32_t width, uint32_t height) {
  return resize_with(in, width, height, kTriangle);
}

double mean_grey(const Picture& p) {
  const size_t pixels = static_cast<size_t>(p.width) * p.height;
  if (pixels == 0) return 0;
  double total = 0;
  for (size_t i = 0; i < pixels; ++i)
    total += 0.299 * p.rgb[i * 3] + 0.587 * p.rgb[i * 3 + 1] + 0.114 * p.rgb[i * 3 + 2];
  return total / (pixels * 255.0);
}

Result<std::string> encode_png(const Picture& p) {
  std::string out;
  if (stbi_write_png_to_func(append_to_string, &out, static_cast<int>(p.width), static_cast<int>(p.height), 3,
                             p.rgb.data(), static_cast<int>(p.width * 3)) == 0)
    return fail("the PNG could not be encoded");
  return out;
}

Result<std::string> encode_jpeg(const Picture& p, int quality) {
  std::string out;
  if (stbi_write_jpg_to_func(append_to_string, &out, static_cast<int>(p.width), static_cast<int>(p.height), 3,
                             p.rgb.data(), std::clamp(quality, 1, 100)) == 0)
    return fail("the JPEG could not be encoded");
  return out;
}

}  // namespace sivo::desktop
