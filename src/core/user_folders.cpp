#include "core/user_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/confined_path.h"
#include "core/env_table.h"
#include "core/request_context.h"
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

namespace {

// The canonical regular file a reference names: a URL prefix of `prefixes` stands for its folder
// (only the last name counts), anything else is a path. None when nothing is there.
struct UrlFolder {
  std::string_view prefix;
  fs::path folder;
};
std::optional<fs::path> canonical_media_file(std::string_view reference, const std::vector<UrlFolder>& prefixes) {
  const std::string_view trimmed = text::trim(reference);
  std::optional<fs::path> candidate;
  for (const UrlFolder& url : prefixes)
    if (trimmed.starts_with(url.prefix)) {
      const auto name = last_name(trimmed.substr(url.prefix.size()));
      if (!name) return std::nullopt;
      candidate = url.folder / *name;
      break;
    }
  if (!candidate) {
    if (trimmed.empty() || trimmed.find('\0') != std::string_view::npos) return std::nullopt;
    candidate = fs::path(std::string(trimmed));
  }
  const auto existing_file = [](const fs::path& path) -> std::optional<fs::path> {
    std::error_code ec;
    const fs::path canonical = fs::canonical(path, ec);
    if (ec || !fs::is_regular_file(canonical, ec) || ec) return std::nullopt;
    return canonical;
  };
  if (auto found = existing_file(*candidate)) return found;
  // A name that is no URL and no existing path ("photo.png", "/photo.png") is looked for in the
  // media folders, in the order of `prefixes`.
  if (std::ranges::any_of(prefixes, [&](const UrlFolder& url) { return trimmed.starts_with(url.prefix); }))
    return std::nullopt;
  const std::string_view relative = trimmed.substr(std::min(trimmed.find_first_not_of('/'), trimmed.size()));
  if (relative.empty()) return std::nullopt;
  for (const UrlFolder& url : prefixes)
    if (auto found = existing_file(url.folder / std::string(relative))) return found;
  return std::nullopt;
}

bool inside_existing(const fs::path& folder, const fs::path& file) {
  std::error_code ec;
  const fs::path root = fs::canonical(folder, ec);
  return !ec && path_is_inside(root, file);
}

}  // namespace

std::optional<fs::path> resolve_media_file_path(std::string_view reference, const MediaFolderRoots& roots) {
  const auto canonical = canonical_media_file(
      reference, {{kUploadsUrlPrefix, uploads_dir(roots)}, {kMediaOutputsUrlPrefix, media_outputs_dir(roots)}});
  if (!canonical) return std::nullopt;
  std::vector<fs::path> folders = {media_outputs_dir(roots), uploads_dir(roots)};
  if (auto music = music_video_projects_dir(roots)) folders.push_back(*music);
  for (const auto& folder : folders)
    if (inside_existing(folder, *canonical)) return canonical;
  return std::nullopt;
}

fs::path account_uploads_dir(const MediaFolderRoots& roots, int64_t account) {
  if (account == kOwnerAccountId) return uploads_dir(roots);
  return uploads_dir(roots) / "accounts" / std::to_string(account);
}

fs::path account_outputs_dir(const MediaFolderRoots& roots, int64_t account) {
  if (account == kOwnerAccountId) return media_outputs_dir(roots);
  return media_outputs_dir(roots) / "accounts" / std::to_string(account);
}

std::optional<fs::path> resolve_account_media_file_path(std::string_view reference, const MediaFolderRoots& roots,
                                                        int64_t account) {
  const std::string_view trimmed = text::trim(reference);
  if (account == kOwnerAccountId) {
    if (trimmed.starts_with(kAccountMediaUrlPrefix))
      return resolve_media_file_path(
          std::string(kMediaOutputsUrlPrefix) + std::string(trimmed.substr(kAccountMediaUrlPrefix.size())), roots);
    return resolve_media_file_path(reference, roots);
  }
  const fs::path uploads = account_uploads_dir(roots, account);
  const fs::path outputs = account_outputs_dir(roots, account);
  const auto canonical = canonical_media_file(trimmed, {{kUploadsUrlPrefix, uploads},
                                                        {kAccountMediaUrlPrefix, outputs},
                                                        {kMediaOutputsUrlPrefix, media_outputs_dir(roots)}});
  if (!canonical) return std::nullopt;
  if (inside_existing(uploads, *canonical) || inside_existing(outputs, *canonical)) return canonical;
  std::error_code ec;
  const fs::path shared = fs::canonical(media_outputs_dir(roots), ec);
  if (!ec && canonical->parent_path() == shared) return canonical;
  return std::nullopt;
}

}  // namespace sivo
