#include "db/stores/workspace_paths.h"

#include <algorithm>
#include <system_error>

#include "core/text.h"

namespace sivo::db {
namespace fs = std::filesystem;

WorkspacePlaces workspace_places(const Env& env) {
  WorkspacePlaces places;
  if (auto home = env::non_blank(env, "HOME"); home && fs::path(*home).is_absolute())
    places.projects_dir = fs::path(*home) / "Sivo";
  auto tmp = env::non_blank(env, "TMPDIR");
  places.temp_dir = tmp && fs::path(*tmp).is_absolute() ? fs::path(*tmp) : fs::path("/tmp");
  return places;
}

std::string normalize_path_text(std::string_view path) {
  std::string turned(text::trim(path));
  std::replace(turned.begin(), turned.end(), '\\', '/');
  std::string stripped = turned;
  while (stripped.ends_with('/')) stripped.pop_back();
  if (stripped.empty() || stripped.ends_with(':')) return turned;
  return stripped;
}

std::string path_key(std::string_view path) {
  std::string normal = normalize_path_text(path);
  std::error_code ec;
  if (!normal.empty() && fs::exists(normal, ec)) {
    const fs::path canonical = fs::canonical(normal, ec);
    if (!ec) {
      std::string text = canonical.string();
      if (text.starts_with("\\\\?\\")) text.erase(0, 4);
      normal = normalize_path_text(text);
    }
  }
  return text::to_lower(normal);
}

std::optional<std::string> parent_dir_text(std::string_view path) {
  const std::string normal = normalize_path_text(path);
  const size_t slash = normal.rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  if (slash == 0) return std::string("/");
  std::string before = normal.substr(0, slash);
  if (before.ends_with(':')) return std::nullopt;
  return before;
}

std::optional<std::string> folder_leaf_name(std::string_view path) {
  const std::string normal = normalize_path_text(path);
  const size_t slash = normal.rfind('/');
  const std::string_view leaf = text::trim(
      slash == std::string::npos ? std::string_view(normal) : std::string_view(normal).substr(slash + 1));
  if (leaf.empty()) return std::nullopt;
  return std::string(leaf);
}

bool is_temp_dir_path(std::string_view path, const WorkspacePlaces& places) {
  const std::string temp_key = path_key(places.temp_dir.string());
  if (temp_key.empty()) return false;
  const std::string key = path_key(path);
  return key == temp_key || key.starts_with(temp_key + "/");
}

bool is_in_sivo_projects_dir(std::string_view path, const WorkspacePlaces& places) {
  if (!places.projects_dir) return false;
  const auto parent = parent_dir_text(path);
  return parent && path_key(*parent) == path_key(places.projects_dir->string());
}

}  // namespace sivo::db
