// glTF 2.0 as a JSON document (.gltf) or in its binary container (.glb): the model must have real
// geometry, buffers that exist and are large enough, views that fit them, and a POSITION accessor
// its view can hold.
#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <system_error>

#include "artifacts/artifact_rules.h"
#include "core/base64.h"
#include "core/json.h"
#include "core/text.h"

namespace sivo::artifacts::rules {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A member that is a JSON number representable as an unsigned 64-bit integer; anything else
// counts as missing.
std::optional<uint64_t> u64_member(const json& object, std::string_view name) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(name);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer() && it->get<int64_t>() >= 0) return static_cast<uint64_t>(it->get<int64_t>());
  return std::nullopt;
}

const json* array_member(const json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(name);
  return it != object.end() && it->is_array() ? &*it : nullptr;
}

std::optional<uint64_t> component_size(uint64_t type) {
  switch (type) {
    case 5120:
    case 5121:
      return 1;
    case 5122:
    case 5123:
      return 2;
    case 5125:
    case 5126:
      return 4;
    default:
      return std::nullopt;
  }
}

Verdict check_buffer(const json& buffer, size_t i, uint64_t length, const std::optional<fs::path>& gltf_path,
                     std::optional<uint64_t> bin_chunk_length) {
  const auto uri_it = buffer.is_object() ? buffer.find("uri") : buffer.end();
  if (buffer.is_object() && uri_it != buffer.end() && uri_it->is_string()) {
    const std::string& uri = uri_it->get_ref<const std::string&>();
    if (uri.starts_with("data:")) {
      const size_t comma = uri.find(',');
      if (comma == std::string::npos) return fmt::format("glTF buffer {} data URI has no payload", i);
      const std::string_view head = std::string_view(uri).substr(0, comma);
      const std::string_view payload = std::string_view(uri).substr(comma + 1);
      uint64_t decoded = payload.size();
      if (text::ascii_lower(head).find(";base64") != std::string::npos) {
        const auto bytes = base64_decode(text::trim(payload));
        if (!bytes)
          return fmt::format("glTF buffer {} base64 payload is invalid: {}", i, bytes.error().message);
        decoded = bytes->size();
      }
      if (decoded < length)
        return fmt::format("glTF buffer {} data URI is too small: {} byte(s) for {}", i, decoded, length);
      return std::nullopt;
    }
    if (uri.find("://") != std::string::npos)
      return fmt::format("glTF buffer {} uses an external URL, not a local file", i);
    if (!gltf_path) return fmt::format("glTF buffer {} external URI cannot be verified", i);
    fs::path file(uri);
    if (file.is_relative()) {
      const fs::path folder = gltf_path->parent_path();
      file = (folder.empty() ? fs::path(".") : folder) / file;
    }
    std::error_code ec;
    const fs::file_status status = fs::status(file, ec);
    if (ec) return fmt::format("glTF buffer {} file is unavailable: {}", i, ec.message());
    if (!fs::is_regular_file(status)) return fmt::format("glTF buffer {} path is not a file", i);
    const uint64_t size = fs::file_size(file, ec);
    if (ec) return fmt::format("glTF buffer {} file is unavailable: {}", i, ec.message());
    if (size < length)
      return fmt::format("glTF buffer {} file is too small: {} byte(s) for {}", i, size, length);
    return std::nullopt;
  }
  if (!bin_chunk_length) return fmt::format("glTF buffer {} is missing uri outside a GLB container", i);
  if (*bin_chunk_length < length)
    return fmt::format("GLB BIN chunk is too small for buffer {}: {} byte(s) for {}", i, *bin_chunk_length,
                       length);
  return std::nullopt;
}

// Why the POSITION accessor `a` cannot hold a mesh, or nothing when it can.
Verdict check_position(const json& accessors, const std::vector<uint64_t>& view_lengths, uint64_t a) {
  if (a >= accessors.size()) return fmt::format("POSITION references missing accessor {}", a);
  const json& accessor = accessors[a];
  const auto view = u64_member(accessor, "bufferView");
  if (!view) return fmt::format("POSITION accessor {} is missing bufferView", a);
  if (*view >= view_lengths.size())
    return fmt::format("POSITION accessor {} references missing bufferView {}", a, *view);
  const auto type = u64_member(accessor, "componentType");
  if (!type) return fmt::format("POSITION accessor {} is missing componentType", a);
  const auto width = component_size(*type);
  if (!width) return fmt::format("POSITION accessor {} has unsupported componentType {}", a, *type);
  std::string shape;
  if (accessor.is_object())
    if (const auto it = accessor.find("type"); it != accessor.end() && it->is_string())
      shape = it->get<std::string>();
  if (shape != "VEC3") return fmt::format("POSITION accessor {} has type {}, expected VEC3", a, shape);
  const uint64_t count = u64_member(accessor, "count").value_or(0);
  if (count == 0) return fmt::format("POSITION accessor {} has zero count", a);
  const uint64_t needed = saturating_mul(saturating_mul(count, 3), *width);
  if (view_lengths[*view] < needed)
    return fmt::format("POSITION accessor {} needs {} byte(s), bufferView has {}", a, needed,
                       view_lengths[*view]);
  return std::nullopt;
}

}  // namespace

Verdict validate_gltf(const json& doc, const std::optional<fs::path>& gltf_path,
                      std::optional<uint64_t> bin_chunk_length) {
  std::string version;
  if (doc.is_object())
    if (const auto asset = doc.find("asset"); asset != doc.end() && asset->is_object())
      if (const auto v = asset->find("version"); v != asset->end() && v->is_string())
        version = std::string(text::trim(v->get_ref<const std::string&>()));
  if (version.empty()) return "glTF asset.version is missing";
  if (!version.starts_with('2')) return "glTF asset.version " + version + " is not supported";

  const json* buffers = array_member(doc, "buffers");
  if (!buffers) return "glTF buffers array is missing";
  if (buffers->empty()) return "glTF buffers array is empty";
  std::vector<uint64_t> buffer_lengths;
  for (size_t i = 0; i < buffers->size(); ++i) {
    const json& buffer = (*buffers)[i];
    const uint64_t length = u64_member(buffer, "byteLength").value_or(0);
    if (length == 0) return fmt::format("glTF buffer {} has no byteLength", i);
    if (auto bad = check_buffer(buffer, i, length, gltf_path, bin_chunk_length)) return bad;
    buffer_lengths.push_back(length);
  }

  const json* views = array_member(doc, "bufferViews");
  if (!views) return "glTF bufferViews array is missing";
  if (views->empty()) return "glTF bufferViews array is empty";
  std::vector<uint64_t> view_lengths;
  for (size_t j = 0; j < views->size(); ++j) {
    const json& view = (*views)[j];
    const auto buffer = u64_member(view, "buffer");
    if (!buffer) return fmt::format("glTF bufferView {} is missing buffer index", j);
    if (*buffer >= buffer_lengths.size())
      return fmt::format("glTF bufferView {} references missing buffer {}", j, *buffer);
    const uint64_t length = u64_member(view, "byteLength").value_or(0);
    if (length == 0) return fmt::format("glTF bufferView {} has no byteLength", j);
    const uint64_t offset = u64_member(view, "byteOffset").value_or(0);
    if (saturating_add(offset, length) > buffer_lengths[*buffer])
      return fmt::format("glTF bufferView {} exceeds buffer {}", j, *buffer);
    view_lengths.push_back(length);
  }

  const json* accessors = array_member(doc, "accessors");
  if (!accessors) return "glTF accessors array is missing";
  if (accessors->empty()) return "glTF accessors array is empty";
  const json* meshes = array_member(doc, "meshes");
  if (!meshes) return "glTF meshes array is missing";
  if (meshes->empty()) return "glTF meshes array is empty";

  // The first POSITION accessor that holds makes the model valid; the failing ones are reported
  // together.
  bool seen = false;
  std::string failures;
  for (const json& mesh : *meshes) {
    const json* primitives = array_member(mesh, "primitives");
    if (!primitives) continue;
    for (const json& primitive : *primitives) {
      if (!primitive.is_object()) continue;
      const auto attributes = primitive.find("attributes");
      if (attributes == primitive.end()) continue;
      const auto a = u64_member(*attributes, "POSITION");
      if (!a) continue;
      seen = true;
      const auto bad = check_position(*accessors, view_lengths, *a);
      if (!bad) return std::nullopt;
      failures += (failures.empty() ? "" : "; ") + *bad;
    }
  }
  if (seen) return "glTF POSITION accessor is invalid: " + failures;
  return "glTF mesh primitives are missing POSITION attributes";
}

Verdict check_gltf_text(std::string_view text, const fs::path& path) {
  auto doc = parse_json(text);
  if (!doc) return "glTF JSON is invalid: " + doc.error().message;
  return validate_gltf(*doc, path, std::nullopt);
}

Verdict check_glb(std::string_view d) {
  const uint64_t n = d.size();
  if (n < 20 || !d.starts_with("glTF")) return "GLB magic header is missing";
  const uint32_t version = *le32(d, 4);
  if (version != 2) return fmt::format("GLB version {} is not supported", version);
  const uint64_t declared = *le32(d, 8);
  if (declared > n) return "GLB declared length exceeds file size";
  if (d.substr(16, 4) != "JSON") return "GLB first chunk is not JSON";
  const uint64_t json_end = 20 + uint64_t(*le32(d, 12));
  if (json_end > n) return "GLB JSON chunk is truncated";
  std::string chunk = text::lossy_utf8(d.substr(20, json_end - 20));
  while (!chunk.empty() && chunk.back() == '\0') chunk.pop_back();
  // The usual space padding after the JSON text.
  while (!chunk.empty() &&
         (chunk.back() == ' ' || chunk.back() == '\t' || chunk.back() == '\n' || chunk.back() == '\r'))
    chunk.pop_back();
  auto doc = parse_json(chunk);
  if (!doc) return "GLB JSON chunk is invalid: " + doc.error().message;
  const uint64_t limit = std::min(n, declared);
  std::optional<uint64_t> bin;
  for (uint64_t pos = json_end; pos + 8 <= limit;) {
    const uint64_t length = *le32(d, pos);
    const uint64_t end = pos + 8 + length;
    if (end > limit) return "GLB chunk is truncated";
    if (d.substr(pos + 4, 4) == std::string_view("BIN\0", 4)) {
      bin = length;
      break;
    }
    pos = end;
  }
  return validate_gltf(*doc, std::nullopt, bin);
}

}  // namespace sivo::artifacts::rules
