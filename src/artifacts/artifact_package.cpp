// ZIP archives and the packages built on them (3MF, OOXML), PDF documents, SVG drawings and MP4
// videos. Besides structure, two rules refuse content that would be unsafe to hand on: archive
// entries whose paths could leave the folder they are unpacked into, and drawings that run scripts
// or load outside resources.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>

#include "artifacts/artifact_rules.h"
#include "core/text.h"
#include "core/text_scan.h"

namespace sivo::artifacts::rules {

namespace {

// The names for a person, comma-separated (no separator while nothing is written yet).
std::string name_list(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

constexpr std::string_view kLocalHeader("PK\x03\x04", 4);
constexpr std::string_view kCentralHeader("PK\x01\x02", 4);
constexpr std::string_view kEndOfCentral("PK\x05\x06", 4);

bool is_svg_space(char c) { return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::vector<std::string> zip_entry_names(std::string_view d) {
  std::vector<std::string> names;
  const uint64_t n = d.size();
  uint64_t offset = 0;
  while (n - offset >= 46) {
    const size_t at = d.find(kCentralHeader, offset);
    if (at == std::string_view::npos || n - at < 46) break;
    const uint64_t name_length = *le16(d, at + 28);
    const uint64_t extra_length = *le16(d, at + 30);
    const uint64_t comment_length = *le16(d, at + 32);
    if (at + 46 + name_length > n) break;
    names.push_back(text::lossy_utf8(d.substr(at + 46, name_length)));
    offset = std::max<uint64_t>(at + 46 + name_length + extra_length + comment_length, at + 4);
  }
  return names;
}

std::string normalize_zip_entry_name(std::string_view name) {
  std::string out(text::trim(name));
  std::ranges::replace(out, '\\', '/');
  return out;
}

bool is_safe_zip_entry(std::string_view name) {
  const std::string n = normalize_zip_entry_name(name);
  std::string_view c = n;
  while (c.starts_with('/')) c.remove_prefix(1);
  while (c.ends_with('/')) c.remove_suffix(1);
  if (c.empty() || n.starts_with('/') || text::contains(n, std::string_view("\0", 1)) ||
      text::contains(n, ":"))
    return false;
  size_t start = 0;
  for (;;) {
    const size_t slash = c.find('/', start);
    const std::string_view part = c.substr(start, slash == std::string_view::npos ? c.npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

std::vector<std::string> unsafe_zip_entries(const std::vector<std::string>& names) {
  std::vector<std::string> unsafe;
  for (const auto& name : names) {
    if (unsafe.size() == 5) break;
    if (!is_safe_zip_entry(name)) unsafe.push_back(name);
  }
  return unsafe;
}

std::string_view strip_leading_quote(std::string_view text) {
  if (text.starts_with('"') || text.starts_with('\'')) text.remove_prefix(1);
  return text;
}

bool is_external_reference(std::string_view text) {
  return text.starts_with("http://") || text.starts_with("https://") || text.starts_with("//") ||
         text.starts_with("file:");
}

bool is_mp4_brand(std::string_view four) {
  static constexpr std::array<std::string_view, 15> kBrands = {"M4A ", "M4V ", "avc1", "dash", "iso2",
                                                               "iso3", "iso4", "iso5", "iso6", "isom",
                                                               "mmp4", "mp41", "mp42", "msdh", "msix"};
  return std::ranges::find(kBrands, four) != kBrands.end();
}

std::string mp4_box_type_text(std::string_view four) { return text::lossy_utf8(four); }

Verdict check_zip(std::string_view d) {
  if (!text::contains(d, kLocalHeader)) return "ZIP local file header is missing";
  if (!text::contains(d, kCentralHeader)) return "ZIP central directory is missing";
  if (!text::contains(d, kEndOfCentral)) return "ZIP end-of-central-directory is missing";
  const auto names = zip_entry_names(d);
  if (names.empty()) return "ZIP central directory has no readable entries";
  if (const auto unsafe = unsafe_zip_entries(names); !unsafe.empty())
    return "ZIP contains unsafe entry path(s): " + name_list(unsafe);
  const bool file = std::ranges::any_of(names, [](const std::string& name) {
    return is_safe_zip_entry(text::trim(name)) && !normalize_zip_entry_name(name).ends_with('/');
  });
  if (!file) return "ZIP contains no safe file entries";
  return std::nullopt;
}

Verdict check_3mf(std::string_view d) {
  if (!text::contains(d, kCentralHeader)) return "3MF ZIP central directory is missing";
  if (!text::contains(d, kEndOfCentral)) return "3MF ZIP end-of-central-directory is missing";
  const auto names = zip_entry_names(d);
  if (const auto unsafe = unsafe_zip_entries(names); !unsafe.empty())
    return "3MF package contains unsafe ZIP entry path(s): " + name_list(unsafe);
  if (std::ranges::none_of(
          names, [](const std::string& name) { return text::ascii_iequals(name, "[Content_Types].xml"); }))
    return "3MF package is missing [Content_Types].xml";
  if (std::ranges::none_of(names, [](const std::string& name) {
        const std::string lower = text::ascii_lower(name);
        return lower.starts_with("3d/") && lower.ends_with(".model");
      }))
    return "3MF package is missing a 3D/*.model part";
  return std::nullopt;
}

Verdict check_ooxml(std::string_view d, std::string_view extension) {
  if (!text::contains(d, kCentralHeader)) return "OOXML ZIP central directory is missing";
  if (!text::contains(d, kEndOfCentral)) return "OOXML ZIP end-of-central-directory is missing";
  std::vector<std::string> names = zip_entry_names(d);
  for (auto& name : names) name = text::ascii_lower(name);
  if (const auto unsafe = unsafe_zip_entries(names); !unsafe.empty())
    return "OOXML package contains unsafe ZIP entry path(s): " + name_list(unsafe);
  if (std::ranges::find(names, "[content_types].xml") == names.end())
    return "OOXML package is missing [Content_Types].xml";
  const std::string_view part = extension == "docx"   ? "word/document.xml"
                                : extension == "xlsx" ? "xl/workbook.xml"
                                                      : "ppt/presentation.xml";
  if (std::ranges::find(names, part) == names.end())
    return "OOXML package is missing required part " + std::string(part);
  return std::nullopt;
}

Verdict check_pdf(std::string_view d) {
  const uint64_t n = d.size();
  std::string_view head_view;
  const std::string head = text::lossy_utf8(d.substr(0, std::min<uint64_t>(n, 1024)));
  head_view = head;
  while (head_view.starts_with("\xEF\xBB\xBF")) head_view.remove_prefix(3);
  if (!head_view.starts_with("%PDF-")) return "PDF header is missing";
  const std::string tail = text::lossy_utf8(n > 4096 ? d.substr(n - 4096) : d);
  if (!text::contains(tail, "%%EOF")) return "PDF EOF marker is missing";
  const std::string lower = lossy_lower(d);
  if (!text::contains(lower, " obj") || !text::contains(lower, "endobj")) return "PDF has no object records";
  if (!text::contains(lower, "/catalog")) return "PDF catalog is missing";
  if (!text::contains(lower, "startxref") && !text::contains(lower, "\nxref"))
    return "PDF cross-reference marker is missing";
  return std::nullopt;
}

Verdict check_svg(std::string_view raw) {
  while (raw.starts_with("\xEF\xBB\xBF")) raw.remove_prefix(3);
  const std::string text = text::ascii_lower(trim_start(raw));
  const size_t root = text.find("<svg");
  if (root == std::string::npos) return "SVG root element is missing";
  const size_t close = text.find('>', root);
  if (close == std::string::npos) return "SVG root element is not closed";
  const std::string_view tag = std::string_view(text).substr(root, close - root);
  if (!text::contains(std::string_view(text).substr(root), "</svg>"))
    return "SVG closing root element is missing";
  if (!text::contains(tag, "viewbox") && !(text::contains(tag, "width") && text::contains(tag, "height")))
    return "SVG root is missing viewBox or width/height dimensions";
  static constexpr std::string_view kScript = "SVG contains script or inline event handlers";
  if (text::contains(text, "<script")) return std::string(kScript);
  // An attribute named on<letter>... followed by '=' after optional white space.
  for (size_t i = 0; i + 3 < text.size(); ++i) {
    if (!is_svg_space(text[i]) || text.compare(i + 1, 2, "on") != 0 || !is_ascii_letter(text[i + 3]))
      continue;
    size_t j = i + 3;
    while (j < text.size() && (is_ascii_letter(text[j]) || (text[j] >= '0' && text[j] <= '9') ||
                               text[j] == '_' || text[j] == '-'))
      ++j;
    while (j < text.size() && is_svg_space(text[j])) ++j;
    if (j < text.size() && text[j] == '=') return std::string(kScript);
  }
  // References are read with the white space taken out, so "url( 'https:..." is seen whole.
  std::string compact;
  compact.reserve(text.size());
  for (char c : text)
    if (!is_svg_space(c)) compact += c;
  for (std::string_view opener : {"href=", "xlink:href=", "src=", "url(", "@import"}) {
    for (size_t at = compact.find(opener); at != std::string::npos; at = compact.find(opener, at + 1)) {
      const std::string_view after = std::string_view(compact).substr(at + opener.size());
      if (is_external_reference(strip_leading_quote(after)))
        return "SVG references an external resource that cannot be verified";
    }
  }
  for (std::string_view element :
       {"<path", "<rect", "<circle", "<ellipse", "<line", "<polyline", "<polygon", "<text"})
    if (text::contains(text, element)) return std::nullopt;
  return "SVG has no drawable vector element";
}

Verdict check_mp4(std::string_view d) {
  const uint64_t n = d.size();
  bool brand = false, ftyp = false, metadata = false, media = false;
  uint64_t boxes = 0;
  for (uint64_t pos = 0; n - pos >= 8;) {
    if (++boxes > 100'000) return "MP4 has too many top-level boxes";
    uint64_t size = *be32(d, pos);
    const std::string_view type = d.substr(pos + 4, 4);
    uint64_t header = 8;
    const bool to_end = size == 0;
    if (size == 1) {
      if (n - pos < 16) return "MP4 extended-size box " + mp4_box_type_text(type) + " is truncated";
      size = *be64(d, pos + 8);
      header = 16;
    } else if (to_end) {
      size = n - pos;
    }
    if (size < header) return fmt::format("MP4 box {} has invalid size {}", mp4_box_type_text(type), size);
    if (size > std::numeric_limits<uint64_t>::max() - pos) return "MP4 box size overflowed";
    const uint64_t end = pos + size;
    if (end > n) return "MP4 box " + mp4_box_type_text(type) + " is truncated";
    const std::string_view payload = d.substr(pos + header, size - header);
    if (type == "ftyp") {
      if (payload.size() < 8) return "MP4 ftyp box is too small";
      ftyp = true;
      brand = brand || is_mp4_brand(payload.substr(0, 4));
      for (size_t b = 8; b + 4 <= payload.size(); b += 4) brand = brand || is_mp4_brand(payload.substr(b, 4));
    } else if (type == "mdat") {
      media = media || !payload.empty();
    } else if (type == "moov") {
      metadata = metadata || payload.size() >= 8;
    }
    if (to_end) break;
    pos = end;
  }
  if (!ftyp) return "MP4 ftyp box is missing";
  if (!brand) return "MP4 ftyp box has no compatible MP4 brand";
  if (!metadata) return "MP4 moov metadata box is missing or empty";
  if (!media) return "MP4 media data box is missing or empty";
  return std::nullopt;
}

}  // namespace sivo::artifacts::rules
