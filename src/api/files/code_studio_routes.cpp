#include "api/files/code_studio_routes.h"

#include <nlohmann/json.hpp>

#include "api/common/json_body.h"
#include "api/common/route_deps.h"
#include "core/json.h"
#include "core/time.h"
#include "core/workspace_roots.h"
#include "files/projects/code_studio.h"
#include "server/blocking_work.h"

namespace sivo::api::files {
namespace {

namespace sf = sivo::files;
using nlohmann::json;

uint64_t whole(const json& body, const char* key) {
  return body.contains(key) && body[key].is_number_unsigned() ? body[key].get<uint64_t>() : 0;
}

boost::asio::awaitable<http::Response> post_commit(http::Request& request, const FilesDeps& deps) {
  auto parsed = common::required_json_body(request);
  if (auto* refused = std::get_if<http::Response>(&parsed)) co_return std::move(*refused);
  const json& body = std::get<json>(parsed);
  sf::CommitRequest commit;
  if (body.is_object()) {
    if (body.contains("project_id") && body["project_id"].is_string()) commit.project_id = body["project_id"];
    if (body.contains("name") && body["name"].is_string()) commit.name = body["name"];
    if (body.contains("files") && body["files"].is_array())
      for (const json& f : body["files"]) {
        sf::CommitFile file;
        if (f.is_object() && f.contains("path") && f["path"].is_string()) file.path = f["path"];
        if (f.is_object() && f.contains("content") && f["content"].is_string()) file.content = f["content"];
        commit.files.push_back(std::move(file));
      }
    commit.expected_revision = whole(body, "expected_revision");
    commit.editor_revision = whole(body, "editor_revision");
  }
  auto work = [&deps, &commit] {
    return sf::commit_code_studio(file_projects_root(*deps.env), commit, *deps.studio_locks,
                                  unix_seconds(deps.clock->system_now()));
  };
  const json outcome = co_await server::run_blocking_work(*deps.blocking_pool, work);
  co_return http::Response::json(200, dump_json(outcome));
}

}  // namespace

server::RouteTable code_studio_routes(const std::shared_ptr<const FilesDeps>& deps) {
  return {{.method = "POST",
           .path = "/api/code-studio/commit",
           .handler = common::with_deps(deps, post_commit),
           .access = server::RouteAccess::owner_sign_in,
           .body_limit = 64ull * 1024 * 1024}};
}

}  // namespace sivo::api::files
