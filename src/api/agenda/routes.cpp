#include "api/agenda/routes.h"

#include <nlohmann/json.hpp>
#include <variant>

#include "api/agenda/calendar_view.h"
#include "api/common/json_answer.h"
#include "api/common/json_body.h"
#include "api/common/route_rows.h"
#include "core/json.h"
#include "db/settings_store.h"
#include "db/stores/scheduled_tasks.h"
#include "db/stores/agent_todos.h"
#include "server/app_state.h"
#include "server/blocking_work.h"

namespace sivo::api::agenda {
namespace {

using boost::asio::awaitable;
using nlohmann::json;
using server::AppState;
using server::RouteAccess;

// Reads, changes and writes the account's list under the one lock, so overlapping changes never
// lose each other's items. `change` answers the reply and whether to write. A stored text that
// does not read as a list is answered as empty and never written over. Blocking.
template <class F>
json change_list(AppState& state, const RequestContext& ctx, F change) {
  if (!state.database) return json{{"error", "no database"}};
  std::lock_guard hold(state.agent_todo_writes);
  const int64_t account = current_account_id(&ctx);
  const std::optional<std::string> stored = db::get_setting(*state.database, &ctx, account, "agent_todos");
  auto list = db::parse_agent_todo_list(stored.value_or("[]"));
  const bool readable = list.has_value();
  std::vector<db::AgentTodo> items = list.value_or(std::vector<db::AgentTodo>{});
  auto [reply, write] = change(items, readable);
  if (write && readable)
    (void)db::upsert_setting(*state.database, &ctx, account, "agent_todos",
                             db::serialize_agent_todo_list(items));
  return reply;
}

std::variant<json, http::Response> body_of(const http::Request& request) {
  auto parsed = common::required_json_body(request);
  if (auto* refusal = std::get_if<http::Response>(&parsed)) return std::move(*refusal);
  return std::get<json>(std::move(parsed));
}

awaitable<http::Response> get_todos(http::Request& request, AppState& state) {
  const RequestContext ctx = request.context;
  auto read = [&state, ctx] {
    return change_list(state, ctx, [](std::vector<db::AgentTodo>& items, bool) {
      json list = json::array();
      for (const auto& t : items) list.push_back(db::agent_todo_json(t));
      return std::pair{json{{"todos", list}}, false};
    });
  };
  co_return common::json_answer(co_await server::run_blocking_work(state, read));
}

awaitable<http::Response> post_todo(http::Request& request, AppState& state) {
  auto parsed = body_of(request);
  if (auto* refusal = std::get_if<http::Response>(&parsed)) co_return std::move(*refusal);
  const json body = std::get<json>(std::move(parsed));
  const std::string description = common::string_member(body, "description").value_or("");
  if (description.empty()) co_return common::json_answer(json{{"error", "description is required"}});
  const RequestContext ctx = request.context;
  const auto now = state.auth.clock->system_now();
  const int64_t secs = unix_seconds(now);
  const auto salt = static_cast<uint64_t>(now.time_since_epoch().count());
  auto add = [&state, ctx, body, description, secs, salt] {
    return change_list(state, ctx, [&](std::vector<db::AgentTodo>& items, bool readable) {
      if (!readable)
        return std::pair{json{{"error", "the stored to-do list cannot be read, so nothing was added to it"}},
                         false};
      db::AgentTodo t;
      t.id = db::new_agent_todo_id(secs, salt);
      t.description = description;
      t.priority = common::string_member(body, "priority").value_or("medium");
      t.agent = common::string_member(body, "agent").value_or("sivo");
      t.created_at = static_cast<uint64_t>(std::max<int64_t>(0, secs));
      items.push_back(t);
      return std::pair{json{{"id", t.id}, {"ok", true}}, true};
    });
  };
  co_return common::json_answer(co_await server::run_blocking_work(state, add));
}

awaitable<http::Response> put_todo(http::Request& request, AppState& state) {
  auto parsed = body_of(request);
  if (auto* refusal = std::get_if<http::Response>(&parsed)) co_return std::move(*refusal);
  const json body = std::get<json>(std::move(parsed));
  const std::string id(request.param("id").value_or(""));
  const RequestContext ctx = request.context;
  auto edit = [&state, ctx, body, id] {
    return change_list(state, ctx, [&](std::vector<db::AgentTodo>& items, bool) {
      auto it = std::ranges::find_if(items, [&](const db::AgentTodo& t) { return t.id == id; });
      if (it == items.end()) return std::pair{json{{"error", "todo not found"}}, false};
      if (auto v = common::string_member(body, "status")) it->status = *v;
      if (auto v = common::string_member(body, "priority")) it->priority = *v;
      if (auto v = common::string_member(body, "description")) it->description = *v;
      return std::pair{json{{"ok", true}}, true};
    });
  };
  co_return common::json_answer(co_await server::run_blocking_work(state, edit));
}

awaitable<http::Response> delete_todo(http::Request& request, AppState& state) {
  const std::string id(request.param("id").value_or(""));
  const RequestContext ctx = request.context;
  auto remove = [&state, ctx, id] {
    return change_list(state, ctx, [&](std::vector<db::AgentTodo>& items, bool) {
      const size_t removed = std::erase_if(items, [&](const db::AgentTodo& t) { return t.id == id; });
      if (removed == 0) return std::pair{json{{"error", "todo not found"}}, false};
      return std::pair{json{{"ok", true}}, true};
    });
  };
  co_return common::json_answer(co_await server::run_blocking_work(state, remove));
}

// Read on each request from the account's tasks and goals; an unreadable store leaves its entries out.
awaitable<http::Response> get_calendar(http::Request& request, AppState& state) {
  const RequestContext ctx = request.context;
  auto view = [&state, ctx] {
    if (!state.database) return calendar_events(json::array(), "[]");
    const Result<json> tasks = db::list_scheduled_tasks(*state.database, &ctx);
    const std::optional<std::string> goals =
        db::get_setting(*state.database, &ctx, current_account_id(&ctx), "goals");
    return calendar_events(tasks.value_or(json::array()), goals.value_or("[]"));
  };
  co_return common::json_answer(co_await server::run_blocking_work(state, view));
}

}  // namespace

server::RouteTable routes() {
  const common::PlainRow rows[] = {
      {"GET", "/api/todos", get_todos},
      {"POST", "/api/todos", post_todo},
      {"PUT", "/api/todos/{id}", put_todo},
      {"DELETE", "/api/todos/{id}", delete_todo},
      {"GET", "/api/calendar", get_calendar},
  };
  return common::rows_with_access(RouteAccess::token, rows);
}

}  // namespace sivo::api::agenda
