#include "api/models/database_routes.h"

#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "api/common/route_deps.h"
#include "http/blocking_pool.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "server/database_status.h"

namespace sivo::api::models {
namespace {

using nlohmann::json;

json open_answer() { return {{"ephemeral", false}, {"ok", true}, {"state", "database_open"}}; }

}  // namespace

std::pair<int, json> retry_open_failed(const std::string& raw_path, const std::string& error) {
  const std::string path = text::lossy_utf8(raw_path);
  log::err(fmt::format("[Sivo] Database retry-open failed at {}: {} - still on the in-memory fallback", path, error));
  server::set_database_ephemeral_state({.reason = error, .path = raw_path});
  return {503, json{{"error", "database_ephemeral"},
                    {"ok", false},
                    {"path", path},
                    {"reason", error},
                    {"repair", "/api/database/retry-open"},
                    {"state", "database_ephemeral"}}};
}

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
  if (!error.empty()) return retry_open_failed(record->path, error);
  const std::string path = text::lossy_utf8(record->path);
  server::clear_database_ephemeral_state();
  log::out(fmt::format("[Sivo] Database reopened at {} after the in-memory fallback (row 305 repair)", path));
  json answer = open_answer();
  answer["path"] = path;
  return {200, answer};
}

namespace {

boost::asio::awaitable<http::Response> post_retry_open(http::Request&, const ModelsDeps& deps) {
  const auto record = server::read_database_ephemeral_state();
  if (!record) co_return http::Response::json(200, dump_json(open_answer()));
  if (!server::begin_database_retry())
    co_return http::Response::json(
        409, dump_json(json{{"error", "database_retry_in_progress"}, {"ok", false}, {"state", "database_ephemeral"}}));
  // The mark is released once, by whichever ends first: the attempt itself (so a client that went
  // away meanwhile does not let a second attempt start beside one that still runs), or this
  // handler when the attempt could not run at all.
  const auto released = std::make_shared<std::atomic_flag>();
  const auto release = [released] {
    if (!released->test_and_set()) server::end_database_retry();
  };
  auto attempt = [database = deps.database, release] {
    struct Release {
      decltype(release) done;
      ~Release() { done(); }
    } on_end{release};
    return retry_open_database(database);
  };
  std::optional<std::pair<int, json>> answer;
  std::string task_error = "the blocking pool did not run it";
  try {
    if (http::BlockingPool* pool = deps.lanes.blocking_pool.load())
      answer = co_await http::run_blocking(*pool, std::move(attempt));
    else
      answer = attempt();
  } catch (const std::exception& e) {
    task_error = e.what();
  }
  if (!answer) {
    release();
    answer = retry_open_failed(record->path, "retry-open task failed: " + task_error);
  }
  co_return http::Response::json(answer->first, dump_json(answer->second));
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
           .repair = true}};
}

}  // namespace sivo::api::models
