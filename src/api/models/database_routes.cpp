#include "api/models/database_routes.h"

#include <nlohmann/json.hpp>

#include "api/common/route_deps.h"
#include "api/models/off_io.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "server/database_status.h"

namespace sivo::api::models {
namespace {

using nlohmann::json;

json open_answer() { return {{"ephemeral", false}, {"ok", true}, {"state", "database_open"}}; }

}  // namespace

std::pair<int, json> retry_open_database(db::Database* database) {
  const auto record = server::read_database_ephemeral_state();
  if (!record) return {200, open_answer()};
  std::string error;
  try {
    if (!database) {
      error = "no database handle";
    } else if (auto reopened = database->reopen_in_place(record->path); !reopened) {
      error = reopened.error().message;
    }
  } catch (const std::exception& e) {
    error = std::string("retry-open task failed: ") + e.what();
  }
  const std::string path = text::lossy_utf8(record->path);
  if (error.empty()) {
    server::clear_database_ephemeral_state();
    log::out(fmt::format("[Sivo] Database reopened at {} after the in-memory fallback (row 305 repair)", path));
    json answer = open_answer();
    answer["path"] = path;
    return {200, answer};
  }
  log::err(fmt::format("[Sivo] Database retry-open failed at {}: {} - still on the in-memory fallback", path, error));
  server::set_database_ephemeral_state({.reason = error, .path = record->path});
  return {503, json{{"error", "database_ephemeral"},
                    {"ok", false},
                    {"path", path},
                    {"reason", error},
                    {"repair", "/api/database/retry-open"},
                    {"state", "database_ephemeral"}}};
}

namespace {

boost::asio::awaitable<http::Response> post_retry_open(http::Request&, const ModelsDeps& deps) {
  if (!server::read_database_ephemeral_state()) co_return http::Response::json(200, dump_json(open_answer()));
  if (!server::begin_database_retry())
    co_return http::Response::json(
        409, dump_json(json{{"error", "database_retry_in_progress"}, {"ok", false}, {"state", "database_ephemeral"}}));
  // The attempt releases the mark itself when it ends, so a client that went away meanwhile does
  // not let a second attempt start beside one that still runs.
  auto attempt = [database = deps.database] {
    struct Release {
      ~Release() { server::end_database_retry(); }
    } release;
    return retry_open_database(database);
  };
  std::pair<int, json> failed{
      503, json{{"error", "database_ephemeral"}, {"ok", false}, {"reason", "retry-open task failed"},
                {"repair", "/api/database/retry-open"}, {"state", "database_ephemeral"}}};
  const auto [status, body] = co_await off_io(deps.lanes.blocking_pool, std::move(attempt), std::move(failed));
  co_return http::Response::json(status, dump_json(body));
}

boost::asio::awaitable<http::Response> get_ping(http::Request&, const ModelsDeps& deps) {
  co_return http::Response::json(200, dump_json(json{{"device_id", deps.device_id ? *deps.device_id : ""},
                                                     {"device_name", deps.device_name ? *deps.device_name : ""},
                                                     {"node_id", deps.node_id ? *deps.node_id : ""},
                                                     {"ok", true},
                                                     {"server_port", deps.server_port}}));
}

}  // namespace

server::RouteTable database_routes(const std::shared_ptr<const ModelsDeps>& deps) {
  return {{.method = "POST",
           .path = "/api/database/retry-open",
           .handler = common::with_deps(deps, post_retry_open),
           .access = server::RouteAccess::owner,
           .repair = true},
          {.method = "GET",
           .path = "/api/ping",
           .handler = common::with_deps(deps, get_ping),
           .access = server::RouteAccess::public_,
           .quiet = true,
           .repair = true}};
}

}  // namespace sivo::api::models
