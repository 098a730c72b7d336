#include "operator/code_checks/file_readers.h"

#include <algorithm>
#include <array>

#include "core/confined_path.h"
#include "core/text.h"

namespace sivo::operator_::code_checks {
namespace fs = std::filesystem;

std::string file_name_lowered(std::string_view path) {
  const size_t slash = path.rfind('/');
  return text::ascii_lower(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::optional<std::string> first_python_module_name(const std::vector<std::string>& paths) {
  for (const auto& path : paths) {
    const std::string lowered = file_name_lowered(path);
    if (!lowered.ends_with(".py") || lowered.starts_with("test_") || lowered.ends_with("_test.py")) continue;
    const size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return name.substr(0, name.size() - 3);
  }
  return std::nullopt;
}

bool is_python_runner_or_test(std::string_view path) {
  const std::string name = file_name_lowered(path);
  for (std::string_view start : {"run", "main", "app", "__main__", "test"}) {
    if (name.starts_with(start)) return true;
  }
  return name.ends_with("_test.py");
}

std::optional<uint64_t> parse_count_word(std::string_view token) {
  if (!token.empty() && token.size() <= 19 &&
      std::all_of(token.begin(), token.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::stoull(std::string(token));
  }
  static constexpr std::array<std::string_view, 11> kWords = {
      "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten", "eleven", "twelve"};
  for (size_t i = 0; i < kWords.size(); ++i) {
    if (token == kWords[i]) return i + 2;
  }
  return std::nullopt;
}

bool path_is_within(const fs::path& candidate, const fs::path& folder) {
  // A ".." would pass the component comparison and then leave the folder once resolved, or stay
  // unresolved when the folder is missing: it is refused before anything else.
  for (const auto& part : candidate) {
    if (part == "..") return false;
  }
  if (!path_is_inside(folder, candidate)) return false;
  std::error_code ec;
  if (!fs::exists(folder, ec)) return true;
  fs::path existing = candidate;
  while (!fs::exists(fs::symlink_status(existing, ec))) {
    if (!existing.has_parent_path() || existing.parent_path() == existing) return false;
    existing = existing.parent_path();
  }
  const fs::path canonical = fs::canonical(existing, ec);
  if (ec) return false;
  const fs::path canonical_folder = fs::canonical(folder, ec);
  return path_is_inside(ec ? folder : canonical_folder, canonical);
}

std::optional<std::pair<std::string, std::string>> next_png_texture(const std::vector<fs::path>& entries,
                                                                    size_t& index, const fs::path& base,
                                                                    uint64_t& counter) {
  for (; index < entries.size(); ++index) {
    const fs::path& path = entries[index];
    if (!text::ascii_lower(path.string()).ends_with(".png")) continue;
    ++index;
    const uint64_t n = counter++;
    const std::string raw_name = path.filename().string();
    std::string name = text::is_valid_utf8(raw_name) ? raw_name : "generated-texture-" + std::to_string(n);
    std::string rel = path.string();
    if (path_is_inside(base, path)) rel = path.lexically_relative(base).string();
    std::replace(rel.begin(), rel.end(), '\\', '/');
    return std::pair{std::move(name), std::move(rel)};
  }
  return std::nullopt;
}

std::string sanitize_prompt_label(std::string_view text_in, size_t max_chars, std::string_view fallback) {
  std::string kept;
  for (const char c : text_in) {
    if (std::string_view("\n\r\"'<>\\`{}").find(c) == std::string_view::npos) kept += c;
  }
  const auto trimmed = text::trim(kept);
  if (trimmed.empty()) return std::string(fallback);
  return text::utf8_prefix_chars(trimmed, max_chars);
}

std::string hex_color_or_default(std::string_view text_in, std::string_view fallback) {
  const auto trimmed = text::trim(text_in);
  if (trimmed.size() == 7 && trimmed[0] == '#' &&
      std::all_of(trimmed.begin() + 1, trimmed.end(), [](char c) { return text::hex_digit_value(c) >= 0; })) {
    return std::string(trimmed);
  }
  return std::string(fallback);
}

void note_existing_path(const fs::path& path, std::vector<fs::path>& paths) {
  std::error_code ec;
  if (!fs::exists(path, ec) || ec) return;
  if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(path);
}

}  // namespace sivo::operator_::code_checks
