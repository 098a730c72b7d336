// The per-format rules behind `validate_artifact_file`, one per format, each on the whole file
// already read; shared here with their tests. Every rule returns its first failure as one message
// and reads nothing outside the buffer: a value that would lie beyond the end gives the rule's
// truncation message instead.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sivo::artifacts::rules {

using Verdict = std::optional<std::string>;

// Little- and big-endian reads; none when the value would end past the buffer.
std::optional<uint16_t> le16(std::string_view d, uint64_t at);
std::optional<uint32_t> le32(std::string_view d, uint64_t at);
std::optional<uint16_t> be16(std::string_view d, uint64_t at);
std::optional<uint32_t> be32(std::string_view d, uint64_t at);
std::optional<uint64_t> be64(std::string_view d, uint64_t at);
// `a + b`, the largest value instead of wrapping.
uint64_t saturating_add(uint64_t a, uint64_t b);
uint64_t saturating_mul(uint64_t a, uint64_t b);
// The bytes as text (ill-formed sequences become U+FFFD), ASCII letters lower- or upper-cased.
std::string lossy_lower(std::string_view bytes);
std::string lossy_upper(std::string_view bytes);
// The text without its leading Unicode white space.
std::string_view trim_start(std::string_view s);

// Meshes and CAD exchange files. `size` is the file system's size of the file.
Verdict check_stl(std::string_view d, uint64_t size);
Verdict check_obj(std::string_view text);
Verdict check_ply(std::string_view d);
Verdict check_fbx(std::string_view d);
Verdict check_blend(std::string_view d, uint64_t size);
Verdict check_step(std::string_view d);
Verdict check_iges(std::string_view d);
Verdict check_dxf(std::string_view d);

// glTF: the text of a .gltf file (its path locates external buffers), the bytes of a .glb, and the
// document check both share.
Verdict check_gltf_text(std::string_view text, const std::filesystem::path& path);
Verdict check_glb(std::string_view d);
Verdict validate_gltf(const nlohmann::json& doc, const std::optional<std::filesystem::path>& gltf_path,
                      std::optional<uint64_t> bin_chunk_length);

// Raster images.
Verdict check_png_bytes(std::string_view d);
Verdict check_ico(std::string_view d);
Verdict check_jpeg(std::string_view d);
Verdict check_gif(std::string_view d);
Verdict check_bmp(std::string_view d);
Verdict check_tiff(std::string_view d);
Verdict check_webp(std::string_view d);
// Skips a GIF sub-block chain from `pos`: the position after its terminator and whether any block
// held bytes, or the message (`label` names the chain in it).
std::expected<std::pair<uint64_t, bool>, std::string> skip_gif_sub_blocks(std::string_view d, uint64_t pos,
                                                                          std::string_view label);
// A TIFF value in the file's byte order (`little`: "II"); none past the buffer.
std::optional<uint16_t> read_tiff_u16(std::string_view d, uint64_t at, bool little);
std::optional<uint32_t> read_tiff_u32(std::string_view d, uint64_t at, bool little);

// Archives, packages, documents, vector drawings and video.
Verdict check_zip(std::string_view d);
Verdict check_3mf(std::string_view d);
// `extension`: docx, xlsx or pptx.
Verdict check_ooxml(std::string_view d, std::string_view extension);
Verdict check_pdf(std::string_view d);
Verdict check_svg(std::string_view text);
Verdict check_mp4(std::string_view d);
// The names of the central directory records, found by a forward scan that never follows the
// offsets an archive stores.
std::vector<std::string> zip_entry_names(std::string_view d);
// Trimmed, every backslash a slash.
std::string normalize_zip_entry_name(std::string_view name);
// False for a name that could leave the folder it is unpacked into (absolute, a drive or stream
// colon, a NUL, an empty, "." or ".." component) or that names nothing.
bool is_safe_zip_entry(std::string_view name);
// The first five unsafe names, as stored, in archive order.
std::vector<std::string> unsafe_zip_entries(const std::vector<std::string>& names);
std::string_view strip_leading_quote(std::string_view text);
bool is_external_reference(std::string_view text);
bool is_mp4_brand(std::string_view four);
std::string mp4_box_type_text(std::string_view four);

}  // namespace sivo::artifacts::rules
