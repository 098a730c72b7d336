#include "api/files/bootstrap_routes.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>

#include "api/common/json_body.h"
#include "api/common/route_deps.h"
#include "api/files/route_kit.h"
#include "core/json.h"
#include "core/text.h"
#include "core/time.h"
#include "core/workspace_roots.h"
#include "db/settings_document.h"
#include "db/settings_store.h"
#include "files/local/file_ops.h"
#include "files/projects/bootstrap.h"
#include "files/projects/file_projects.h"
#include "server/blocking_work.h"

namespace sivo::api::files {
namespace {

namespace fs = std::filesystem;
namespace sf = sivo::files;
using nlohmann::json;

// Appends `entry` (with the next id) to the account's workspace list under the list's lock; an
// entry whose `path` the list holds already is not added again. A stored list that does not read
// as one is kept aside under its own key before a new list starts. The entry as stored.
json add_workspace(const FilesDeps& deps, int64_t account, json entry) {
  if (!deps.db || !deps.settings_locks) return entry;
  (void)db::update_setting_document(
      *deps.db, *deps.settings_locks, account, "workspaces", [&](json& list) -> Status {
        if (!list.is_array()) {
          if (auto raw = db::read_setting_row(*deps.db, account, "workspaces"); raw && !raw->empty())
            (void)db::upsert_setting(
                *deps.db, nullptr, account,
                "workspaces_unreadable_" + std::to_string(unix_seconds(deps.clock->system_now())),
                *raw);
          list = json::array();
        }
        for (const json& kept : list)
          if (kept.is_object() && entry.contains("path") && kept.contains("path") && kept["path"] == entry["path"])
            return {};
        entry["id"] = next_workspace_id(list);
        list.push_back(entry);
        return {};
      });
  return entry;
}

http::Response list_workspaces(int64_t account, const FilesDeps& deps) {
  json list = deps.db ? db::read_setting_document(*deps.db, account, "workspaces") : json();
  return http::Response::json(200, dump_json(list.is_array() ? list : json::array()));
}

http::Response bootstrap(const json& body, const FilesDeps& deps) {
  auto text_of = [&body](const char* key, const char* fallback) {
    return common::string_member(body, key).value_or(fallback);
  };
  const std::string kind = text::ascii_lower(text::trim(text_of("kind", "website")));
  const std::string name(text::trim(text_of("name", "Sivo Project")));
  const std::string display = name.empty() ? "Sivo Project" : name;
  std::string slug = sf::bootstrap_slug(name);
  if (slug.empty()) slug = "sivo-project";
  const fs::path root = file_projects_root(*deps.env);
  std::error_code ec;
  fs::create_directories(root, ec);
  // A name used before gets a folder of its own: edits to the earlier starter stay.
  const fs::path folder = root / sf::free_project_name(root, slug);
  auto files = sf::starter_files(kind, display, deps.ui_folder / "vendor/lib/three");
  if (!files) return answer({{"ok", false}, {"detail", files.error().message}, {"path", folder.string()}});
  fs::create_directories(folder, ec);
  if (ec) return answer({{"ok", false}, {"detail", ec.message()}, {"path", folder.string()}});
  json written = json::array();
  for (const sf::StarterFile& f : *files) {
    const fs::path file = folder / f.path;
    fs::create_directories(file.parent_path(), ec);
    if (auto w = sf::write_file_atomic(file, f.content); !w)
      return answer({{"ok", false}, {"detail", w.error().message}, {"path", file.string()}});
    written.push_back(file.string());
  }
  add_workspace(deps, 1, json{{"name", name}, {"path", folder.string()}, {"kind", kind}});
  return answer({{"ok", true},
                 {"kind", kind},
                 {"name", name},
                 {"path", folder.string()},
                 {"files", std::move(written)},
                 {"open_hint", fs::exists(folder / "index.html", ec) ? "preview" : "editor"}});
}

http::Response serve_bootstrap(const json& body, const http::Request&, const FilesDeps& deps) {
  return bootstrap(body, deps);
}

http::Response serve_workspaces(const http::Request& request, const FilesDeps& deps) {
  return list_workspaces(std::max<int64_t>(request.context.account_id, 1), deps);
}

http::Response serve_new_workspace(const json& body, const http::Request& request, const FilesDeps& deps) {
  const std::string name(text::trim(body.is_object() && body.contains("name") && body["name"].is_string()
                                        ? body["name"].get<std::string>()
                                        : std::string("Workspace")));
  const json stored =
      add_workspace(deps, std::max<int64_t>(request.context.account_id, 1), json{{"name", name}});
  return http::Response::json(200, dump_json(json{{"id", stored.value("id", 0)}, {"name", name}}));
}

}  // namespace

int64_t next_workspace_id(const json& list) {
  std::optional<int64_t> top;
  if (list.is_array())
    for (const json& kept : list) {
      if (!kept.is_object() || !kept.contains("id")) continue;
      const json& id = kept["id"];
      // An id past the signed range is no id this list can count on.
      if (!id.is_number_integer() || (id.is_number_unsigned() && id.get<uint64_t>() > INT64_MAX)) continue;
      top = std::max(top.value_or(INT64_MIN), id.get<int64_t>());
    }
  if (!top) return 1;
  return *top == INT64_MAX ? *top : *top + 1;
}

server::RouteTable bootstrap_routes(const std::shared_ptr<const FilesDeps>& deps) {
  return {
      {.method = "POST",
       .path = "/api/rarerorid/projects/bootstrap",
       .handler = common::with_deps(deps, on_pool_with_body<serve_bootstrap>),
       .access = server::RouteAccess::owner_sign_in},
      {.method = "GET", .path = "/workspaces", .handler = common::with_deps(deps, on_pool<serve_workspaces>)},
      {.method = "POST",
       .path = "/workspaces",
       .handler = common::with_deps(deps, on_pool_with_body<serve_new_workspace>)}};
}

}  // namespace sivo::api::files
