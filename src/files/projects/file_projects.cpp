#include "files/projects/file_projects.h"

#include <sys/stat.h>

#include <map>
#include <set>

#include "core/confined_path.h"
#include "core/json.h"
#include "core/text.h"
#include "core/whole_file.h"
#include "files/local/file_ops.h"
#include "files/text/text_scans.h"

namespace sivo::files {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kManifest = "sivo-project.json";
constexpr size_t kSlugStop = 63;

std::string hyphens_to_spaces(std::string s) {
  for (char& c : s)
    if (c == '-') c = ' ';
  return s;
}

void default_to(json& m, const char* key, json value) {
  if (!m.contains(key)) m[key] = std::move(value);
}

std::string lossy(const fs::path& p) { return text::lossy_utf8(p.string()); }

}  // namespace

std::string project_slug(std::string_view name, int64_t now_seconds) {
  const std::string lowered = text::ascii_lower(text::trim(name));
  std::string out;
  bool separator = false;
  for (unsigned char c : lowered) {
    if (std::isalnum(c) && c < 0x80) {
      if (!out.empty() && separator) out.push_back('-');
      out.push_back(static_cast<char>(c));
      separator = false;
    } else {
      separator = true;
    }
    if (out.size() > kSlugStop) break;
  }
  while (!out.empty() && out.front() == '-') out.erase(0, 1);
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out.empty() ? "project-" + std::to_string(now_seconds) : out;
}

fs::path file_project_dir(const fs::path& root, std::string_view name, bool archived, int64_t now_seconds) {
  const std::string slug = project_slug(name, now_seconds);
  return archived ? root / ".trash" / slug : root / slug;
}

std::string free_project_name(const fs::path& folder, const std::string& base) {
  auto taken = [&folder](const std::string& name) {
    std::error_code ec;
    return fs::symlink_status(folder / name, ec).type() != fs::file_type::not_found;
  };
  if (!taken(base)) return base;
  for (int n = 2;; ++n) {
    const std::string suffix = "-" + std::to_string(n);
    // The slug stops after 63 characters: a suffix must fit inside them to make a new name.
    std::string stem = base.substr(0, std::min(base.size(), kSlugStop - suffix.size()));
    while (!stem.empty() && stem.back() == '-') stem.pop_back();
    const std::string candidate = stem + suffix;
    if (!taken(candidate)) return candidate;
  }
}

json read_project_manifest(const fs::path& project, const std::string& now_text) {
  json m = json::object();
  if (auto text = read_whole_file(project / kManifest)) {
    auto parsed = parse_json(*text);
    if (parsed && parsed->is_object()) m = std::move(*parsed);
  }
  const std::string folder = project.filename().string();
  default_to(m, "schema", "sivo.project/v1");
  default_to(m, "id", folder);
  default_to(m, "name", hyphens_to_spaces(folder));
  default_to(m, "kind", "project");
  default_to(m, "description", "");
  default_to(m, "tags", json::array());
  default_to(m, "created_at", now_text);
  default_to(m, "updated_at", now_text);
  default_to(m, "entrypoints", json::object());
  default_to(m, "dependencies", json::array());
  default_to(m, "assets", json::array());
  return m;
}

Status write_project_manifest(const fs::path& project, json m, const std::string& now_text) {
  if (!m.is_object()) m = json::object();
  const std::string folder = project.filename().string();
  m["schema"] = "sivo.project/v1";
  m["id"] = folder;
  m["updated_at"] = now_text;
  default_to(m, "created_at", now_text);
  default_to(m, "name", hyphens_to_spaces(folder));
  default_to(m, "kind", "project");
  default_to(m, "description", "");
  default_to(m, "tags", json::array());
  default_to(m, "entrypoints", json::object());
  default_to(m, "dependencies", json::array());
  default_to(m, "assets", json::array());
  const std::string text = m.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
  // Written beside and renamed over: a failed write never leaves half a manifest.
  return write_file_atomic(project / kManifest, text);
}

void collect_project_files(const fs::path& folder, std::vector<fs::path>& list, size_t limit) {
  if (list.size() >= limit) return;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec || list.size() >= limit) return;
    const fs::file_status st = it->symlink_status(ec);
    if (ec) continue;
    if (fs::is_directory(st))
      collect_project_files(it->path(), list, limit);
    else if (fs::is_regular_file(st))
      list.push_back(it->path());
  }
}

std::string asset_kind_for_path(const fs::path& path) {
  const std::string ext = text::ascii_lower(path.extension().string());
  static constexpr std::pair<std::string_view, std::string_view> kKinds[] = {
      {".png", "image"}, {".jpg", "image"},  {".jpeg", "image"}, {".webp", "image"}, {".svg", "image"},
      {".gif", "image"}, {".avif", "image"}, {".glb", "model"},  {".gltf", "model"}, {".obj", "model"},
      {".stl", "model"}, {".fbx", "model"},  {".mp4", "video"},  {".webm", "video"}, {".mov", "video"},
      {".m4v", "video"}, {".wav", "audio"},  {".mp3", "audio"},  {".ogg", "audio"},  {".flac", "audio"}};
  for (const auto& [e, kind] : kKinds)
    if (ext == e) return std::string(kind);
  return {};
}

json scan_file_project(const fs::path& project, bool archived, const std::string& now_text) {
  const json m = read_project_manifest(project, now_text);
  // The keys come one for each entry with a text path, in the entries' order.
  std::map<std::string, json> declared;
  const std::vector<std::string> keys = declared_asset_keys(m["assets"]);
  size_t next_key = 0;
  if (m["assets"].is_array())
    for (const json& a : m["assets"])
      if (a.is_object() && a.contains("path") && a["path"].is_string()) declared[keys[next_key++]] = a;
  std::error_code ec;
  fs::path canonical = fs::canonical(project, ec);
  if (ec) canonical = project;
  std::set<fs::path> taken;
  std::vector<fs::path> files;
  for (const auto& [key, entry] : declared) {
    const fs::path candidate = project / key;
    const fs::file_status st = fs::symlink_status(candidate, ec);
    if (ec || !fs::exists(st) || fs::is_directory(st) || fs::is_symlink(st)) continue;
    const fs::path c = fs::canonical(candidate, ec);
    if (ec || !path_is_inside(canonical, c) || asset_kind_for_path(c).empty()) continue;
    if (taken.insert(c).second) files.push_back(c);
  }
  std::vector<fs::path> found;
  collect_project_files(project / "assets", found, 1000);
  for (const fs::path& f : found) {
    fs::path c = fs::canonical(f, ec);
    if (ec) c = f;
    if (path_is_inside(canonical, c) && taken.insert(c).second) files.push_back(c);
  }
  std::vector<fs::path> all;
  collect_project_files(project, all, 100000);
  uint64_t size = 0;
  for (const fs::path& f : all) {
    const auto s = fs::file_size(f, ec);
    if (!ec) size += s;
  }
  const std::string id = project.filename().string();
  const std::string name = m["name"].is_string() ? m["name"].get<std::string>() : id;
  json assets = json::array();
  for (const fs::path& f : files) {
    const std::string kind = asset_kind_for_path(f);
    if (kind.empty()) continue;
    const std::string rel = f.lexically_relative(canonical).generic_string();
    json a = declared.contains(rel) ? declared[rel] : json::object();
    a["path"] = text::lossy_utf8(rel);
    a["absolute_path"] = lossy(f);
    a["project_id"] = id;
    a["project_name"] = name;
    default_to(a, "name", text::lossy_utf8(f.filename().string()));
    default_to(a, "type", kind);
    default_to(a, "role", "asset");
    default_to(a, "reusable", true);
    const auto s = fs::file_size(f, ec);
    a["size"] = ec ? 0 : s;
    assets.push_back(std::move(a));
  }
  struct stat st {};
  double mtime = 0;
  if (::stat(project.c_str(), &st) == 0 && st.st_mtim.tv_sec >= 0)
    mtime = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
  const size_t asset_count = m["assets"].is_array() ? m["assets"].size() : 0;
  return json{
      {"id", id},
      {"name", name},
      {"kind", m["kind"]},
      {"description", m["description"]},
      {"tags", m["tags"]},
      {"path", lossy(project)},
      {"manifest_path", lossy(project / kManifest)},
      {"has_manifest", fs::is_regular_file(project / kManifest, ec)},
      {"archived", archived},
      {"created_at", m["created_at"]},
      {"updated_at", m["updated_at"]},
      {"mtime", mtime},
      {"size", size},
      {"asset_count", asset_count},
      {"thumbnail", m.contains("thumbnail") && m["thumbnail"].is_string() ? m["thumbnail"] : json("")},
      {"entrypoints", m["entrypoints"]},
      {"dependencies", m["dependencies"]},
      {"reusable", m.contains("reusable") ? m["reusable"] : json(true)},
      {"assets", std::move(assets)}};
}

std::vector<json> list_live_projects(const fs::path& root, const std::string& now_text) {
  std::vector<json> out;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return out;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (name.starts_with(".") || !fs::is_directory(it->path(), ec)) continue;
    out.push_back(scan_file_project(it->path(), false, now_text));
  }
  return out;
}

}  // namespace sivo::files
