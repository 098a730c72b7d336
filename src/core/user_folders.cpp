#include "core/user_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/confined_path.h"
#include "core/env_table.h"
#include "core/text.h"

namespace sivo {

namespace fs = std::filesystem;

std::optional<fs::path> home_dir(const Env& env) {
  if (auto home = env::non_blank(env, "HOME")) return fs::path(*home);
  const long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<size_t>(hint) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
    return std::nullopt;
  if (found->pw_dir == nullptr || found->pw_dir[0] == '\0') return std::nullopt;
  return fs::path(found->pw_dir);
}

std::optional<fs::path> profile_dir(const Env& env) {
  if (auto profile = env::path(env, "SIVO_PROFILE_DIR")) return *profile;
  return home_dir(env);
}

fs::path titled_builds_folder(const fs::path& profile) { return profile / "Sivo"; }

std::optional<fs::path> user_data_folder(const Env& env) {
  if (auto xdg = env::path(env, "XDG_DATA_HOME")) return *xdg;
  if (auto home = env::non_blank(env, "HOME")) return fs::path(*home) / ".local" / "share";
  return std::nullopt;
}

fs::path app_local_data_dir(const Env& env) {
  if (auto dir = env::path(env, "SIVO_APP_DATA_DIR")) return *dir;
  if (auto user = user_data_folder(env)) return *user / kApplicationIdentifier;
  return fs::path(".") / kApplicationIdentifier;
}

MediaFolderRoots media_folder_roots(const Env& env) {
  MediaFolderRoots roots;
  roots.local_app_data = user_data_folder(env);
  roots.base = roots.local_app_data ? *roots.local_app_data : app_local_data_dir(env);
  return roots;
}

fs::path uploads_dir(const MediaFolderRoots& roots) {
  const fs::path preferred = roots.base / kApplicationIdentifier / "uploads";
  const fs::path older = roots.base / "sivora" / "uploads";
  std::error_code ec;
  if (fs::exists(preferred, ec)) return preferred;
  if (fs::exists(older, ec)) return older;
  return preferred;
}

fs::path media_outputs_dir(const MediaFolderRoots& roots) { return roots.base / "sivora" / "outputs"; }

std::optional<fs::path> music_video_projects_dir(const MediaFolderRoots& roots) {
  if (!roots.local_app_data) return std::nullopt;
  return *roots.local_app_data / "sivora" / "projects" / "music-videos";
}

namespace {

// The last real name of what follows a URL prefix ("." parts skipped); nothing for none or "..".
std::optional<std::string> last_name(std::string_view rest) {
  std::string name;
  size_t start = 0;
  while (start <= rest.size()) {
    const size_t slash = rest.find('/', start);
    const std::string_view part =
        rest.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!part.empty() && part != ".") name = std::string(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (name.empty() || name == "..") return std::nullopt;
  return name;
}

}  // namespace

std::optional<fs::path> resolve_media_file_path(std::string_view reference, const MediaFolderRoots& roots) {
  const std::string_view trimmed = text::trim(reference);
  fs::path candidate;
  if (trimmed.starts_with(kUploadsUrlPrefix) || trimmed.starts_with(kMediaOutputsUrlPrefix)) {
    const bool uploads = trimmed.starts_with(kUploadsUrlPrefix);
    const auto name =
        last_name(trimmed.substr(uploads ? kUploadsUrlPrefix.size() : kMediaOutputsUrlPrefix.size()));
    if (!name) return std::nullopt;
    candidate = (uploads ? uploads_dir(roots) : media_outputs_dir(roots)) / *name;
  } else {
    if (trimmed.empty() || trimmed.find('\0') != std::string_view::npos) return std::nullopt;
    candidate = fs::path(std::string(trimmed));
  }
  std::error_code ec;
  const fs::path canonical = fs::canonical(candidate, ec);
  if (ec || !fs::is_regular_file(canonical, ec) || ec) return std::nullopt;

  std::vector<fs::path> folders = {media_outputs_dir(roots), uploads_dir(roots)};
  if (auto music = music_video_projects_dir(roots)) folders.push_back(*music);
  for (const auto& folder : folders) {
    const fs::path root = fs::canonical(folder, ec);
    if (ec) continue;
    if (path_is_inside(root, canonical)) return canonical;
  }
  return std::nullopt;
}

}  // namespace sivo
