#include "api/files/undo_routes.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "api/common/route_deps.h"
#include "core/json.h"
#include "core/json_depth.h"
#include "core/text.h"
#include "core/time.h"
#include "server/auth/audit_log.h"
#include "server/blocking_work.h"

namespace sivo::api::files {
namespace {

using nlohmann::json;

// The account's own folders (the node's, for the owner) and the working roots of its live runs.
std::vector<std::filesystem::path> roots_of(const FilesDeps& deps, int64_t account) {
  return operator_::account_undo_roots(account, deps.owner_roots, deps.run_roots, deps.home);
}

int64_t now_seconds(const FilesDeps& deps) { return unix_seconds(deps.clock->system_now()); }

// The route's audit row: who acted, what, and how many files it concerned.
void audit(const FilesDeps& deps, std::string_view agent, std::string_view action, size_t files) {
  if (deps.db)
    server::auth::record_route_audit_entry(deps.db, deps.route_audit, agent, action,
                                           std::to_string(files) + " files", now_seconds(deps));
}

boost::asio::awaitable<http::Response> post_snapshot(http::Request& request, const FilesDeps& deps) {
  const json body = parse_json_or_discarded(request.body);
  std::vector<std::string> paths;
  if (body.is_object() && body.contains("paths") && body["paths"].is_array()) {
    for (const auto& element : body["paths"]) {
      if (!element.is_string()) continue;
      std::string trimmed(text::trim(element.get_ref<const std::string&>()));
      if (!trimmed.empty()) paths.push_back(std::move(trimmed));
    }
  }
  if (paths.empty()) co_return http::Response::json(200, R"({"ok":false,"error":"paths array is required"})");
  const int64_t account = request.context.account_id;
  auto work = [&deps, &paths, account] {
    const size_t saved = deps.undo->snapshot_paths(account, paths, roots_of(deps, account), now_seconds(deps));
    if (saved > 0) audit(deps, "operator", "undo_snapshot", saved);
    return std::pair<size_t, size_t>(saved, deps.undo->status(account).depth);
  };
  const auto [saved, depth] = co_await server::run_blocking_work(*deps.blocking_pool, work);
  if (saved == 0) {
    co_return http::Response::json(
        200, dump_json(json{{"ok", false},
                            {"error", "no undo snapshots could be saved for the requested paths"},
                            {"paths", paths}}));
  }
  co_return http::Response::json(
      200, dump_json(json{{"ok", true}, {"paths", paths}, {"saved", saved}, {"depth", depth}}));
}

boost::asio::awaitable<http::Response> move_step(http::Request& request, const FilesDeps& deps, bool redo) {
  const int64_t account = request.context.account_id;
  auto work = [&deps, account, redo] {
    auto restored = redo ? deps.undo->redo(account, roots_of(deps, account), now_seconds(deps))
                         : deps.undo->undo(account, roots_of(deps, account), now_seconds(deps));
    if (restored) audit(deps, "system", redo ? "redo" : "undo", restored->size());
    return restored;
  };
  const auto restored = co_await server::run_blocking_work(*deps.blocking_pool, work);
  if (!restored) {
    co_return http::Response::json(
        200, dump_json(json{{"ok", false}, {"error", redo ? "Nothing to redo" : "Nothing to undo"}}));
  }
  co_return http::Response::json(200, dump_json(json{{"ok", true}, {"restored", *restored}}));
}

boost::asio::awaitable<http::Response> post_undo(http::Request& request, const FilesDeps& deps) {
  co_return co_await move_step(request, deps, false);
}

boost::asio::awaitable<http::Response> post_redo(http::Request& request, const FilesDeps& deps) {
  co_return co_await move_step(request, deps, true);
}

boost::asio::awaitable<http::Response> get_status(http::Request& request, const FilesDeps& deps) {
  const auto status = deps.undo->status(request.context.account_id);
  co_return http::Response::json(
      200,
      dump_json(json{{"can_undo", status.can_undo}, {"can_redo", status.can_redo}, {"depth", status.depth}}));
}

}  // namespace

server::RouteTable undo_routes(const std::shared_ptr<const FilesDeps>& deps) {
  using server::RouteAccess;
  return {
      {.method = "POST",
       .path = "/api/undo/snapshot",
       .handler = common::with_deps(deps, post_snapshot),
       .access = RouteAccess::token},
      {.method = "POST",
       .path = "/api/undo",
       .handler = common::with_deps(deps, post_undo),
       .access = RouteAccess::token},
      {.method = "POST",
       .path = "/api/redo",
       .handler = common::with_deps(deps, post_redo),
       .access = RouteAccess::token},
      {.method = "GET",
       .path = "/api/undo/status",
       .handler = common::with_deps(deps, get_status),
       .access = RouteAccess::token},
  };
}

}  // namespace sivo::api::files
