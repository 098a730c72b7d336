#include "operator/run/repo_root.h"

#include <fmt/format.h>

#include <array>
#include <system_error>

#include "core/hash.h"
#include "core/log.h"
#include "core/text.h"
#include "operator/text/file_intent.h"
#include "operator/text/request/aims.h"

namespace sivo::operator_ {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> canonical_of(const fs::path& path) {
  std::error_code ec;
  fs::path real = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return real;
}

bool holds(const fs::path& folder, const char* name) {
  std::error_code ec;
  return fs::exists(folder / name, ec);
}

// The nearest checkout of this program's source at or above `start`, canonical.
std::optional<fs::path> own_checkout_above(const fs::path& start) {
  for (fs::path dir = start; !dir.empty(); dir = dir.parent_path()) {
    if (is_app_source_root(dir))
      if (std::optional<fs::path> real = canonical_of(dir)) return real;
    if (dir == dir.parent_path()) break;
  }
  return std::nullopt;
}

std::optional<fs::path> own_source_tree(const RepoRootPlaces& places) {
  if (!places.own_source_root || !is_app_source_root(*places.own_source_root)) return std::nullopt;
  return canonical_of(*places.own_source_root);
}

bool is_system_folder(const std::string& path) {
  constexpr std::array<std::string_view, 6> kSystem = {"/proc", "/sys", "/dev", "/run", "/boot", "/etc"};
  for (std::string_view system : kSystem)
    if (path == system || path.starts_with(std::string(system) + "/")) return true;
  return false;
}

size_t named_components(const fs::path& path) {
  size_t names = 0;
  for (const fs::path& part : path)
    if (part != path.root_name() && part != path.root_directory() && !part.empty()) ++names;
  return names;
}

bool has_parent_step(const fs::path& path) {
  for (const fs::path& part : path)
    if (part == "..") return true;
  return false;
}

// The first folder the request names that can be a project's root.
std::optional<fs::path> named_project_folder(std::string_view core, const RepoRootPlaces& places) {
  std::optional<fs::path> home_real;
  if (!places.home.empty()) home_real = canonical_of(places.home);
  for (const std::string& mention : extract_path_mentions_trimmed(core)) {
    fs::path path;
    if (mention.starts_with("~/")) {
      if (places.home.empty()) continue;
      path = places.home / mention.substr(2);
    } else {
      path = mention;
    }
    std::error_code ec;
    if (!path.is_absolute() || has_parent_step(path) || !fs::is_directory(path, ec)) continue;
    const std::optional<fs::path> real = canonical_of(path);
    if (!real || is_system_folder(real->string()) || named_components(*real) < 2) continue;
    if ((!places.home.empty() && *real == places.home) || (home_real && *real == *home_real)) continue;
    return real;
  }
  return std::nullopt;
}

}  // namespace

fs::path code_task_scratch_folder(std::string_view core_request, const fs::path& scratch_base) {
  std::string bytes(core_request);
  bytes += '\xff';
  return scratch_base / fmt::format("sivo-code-task-{:016x}", hash::siphash13_zero_key(bytes));
}

std::optional<fs::path> resolve_target_repo_root(std::string_view request, const RequestRead& read,
                                                 const RepoRootPlaces& places) {
  // The run's request, its heading stripped where the run started.
  const std::string_view core = request;
  if (request_aims_at_own_source(core, read)) {
    // Work on this program's own source stays in a checkout of it; it never falls back to a
    // scratch folder.
    if (places.working_folder) {
      if (std::optional<fs::path> checkout = own_checkout_above(*places.working_folder)) return checkout;
      if (holds(*places.working_folder, ".git") || holds(*places.working_folder, "Cargo.toml"))
        return places.working_folder;
    }
    return own_source_tree(places);
  }
  if (std::optional<fs::path> named = named_project_folder(core, places)) return named;
  if (places.scratch_base.empty()) return std::nullopt;
  const fs::path scratch = code_task_scratch_folder(core, places.scratch_base);
  log::out(fmt::format("[SandboxDbg] fallback ctx_len={} -> {}", core.size(), scratch.string()));
  std::error_code ec;
  fs::create_directories(scratch, ec);
  if (!fs::is_directory(scratch, ec)) return std::nullopt;
  return scratch;
}

std::optional<fs::path> code_task_repo_root(const std::optional<std::string>& project_dir,
                                            std::string_view core_request, const RequestRead& read,
                                            const fs::path& build_workspace, const RepoRootPlaces& places) {
  const bool own_source = request_aims_at_own_source(core_request, read);
  if (project_dir && !text::trim(*project_dir).empty() && !own_source)
    if (std::optional<fs::path> given = canonical_of(std::string(text::trim(*project_dir)))) return given;
  if (project_dir || own_source) {
    const fs::path workspace = canonical_of(build_workspace).value_or(build_workspace);
    if (std::optional<fs::path> checkout = own_checkout_above(workspace)) return checkout;
    if (holds(workspace, ".git") || holds(workspace, "Cargo.toml")) return workspace;
    // Only a request about this program's own source may be sent to its source tree.
    if (own_source) return own_source_tree(places);
    return std::nullopt;
  }
  return resolve_target_repo_root(core_request, read, places);
}

}  // namespace sivo::operator_
