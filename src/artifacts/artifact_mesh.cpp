// Meshes and CAD exchange files: what a genuine export always holds (geometry records, required
// sections, record framing, declared counts).
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>

#include "artifacts/artifact_rules.h"
#include "core/text.h"

namespace sivo::artifacts::rules {

namespace {

// The runs of a line between ASCII white space, in order (a mesh file's fields).
std::vector<std::string_view> ascii_words(std::string_view line) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  std::vector<std::string_view> words;
  size_t at = line.find_first_not_of(kSpace);
  while (at != std::string_view::npos) {
    const size_t end = line.find_first_of(kSpace, at);
    words.push_back(line.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    at = end == std::string_view::npos ? end : line.find_first_not_of(kSpace, end);
  }
  return words;
}

std::optional<uint64_t> parse_unsigned(std::string_view token) {
  if (token.starts_with('+')) token.remove_prefix(1);
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
  if (ec != std::errc() || end != token.data() + token.size() || token.empty()) return std::nullopt;
  return v;
}

bool parses_as_float(std::string_view token) {
  if (token.starts_with('+')) {
    token.remove_prefix(1);
    if (token.starts_with('+') || token.starts_with('-')) return false;
  }
  if (token.empty()) return false;
  double v = 0;
  const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
  return end == token.data() + token.size() && (ec == std::errc() || ec == std::errc::result_out_of_range);
}

bool starts_with_bytes(std::string_view d, std::string_view prefix) { return d.starts_with(prefix); }

}  // namespace

Verdict check_stl(std::string_view d, uint64_t size) {
  const size_t n = d.size();
  const std::string head = lossy_lower(d.substr(0, std::min<size_t>(n, 512)));
  const std::string tail = n > 512 ? lossy_lower(d.substr(n - 512)) : head;
  if (trim_start(head).starts_with("solid") &&
      (head.find("facet normal") != std::string::npos || tail.find("endsolid") != std::string::npos))
    return std::nullopt;
  const auto count = le32(d, 80);
  if (n < 84 || !count) return "binary STL header is incomplete";
  if (*count == 0) return "binary STL reports zero triangles";
  if (size < uint64_t(*count) * 50 + 84)
    return fmt::format("binary STL is truncated: {} bytes for {} triangle(s)", size, *count);
  return std::nullopt;
}

Verdict check_obj(std::string_view text) {
  bool vertex = false, element = false;
  for (std::string_view line : text::split_lines(text)) {
    line = trim_start(line);
    if (line.starts_with("v ")) vertex = true;
    if (line.starts_with("f ") || line.starts_with("l ") || line.starts_with("p ")) element = true;
  }
  if (!vertex) return "OBJ has no vertex records";
  if (!element) return "OBJ has no face/line/point element records";
  return std::nullopt;
}

Verdict check_ply(std::string_view d) {
  const size_t n = d.size();
  const std::string head = lossy_lower(d.substr(0, std::min<size_t>(n, 65536)));
  if (!trim_start(head).starts_with("ply")) return "PLY magic header is missing";
  const size_t marker = head.find("end_header");
  if (marker == std::string::npos) return "PLY end_header marker is missing";
  const size_t data_start = marker + 10;
  std::string format;
  uint64_t vertices = 0, faces = 0, edges = 0;
  for (std::string_view line : text::split_lines(std::string_view(head).substr(0, data_start))) {
    const auto tokens = ascii_words(line);
    if (tokens.size() < 3) continue;
    if (tokens[0] == "format") format = tokens[1];
    if (tokens[0] == "element") {
      const uint64_t count = parse_unsigned(tokens[2]).value_or(0);
      if (tokens[1] == "vertex") vertices = count;
      if (tokens[1] == "face") faces = count;
      if (tokens[1] == "edge") edges = count;
    }
  }
  if (format != "ascii" && format != "binary_little_endian" && format != "binary_big_endian")
    return "PLY format line is missing or unsupported";
  if (vertices == 0) return "PLY has no vertex element records";
  if (saturating_add(faces, edges) == 0) return "PLY has no face/edge mesh element records";
  // The marker's place in the decoded head can lie past the bytes when the head held ill-formed
  // sequences; such a file simply has nothing after its header.
  size_t body = std::min(data_start, n);
  while (body < n && (d[body] == 0x09 || d[body] == 0x0A || d[body] == 0x0D || d[body] == 0x20)) ++body;
  if (body >= n) return "PLY has no data after header";
  if (format == "ascii") {
    const std::string rest = text::lossy_utf8(d.substr(std::min(data_start, n)));
    std::vector<std::string_view> rows;
    for (std::string_view line : text::split_lines(rest)) {
      line = text::trim(line);
      if (!line.empty()) rows.push_back(line);
    }
    const uint64_t needed = saturating_add(saturating_add(vertices, faces), edges);
    if (rows.size() < needed)
      return fmt::format("PLY ASCII data is truncated: {} row(s) for {} declared element row(s)", rows.size(),
                         needed);
    for (uint64_t i = 0; i < vertices; ++i) {
      const auto tokens = ascii_words(rows[i]);
      if (tokens.size() < 3 || !parses_as_float(tokens[0]) || !parses_as_float(tokens[1]) ||
          !parses_as_float(tokens[2]))
        return "PLY vertex row is missing x/y/z coordinates";
    }
    for (uint64_t i = vertices; i < vertices + faces; ++i) {
      const auto tokens = ascii_words(rows[i]);
      if (tokens.empty()) return "PLY face row is empty";
      const auto corners = parse_unsigned(tokens[0]);
      if (!corners || *corners < 3) return "PLY face row has fewer than three vertices";
    }
    return std::nullopt;
  }
  if (n - body < 16) return "PLY binary payload is too small for declared mesh data";
  return std::nullopt;
}

Verdict check_fbx(std::string_view d) {
  static constexpr std::string_view kSignature("Kaydara FBX Binary  \x00\x1a\x00", 23);
  if (starts_with_bytes(d, kSignature)) return std::nullopt;
  const std::string lower = lossy_lower(d);
  auto has = [&](std::string_view s) { return lower.find(s) != std::string::npos; };
  if (has("fbxheaderextension:") && has("objects:") && (has("geometry:") || has("model:")))
    return std::nullopt;
  return "FBX is missing binary signature or ASCII FBX object structure";
}

Verdict check_blend(std::string_view d, uint64_t size) {
  static constexpr std::string_view kZstd("\x28\xb5\x2f\xfd", 4);
  static constexpr std::string_view kSeekFooter("\xb1\xea\x92\x8f", 4);
  static constexpr std::string_view kGzip("\x1f\x8b", 2);
  if (d.starts_with(kZstd)) {
    if (size < 1024) return "compressed BLEND is too small to contain a Blender scene";
    if (!d.ends_with(kSeekFooter))
      return "compressed BLEND ends without its seek table, so the file is incomplete";
    return std::nullopt;
  }
  if (d.starts_with(kGzip)) {
    if (size >= 1024) return std::nullopt;
    return "compressed BLEND is too small to contain a Blender scene";
  }
  if (d.size() >= 12 && d.starts_with("BLENDER")) {
    if (d[7] != '-' && d[7] != '_') return "BLEND header has invalid pointer-size marker";
    if (d[8] != 'v' && d[8] != 'V') return "BLEND header has invalid endian marker";
    for (size_t i = 9; i < 12; ++i)
      if (d[i] < '0' || d[i] > '9') return "BLEND header has invalid version marker";
    if (d.find("DNA1") == std::string_view::npos) return "BLEND file is missing DNA1 structure data";
    if (d.find("ENDB") == std::string_view::npos) return "BLEND file is missing ENDB terminator";
    return std::nullopt;
  }
  return "BLEND header is missing";
}

Verdict check_step(std::string_view d) {
  const std::string upper = lossy_upper(d);
  for (std::string_view marker :
       {"ISO-10303-21", "HEADER;", "FILE_SCHEMA", "DATA;", "ENDSEC;", "END-ISO-10303-21;"}) {
    if (upper.find(marker) == std::string::npos)
      return "STEP is missing required marker " + std::string(marker);
  }
  for (std::string_view line : text::split_lines(upper)) {
    line = trim_start(line);
    if (line.starts_with('#') && line.find('=') != std::string_view::npos) return std::nullopt;
  }
  return "STEP data section has no entity records";
}

Verdict check_iges(std::string_view d) {
  const std::string text = text::lossy_utf8(d);
  size_t s = 0, g = 0, dir = 0, p = 0, t = 0;
  for (std::string_view line : text::split_lines(text)) {
    if (line.size() < 73) continue;
    switch (line[72]) {
      case 'S':
        ++s;
        break;
      case 'G':
        ++g;
        break;
      case 'D':
        ++dir;
        break;
      case 'P':
        ++p;
        break;
      case 'T':
        ++t;
        break;
      default:
        break;
    }
  }
  if (s >= 1 && g >= 1 && t >= 1 && dir >= 2 && p >= 1) return std::nullopt;
  return "IGES is missing required S/G/D/P/T fixed-width record sections";
}

namespace {

constexpr std::array<std::string_view, 17> kDxfEntities = {
    "3DFACE", "ARC",   "CIRCLE",   "ELLIPSE", "INSERT", "LINE", "LWPOLYLINE", "MESH",  "MLINE",
    "MTEXT",  "POINT", "POLYLINE", "SOLID",   "SPLINE", "TEXT", "TRACE",      "VERTEX"};

bool is_dxf_entity(std::string_view name) {
  return std::ranges::find(kDxfEntities, name) != kDxfEntities.end();
}

enum class DxfValue { string, chunk, fixed8, fixed2, fixed4, fixed1, none };

DxfValue dxf_value_kind(int code) {
  auto in = [code](int lo, int hi) { return code >= lo && code <= hi; };
  if (in(-5, 9) || code == 100 || code == 102 || code == 105 || in(300, 309) || in(320, 369) ||
      in(390, 399) || in(410, 419) || in(430, 439) || in(470, 481) || code == 999 || in(1000, 1003) ||
      code == 1005)
    return DxfValue::string;
  if (in(310, 319) || code == 1004) return DxfValue::chunk;
  if (in(10, 59) || in(110, 149) || in(160, 169) || in(210, 239) || in(460, 469) || in(1010, 1059))
    return DxfValue::fixed8;
  if (in(60, 79) || in(170, 179) || in(270, 289) || in(370, 389) || in(400, 409) || in(1060, 1070))
    return DxfValue::fixed2;
  if (in(90, 99) || in(420, 429) || in(440, 459) || code == 1071) return DxfValue::fixed4;
  if (in(290, 299)) return DxfValue::fixed1;
  return DxfValue::none;
}

Verdict check_binary_dxf(std::string_view d) {
  const uint64_t n = d.size();
  if (n < 23) return "binary DXF contains no group/value records";
  bool section_seen = false, entities_seen = false, endsec_seen = false, entity_seen = false;
  bool in_entities = false, expect_section_name = false;
  uint64_t pos = 22, records = 0;
  while (pos < n) {
    const auto raw = le16(d, pos);
    if (!raw) return fmt::format("binary DXF has a truncated group code at byte {}", pos);
    const int code = static_cast<int16_t>(*raw);
    pos += 2;
    if (++records > 1'000'000) return "binary DXF has too many group/value records";
    std::optional<std::string> value;
    switch (dxf_value_kind(code)) {
      case DxfValue::string: {
        const size_t zero = d.find('\0', pos);
        if (zero == std::string_view::npos)
          return fmt::format("binary DXF string for group code {} is missing a null terminator", code);
        value = lossy_upper(d.substr(pos, zero - pos));
        pos = zero + 1;
        break;
      }
      case DxfValue::chunk: {
        if (pos >= n)
          return fmt::format("binary DXF chunk for group code {} is missing its length byte", code);
        const uint64_t length = static_cast<unsigned char>(d[pos]);
        if (n - pos - 1 < length)
          return fmt::format("binary DXF value for group code {} is truncated at byte {}", code, pos);
        pos += 1 + length;
        break;
      }
      case DxfValue::fixed8:
      case DxfValue::fixed4:
      case DxfValue::fixed2:
      case DxfValue::fixed1: {
        const DxfValue kind = dxf_value_kind(code);
        const uint64_t width = kind == DxfValue::fixed8   ? 8
                               : kind == DxfValue::fixed4 ? 4
                               : kind == DxfValue::fixed2 ? 2
                                                          : 1;
        if (n - pos < width)
          return fmt::format("binary DXF value for group code {} is truncated at byte {}", code, pos);
        pos += width;
        break;
      }
      case DxfValue::none:
        return fmt::format("binary DXF group code {} has no supported value decoder", code);
    }
    if (!value) continue;
    const std::string v(text::trim(*value));
    if (code == 0) {
      if (v == "SECTION") {
        section_seen = true;
        expect_section_name = true;
        in_entities = false;
      } else if (v == "ENDSEC") {
        endsec_seen = true;
        in_entities = false;
        expect_section_name = false;
      } else if (v == "EOF") {
        if (section_seen && entities_seen && endsec_seen) {
          if (entity_seen) return std::nullopt;
          return "binary DXF ENTITIES section contains no drawable entity records";
        }
        break;
      } else if (in_entities && is_dxf_entity(v)) {
        entity_seen = true;
      }
    } else if (code == 2) {
      if (expect_section_name) {
        in_entities = v == "ENTITIES";
        entities_seen = entities_seen || in_entities;
      }
      expect_section_name = false;
    }
  }
  return "binary DXF is missing required SECTION/ENTITIES/ENDSEC/EOF records";
}

Verdict check_ascii_dxf(std::string_view d) {
  const std::string upper = lossy_upper(d);
  std::vector<std::string_view> lines;
  for (std::string_view line : text::split_lines(upper)) {
    line = text::trim(line);
    if (!line.empty()) lines.push_back(line);
  }
  if (lines.size() < 8) return "DXF has too few group-code/value records";
  bool section = false, entities = false, endsec = false, eof = false, entity = false;
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    const std::string_view code = lines[i], value = lines[i + 1];
    if (code == "0" && value == "SECTION") section = true;
    if (code == "2" && value == "ENTITIES") entities = true;
    if (code == "0" && value == "ENDSEC") endsec = true;
    if (code == "0" && value == "EOF") eof = true;
    if (code == "0" && is_dxf_entity(value)) entity = true;
  }
  if (!(section && entities && endsec && eof))
    return "DXF is missing required SECTION/ENTITIES/ENDSEC/EOF records";
  if (!entity) return "DXF ENTITIES section contains no drawable entity records";
  return std::nullopt;
}

}  // namespace

Verdict check_dxf(std::string_view d) {
  static constexpr std::string_view kSentinel("AutoCAD Binary DXF\r\n\x1a\x00", 22);
  if (d.starts_with(kSentinel)) return check_binary_dxf(d);
  return check_ascii_dxf(d);
}

}  // namespace sivo::artifacts::rules
