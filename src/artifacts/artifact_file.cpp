#include "artifacts/artifact_file.h"

#include <algorithm>
#include <limits>
#include <system_error>

#include "artifacts/artifact_rules.h"
#include "core/text.h"
#include "core/whole_file.h"

namespace sivo::artifacts {

namespace fs = std::filesystem;

namespace rules {

namespace {

template <class T, size_t N, bool Little>
std::optional<T> read_int(std::string_view d, uint64_t at) {
  if (at > d.size() || d.size() - at < N) return std::nullopt;
  T v = 0;
  for (size_t i = 0; i < N; ++i) {
    const T byte = static_cast<unsigned char>(d[at + (Little ? N - 1 - i : i)]);
    v = static_cast<T>((v << 8) | byte);
  }
  return v;
}

}  // namespace

std::optional<uint16_t> le16(std::string_view d, uint64_t at) { return read_int<uint16_t, 2, true>(d, at); }
std::optional<uint32_t> le32(std::string_view d, uint64_t at) { return read_int<uint32_t, 4, true>(d, at); }
std::optional<uint16_t> be16(std::string_view d, uint64_t at) { return read_int<uint16_t, 2, false>(d, at); }
std::optional<uint32_t> be32(std::string_view d, uint64_t at) { return read_int<uint32_t, 4, false>(d, at); }
std::optional<uint64_t> be64(std::string_view d, uint64_t at) { return read_int<uint64_t, 8, false>(d, at); }

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  if (a == 0 || b == 0) return 0;
  return a > std::numeric_limits<uint64_t>::max() / b ? std::numeric_limits<uint64_t>::max() : a * b;
}

std::string lossy_lower(std::string_view bytes) { return text::ascii_lower(text::lossy_utf8(bytes)); }

std::string lossy_upper(std::string_view bytes) {
  std::string s = text::lossy_utf8(bytes);
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

std::string_view trim_start(std::string_view s) {
  const std::string_view kept = text::trim(s);
  if (kept.empty()) return {};
  return s.substr(static_cast<size_t>(kept.data() - s.data()));
}

}  // namespace rules

namespace {

namespace a = rules;

struct RuleInput {
  std::string_view data;
  uint64_t size = 0;
  const fs::path* path = nullptr;
  std::string_view extension;
};

using Rule = a::Verdict (*)(const RuleInput&);

// One row of the dispatch: the extensions it takes, whether the file must be UTF-8 text, the
// smallest size a genuine file has and what is said below it, the name read errors give the
// format, and the rule.
struct Row {
  std::vector<std::string_view> extensions;
  bool text = false;
  uint64_t minimum = 0;
  std::string_view too_small;  // "{EXT}" stands for the upper-cased extension
  std::string_view label;
  Rule rule;
};

const std::vector<Row>& dispatch_rows() {
  static const std::vector<Row> rows = {
      {{"stl"},
       false,
       84,
       "STL is too small to contain geometry",
       "STL",
       [](const RuleInput& in) { return a::check_stl(in.data, in.size); }},
      {{"3mf"},
       false,
       64,
       "3MF is too small to be a package",
       "3MF",
       [](const RuleInput& in) { return a::check_3mf(in.data); }},
      {{"zip"},
       false,
       64,
       "ZIP is too small to contain an archive structure",
       "ZIP",
       [](const RuleInput& in) { return a::check_zip(in.data); }},
      {{"step", "stp"},
       false,
       80,
       "STEP is too small to contain a CAD exchange document",
       "STEP",
       [](const RuleInput& in) { return a::check_step(in.data); }},
      {{"iges", "igs"},
       false,
       160,
       "IGES is too small to contain CAD exchange records",
       "IGES",
       [](const RuleInput& in) { return a::check_iges(in.data); }},
      {{"dxf"},
       false,
       48,
       "DXF is too small to contain CAD exchange records",
       "DXF",
       [](const RuleInput& in) { return a::check_dxf(in.data); }},
      {{"obj"}, true, 0, "", "OBJ", [](const RuleInput& in) { return a::check_obj(in.data); }},
      {{"ply"},
       false,
       64,
       "PLY is too small to contain mesh data",
       "PLY",
       [](const RuleInput& in) { return a::check_ply(in.data); }},
      {{"gltf"},
       true,
       0,
       "",
       "glTF",
       [](const RuleInput& in) { return a::check_gltf_text(in.data, *in.path); }},
      {{"glb"},
       false,
       20,
       "GLB is too small to contain a header and JSON chunk",
       "GLB",
       [](const RuleInput& in) { return a::check_glb(in.data); }},
      {{"fbx"},
       false,
       64,
       "FBX is too small to contain a model export",
       "FBX",
       [](const RuleInput& in) { return a::check_fbx(in.data); }},
      {{"blend"},
       false,
       32,
       "BLEND file is too small to contain a Blender scene",
       "BLEND",
       [](const RuleInput& in) { return a::check_blend(in.data, in.size); }},
      {{"svg"},
       true,
       40,
       "SVG is too small to contain a vector export",
       "SVG",
       [](const RuleInput& in) { return a::check_svg(in.data); }},
      {{"pdf"},
       false,
       64,
       "PDF is too small to contain a document structure",
       "PDF",
       [](const RuleInput& in) { return a::check_pdf(in.data); }},
      {{"png"},
       false,
       33,
       "PNG is too small to contain image structure",
       "PNG",
       [](const RuleInput& in) { return a::check_png_bytes(in.data); }},
      {{"ico"},
       false,
       22,
       "ICO is too small to contain icon directory and image data",
       "ICO",
       [](const RuleInput& in) { return a::check_ico(in.data); }},
      {{"jpg", "jpeg"},
       false,
       20,
       "JPEG is too small to contain image structure",
       "JPEG",
       [](const RuleInput& in) { return a::check_jpeg(in.data); }},
      {{"gif"},
       false,
       14,
       "GIF is too small to contain image structure",
       "GIF",
       [](const RuleInput& in) { return a::check_gif(in.data); }},
      {{"mp4"},
       false,
       32,
       "MP4 is too small to contain video structure",
       "MP4",
       [](const RuleInput& in) { return a::check_mp4(in.data); }},
      {{"webp"},
       false,
       26,
       "WebP is too small to contain image structure",
       "WebP",
       [](const RuleInput& in) { return a::check_webp(in.data); }},
      {{"tif", "tiff"},
       false,
       32,
       "TIFF is too small to contain image structure",
       "TIFF",
       [](const RuleInput& in) { return a::check_tiff(in.data); }},
      {{"docx", "xlsx", "pptx"},
       false,
       64,
       "{EXT} package is too small",
       "OOXML package",
       [](const RuleInput& in) { return a::check_ooxml(in.data, in.extension); }},
      {{"bmp"},
       false,
       58,
       "BMP is too small to contain image structure",
       "BMP",
       [](const RuleInput& in) { return a::check_bmp(in.data); }},
  };
  return rows;
}

const Row* row_for(std::string_view extension) {
  for (const auto& row : dispatch_rows())
    if (std::ranges::find(row.extensions, extension) != row.extensions.end()) return &row;
  return nullptr;
}

std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string too_small_message(const Row& row, std::string_view extension) {
  std::string message(row.too_small);
  if (const size_t at = message.find("{EXT}"); at != std::string::npos)
    message.replace(at, 5, upper_ascii(extension));
  return message;
}

// The text after the last dot of the final component, lower-cased; empty without one or when it
// is not valid UTF-8.
std::string extension_of(const fs::path& path) {
  const std::string ext = path.extension().string();
  if (ext.size() < 2 || !text::is_valid_utf8(ext)) return {};
  return text::ascii_lower(std::string_view(ext).substr(1));
}

a::Verdict run_row(const Row& row, std::string_view extension, std::string_view contents, uint64_t size,
                   const fs::path& path) {
  if (row.text && !text::is_valid_utf8(contents))
    return "could not read " + std::string(row.label) + ": stream did not contain valid UTF-8";
  return row.rule(RuleInput{.data = contents, .size = size, .path = &path, .extension = extension});
}

}  // namespace

std::optional<std::string> check_artifact_contents(std::string_view extension, std::string_view contents,
                                                   uint64_t size, const fs::path& path) {
  const Row* row = row_for(extension);
  if (row == nullptr) return std::nullopt;
  if (size < row->minimum) return too_small_message(*row, extension);
  return run_row(*row, extension, contents, size, path);
}

std::optional<std::string> validate_artifact_file(const fs::path& path,
                                                  const std::vector<std::string>& allowed_extensions) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (ec) return "artifact metadata unavailable: " + ec.message();
  if (!fs::is_regular_file(status)) return "artifact path is not a file";
  const uint64_t size = fs::file_size(path, ec);
  if (ec) return "artifact metadata unavailable: " + ec.message();
  if (size == 0) return "artifact file is empty";
  const std::string extension = extension_of(path);
  const bool allowed = std::ranges::any_of(allowed_extensions, [&](const std::string& e) {
    std::string_view bare = e;
    if (bare.starts_with('.')) bare.remove_prefix(1);
    return text::ascii_iequals(bare, extension);
  });
  if (!allowed) return "artifact extension ." + extension + " was not requested";
  const Row* row = row_for(extension);
  if (row == nullptr) return std::nullopt;
  // Below the floor the file is not read at all.
  if (size < row->minimum) return too_small_message(*row, extension);
  auto contents = read_file_or_reason(path);
  if (!contents) return "could not read " + std::string(row->label) + ": " + contents.error();
  return check_artifact_contents(extension, *contents, size, path);
}

ArtifactFileCheck check_artifact_file(const fs::path& path) {
  ArtifactFileCheck check;
  check.path = path.string();
  check.error = validate_artifact_file(path, {extension_of(path)});
  std::error_code ec;
  const uint64_t size = fs::file_size(path, ec);
  check.size_bytes = ec ? 0 : size;
  check.valid = !check.error.has_value();
  return check;
}

}  // namespace sivo::artifacts
