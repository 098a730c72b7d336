#include "operator/text/path_forms.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

#include "core/text.h"

namespace sivo::operator_ {

namespace fs = std::filesystem;

bool is_absolute_path(std::string_view path) {
  if (path.starts_with('/') || path.starts_with('\\')) return true;
  return path.size() > 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
         (path[2] == '/' || path[2] == '\\');
}

std::string expand_home_path(std::string_view path, std::string_view home) {
  if (!path.starts_with("~/")) return std::string(path);
  return join_path_native_separator(home.empty() ? std::string_view(".") : home, path.substr(2));
}

std::string join_path_native_separator(std::string_view base, std::string_view relative) {
  const char sep =
      base.find('\\') != std::string_view::npos && base.find('/') == std::string_view::npos ? '\\' : '/';
  std::string out(base);
  while (!out.empty() && (out.back() == '/' || out.back() == '\\')) out.pop_back();
  size_t start = 0;
  while (start <= relative.size()) {
    size_t end = relative.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = relative.size();
    if (end > start) {
      out += sep;
      out.append(relative.substr(start, end - start));
    }
    start = end + 1;
  }
  return out;
}

std::string resolve_path_in_base(std::string_view path, const std::optional<std::string>& base,
                                 std::string_view home) {
  std::string_view p = text::trim(path);
  if (p.empty()) return {};
  if (p.starts_with("./")) p.remove_prefix(2);
  const std::string expanded = expand_home_path(p, home);
  if (!is_absolute_path(expanded) && base) return join_path_native_separator(*base, expanded);
  return expanded;
}

std::string strip_verbatim_path_prefix(std::string_view path) {
  if (path.starts_with("\\\\?\\UNC\\")) return "\\\\" + std::string(path.substr(8));
  if (path.starts_with("\\\\?\\")) {
    const std::string_view rest = path.substr(4);
    if (rest.size() >= 2 && rest[1] == ':') return std::string(rest);
  }
  return std::string(path);
}

std::string lower_file_extension(std::string_view path) {
  const size_t slash = path.find_last_of("/\\");
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return text::ascii_lower(name.substr(dot + 1));
}

std::string local_page_reference(std::string_view reference) {
  std::string_view part = text::trim(reference);
  while (part.starts_with("./")) part.remove_prefix(2);
  return std::string(part.substr(0, part.find_first_of("?#")));
}

std::string normalize_absolute_path(std::string_view raw) {
  // Paths come from people and models: the blanks around one are no part of it.
  const std::string_view path = text::trim(raw);
  if (path.empty()) return {};
  fs::path joined(path);
  if (!is_absolute_path(path)) {
    std::error_code ec;
    const fs::path here = fs::current_path(ec);
    joined = (ec ? fs::path(".") : here) / joined;
  }
  std::error_code ec;
  const fs::path resolved = fs::canonical(joined, ec);
  std::string out = strip_verbatim_path_prefix((ec ? joined : resolved).string());
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

std::string_view last_path_component(std::string_view path) {
  const size_t cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

bool has_html_or_htm_extension(const std::filesystem::path& path) {
  const std::string ext = text::ascii_lower(path.extension().string());
  return ext == ".html" || ext == ".htm";
}

std::vector<std::string> path_segments(std::string_view path) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) out.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace sivo::operator_
