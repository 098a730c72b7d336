// Raster images: each container's framing (chunks, markers, blocks, directory entries) and the
// header fields every encoder fills in. Pixels are never decoded and checksums are not verified.
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "artifacts/artifact_rules.h"

namespace sivo::artifacts::rules {

namespace {

constexpr std::string_view kPngSignature("\x89PNG\r\n\x1a\n", 8);

bool accepted_bit_depth(uint32_t bits) {
  return bits == 1 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32;
}

uint8_t byte_at(std::string_view d, uint64_t at) { return static_cast<uint8_t>(d[at]); }

// The payload of an icon entry as a device-independent bitmap, against its directory size.
Verdict check_ico_dib(std::string_view p, uint32_t dir_width, uint32_t dir_height) {
  const uint64_t m = p.size();
  if (m <= 15) return "ICO DIB image is too small";
  const uint32_t h = *le32(p, 0);
  if (h == 12) {
    if (*le16(p, 4) == 0 || *le16(p, 6) == 0) return "ICO DIB reports zero width or height";
    if (*le16(p, 8) != 1) return "ICO DIB color plane count is invalid";
    if (*le16(p, 10) == 0) return "ICO DIB bits-per-pixel value is invalid";
    return std::nullopt;
  }
  if (h == 40 || h == 108 || h == 124) {
    if (m < 40 || m < h) return "ICO DIB header is truncated";
    const int64_t width = static_cast<int32_t>(*le32(p, 4));
    const int64_t height = static_cast<int32_t>(*le32(p, 8));
    if (width == 0 || height == 0) return "ICO DIB reports zero width or height";
    if (std::llabs(width) != dir_width) return "ICO DIB width does not match its directory entry";
    // The AND mask below the colour bitmap doubles the stored height.
    if (std::llabs(height) != dir_height && std::llabs(height) != 2 * int64_t(dir_height))
      return "ICO DIB height does not match its directory entry";
    if (*le16(p, 12) != 1) return "ICO DIB color plane count is invalid";
    if (!accepted_bit_depth(*le16(p, 14))) return "ICO DIB bits-per-pixel value is unsupported";
    if (*le32(p, 16) >= 7) return "ICO DIB compression mode is unsupported";
    if (h >= m) return "ICO DIB contains no image bytes";
    return std::nullopt;
  }
  return "ICO DIB header is missing or unsupported";
}

bool is_jpeg_frame_marker(uint8_t m) {
  return (m >= 0xC0 && m <= 0xCF) && m != 0xC4 && m != 0xC8 && m != 0xCC;
}

bool is_jpeg_standalone_marker(uint8_t m) { return m == 0x01 || (m >= 0xD0 && m <= 0xD8); }

}  // namespace

Verdict check_png_bytes(std::string_view d) {
  const uint64_t n = d.size();
  if (n <= 32) return "PNG is too small to contain image structure";
  if (!d.starts_with(kPngSignature)) return "PNG signature is missing";
  bool first = true, image_data = false;
  for (uint64_t pos = 8; n - pos >= 8;) {
    const uint64_t length = *be32(d, pos);
    const std::string_view type = d.substr(pos + 4, 4);
    const uint64_t end = pos + length + 12;
    if (end > n) return "PNG chunk is truncated";
    if (first) {
      if (type != "IHDR") return "PNG first chunk is not IHDR";
      if (length != 13) return "PNG IHDR chunk has invalid length";
      if (*be32(d, pos + 8) == 0 || *be32(d, pos + 12) == 0) return "PNG IHDR reports zero width or height";
      if (byte_at(d, pos + 16) == 0) return "PNG IHDR bit depth is invalid";
      const uint8_t colour = byte_at(d, pos + 17);
      if (colour != 0 && colour != 2 && colour != 3 && colour != 4 && colour != 6)
        return "PNG IHDR color type is invalid";
      if (byte_at(d, pos + 18) != 0 || byte_at(d, pos + 19) != 0 || byte_at(d, pos + 20) > 1)
        return "PNG IHDR compression/filter/interlace fields are invalid";
      first = false;
    } else if (type == "IHDR") {
      return "PNG IHDR chunk appears after the first chunk";
    } else if (type == "IDAT") {
      image_data = image_data || length > 0;
    } else if (type == "IEND") {
      if (length != 0) return "PNG IEND chunk has invalid length";
      if (!image_data) return "PNG contains no image data chunk";
      return std::nullopt;
    }
    pos = end;
  }
  if (!image_data) return "PNG contains no image data chunk";
  return "PNG IEND marker is missing";
}

Verdict check_ico(std::string_view d) {
  const uint64_t n = d.size();
  if (n <= 5) return "ICO directory header is missing";
  if (*le16(d, 0) != 0) return "ICO reserved header field is invalid";
  const uint16_t type = *le16(d, 2);
  if (type != 1 && type != 2) return "ICO type is not icon or cursor";
  const uint16_t count = *le16(d, 4);
  if (count < 1 || count > 256) return "ICO image count is invalid";
  const uint64_t directory_end = 6 + 16 * uint64_t(count);
  if (directory_end > n) return "ICO directory entries are truncated";
  std::string failures;
  auto failed = [&](std::string message) { failures += (failures.empty() ? "" : "; ") + message; };
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t e = 6 + 16 * i;
    const uint32_t width = byte_at(d, e) == 0 ? 256 : byte_at(d, e);
    const uint32_t height = byte_at(d, e + 1) == 0 ? 256 : byte_at(d, e + 1);
    if (byte_at(d, e + 3) != 0) {
      failed(fmt::format("entry {} reserved byte is invalid", i));
      continue;
    }
    const uint64_t size = *le32(d, e + 8);
    const uint64_t offset = *le32(d, e + 12);
    if (size == 0) {
      failed(fmt::format("entry {} has no image bytes", i));
      continue;
    }
    if (offset < directory_end) {
      failed(fmt::format("entry {} image overlaps ICO directory", i));
      continue;
    }
    if (offset + size > n) {
      failed(fmt::format("entry {} image data is truncated", i));
      continue;
    }
    const std::string_view payload = d.substr(offset, size);
    if (payload.starts_with(kPngSignature)) {
      if (auto bad = check_png_bytes(payload)) {
        failed(fmt::format("entry {} PNG payload: {}", i, *bad));
        continue;
      }
    } else if (auto bad = check_ico_dib(payload, width, height)) {
      failed(fmt::format("entry {} DIB payload: {}", i, *bad));
      continue;
    }
    return std::nullopt;
  }
  return "ICO contains no valid image entry: " + failures;
}

Verdict check_jpeg(std::string_view d) {
  const uint64_t n = d.size();
  if (n < 4 || byte_at(d, 0) != 0xFF || byte_at(d, 1) != 0xD8) return "JPEG SOI marker is missing";
  bool frame = false, scan = false, scan_bytes = false;
  auto missing = [&]() -> Verdict {
    if (!frame) return "JPEG start-of-frame marker is missing";
    if (!scan) return "JPEG scan data is missing";
    if (!scan_bytes) return "JPEG scan contains no image bytes";
    return std::nullopt;
  };
  uint64_t pos = 2;
  while (pos < n) {
    if (byte_at(d, pos) != 0xFF) {
      if (!scan) return fmt::format("JPEG marker sync missing at byte {}", pos);
      scan_bytes = true;
      ++pos;
      continue;
    }
    uint64_t p = pos + 1;
    while (p < n && byte_at(d, p) == 0xFF) ++p;
    if (p >= n) break;
    const uint8_t marker = byte_at(d, p);
    if (marker == 0x00) {
      if (!scan) return "JPEG contains stuffed data before scan data";
      scan_bytes = true;
      pos = p + 1;
      continue;
    }
    if (is_jpeg_standalone_marker(marker)) {
      pos = p + 1;
      continue;
    }
    if (marker == 0xD9) return missing();
    if (n - p < 3) return fmt::format("JPEG segment 0x{:02X} length is truncated", marker);
    const uint64_t length = *be16(d, p + 1);
    if (length < 2) return fmt::format("JPEG segment 0x{:02X} has invalid length", marker);
    const uint64_t end = p + 1 + length;
    if (end > n) return fmt::format("JPEG segment 0x{:02X} is truncated", marker);
    if (is_jpeg_frame_marker(marker)) {
      if (length < 11) return "JPEG frame header is too short";
      if (*be16(d, p + 4) == 0 || *be16(d, p + 6) == 0) return "JPEG frame reports zero width or height";
      const uint8_t components = byte_at(d, p + 8);
      if (components < 1 || components > 4) return "JPEG frame has invalid component count";
      if (length < 8 + 3 * uint64_t(components))
        return "JPEG frame header is truncated for its component count";
      frame = true;
    } else if (marker == 0xDA) {
      scan = true;
      if (length <= 5) return "JPEG scan header is too short";
    }
    pos = end;
  }
  if (auto bad = missing()) return bad;
  return "JPEG EOI marker is missing";
}

std::expected<std::pair<uint64_t, bool>, std::string> skip_gif_sub_blocks(std::string_view d, uint64_t pos,
                                                                          std::string_view label) {
  const uint64_t n = d.size();
  bool any = false;
  for (;;) {
    if (pos >= n) return std::unexpected(fmt::format("GIF {} sub-blocks are missing a terminator", label));
    const uint64_t size = byte_at(d, pos);
    ++pos;
    if (size == 0) return std::pair{pos, any};
    if (n - pos < size) return std::unexpected(fmt::format("GIF {} sub-block is truncated", label));
    pos += size;
    any = true;
  }
}

Verdict check_gif(std::string_view d) {
  const uint64_t n = d.size();
  if (n <= 12 || !(d.starts_with("GIF87a") || d.starts_with("GIF89a"))) return "GIF header is missing";
  if (*le16(d, 6) == 0 || *le16(d, 8) == 0) return "GIF logical screen reports zero width or height";
  uint64_t pos = 13;
  if (const uint8_t packed = byte_at(d, 10); packed & 0x80) {
    pos += 3 * (uint64_t(1) << ((packed & 7) + 1));
    if (pos > n) return "GIF global color table is truncated";
  }
  bool image = false, image_data = false;
  auto missing = [&]() -> Verdict {
    if (!image) return "GIF contains no image descriptor";
    if (!image_data) return "GIF image contains no data sub-blocks";
    return std::nullopt;
  };
  while (pos < n) {
    const uint8_t block = byte_at(d, pos);
    if (block == '!') {
      if (n - pos < 2) return "GIF extension label is truncated";
      auto skipped = skip_gif_sub_blocks(d, pos + 2, "extension");
      if (!skipped) return skipped.error();
      pos = skipped->first;
    } else if (block == ',') {
      if (n - pos < 10) return "GIF image descriptor is truncated";
      if (*le16(d, pos + 5) == 0 || *le16(d, pos + 7) == 0)
        return "GIF image descriptor reports zero width or height";
      const uint8_t packed = byte_at(d, pos + 9);
      pos += 10;
      if (packed & 0x80) pos += 3 * (uint64_t(1) << ((packed & 7) + 1));
      if (pos >= n) return "GIF image data is missing";
      const uint8_t code_size = byte_at(d, pos);
      if (code_size < 2 || code_size > 8) return "GIF LZW minimum code size is invalid";
      auto skipped = skip_gif_sub_blocks(d, pos + 1, "image data");
      if (!skipped) return skipped.error();
      pos = skipped->first;
      image = true;
      image_data = image_data || skipped->second;
    } else if (block == ';') {
      return missing();
    } else {
      return fmt::format("GIF contains unexpected block marker 0x{:02X}", block);
    }
  }
  if (auto bad = missing()) return bad;
  return "GIF trailer is missing";
}

Verdict check_bmp(std::string_view d) {
  const uint64_t n = d.size();
  if (n <= 53 || !d.starts_with("BM")) return "BMP file header is missing";
  const uint64_t declared = *le32(d, 2);
  if (declared < 54 || declared > n) return "BMP declared file size is invalid or truncated";
  const uint64_t offset = *le32(d, 10);
  if (offset < 54 || offset >= n) return "BMP pixel data offset is invalid";
  const uint64_t dib = *le32(d, 14);
  if (dib < 40) return "BMP DIB header is missing or unsupported";
  if (offset < dib + 14) return "BMP DIB header overlaps pixel data";
  if (*le32(d, 18) == 0 || *le32(d, 22) == 0) return "BMP reports zero width or height";
  if (*le16(d, 26) != 1) return "BMP color plane count is invalid";
  if (!accepted_bit_depth(*le16(d, 28))) return "BMP bits-per-pixel value is unsupported";
  if (*le32(d, 30) > 6) return "BMP compression mode is unsupported";
  if (offset < declared) return std::nullopt;
  return "BMP contains no pixel bytes";
}

std::optional<uint16_t> read_tiff_u16(std::string_view d, uint64_t at, bool little) {
  return little ? le16(d, at) : be16(d, at);
}

std::optional<uint32_t> read_tiff_u32(std::string_view d, uint64_t at, bool little) {
  return little ? le32(d, at) : be32(d, at);
}

Verdict check_tiff(std::string_view d) {
  const uint64_t n = d.size();
  if (n <= 3 || !(d.starts_with("II") || d.starts_with("MM"))) return "TIFF byte-order marker is missing";
  const bool little = d.starts_with("II");
  if (read_tiff_u16(d, 2, little) != 42) return "TIFF magic number is missing or unsupported";
  const uint64_t ifd = read_tiff_u32(d, 4, little).value_or(0);
  if (ifd < 8 || n < ifd + 2) return "TIFF first IFD offset is invalid";
  const uint64_t count = *read_tiff_u16(d, ifd, little);
  if (count == 0) return "TIFF first IFD has no entries";
  if (n < ifd + 6 + 12 * count) return "TIFF IFD entries are truncated";
  uint64_t width = 0, height = 0, data_offset = 0, byte_count = 0;
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t e = ifd + 2 + 12 * i;
    const auto tag = read_tiff_u16(d, e, little);
    if (!tag) return "TIFF IFD tag is truncated";
    const uint16_t type = read_tiff_u16(d, e + 2, little).value_or(0);
    const uint64_t values = read_tiff_u32(d, e + 4, little).value_or(0);
    uint64_t width_of_type = 0;
    switch (type) {
      case 1:
      case 2:
      case 6:
      case 7:
        width_of_type = 1;
        break;
      case 3:
      case 8:
        width_of_type = 2;
        break;
      case 4:
      case 9:
      case 11:
        width_of_type = 4;
        break;
      default:
        break;
    }
    if (width_of_type == 0) continue;
    const uint64_t at = values * width_of_type <= 4 ? e + 8 : read_tiff_u32(d, e + 8, little).value_or(0);
    uint64_t value = 0;
    if (width_of_type == 4)
      value = read_tiff_u32(d, at, little).value_or(0);
    else if (width_of_type == 2)
      value = read_tiff_u16(d, at, little).value_or(0);
    else
      value = at < n ? byte_at(d, at) : 0;
    switch (*tag) {
      case 256:
        width = value;
        break;
      case 257:
        height = value;
        break;
      case 273:
      case 324:
        data_offset = value;
        break;
      case 279:
      case 325:
        byte_count = value;
        break;
      default:
        break;
    }
  }
  if (width == 0 || height == 0) return "TIFF reports zero or missing image width/height";
  if (data_offset == 0) return "TIFF contains no strip/tile data offset";
  if (byte_count == 0) return "TIFF contains no strip/tile byte count";
  if (data_offset < n && data_offset + byte_count <= n) return std::nullopt;
  return "TIFF strip/tile image data is truncated";
}

Verdict check_webp(std::string_view d) {
  const uint64_t n = d.size();
  if (n <= 11 || !d.starts_with("RIFF") || d.substr(8, 4) != "WEBP")
    return "WebP RIFF/WEBP header is missing";
  const uint64_t riff_size = *le32(d, 4);
  if (riff_size < 4) return "WebP RIFF size is invalid";
  const uint64_t riff_end = riff_size + 8;
  if (riff_end > n) return "WebP RIFF payload is truncated";
  bool image = false;
  for (uint64_t pos = 12; pos + 8 <= riff_end;) {
    const std::string_view fourcc = d.substr(pos, 4);
    const uint64_t size = *le32(d, pos + 4);
    const uint64_t p = pos + 8;
    if (p + size > riff_end) return "WebP chunk is truncated";
    if (fourcc == "VP8 ") {
      if (size < 10 || d.substr(p + 3, 3) != std::string_view("\x9d\x01\x2a", 3))
        return "WebP VP8 key-frame header is missing";
      if ((*le16(d, p + 6) & 0x3FFF) == 0 || (*le16(d, p + 8) & 0x3FFF) == 0)
        return "WebP VP8 frame reports zero width or height";
      image = true;
    } else if (fourcc == "VP8L") {
      if (size < 6 || byte_at(d, p) != 0x2F) return "WebP VP8L header is missing";
      image = true;
    } else if (fourcc == "VP8X") {
      if (size < 10) return "WebP VP8X header is truncated";
    }
    const uint64_t next = saturating_add(p + size, size & 1);
    if (next == std::numeric_limits<uint64_t>::max()) return "WebP padded chunk length overflowed";
    pos = next;
  }
  if (image) return std::nullopt;
  return "WebP contains no VP8/VP8L image chunk";
}

}  // namespace sivo::artifacts::rules
