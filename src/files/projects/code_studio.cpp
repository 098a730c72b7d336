#include "files/projects/code_studio.h"

#include <algorithm>
#include <set>

#include "core/confined_path.h"
#include "core/json.h"
#include "core/text.h"
#include "core/whole_file.h"
#include "files/local/file_ops.h"

namespace sivo::files {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr int kFolderTries = 64;

json refused(std::string_view reason, std::string detail) {
  return json{{"outcome", "refused"}, {"reason", reason}, {"detail", std::move(detail)}};
}

fs::path record_of(const fs::path& root, const std::string& id) {
  return root / ".sivo-code-studio" / (id + ".json");
}

Status copy_into_place(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directories(to.parent_path(), ec);
  if (ec) return fail(to.parent_path().string() + ": " + ec.message());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) return fail(to.string() + ": " + ec.message());
  return {};
}

Status write_into(const fs::path& to, std::string_view content) {
  std::error_code ec;
  fs::create_directories(to.parent_path(), ec);
  if (ec) return fail(to.parent_path().string() + ": " + ec.message());
  if (auto w = write_file_atomic(to, content); !w) return fail(to.string() + ": " + w.error().message);
  return {};
}

// The index text, its keys in their fixed order.
std::string index_text(const CodeStudioIndex& index) {
  nlohmann::ordered_json o;
  o["schema"] = "sivo.code-studio/v1";
  o["project_id"] = index.project_id;
  o["name"] = index.name;
  o["revision"] = index.revision;
  o["editor_revision"] = index.editor_revision;
  o["files"] = index.files;
  o["updated_at"] = index.updated_at;
  o["files_root"] = index.files_root;
  return o.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

Result<std::string> validate_code_studio_project_id(std::string_view raw) {
  const std::string id(text::trim(raw));
  if (id.empty()) return fail("a project id is required");
  if (id.size() > 120) return fail("that project id is too long");
  const bool bad_char = std::any_of(id.begin(), id.end(), [](unsigned char c) {
    return !std::isalnum(c) && c != '-' && c != '_' && c != '.';
  });
  if (bad_char || id.front() == '.')
    return fail("a project id may only hold letters, digits, '-', '_' and '.'");
  return id;
}

Result<std::string> normalize_commit_path(std::string_view raw) {
  std::string path(text::trim(raw));
  std::replace(path.begin(), path.end(), '\\', '/');
  if (path.empty()) return fail("a file path is required");
  if (path.size() > 400) return fail("that file path is too long: " + path);
  if (path.find('\0') != std::string::npos) return fail("a file path may not hold a NUL byte");
  const std::string refusal = "that file path is not project-relative: " + path;
  if (path.front() == '/') return fail(refusal);
  std::string out;
  size_t start = 0;
  while (start <= path.size()) {
    const size_t end = std::min(path.find('/', start), path.size());
    const std::string piece = path.substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    if (piece == "." || piece == "..") return fail(refusal);
    out += (out.empty() ? "" : "/") + piece;
  }
  if (out.empty()) return fail(refusal);
  // The project's own index and the commit's staging folder live beside the files: a file of that
  // name would be written over by the commit's own bookkeeping, or write over it.
  const std::string first = out.substr(0, out.find('/'));
  if (first == ".sivo-project.json" || first == ".sivo-code-staging")
    return fail("that file path is the project's own bookkeeping: " + out);
  return out;
}

std::string code_studio_folder_name(std::string_view display_name) {
  std::string kept;
  for (unsigned char c : display_name)
    if (std::isalnum(c) || c == ' ' || c == '-' || c == '.' || c == '_') kept.push_back(static_cast<char>(c));
  std::string s(text::trim(kept));
  while (!s.empty() && s.front() == '.') s.erase(0, 1);
  while (!s.empty() && s.back() == '.') s.pop_back();
  s = std::string(text::trim(s));
  return s.empty() ? "Sivo project" : s;
}

std::optional<CodeStudioIndex> read_code_studio_index(const fs::path& folder) {
  const auto text = read_whole_file(folder / ".sivo-project.json");
  if (!text) return std::nullopt;
  auto parsed = parse_json(*text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json& j = *parsed;
  CodeStudioIndex index;
  auto str = [&j](const char* key, std::string& out) {
    if (!j.contains(key)) return true;
    if (!j[key].is_string()) return false;
    out = j[key].get<std::string>();
    return true;
  };
  auto num = [&j](const char* key, uint64_t& out) {
    if (!j.contains(key)) return true;
    if (!j[key].is_number_unsigned()) return false;
    out = j[key].get<uint64_t>();
    return true;
  };
  std::string schema;
  if (!str("schema", schema) || !str("project_id", index.project_id) || !str("name", index.name) ||
      !str("updated_at", index.updated_at) || !str("files_root", index.files_root) ||
      !num("revision", index.revision) || !num("editor_revision", index.editor_revision))
    return std::nullopt;
  if (j.contains("files")) {
    if (!j["files"].is_array()) return std::nullopt;
    for (const json& f : j["files"]) {
      if (!f.is_string()) return std::nullopt;
      // A stored path is checked as a commit path: a planted "../x" makes the index unreadable.
      auto normal = normalize_commit_path(f.get<std::string>());
      if (!normal || *normal != f.get<std::string>()) return std::nullopt;
      index.files.push_back(*normal);
    }
  }
  return index;
}

Result<fs::path> resolve_code_studio_folder(const fs::path& root, std::string_view raw_id,
                                            std::string_view display_name) {
  auto id = validate_code_studio_project_id(raw_id);
  if (!id) return std::unexpected(id.error());
  if (auto text = read_whole_file(record_of(root, *id))) {
    auto parsed = parse_json(*text);
    if (parsed && parsed->is_object() && parsed->contains("root") && (*parsed)["root"].is_string()) {
      // The kept place counts only inside the root, in canonical forms (a link may not lead out).
      const fs::path kept = (*parsed)["root"].get<std::string>();
      auto c_root = fs::weakly_canonical(root);
      auto c_kept = fs::weakly_canonical(kept);
      if (path_is_inside(c_root, c_kept) && c_kept != c_root) return kept;
    }
  }
  const std::string base = code_studio_folder_name(display_name);
  std::optional<fs::path> chosen;
  for (int n = 1; n <= kFolderTries && !chosen; ++n) {
    const fs::path candidate = root / (n == 1 ? base : base + " (" + std::to_string(n) + ")");
    std::error_code ec;
    if (fs::symlink_status(candidate, ec).type() == fs::file_type::not_found) {
      chosen = candidate;
    } else if (auto index = read_code_studio_index(candidate); index && index->project_id == *id) {
      chosen = candidate;
    }
  }
  if (!chosen)
    return fail("could not find a free folder for \"" + base + "\" after " + std::to_string(kFolderTries) +
                " tries");
  std::error_code ec;
  fs::create_directories(root / ".sivo-code-studio", ec);
  if (ec) return fail("could not create the project index: " + ec.message());
  const json record{{"name", display_name}, {"project_id", *id}, {"root", chosen->string()}};
  if (auto w = write_file_atomic(record_of(root, *id), record.dump(2)); !w)
    return fail("could not record where this project lives: " + w.error().message);
  return *chosen;
}

json commit_code_studio(const fs::path& root, const CommitRequest& request,
                        KeyedLocks<std::string>& folder_locks, int64_t now_seconds) {
  auto id = validate_code_studio_project_id(request.project_id);
  if (!id) return refused("bad_project_id", id.error().message);
  if (request.files.empty())
    return refused("no_files", "a commit with no files would empty the project; delete it instead");
  std::vector<std::pair<std::string, const CommitFile*>> files;
  std::set<std::string> paths;
  for (const CommitFile& f : request.files) {
    auto p = normalize_commit_path(f.path);
    if (!p) return refused("bad_path", p.error().message);
    if (!paths.insert(*p).second) return refused("duplicate_path", *p + " is in this commit twice");
    files.emplace_back(*p, &f);
  }
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return refused("no_projects_root", ec.message());
  auto folder = resolve_code_studio_folder(root, *id, request.name);
  if (!folder) return refused("no_folder", folder.error().message);
  fs::create_directories(*folder, ec);
  if (ec) return refused("no_folder", ec.message());

  // One commit of a folder at a time, from the revision check to the new index.
  const auto held = folder_locks.lock(fs::weakly_canonical(*folder).string());
  const std::optional<CodeStudioIndex> previous = read_code_studio_index(*folder);
  const uint64_t disk = previous ? previous->revision : 0;
  if (request.expected_revision != disk)
    return json{{"outcome", "revision_conflict"},
                {"root", folder->string()},
                {"disk_revision", disk},
                {"expected_revision", request.expected_revision}};
  const uint64_t revision = request.expected_revision + 1;
  const fs::path scratch = *folder / ".sivo-code-staging";
  const fs::path staging = scratch / ("rev-" + std::to_string(revision));
  const fs::path backup = scratch / ("prev-" + std::to_string(revision));
  auto discard = [&] {
    std::error_code e;
    fs::remove_all(staging, e);
    fs::remove_all(backup, e);
  };
  discard();
  for (const auto& [path, file] : files)
    if (auto w = write_into(staging / path, file->content); !w) {
      discard();
      return refused("write_failed", path + " - " + w.error().message);
    }
  std::set<std::string> to_back_up(paths);
  if (previous) to_back_up.insert(previous->files.begin(), previous->files.end());
  std::vector<std::string> backed_up;
  for (const std::string& path : to_back_up) {
    if (!fs::is_regular_file(*folder / path, ec)) continue;
    if (auto c = copy_into_place(*folder / path, backup / path); !c) {
      discard();
      return refused("backup_failed", path + " - " + c.error().message);
    }
    backed_up.push_back(path);
  }
  auto roll_back = [&] {
    std::error_code e;
    for (const std::string& path : backed_up) (void)copy_into_place(backup / path, *folder / path);
    for (const std::string& path : paths)
      if (std::find(backed_up.begin(), backed_up.end(), path) == backed_up.end())
        fs::remove(*folder / path, e);
  };
  for (const auto& [path, file] : files)
    if (auto c = copy_into_place(staging / path, *folder / path); !c) {
      roll_back();
      discard();
      return refused("publish_failed", path + " - " + c.error().message);
    }
  json removed = json::array();
  if (previous)
    for (const std::string& path : previous->files)
      if (!paths.contains(path) && fs::remove(*folder / path, ec)) removed.push_back(path);
  CodeStudioIndex index{*id,
                        request.name,
                        revision,
                        request.editor_revision,
                        std::vector<std::string>(paths.begin(), paths.end()),
                        std::to_string(std::max<int64_t>(now_seconds, 0)),
                        folder->string()};
  if (auto w = write_file_atomic(*folder / ".sivo-project.json", index_text(index)); !w) {
    roll_back();
    discard();
    return refused("manifest_failed", w.error().message);
  }
  discard();
  fs::remove(scratch, ec);  // only when empty
  return json{{"outcome", "published"}, {"root", folder->string()},
              {"revision", revision},   {"editor_revision", request.editor_revision},
              {"files", index.files},   {"removed", std::move(removed)}};
}

}  // namespace sivo::files
