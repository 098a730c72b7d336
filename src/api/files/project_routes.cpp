#include "api/files/project_routes.h"

#include <ctime>
#include <nlohmann/json.hpp>

#include "api/common/json_body.h"
#include "api/common/route_deps.h"
#include "api/common/route_rows.h"
#include "api/files/route_kit.h"
#include "core/json.h"
#include "core/text.h"
#include "core/time.h"
#include "core/workspace_roots.h"
#include "db/stores/shared_records.h"
#include "files/local/file_ops.h"
#include "files/projects/file_projects.h"
#include "http/query_params.h"
#include "server/blocking_work.h"

namespace sivo::api::files {
namespace {

namespace fs = std::filesystem;
namespace sf = sivo::files;
using nlohmann::json;

constexpr const char* kSkeleton[] = {"source",       "assets/images", "assets/models", "assets/audio",
                                     "assets/video", "world",         "builds",        "exports",
                                     "references",   "previews",      "tests"};

struct Now {
  int64_t seconds;
  std::string text;
  std::string stamp;  // %Y%m%d-%H%M%S
};
Now now(const Clock& clock) {
  const auto t = clock.system_now();
  const std::time_t c = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&c, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  return {unix_seconds(t), utc_now_rfc3339(t), stamp};
}

// Newest first by `mtime`; equal times keep the listing's order.
void newest_first(std::vector<json>& projects) {
  std::stable_sort(projects.begin(), projects.end(), [](const json& a, const json& b) {
    const bool an = a.contains("mtime") && a["mtime"].is_number(),
               bn = b.contains("mtime") && b["mtime"].is_number();
    if (an != bn) return an;
    return an && a["mtime"].get<double>() > b["mtime"].get<double>();
  });
}

http::Response list(const http::Request& request, const FilesDeps& deps) {
  const Now t = now(*deps.clock);
  const fs::path root = file_projects_root(*deps.env);
  const fs::path trash = root / ".trash";
  std::error_code ec;
  fs::create_directories(trash, ec);
  std::vector<json> live = sf::list_live_projects(root, t.text);
  std::vector<json> archived;
  const std::string wanted = http::QueryParams(request.query).get("include_archived").value_or("");
  if (wanted == "1" || wanted == "true" || wanted == "yes")
    for (fs::directory_iterator it(trash, ec), end; !ec && it != end; it.increment(ec))
      if (fs::is_directory(it->symlink_status(ec)))
        archived.push_back(sf::scan_file_project(it->path(), true, t.text));
  newest_first(live);
  newest_first(archived);
  // The gallery offers assets for reuse, so one its project marked "reusable": false stays out.
  json gallery = json::array();
  for (const json& p : live)
    if (p.contains("assets") && p["assets"].is_array())
      for (json& a : db::skip_unreusable_assets(p["assets"])) gallery.push_back(std::move(a));
  const size_t gallery_count = gallery.size();
  return answer({{"schema", "sivo.project-library/v1"},
                 {"root", root.string()},
                 {"projects_root", root.string()},
                 {"trash_root", trash.string()},
                 {"counts",
                  {{"projects", live.size()},
                   {"archived", archived.size()},
                   {"gallery", gallery_count},
                   {"assets", gallery_count}}},
                 {"projects", live},
                 {"archived", archived},
                 {"gallery", std::move(gallery)}});
}

// Copies folders and regular files depth first; links and other entries are left behind, so a
// link never carries a file from outside into the copy. The first error ends the copy.
Status copy_project_tree(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directories(to, ec);
  if (ec) return fail(ec.message());
  for (fs::directory_iterator it(from, ec), end; it != end; it.increment(ec)) {
    if (ec) return fail(ec.message());
    const fs::file_status st = it->symlink_status(ec);
    if (ec) return fail(ec.message());
    const fs::path target = to / it->path().filename();
    if (fs::is_directory(st)) {
      if (auto copied = copy_project_tree(it->path(), target); !copied) return copied;
    } else if (fs::is_regular_file(st)) {
      fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing, ec);
      if (ec) return fail(ec.message());
    }
  }
  if (ec) return fail(ec.message());
  return {};
}

http::Response clone(const std::string& id, const json& body, const FilesDeps& deps) {
  const Now t = now(*deps.clock);
  const fs::path root = file_projects_root(*deps.env);
  const fs::path source = sf::file_project_dir(root, id, false, t.seconds);
  std::error_code ec;
  if (!fs::is_directory(source, ec)) return answer({{"detail", "Project not found"}}, 404);
  json manifest = sf::read_project_manifest(source, t.text);
  const std::string fallback =
      (manifest["name"].is_string() ? manifest["name"].get<std::string>() : id) + " copy";
  std::string name(text::trim(common::string_member(body, "name").value_or("")));
  if (name.empty()) name = std::string(text::trim(fallback));
  const std::string base = sf::project_slug(common::string_member(body, "id").value_or(name), t.seconds);
  const fs::path target = root / sf::free_project_name(root, base);
  if (auto copied = copy_project_tree(source, target); !copied)
    return answer({{"ok", false}, {"detail", copied.error().message}});
  manifest["name"] = name;
  manifest["created_at"] = t.text;
  manifest["source"] = {{"reused_from", id}};
  (void)sf::write_project_manifest(target, manifest, t.text);
  return answer(
      {{"ok", true}, {"reused_from", id}, {"project", sf::scan_file_project(target, false, t.text)}});
}

http::Response create(const json& body, const FilesDeps& deps) {
  const Now t = now(*deps.clock);
  const fs::path root = file_projects_root(*deps.env);
  const std::string name(text::trim(common::string_member(body, "name").value_or("Untitled project")));
  const std::string base = sf::project_slug(common::string_member(body, "id").value_or(name), t.seconds);
  std::error_code ec;
  fs::create_directories(root, ec);
  const fs::path folder = root / sf::free_project_name(root, base);
  fs::create_directories(folder, ec);
  if (ec) return answer({{"ok", false}, {"detail", ec.message()}});
  for (const char* sub : kSkeleton) fs::create_directories(folder / sub, ec);
  json manifest = body.is_object() ? body : json::object();
  manifest["name"] = name;
  if (!manifest.contains("kind") || !manifest["kind"].is_string() ||
      manifest["kind"].get<std::string>().empty())
    manifest["kind"] = "project";
  if (auto written = sf::write_project_manifest(folder, manifest, t.text); !written)
    return answer({{"ok", false}, {"detail", written.error().message}});
  (void)sf::write_file_atomic(
      folder / "README.md",
      "# " + name + "\n\n" + common::string_member(body, "description").value_or("Sivo project bundle.") + "\n");
  return answer({{"ok", true}, {"project", sf::scan_file_project(folder, false, t.text)}});
}

http::Response update(const std::string& id, const json& body, const FilesDeps& deps) {
  const Now t = now(*deps.clock);
  const fs::path folder = sf::file_project_dir(file_projects_root(*deps.env), id, false, t.seconds);
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return answer({{"detail", "Project not found"}}, 404);
  json manifest = sf::read_project_manifest(folder, t.text);
  for (const char* key : {"name", "kind", "description", "thumbnail", "reusable", "tags", "assets",
                          "dependencies", "entrypoints", "source"})
    if (body.is_object() && body.contains(key)) manifest[key] = body[key];
  if (auto written = sf::write_project_manifest(folder, manifest, t.text); !written)
    return answer({{"ok", false}, {"detail", written.error().message}});
  return answer({{"ok", true}, {"project", sf::scan_file_project(folder, false, t.text)}});
}

http::Response archive(const std::string& id, const FilesDeps& deps) {
  const Now t = now(*deps.clock);
  const fs::path root = file_projects_root(*deps.env);
  const fs::path folder = sf::file_project_dir(root, id, false, t.seconds);
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return answer({{"detail", "Project not found"}}, 404);
  fs::create_directories(root / ".trash", ec);
  // Two archives of one project within a second get different folders.
  const std::string stamped = sf::project_slug(folder.filename().string() + "-" + t.stamp, t.seconds);
  const fs::path target = root / ".trash" / sf::free_project_name(root / ".trash", stamped);
  if (auto moved = sf::move_entry(folder, target); !moved)
    return answer({{"ok", false}, {"detail", moved.error().message}});
  return answer({{"ok", true},
                 {"archived", id},
                 {"archive_id", target.filename().string()},
                 {"recoverable", true},
                 {"path", target.string()}});
}

http::Response restore(const std::string& id, const json& body, const FilesDeps& deps) {
  const Now t = now(*deps.clock);
  const fs::path root = file_projects_root(*deps.env);
  const fs::path archived = sf::file_project_dir(root, id, true, t.seconds);
  std::error_code ec;
  if (!fs::is_directory(archived, ec)) return answer({{"detail", "Archived project not found"}}, 404);
  const json manifest = sf::read_project_manifest(archived, t.text);
  std::string wished = id;
  if (auto given = common::string_member(body, "id"))
    wished = *given;
  else if (manifest["id"].is_string())
    wished = manifest["id"].get<std::string>();
  const fs::path folder = root / sf::free_project_name(root, sf::project_slug(wished, t.seconds));
  if (auto moved = sf::move_entry(archived, folder); !moved)
    return answer({{"ok", false}, {"detail", moved.error().message}});
  (void)sf::write_project_manifest(folder, manifest, t.text);
  return answer({{"ok", true}, {"restored", id}, {"project", sf::scan_file_project(folder, false, t.text)}});
}

std::string id_of(const http::Request& request) { return std::string(request.param("id").value_or("")); }

http::Response serve_create(const json& body, const http::Request&, const FilesDeps& deps) {
  return create(body, deps);
}
http::Response serve_update(const json& body, const http::Request& request, const FilesDeps& deps) {
  return update(id_of(request), body, deps);
}
http::Response serve_restore(const json& body, const http::Request& request, const FilesDeps& deps) {
  return restore(id_of(request), body, deps);
}
http::Response serve_clone(const json& body, const http::Request& request, const FilesDeps& deps) {
  return clone(id_of(request), body, deps);
}
http::Response serve_archive(const http::Request& request, const FilesDeps& deps) {
  return archive(id_of(request), deps);
}

}  // namespace

server::RouteTable project_routes(const std::shared_ptr<const FilesDeps>& deps) {
  using common::with_deps;
  const auto access = server::RouteAccess::owner_sign_in;
  const common::PlainRow rows[] = {
      {"GET", "/files/projects", with_deps(deps, on_pool<list>)},
      {"POST", "/files/projects", with_deps(deps, on_pool_with_body<serve_create>)},
      {"PUT", "/files/projects/{id}", with_deps(deps, on_pool_with_body<serve_update>)},
      {"DELETE", "/files/projects/{id}", with_deps(deps, on_pool<serve_archive>)},
      {"POST", "/files/projects/{id}/restore", with_deps(deps, on_pool_with_body<serve_restore>)},
      {"POST", "/files/projects/{id}/clone", with_deps(deps, on_pool_with_body<serve_clone>)},
  };
  return common::rows_with_access(access, rows);
}

}  // namespace sivo::api::files
