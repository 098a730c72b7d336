#include "files/paths/path_rule.h"

#include <algorithm>
#include <array>

#include "core/confined_path.h"
#include "core/text.h"

namespace sivo::files {

namespace fs = std::filesystem;

namespace {

// The data folder's subfolders a client may reach; everything else in it (the database and its
// journal files, key, token and secret files, the browser profile) is private.
constexpr std::array<std::string_view, 3> kOpenDataFolders = {"uploads", "outputs", "models"};

// Folders of the home folder that hold keys, credentials or browser sessions.
constexpr std::array<std::string_view, 9> kPrivateHomeFolders = {".ssh",
                                                                 ".gnupg",
                                                                 ".local/share/keyrings",
                                                                 ".pki",
                                                                 ".mozilla",
                                                                 ".config/chromium",
                                                                 ".config/google-chrome",
                                                                 ".config/BraveSoftware",
                                                                 ".config/microsoft-edge"};

bool changes_files(WorkspaceAccess access) {
  return access == WorkspaceAccess::write || access == WorkspaceAccess::remove ||
         access == WorkspaceAccess::upload || access == WorkspaceAccess::worktree ||
         access == WorkspaceAccess::execute;
}

// "%2e", "%2f", "%5c" and "%00" in any letter case.
bool holds_encoded_escape(std::string_view s) {
  for (size_t i = 0; i + 2 < s.size(); ++i) {
    if (s[i] != '%') continue;
    const std::string code = text::ascii_lower(s.substr(i + 1, 2));
    if (code == "2e" || code == "2f" || code == "5c" || code == "00") return true;
  }
  return false;
}

fs::path canonical_or_lexical(const fs::path& p) {
  auto c = canonicalize_lenient(p.lexically_normal());
  return c ? *c : p.lexically_normal();
}

}  // namespace

Result<fs::path> normalize_workspace_path(std::string_view text, const fs::path& projects_root) {
  fs::path written{std::string(text)};
  if (written.is_relative()) written = projects_root / written;
  fs::path out = "/";
  bool any = false;
  for (const auto& part : written.relative_path()) {
    if (part == "..") return fail("path traversal is not allowed");
    if (part.empty() || part == ".") continue;
    out /= part;
    any = true;
  }
  if (!any) return fail("path is empty");
  return out;
}

Result<fs::path> canonicalize_lenient(const fs::path& path) {
  std::error_code ec;
  // An entry that exists as a link counts as existing, so a dangling link is resolved (and fails)
  // rather than appended as a name a later write would follow.
  auto exists = [](const fs::path& p) {
    std::error_code e;
    return fs::symlink_status(p, e).type() != fs::file_type::not_found && !e;
  };
  if (exists(path)) {
    fs::path c = fs::canonical(path, ec);
    if (ec) return fail("cannot canonicalize path: " + ec.message());
    return c;
  }
  std::vector<fs::path> missing;
  fs::path base = path;
  while (!base.empty() && base != base.root_path() && !exists(base)) {
    missing.push_back(base.filename());
    base = base.parent_path();
  }
  fs::path out;
  if (base.empty() || base == base.root_path()) {
    out = "/";
  } else {
    out = fs::canonical(base, ec);
    if (ec) return fail("cannot canonicalize existing parent: " + ec.message());
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) out /= *it;
  return out;
}

std::vector<fs::path> private_locations(const PathRule& rule) {
  std::vector<fs::path> out;
  if (!rule.data_dir.empty()) out.push_back(canonical_or_lexical(rule.data_dir));
  const fs::path home = home_folder(*rule.env);
  for (std::string_view folder : kPrivateHomeFolders) out.push_back(canonical_or_lexical(home / folder));
  return out;
}

Result<AllowedPath> resolve_workspace_path(std::string_view raw, WorkspaceAccess access,
                                           const PathRule& rule) {
  const Env& env = *rule.env;
  const std::string_view given = text::trim(raw);
  if (given.empty()) return fail("path is required");
  if (given.find('\0') != std::string_view::npos) return fail("path contains a NUL byte");
  if (!text::is_valid_utf8(given)) return fail("path is not valid UTF-8");
  if (holds_encoded_escape(given)) return fail("path holds an encoded dot, slash or NUL");
  std::string expanded(given);
  const fs::path home = home_folder(env);
  if (expanded == "~")
    expanded = home.string();
  else if (expanded.starts_with("~/"))
    expanded = (home / expanded.substr(2)).string();
  auto normal = normalize_workspace_path(expanded, file_projects_root(env));
  if (!normal) return std::unexpected(normal.error());
  auto candidate = canonicalize_lenient(*normal);
  if (!candidate) return std::unexpected(candidate.error());

  const bool changing = changes_files(access);
  const fs::path canonical_home = canonical_or_lexical(home);
  bool inside = false;
  const std::vector<fs::path> shared = shared_temporary_roots(env);
  for (const fs::path& root : list_workspace_roots(access, env)) {
    if (!rule.shared_temporary_roots && std::ranges::find(shared, root) != shared.end()) continue;
    auto c = canonicalize_lenient(root.lexically_normal());
    if (!c) continue;
    // The file-system root and the home folder are never where files may be changed wholesale.
    if (changing && (*c == "/" || *c == canonical_home)) continue;
    if (path_is_inside(*c, *candidate)) {
      inside = true;
      break;
    }
  }
  if (!inside) return fail("path is outside the allowed SIVO workspace roots: " + candidate->string());
  const std::vector<fs::path> denied = private_locations(rule);
  for (size_t i = 0; i < denied.size(); ++i) {
    bool refused = changing && path_is_inside(*candidate, denied[i]);
    if (path_is_inside(denied[i], *candidate)) {
      refused = true;
      // The data folder (first when given) opens its uploads, outputs and models folders.
      if (i == 0 && !rule.data_dir.empty())
        for (std::string_view open : kOpenDataFolders)
          if (path_is_inside(denied[i] / open, *candidate)) refused = false;
    }
    if (refused) return fail("path is a private location of this device: " + candidate->string());
  }
  return AllowedPath(std::move(*candidate));
}

bool is_protected_folder(const AllowedPath& path, const PathRule& rule) {
  const Env& env = *rule.env;
  const fs::path& p = path.path();
  if (p == "/") return true;
  for (const fs::path& fixed : {home_folder(env), workspace_repo_root(env)})
    if (p == canonical_or_lexical(fixed)) return true;
  for (const fs::path& root : list_workspace_roots(WorkspaceAccess::remove, env)) {
    auto c = canonicalize_lenient(root.lexically_normal());
    if (c && *c == p) return true;
  }
  return false;
}

}  // namespace sivo::files
