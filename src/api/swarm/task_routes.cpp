#include "api/swarm/task_routes.h"

#include <charconv>
#include <ctime>
#include <nlohmann/json.hpp>
#include <variant>

#include "api/common/json_answer.h"
#include "api/common/json_body.h"
#include "api/common/stored_size.h"
#include "core/json.h"
#include "core/json_member.h"
#include "core/record_limits.h"
#include "core/text.h"
#include "core/time.h"
#include "db/settings_store.h"
#include "db/stores/scheduled_tasks.h"
#include "db/stores/shared_records.h"
#include "server/app_state.h"

namespace sivo::api::swarm_routes {

using boost::asio::awaitable;
using nlohmann::json;

namespace {

// A body's schedule: "schedule" when the key is there (whatever its value), else "cron_expression".
std::optional<std::string> schedule_of(const json& body) {
  if (body.is_object() && body.contains("schedule")) return text_member(body, "schedule");
  return text_member(body, "cron_expression");
}

std::optional<bool> bool_of(const json& body, const char* key) {
  if (!body.is_object()) return std::nullopt;
  const auto it = body.find(key);
  if (it == body.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

json task_answer(json row) { return db::scheduled_task_to_json(std::move(row), SystemClock::instance()); }

json detail(std::string text) { return json{{"detail", std::move(text)}}; }

std::string state_key(int64_t id) { return "background_task_state_" + std::to_string(id); }

// The path's task id; nothing when it is not a whole number.
std::optional<int64_t> task_id(const http::Request& request) {
  const std::string text(request.param("id").value_or(""));
  int64_t id = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return id;
}

http::Response bad_id() { return http::Response::text(400, "Invalid URL: Cannot parse `id` to a `i64`"); }

// The caller's row of that id; a failed read counts as no row.
std::optional<json> own_row(server::AppState& state, const RequestContext& ctx, int64_t id) {
  auto row = db::read_task_row(*state.database, &ctx, id);
  return row ? *row : std::nullopt;
}

awaitable<http::Response> create_task(http::Request& request, server::AppState& state) {
  if (!state.database) co_return common::json_answer(detail("database unavailable"));
  auto parsed = common::required_json_body(request);
  if (auto* refusal = std::get_if<http::Response>(&parsed)) co_return std::move(*refusal);
  const json body = std::get<json>(std::move(parsed));
  const std::string name(text::trim(text_member(body, "name").value_or("")));
  const std::string schedule(text::trim(schedule_of(body).value_or("")));
  const std::string prompt(text::trim(text_member(body, "task_prompt").value_or("")));
  const bool enabled = bool_of(body, "enabled").value_or(true);
  if (name.empty() || schedule.empty() || prompt.empty())
    co_return common::json_answer(detail("name, schedule, and task_prompt are required"));
  const RequestContext ctx = request.context;
  const RecordLimits limits = record_limits(*state.auth.env);
  if (auto refused = record_size_refusal(
          json{{"name", name}, {"schedule", schedule}, {"task_prompt", prompt}}, limits.record_bytes, "task"))
    co_return common::bounded_answer(*refused);
  // Stored disabled from the start when asked: never an enabled row the daemon could fire first.
  const auto made =
      db::insert_task_within(*state.database, &ctx, name, schedule, prompt, enabled, limits.records);
  if (!made) co_return common::json_answer(detail(made.error().message));
  if (!*made) co_return common::bounded_answer(*count_refusal(limits.records, limits.records, "tasks"));
  const int64_t id = **made;
  json row = own_row(state, ctx, id)
                 .value_or(json{{"id", id},
                                {"name", name},
                                {"schedule", schedule},
                                {"task_prompt", prompt},
                                {"enabled", enabled}});
  co_return common::json_answer(task_answer(std::move(row)));
}

awaitable<http::Response> list_tasks(http::Request& request, server::AppState& state) {
  if (!state.database) co_return common::json_answer(json{{"error", "database unavailable"}, {"tasks", json::array()}});
  const RequestContext ctx = request.context;
  auto listed = db::list_scheduled_tasks(*state.database, &ctx);
  if (!listed) co_return common::json_answer(json{{"error", listed.error().message}, {"tasks", json::array()}});
  json out = json::array();
  for (const json& row : *listed) out.push_back(task_answer(row));
  co_return common::json_answer(out);
}

awaitable<http::Response> update_task(http::Request& request, server::AppState& state) {
  if (!state.database) co_return common::json_answer(detail("database unavailable"));
  const auto id = task_id(request);
  if (!id) co_return bad_id();
  auto parsed = common::required_json_body(request);
  if (auto* refusal = std::get_if<http::Response>(&parsed)) co_return std::move(*refusal);
  const json body = std::get<json>(std::move(parsed));
  const RequestContext ctx = request.context;
  const auto row = own_row(state, ctx, *id);
  if (!row) co_return common::json_answer(detail("task not found"));
  // The body's texts are stored as given (an empty one too); what it leaves out stays.
  const std::string name = text_member(body, "name").value_or(text_member(*row, "name").value_or("Task"));
  const std::string schedule = schedule_of(body).value_or(text_member(*row, "schedule").value_or(""));
  const std::string prompt =
      text_member(body, "task_prompt").value_or(text_member(*row, "task_prompt").value_or(""));
  const bool enabled = bool_of(body, "enabled").value_or(bool_of(*row, "enabled").value_or(true));
  if (auto refused =
          record_size_refusal(json{{"name", name}, {"schedule", schedule}, {"task_prompt", prompt}},
                              record_limits(*state.auth.env).record_bytes, "task"))
    co_return common::bounded_answer(*refused);
  auto updated = db::update_task(*state.database, &ctx, *id, name, schedule, prompt, enabled);
  if (!updated) co_return common::json_answer(detail(updated.error().message));
  if (!*updated) co_return common::json_answer(detail("task not found"));
  co_return common::json_answer(task_answer(std::move(**updated)));
}

awaitable<http::Response> delete_task(http::Request& request, server::AppState& state) {
  if (!state.database) co_return common::json_answer(detail("database unavailable"));
  const auto id = task_id(request);
  if (!id) co_return bad_id();
  const RequestContext ctx = request.context;
  const auto deleted = db::delete_task(*state.database, &ctx, *id);
  if (!deleted) co_return common::json_answer(detail(deleted.error().message));
  if (!*deleted) co_return common::json_answer(detail("task not found"));
  co_return common::json_answer(json{{"ok", true}, {"id", *id}});
}

awaitable<http::Response> task_state(http::Request& request, server::AppState& state) {
  if (!state.database) co_return common::json_answer(detail("database unavailable"));
  const auto id = task_id(request);
  if (!id) co_return bad_id();
  const RequestContext ctx = request.context;
  const std::string stored =
      db::get_setting(*state.database, &ctx, ctx.account_id, state_key(*id)).value_or("{}");
  Result<json> value = parse_json(stored);
  co_return common::json_answer(value ? *value : json::object());
}

awaitable<http::Response> run_now(http::Request& request, server::AppState& state) {
  if (!state.database) co_return common::json_answer(detail("database unavailable"));
  const auto id = task_id(request);
  if (!id) co_return bad_id();
  const RequestContext ctx = request.context;
  const auto row = own_row(state, ctx, *id);
  if (!row) co_return common::json_answer(detail("task not found"));
  // The run is recorded only: the prompt goes nowhere and the scheduler is not woken. A failed
  // stamp or state write leaves the answer as it is.
  (void)db::mark_task_run_now(*state.database, &ctx, *id);
  const json run{{"status", "done"},
                 {"task_id", *id},
                 {"task_prompt", text_member(*row, "task_prompt").value_or("")},
                 {"updated_at", unix_seconds(state.auth.clock->system_now())},
                 {"note", "Manual run recorded"}};
  (void)db::upsert_setting(*state.database, &ctx, ctx.account_id, state_key(*id), dump_json(run));
  co_return common::json_answer(json{{"ok", true}, {"id", *id}, {"status", "started"}});
}

}  // namespace

server::RouteTable background_task_routes() {
  using server::RouteRuns;
  // Every statement is a short SQLite step: the rows run on the blocking pool. Each account keeps
  // its own tasks, so every route needs a credential (the account it acts for).
  return {
      {.method = "POST",
       .path = "/api/swarm/tasks/background",
       .aliases = {"/swarm/tasks/background"},
       .handler = create_task,
       .runs = RouteRuns::blocking},
      {.method = "GET",
       .path = "/api/swarm/tasks/background",
       .aliases = {"/swarm/tasks/background"},
       .handler = list_tasks,
       .runs = RouteRuns::blocking},
      {.method = "PUT",
       .path = "/api/swarm/tasks/background/{id}",
       .aliases = {"/swarm/tasks/background/{id}"},
       .handler = update_task,
       .runs = RouteRuns::blocking},
      {.method = "DELETE",
       .path = "/api/swarm/tasks/background/{id}",
       .aliases = {"/swarm/tasks/background/{id}"},
       .handler = delete_task,
       .runs = RouteRuns::blocking},
      {.method = "GET",
       .path = "/api/swarm/tasks/background/{id}/state",
       .aliases = {"/swarm/tasks/background/{id}/state"},
       .handler = task_state,
       .runs = RouteRuns::blocking},
      {.method = "POST",
       .path = "/api/swarm/tasks/background/{id}/run_now",
       .aliases = {"/swarm/tasks/background/{id}/run_now"},
       .handler = run_now,
       .runs = RouteRuns::blocking},
  };
}

}  // namespace sivo::api::swarm_routes
