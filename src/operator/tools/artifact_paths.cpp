#include "operator/tools/artifact_paths.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <system_error>
#include <vector>

#include "core/confined_path.h"
#include "core/text.h"
#include "operator/tools/operator_paths.h"
#include "tools/tool_arguments.h"

namespace sivo::operator_ {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 7> kArtifactExtensions = {"html", "htm", "css", "js", "json", "svg", "txt"};

// C0 controls, DEL and the C1 controls (U+0080 to U+009F, two bytes in UTF-8).
bool has_control_character(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7f) return true;
    if (byte == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

std::unexpected<Error> refused(std::string_view why) { return fail("ERROR: " + std::string(why)); }

}  // namespace

fs::path artifact_folder_of(const fs::path& entry) {
  if (entry.empty() || !entry.has_relative_path()) return ".";
  return entry.parent_path();
}

fs::path absolute_path_of(const fs::path& path) {
  std::error_code ec;
  if (fs::exists(path, ec)) {
    const fs::path canonical = fs::canonical(path, ec);
    if (!ec) return canonical;
  }
  if (path.is_absolute()) return path;
  const fs::path here = fs::current_path(ec);
  return (ec ? fs::path(".") : here) / path;
}

bool path_within_folder(const fs::path& folder, const fs::path& path) {
  return path_is_inside(absolute_path_of(folder).lexically_normal(), absolute_path_of(path).lexically_normal());
}

bool is_html_path(std::string_view path) {
  const std::string extension = lower_file_extension(path);
  return extension == "html" || extension == "htm";
}

std::string asset_slug(std::string_view name) {
  std::string slug;
  for (const char c : text::to_lower(name)) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80 && std::isalnum(byte)) {
      slug += c;
    } else if (!slug.ends_with('-')) {
      slug += '-';
    }
  }
  const size_t start = slug.find_first_not_of('-');
  if (start == std::string::npos) return "asset";
  slug = slug.substr(start, slug.find_last_not_of('-') + 1 - start);
  slug.resize(std::min<size_t>(slug.size(), 48));
  return slug;
}

Result<ResolvedArtifactPath> resolve_artifact_path(const fs::path& entry, const std::optional<std::string>& path) {
  if (path) {
    if (auto problem = tools::path_argument_problem(*path)) return refused(*problem);
  }
  const fs::path folder = artifact_folder_of(entry);
  const std::string_view entry_name = text::trim(entry.filename().native());
  const std::string fallback = entry_name.empty() ? "index.html" : std::string(entry_name);
  std::string p = path && !text::trim(*path).empty() ? std::string(text::trim(*path)) : fallback;
  std::replace(p.begin(), p.end(), '\\', '/');

  if (p.starts_with('/') || fs::path(p).is_absolute()) {
    return refused("invalid file path; path must be relative to the artifact folder.");
  }
  if (p.find(':') != std::string::npos) {
    return refused("invalid file path; URLs, drive prefixes, and absolute-style paths are not allowed.");
  }
  if (has_control_character(p)) {
    return refused("invalid file path; control characters are not allowed.");
  }
  std::vector<std::string> pieces;
  size_t start = 0;
  while (start <= p.size()) {
    const size_t end = std::min(p.find('/', start), p.size());
    const std::string_view piece = text::trim(std::string_view(p).substr(start, end - start));
    if (piece == "..") return refused("invalid file path; '..' traversal is not allowed.");
    if (!piece.empty() && piece != ".") pieces.emplace_back(piece);
    start = end + 1;
  }
  if (pieces.empty()) return refused("invalid file path; path must name a file.");
  std::string relative = pieces.front();
  for (size_t i = 1; i < pieces.size(); ++i) relative += "/" + pieces[i];
  const std::string extension = lower_file_extension(relative);
  if (std::find(kArtifactExtensions.begin(), kArtifactExtensions.end(), extension) == kArtifactExtensions.end()) {
    return refused("unsupported file type for `" + relative +
                   "`; allowed extensions: .html, .css, .js, .json, .svg, .txt.");
  }
  const fs::path full = folder / relative;
  const fs::path parent = full.has_parent_path() ? full.parent_path() : folder;
  if (!path_within_folder(folder, parent)) {
    return refused("invalid file path; resolved path escapes the artifact folder.");
  }
  return ResolvedArtifactPath{full, relative, folder};
}

}  // namespace sivo::operator_
