#include "media/ops/image_bytes.h"

#include <fmt/format.h>
#include <stb/stb_image.h>
#include <webp/decode.h>

#include "core/base64.h"

namespace sivo::media {
namespace {

bool is_webp(std::string_view bytes) {
  return bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WEBP";
}

const unsigned char* data_of(std::string_view bytes) {
  return reinterpret_cast<const unsigned char*>(bytes.data());
}

// A PNG's size from its IHDR chunk, which must come first. The generic readers refuse large
// declared sizes with the same error as garbage, and the budget's refusal should name the size.
std::optional<ImageSize> png_header(std::string_view bytes) {
  if (bytes.size() < 24 || bytes.substr(0, 8) != std::string_view("\x89PNG\r\n\x1a\n", 8) ||
      bytes.substr(12, 4) != "IHDR")
    return std::nullopt;
  auto be32 = [&](size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    return v;
  };
  return ImageSize{be32(16), be32(20)};
}

}  // namespace

std::optional<std::string_view> image_demuxer_name(std::string_view bytes) {
  if (bytes.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8))) return "png_pipe";
  if (bytes.starts_with("\xff\xd8\xff")) return "jpeg_pipe";
  if (bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a")) return "gif";
  if (bytes.starts_with("BM")) return "bmp_pipe";
  if (is_webp(bytes)) return "webp_pipe";
  return std::nullopt;
}

Result<ImageSize> read_image_header(std::string_view bytes) {
  if (bytes.size() > static_cast<size_t>(INT32_MAX))
    return std::unexpected(Error{"the image is too large to read"});
  const int length = static_cast<int>(bytes.size());
  if (auto png = png_header(bytes)) return *png;
  if (is_webp(bytes)) {
    int w = 0, h = 0;
    if (!WebPGetInfo(data_of(bytes), bytes.size(), &w, &h))
      return std::unexpected(Error{"not a readable WebP header"});
    return ImageSize{static_cast<uint32_t>(w), static_cast<uint32_t>(h)};
  }
  int w = 0, h = 0, channels = 0;
  if (!stbi_info_from_memory(data_of(bytes), length, &w, &h, &channels)) {
    const char* why = stbi_failure_reason();
    return std::unexpected(
        Error{std::string("not a readable image header: ") + (why ? why : "unknown format")});
  }
  return ImageSize{static_cast<uint32_t>(w), static_cast<uint32_t>(h)};
}

Result<ImageSize> checked_image_header(std::string_view bytes) {
  auto size = read_image_header(bytes);
  if (!size) return size;
  const uint64_t pixels = uint64_t{size->width} * size->height;
  if (pixels > kImagePixelBudget)
    return std::unexpected(Error{fmt::format("the image declares {}x{} pixels, past the {}-pixel budget",
                                             size->width, size->height, kImagePixelBudget)});
  return size;
}

Result<ImageSize> decode_image_fully(std::string_view bytes) {
  auto declared = checked_image_header(bytes);
  if (!declared) return declared;
  if (is_webp(bytes)) {
    int w = 0, h = 0;
    uint8_t* pixels = WebPDecodeRGBA(data_of(bytes), bytes.size(), &w, &h);
    if (!pixels) return std::unexpected(Error{"the WebP data does not decode"});
    WebPFree(pixels);
    return ImageSize{static_cast<uint32_t>(w), static_cast<uint32_t>(h)};
  }
  int w = 0, h = 0, channels = 0;
  unsigned char* pixels =
      stbi_load_from_memory(data_of(bytes), static_cast<int>(bytes.size()), &w, &h, &channels, 0);
  if (!pixels) {
    const char* why = stbi_failure_reason();
    return std::unexpected(Error{why ? why : "the data does not decode"});
  }
  stbi_image_free(pixels);
  return ImageSize{static_cast<uint32_t>(w), static_cast<uint32_t>(h)};
}

Result<std::string> decode_image_base64(std::string_view text) {
  if (const size_t comma = text.find(','); comma != std::string_view::npos) text.remove_prefix(comma + 1);
  if (text.size() / 4 * 3 > kMaxImageBase64Bytes)
    return std::unexpected(
        Error{fmt::format("the image data is past the {}-byte cap", kMaxImageBase64Bytes)});
  return base64_decode(text);
}

}  // namespace sivo::media
