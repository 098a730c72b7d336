#include "operator/jobs/job_artifacts.h"

#include <algorithm>
#include <chrono>
#include <set>

#include "core/confined_path.h"
#include "core/private_temp.h"
#include "core/text.h"
#include "core/user_folders.h"
#include "core/workspace_roots.h"
#include "db/database.h"
#include "http/percent_decode.h"
#include "operator/run/operator_services.h"
#include "server/app_state.h"

namespace sivo::operator_ {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kWalkedFolders[] = {"assets", "asset", "static", "public", "media",
                                               "images", "img",   "css",    "js"};

struct Copying {
  fs::path root;  // canonical
  fs::path staging;
  std::set<std::string> taken;
  uint64_t bytes = 0;
};

enum class Copied { copied, skipped, error };

Copied copy_artifact_file(Copying& c, const fs::path& source, std::string& name) {
  std::error_code ec;
  const fs::file_status own = fs::symlink_status(source, ec);
  if (ec || !fs::is_regular_file(own)) return Copied::skipped;
  const uint64_t size = fs::file_size(source, ec);
  if (ec || size > kArtifactFileByteCap) return Copied::skipped;
  // The snapshot as a whole is bounded too, so a job cannot fill the disk with copies.
  if (c.bytes + size > kArtifactSnapshotByteCap) return Copied::skipped;
  const fs::path canonical = fs::canonical(source, ec);
  if (ec) return Copied::error;
  if (!path_is_inside(c.root, canonical) || canonical == c.root) return Copied::skipped;
  std::string relative = canonical.lexically_relative(c.root).generic_string();
  std::replace(relative.begin(), relative.end(), '\\', '/');
  const auto checked = resolve_preview_index_html(relative);
  if (relative.empty() || !checked || *checked != relative) return Copied::skipped;
  if (!c.taken.insert(relative).second) return Copied::skipped;
  const fs::path target = c.staging / relative;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return Copied::error;
  fs::copy_file(canonical, target, fs::copy_options::overwrite_existing, ec);
  if (ec) return Copied::error;
  c.bytes += size;
  name = relative;
  return Copied::copied;
}

// The root must lie strictly inside an allowed folder and never be, hold or lie in the data folder.
bool root_allowed(const ArtifactPlaces& places, const fs::path& root) {
  std::error_code ec;
  if (!places.data_dir.empty()) {
    const fs::path data = fs::weakly_canonical(places.data_dir, ec);
    if (!ec && (path_is_inside(data, root) || path_is_inside(root, data))) {
      // Only the data folder's private temporary folder, where builds run, may hold a root.
      bool in_temp = false;
      for (const auto& allowed : places.allowed_roots) {
        const fs::path base = fs::weakly_canonical(allowed, ec);
        if (!ec && path_is_inside(data, base) && path_is_inside(base, root) && root != base) in_temp = true;
      }
      if (!in_temp) return false;
    }
  }
  for (const auto& allowed : places.allowed_roots) {
    const fs::path base = fs::weakly_canonical(allowed, ec);
    if (!ec && path_is_inside(base, root) && root != base) return true;
  }
  return false;
}

}  // namespace

fs::path swarm_artifacts_dir(const fs::path& artifacts_root, uint64_t job_id) {
  return artifacts_root / std::to_string(job_id);
}

std::optional<fs::path> resolve_preview_entry_file(const std::vector<std::string>& paths) {
  for (const auto& p : paths) {
    const fs::path path(p);
    if (path.is_absolute() && text::ascii_lower(path.filename().string()) == "index.html")
      return path.parent_path();
  }
  for (const auto& p : paths) {
    const fs::path path(p);
    if (!path.is_absolute()) continue;
    std::error_code ec;
    if (fs::is_directory(path, ec)) return path;
    return path.parent_path();
  }
  return std::nullopt;
}

std::optional<std::string> resolve_preview_index_html(std::string_view request_path) {
  const auto decoded = http::percent_decode_utf8(request_path);
  if (!decoded) return std::nullopt;
  std::string_view rest = *decoded;
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  rest = text::trim(rest);
  std::vector<std::string> kept;
  size_t start = 0;
  while (start <= rest.size()) {
    size_t end = rest.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = rest.size();
    const std::string_view part = rest.substr(start, end - start);
    if (part == "..") return std::nullopt;
    if (part.size() >= 2 && part[1] == ':') return std::nullopt;  // a drive
    if (!part.empty() && part != ".") kept.emplace_back(part);
    start = end + 1;
  }
  if (kept.empty()) return "index.html";
  std::string out = kept.front();
  for (size_t i = 1; i < kept.size(); ++i) out += "/" + kept[i];
  return out;
}

std::vector<std::string> snapshot_job_artifacts(const ArtifactPlaces& places, uint64_t job_id,
                                                const std::vector<std::string>& changed_files) {
  const auto found = resolve_preview_entry_file(changed_files);
  if (!found) return {};
  std::error_code ec;
  Copying c;
  c.root = fs::canonical(*found, ec);
  if (ec || !root_allowed(places, c.root)) return {};
  const fs::path target = swarm_artifacts_dir(places.artifacts_root, job_id);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  c.staging = fs::path(target.string() + ".tmp-" + std::to_string(millis.count()));
  fs::remove_all(c.staging, ec);
  fs::create_directories(c.staging, ec);
  if (ec) return {};

  std::vector<std::string> names;
  std::string name;
  for (const auto& file : changed_files)
    if (copy_artifact_file(c, fs::path(file), name) == Copied::copied) names.push_back(name);
  if (copy_artifact_file(c, c.root / "index.html", name) == Copied::copied) names.push_back(name);

  std::vector<std::string> walked;
  bool keep_walk = true;
  bool stop = false;
  for (const auto folder : kWalkedFolders) {
    if (stop) break;
    const fs::path dir = c.root / folder;
    if (!fs::is_directory(fs::symlink_status(dir, ec))) continue;
    for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_symlink(ec) || it->is_directory(ec)) continue;
      const Copied copied = copy_artifact_file(c, it->path(), name);
      if (copied == Copied::error) {
        keep_walk = false;
        stop = true;
        break;
      }
      if (copied == Copied::copied) walked.push_back(name);
      if (c.taken.size() >= kArtifactWalkNameCap) {
        stop = true;
        break;
      }
    }
    ec.clear();
  }
  if (keep_walk) names.insert(names.end(), walked.begin(), walked.end());

  if (names.empty()) {
    fs::remove_all(c.staging, ec);
    return {};
  }
  fs::create_directories(target.parent_path(), ec);
  fs::remove_all(target, ec);
  fs::rename(c.staging, target, ec);
  if (ec) {
    fs::remove_all(c.staging, ec);
    return {};
  }
  std::sort(names.begin(), names.end());
  return names;
}

ArtifactPlaces node_artifact_places(server::AppState& state) {
  const std::shared_ptr<OperatorServices> services = operator_services(state);
  const Env& env = services->environment();
  ArtifactPlaces places;
  places.data_dir = services->data_dir;
  if (places.data_dir.empty() && state.database && !state.database->is_in_memory())
    places.data_dir = fs::path(state.database->path()).parent_path();
  const auto user = user_data_folder(env);
  places.artifacts_root = user ? *user / "sivora" / "swarm_artifacts" : places.data_dir / "swarm_artifacts";
  places.allowed_roots = list_workspace_roots(WorkspaceAccess::write, env);
  if (!places.data_dir.empty()) places.allowed_roots.push_back(places.data_dir / kPrivateTempFolderName);
  return places;
}

namespace {

void search_newest_web_file(const fs::path& folder, int depth,
                            std::optional<std::pair<fs::file_time_type, fs::path>>& best) {
  if (depth > 8) return;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (const fs::directory_entry& entry : it) {
    std::error_code kind_ec;
    if (entry.is_directory(kind_ec) && !entry.is_symlink(kind_ec)) {
      search_newest_web_file(entry.path(), depth + 1, best);
      continue;
    }
    const std::string ext = text::ascii_lower(entry.path().extension().string());
    if (ext != ".html" && ext != ".htm" && ext != ".js" && ext != ".css") continue;
    std::error_code time_ec;
    const fs::file_time_type when = entry.last_write_time(time_ec);
    if (time_ec) continue;
    if (!best || when > best->first) best = std::pair{when, entry.path()};
  }
}

}  // namespace

std::optional<fs::path> newest_web_file(const fs::path& folder) {
  std::optional<std::pair<fs::file_time_type, fs::path>> best;
  search_newest_web_file(folder, 0, best);
  if (!best) return std::nullopt;
  return best->second;
}

void fill_fallback_changed_file(OperatorResult& result, const fs::path& worktrees_dir) {
  if (!result.files_changed.empty()) return;
  const std::string status = text::ascii_lower(result.status);
  if (status != "timeout" && status != "incomplete" && status != "partial" && status != "error" &&
      status != "failed")
    return;
  if (std::optional<fs::path> found = newest_web_file(worktrees_dir))
    result.files_changed = {found->string()};
}

}  // namespace sivo::operator_
