// Image bytes from outside (an engine's answer, a published file, an upload): their declared
// size read from the header before anything is decoded, a pixel budget that refuses a picture too
// large to decode safely, a complete decode that proves the file is a picture, and the strict
// base64 form engines answer with, capped in size.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace sivo::media {

// 64 million pixels: a larger picture is refused from its header, never decoded.
inline constexpr uint64_t kImagePixelBudget = 64'000'000;
// The most decoded bytes a base64 image may carry.
inline constexpr size_t kMaxImageBase64Bytes = size_t{128} << 20;

struct ImageSize {
  uint32_t width = 0;
  uint32_t height = 0;
};

// The first bytes of a file that hold any header the budget check reads.
inline constexpr size_t kImageHeaderBytes = 64 * 1024;

// The ffmpeg demuxer that reads exactly the picture format the bytes begin with (PNG, JPEG, GIF,
// BMP or WebP), so a tool told it never takes the file for a playlist or a list of other files;
// none for anything else.
std::optional<std::string_view> image_demuxer_name(std::string_view bytes);

// The size the header of a PNG, JPEG, GIF, BMP or WebP declares, without decoding the pixels.
Result<ImageSize> read_image_header(std::string_view bytes);
// The header's size when it lies within the pixel budget; the refusal names both otherwise.
Result<ImageSize> checked_image_header(std::string_view bytes);
// A complete decode (after the header check) that answers the decoded size.
Result<ImageSize> decode_image_fully(std::string_view bytes);
// The bytes of a base64 image text: a data-URL prefix ends at the first ","; the rest must be
// padded standard base64 without white space and decode to at most kMaxImageBase64Bytes.
Result<std::string> decode_image_base64(std::string_view text);

}  // namespace sivo::media
