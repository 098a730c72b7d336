#include "api/files/editor_routes.h"

#include <nlohmann/json.hpp>

#include "api/common/json_body.h"
#include "api/common/route_deps.h"
#include "api/common/route_rows.h"
#include "api/files/route_kit.h"
#include "core/json.h"
#include "core/text.h"
#include "core/workspace_roots.h"
#include "files/paths/path_rule.h"
#include "files/projects/code_studio.h"
#include "files/projects/editors.h"
#include "http/query_params.h"
#include "server/blocking_work.h"

namespace sivo::api::files {
namespace {

http::Response state(const http::Request& request, const FilesDeps& deps) {
  const http::QueryParams query(request.query);
  const fs::path root = file_projects_root(*deps.env);
  std::error_code ec;
  fs::create_directories(root, ec);
  auto folder = sf::resolve_code_studio_folder(root, query.get("project_id").value_or(""),
                                               query.get("name").value_or("Sivo project"));
  if (!folder) return answer({{"ok", false}, {"detail", folder.error().message}});
  fs::create_directories(*folder, ec);
  if (ec) return answer({{"ok", false}, {"detail", ec.message()}});
  const auto index = sf::read_code_studio_index(*folder);
  return answer({{"ok", true},
                 {"project_id", std::string(text::trim(query.get("project_id").value_or("")))},
                 {"root", folder->string()},
                 {"revision", index ? index->revision : 0},
                 {"editor_revision", index ? index->editor_revision : 0},
                 {"files", index ? index->files : std::vector<std::string>{}},
                 {"updated_at", index ? index->updated_at : ""}});
}

json editors_json(const std::vector<sf::InstalledEditor>& editors) {
  json out = json::array();
  for (const auto& e : editors) out.push_back({{"id", e.id}, {"name", e.name}, {"path", e.path}});
  return out;
}

std::optional<uint64_t> position(const json& body, const char* key) {
  if (!body.is_object() || !body.contains(key) || !body[key].is_number_unsigned()) return std::nullopt;
  return body[key].get<uint64_t>();
}

http::Response open(const json& body, const http::Request&, const FilesDeps& deps) {
  std::string path = body.is_object() && body.contains("path") && body["path"].is_string()
                         ? body["path"].get<std::string>()
                         : workspace_repo_root(*deps.env).string();
  path = std::string(text::trim(path));
  while (!path.empty() && std::string_view("!),.:;?").find(path.back()) != std::string_view::npos)
    path.pop_back();
  // A leading "-" could be read as an option of the editor.
  if (path.starts_with("-")) return answer({{"detail", "a path may not begin with \"-\""}, {"target", path}});
  auto allowed = sf::resolve_workspace_path(path, WorkspaceAccess::read, rule_of(deps));
  if (!allowed) return answer({{"detail", allowed.error().message}, {"target", path}});
  std::error_code ec;
  const bool folder = fs::is_directory(allowed->path(), ec);
  const auto line = position(body, "line");
  const std::string target = sf::editor_target(allowed->text(), line, position(body, "column"), folder);
  const bool with_position = target != allowed->text();
  const std::string wished = body.is_object() && body.contains("editor") && body["editor"].is_string()
                                 ? text::ascii_lower(text::trim(body["editor"].get<std::string>()))
                                 : std::string();
  auto started =
      sf::open_in_editor(sf::list_installed_editors(*deps.env), wished, target, with_position, *deps.env);
  if (!started)
    return answer({{"detail", "Could not find VS Code, Cursor, or VSCodium on PATH"}, {"target", target}});
  return answer({{"ok", true}, {"editor", *started}, {"target", target}});
}

Awaitable get_editors(http::Request&, const FilesDeps& deps) {
  const auto editors = sf::list_installed_editors(*deps.env);
  co_return answer({{"ok", true},
                    {"available", editors_json(editors)},
                    {"preferred", editors.empty() ? json(nullptr) : json(editors.front().id)}});
}

}  // namespace

server::RouteTable editor_routes(const std::shared_ptr<const FilesDeps>& deps) {
  using common::with_deps;
  const auto access = server::RouteAccess::owner_sign_in;
  const common::PlainRow rows[] = {
      {"GET", "/api/code-studio/state", with_deps(deps, on_pool<state>)},
      {"GET", "/api/editors/status", with_deps(deps, get_editors)},
      {"POST", "/api/editor/open", with_deps(deps, on_pool_with_body<open>)},
  };
  return common::rows_with_access(access, rows);
}

}  // namespace sivo::api::files
