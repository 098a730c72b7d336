#include "api/autonomy/routes.h"

#include <fmt/format.h>

#include <charconv>
#include <variant>

#include "api/common/json_answer.h"
#include "api/common/json_body.h"
#include "api/common/pool_answer.h"
#include "autonomy/cron_schedule.h"
#include "autonomy/goals.h"
#include "autonomy/projects.h"
#include "background/autonomy_daemon.h"
#include "background/project_checks.h"
#include "background/project_work.h"
#include "core/json.h"
#include "core/json_member.h"
#include "core/log.h"
#include "core/record_limits.h"
#include "core/text.h"
#include "db/settings_document.h"
#include "db/settings_store.h"
#include "db/stores/scheduled_tasks.h"
#include "mesh/peer_list.h"
#include "server/app_state.h"
#include "server/blocking_work.h"
#include "server/daemon_record.h"
#include "server/notification_queue.h"

namespace sivo::api::autonomy_routes {
namespace {

using boost::asio::awaitable;
using nlohmann::json;
using server::DaemonState;

using sivo::api::common::json_answer;

uint64_t now_of(server::AppState& state) {
  return static_cast<uint64_t>(std::max<int64_t>(0, state.auth.now_seconds()));
}

// ---- level and daemon switch ----

awaitable<http::Response> get_level(http::Request&, server::AppState& state) {
  auto read = [&state] { return state.database ? server::read_autonomy_level(*state.database) : 0u; };
  auto running_read = server::run_blocking_work(state, read);
  const uint32_t level = co_await std::move(running_read);
  co_return json_answer(json{{"level", level}});
}

awaitable<http::Response> put_level(http::Request& request, server::AppState& state) {
  auto parsed = common::required_json_body(request);
  if (auto* refusal = std::get_if<http::Response>(&parsed)) co_return std::move(*refusal);
  const json body = std::get<json>(std::move(parsed));
  uint32_t level = 0;
  if (auto it = body.is_object() ? body.find("level") : body.end();
      it != body.end() && it->is_number_integer() && it->get<int64_t>() >= 0)
    level = static_cast<uint32_t>(std::min<int64_t>(it->get<int64_t>(), 5));
  const uint64_t now = now_of(state);
  auto change = [&state, level, now] {
    if (!state.database) return true;
    server::write_autonomy_level(*state.database, level);
    server::write_autonomy_running(*state.database, level > 0);
    state.daemon_state.write([&](DaemonState& daemon) {
      if (level == 0)
        daemon.running = false;
      else if (!daemon.running)
        server::mark_daemon_started(daemon, now);
      daemon.last_check = now;
      server::save_daemon_state(*state.database, daemon);
    });
    return true;
  };
  auto running_change = server::run_blocking_work(state, change);
  co_await std::move(running_change);
  co_return json_answer(
      json{{"level", level}, {"message", fmt::format("Autonomy level set to {}", level)}, {"ok", true}});
}

// Switches the daemon on (the start routes); the record after the change.
DaemonState start_daemon(server::AppState& state, uint64_t now, bool* was_running = nullptr) {
  if (state.database) server::write_autonomy_running(*state.database, true);
  return state.daemon_state.write([&](DaemonState& daemon) {
    if (was_running) *was_running = daemon.running;
    if (!daemon.running) server::mark_daemon_started(daemon, now);
    daemon.last_check = now;
    if (state.database) server::save_daemon_state(*state.database, daemon);
    return daemon;
  });
}

// The answer of the autonomy switches: the daemon's record after the change, and whether autonomy
// now runs.
http::Response switch_answer(const DaemonState& daemon, bool running) {
  return json_answer(json{{"daemon_running", daemon.running},
                          {"last_check", daemon.last_check},
                          {"ok", true},
                          {"running", running},
                          {"tasks_executed", daemon.tasks_executed}});
}

awaitable<http::Response> post_autonomy_start(http::Request&, server::AppState& state) {
  const uint64_t now = now_of(state);
  auto start = [&state, now] { return start_daemon(state, now); };
  auto running_start = server::run_blocking_work(state, start);
  const DaemonState daemon = co_await std::move(running_start);
  co_return switch_answer(daemon, true);
}

awaitable<http::Response> post_autonomy_stop(http::Request&, server::AppState& state) {
  const uint64_t now = now_of(state);
  auto stop = [&state, now] {
    if (state.database) {
      server::write_autonomy_running(*state.database, false);
      server::write_autonomy_level(*state.database, 0);
    }
    return state.daemon_state.write([&](DaemonState& daemon) {
      daemon.running = false;
      daemon.last_check = now;
      if (state.database) server::save_daemon_state(*state.database, daemon);
      return daemon;
    });
  };
  auto running_stop = server::run_blocking_work(state, stop);
  const DaemonState daemon = co_await std::move(running_stop);
  co_return switch_answer(daemon, false);
}

awaitable<http::Response> post_daemon_start(http::Request&, server::AppState& state) {
  const uint64_t now = now_of(state);
  auto start = [&state, now] {
    bool was_running = false;
    // A running daemon is left as it is: nothing is written.
    const bool running = state.daemon_state.read([](const DaemonState& d) { return d.running; });
    if (running) return std::pair{true, DaemonState{}};
    DaemonState daemon = start_daemon(state, now, &was_running);
    return std::pair{was_running, daemon};
  };
  auto running_start = server::run_blocking_work(state, start);
  const auto [was_running, daemon] = co_await std::move(running_start);
  if (was_running) co_return json_answer(json{{"message", "Daemon already running"}, {"ok", true}});
  log::out("[ZEVOZU] Daemon started");
  co_return json_answer(json{{"last_check", daemon.last_check},
                             {"message", "Daemon started"},
                             {"ok", true},
                             {"started_at", daemon.started_at}});
}

awaitable<http::Response> post_daemon_stop(http::Request&, server::AppState& state) {
  const uint64_t now = now_of(state);
  struct Stopped {
    bool was_running = false;
    uint64_t uptime = 0;
    DaemonState daemon;
  };
  auto stop = [&state, now] {
    Stopped out;
    out.daemon = state.daemon_state.write([&](DaemonState& daemon) {
      out.was_running = daemon.running;
      if (!daemon.running) return daemon;
      out.uptime = server::daemon_uptime(daemon, now);
      daemon.running = false;
      daemon.last_check = now;
      if (state.database) server::save_daemon_state(*state.database, daemon);
      return daemon;
    });
    if (out.was_running && state.database) server::write_autonomy_running(*state.database, false);
    return out;
  };
  auto running_stop = server::run_blocking_work(state, stop);
  const Stopped stopped = co_await std::move(running_stop);
  if (!stopped.was_running) co_return json_answer(json{{"message", "Daemon already stopped"}, {"ok", true}});
  log::out(fmt::format("[ZEVOZU] Daemon stopped after {}s, {} tasks executed", stopped.uptime,
                       stopped.daemon.tasks_executed));
  co_return json_answer(json{{"last_check", stopped.daemon.last_check},
                             {"message", "Daemon stopped"},
                             {"ok", true},
                             {"tasks_executed", stopped.daemon.tasks_executed},
                             {"uptime_secs", stopped.uptime}});
}

// The status routes only read: a daemon someone stopped stays stopped whatever the level says.
awaitable<http::Response> get_daemon_status(http::Request&, server::AppState& state) {
  const uint64_t now = now_of(state);
  const DaemonState daemon = state.daemon_state.snapshot();
  json runs = json::object();
  for (const auto& [name, when] : daemon.task_last_run) runs[name] = when;
  co_return json_answer(json{{"last_check", daemon.last_check},
                             {"next_scheduled_secs", daemon.running ? 60 : 0},
                             {"running", daemon.running},
                             {"task_last_run", runs},
                             {"tasks_executed", daemon.tasks_executed},
                             {"uptime_secs", server::daemon_uptime(daemon, now)}});
}

awaitable<http::Response> get_autonomy_status(http::Request& request, server::AppState& state) {
  const RequestContext ctx = request.context;
  // The level, and the long-horizon work of the asking account.
  auto read = [&state, ctx] {
    if (!state.database) return std::pair<uint32_t, json>{0u, json::object()};
    return std::pair<uint32_t, json>{server::read_autonomy_level(*state.database),
                                     autonomy::long_horizon_state_summary(background::project_services(state, ctx))};
  };
  auto running_read = server::run_blocking_work(state, read);
  const auto [level, long_horizon] = co_await std::move(running_read);
  const DaemonState daemon = state.daemon_state.snapshot();
  co_return json_answer(json{{"daemon_running", daemon.running},
                             {"last_check", daemon.last_check},
                             {"level", level},
                             {"level_name", std::string(server::autonomy_level_name(level))},
                             {"long_horizon", long_horizon},
                             {"running", level > 0},
                             {"tasks_executed", daemon.tasks_executed}});
}

awaitable<http::Response> post_action(http::Request& request, server::AppState& state) {
  const std::string action(request.param("action").value_or(""));
  json out = {{"action", action}, {"ok", true}};
  if (action == "health") {
    auto check = [&state] { return background::check_system_health(state); };
    auto running_check = server::run_blocking_work(state, check);
    const background::SystemHealth health = co_await std::move(running_check);
    out["health"] = json{{"disk_ok", health.disk_ok},
                         {"issues", health.issues},
                         {"last_check", std::to_string(now_of(state))},
                         {"llm_healthy", health.llm_ok},
                         {"ollama_ports_up", health.ollama_up},
                         {"uptime_seconds", health.check_ms / 1000},
                         {"db_healthy", true},
                         {"stuck_jobs", json::array()},
                         {"failed_agents", json::array()}};
  } else if (action == "goals") {
    const int64_t account = request.context.account_id;
    auto read = [&state, account] { return db::read_setting_document(*state.database, account, "goals"); };
    json goals;
    if (state.database) {
      auto running_read = server::run_blocking_work(state, read);
      goals = co_await std::move(running_read);
    }
    out["goals"] = goals.is_array() ? goals : json::array();
  } else if (action == "devices" || action == "mesh") {
    // The node's saved peer list, as the mesh reads it (a file read: on the blocking pool).
    auto read = [&state] {
      json devices = json::array();
      if (state.mesh_peers)
        for (const auto& peer : state.mesh_peers->peers()) devices.push_back(mesh::peer_info_to_json(peer));
      return devices;
    };
    auto running_read = server::run_blocking_work(state, read);
    out["devices"] = co_await std::move(running_read);
    out["connected"] = !out["devices"].empty();
  } else if (action == "cleanup") {
    out["removed"] = server::remove_dismissed_notifications(state);
  } else {
    out["message"] = "Autonomy action recorded";
    out["timestamp"] = now_of(state);
  }
  co_return json_answer(out);
}

// ---- tasks ----

// The account's task rows work on the blocking pool; a database error is answered as its text.
template <class F>
awaitable<http::Response> task_work(server::AppState& state, F work) {
  if (!state.database) co_return json_answer(json{{"error", "database unavailable"}});
  auto running_work = common::bounded_answer_from_pool(state, std::move(work));
  co_return co_await std::move(running_work);
}

awaitable<http::Response> post_task(http::Request& request, server::AppState& state) {
  auto parsed = common::required_json_body(request);
  if (auto* refusal = std::get_if<http::Response>(&parsed)) co_return std::move(*refusal);
  const json body = std::get<json>(std::move(parsed));
  const std::string name(text::trim(text_member(body, "name").value_or("Task")));
  const auto cron = text_member(body, "cron_expression");
  const std::string schedule(text::trim(cron ? *cron : text_member(body, "schedule").value_or("manual")));
  const auto task_prompt = text_member(body, "task_prompt");
  const std::string prompt(text::trim(task_prompt ? *task_prompt : text_member(body, "prompt").value_or("")));
  if (name.empty() || prompt.empty()) co_return json_answer(json{{"error", "name and prompt are required"}});
  if (auto refusal = autonomy::schedule_refusal(schedule)) co_return json_answer(json{{"error", *refusal}});
  const RequestContext ctx = request.context;
  const RecordLimits limits = record_limits(*state.auth.env);
  if (auto refused = record_size_refusal(json{{"name", name}, {"prompt", prompt}, {"schedule", schedule}},
                                         limits.record_bytes, "task"))
    co_return common::bounded_answer(*refused);
  auto work = [&state, ctx, name, schedule, prompt, limits] {
    const auto id =
        db::insert_task_within(*state.database, &ctx, name, schedule, prompt, true, limits.records);
    if (!id) return json{{"error", id.error().message}};
    if (!*id) return *count_refusal(limits.records, limits.records, "tasks");
    return json{{"cron_expression", schedule},
                {"enabled", true},
                {"id", **id},
                {"name", name},
                {"prompt", prompt},
                {"schedule", schedule},
                {"task_prompt", prompt}};
  };
  auto pending = task_work(state, std::move(work));
  co_return co_await std::move(pending);
}

awaitable<http::Response> post_scheduled_task(http::Request& request, server::AppState& state) {
  auto parsed = common::required_json_body(request);
  if (auto* refusal = std::get_if<http::Response>(&parsed)) co_return std::move(*refusal);
  const json body = std::get<json>(std::move(parsed));
  const auto name = text_member(body, "name");
  const auto cron = text_member(body, "cron_expression");
  const auto prompt = text_member(body, "task_prompt");
  if (!name || name->empty() || !cron || cron->empty() || !prompt || prompt->empty())
    co_return json_answer(json{{"error", "name, cron_expression, and task_prompt are required"}});
  if (auto refusal = autonomy::schedule_refusal(*cron)) co_return json_answer(json{{"error", *refusal}});
  bool enabled = true;
  if (auto it = body.find("enabled"); it != body.end() && it->is_boolean()) enabled = it->get<bool>();
  const RequestContext ctx = request.context;
  const RecordLimits limits = record_limits(*state.auth.env);
  if (auto refused =
          record_size_refusal(json{{"cron_expression", *cron}, {"name", *name}, {"task_prompt", *prompt}},
                              limits.record_bytes, "task"))
    co_return common::bounded_answer(*refused);
  auto work = [&state, ctx, name = *name, cron = *cron, prompt = *prompt, enabled, limits] {
    // Stored as asked: a task created disabled never fires until it is switched on.
    const auto id =
        db::insert_task_within(*state.database, &ctx, name, cron, prompt, enabled, limits.records);
    if (!id) return json{{"error", id.error().message}};
    if (!*id) return *count_refusal(limits.records, limits.records, "tasks");
    return json{{"cron_expression", cron}, {"enabled", enabled}, {"id", **id}, {"name", name}, {"ok", true},
                {"task_prompt", prompt}};
  };
  auto pending = task_work(state, std::move(work));
  co_return co_await std::move(pending);
}

awaitable<http::Response> get_tasks(http::Request& request, server::AppState& state) {
  const RequestContext ctx = request.context;
  auto work = [&state, ctx] {
    auto listed = db::list_scheduled_tasks(*state.database, &ctx);
    return listed ? *listed : json{{"error", listed.error().message}};
  };
  auto pending = task_work(state, std::move(work));
  co_return co_await std::move(pending);
}

awaitable<http::Response> get_scheduled_tasks(http::Request& request, server::AppState& state) {
  const RequestContext ctx = request.context;
  auto work = [&state, ctx] {
    auto listed = db::list_scheduled_tasks(*state.database, &ctx);
    return listed ? json{{"tasks", *listed}} : json{{"error", listed.error().message}};
  };
  auto pending = task_work(state, std::move(work));
  co_return co_await std::move(pending);
}

awaitable<http::Response> delete_task_by_id(http::Request& request, server::AppState& state) {
  const std::string text(request.param("id").value_or(""));
  int64_t id = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (ec != std::errc() || end != text.data() + text.size())
    co_return http::Response::text(400, "Invalid URL: Cannot parse `id` to a `i64`");
  const RequestContext ctx = request.context;
  auto work = [&state, ctx, id] {
    const auto deleted = db::delete_task(*state.database, &ctx, id);
    if (!deleted) return json{{"error", deleted.error().message}};
    return *deleted ? json{{"id", id}, {"ok", true}} : json{{"error", "task not found"}, {"id", id}};
  };
  auto pending = task_work(state, std::move(work));
  co_return co_await std::move(pending);
}

awaitable<http::Response> delete_task_by_name(http::Request& request, server::AppState& state) {
  std::string name(request.param("id").value_or(request.param("name").value_or("")));
  const RequestContext ctx = request.context;
  auto work = [&state, ctx, name] {
    const auto deleted = db::delete_tasks_named(*state.database, &ctx, name);
    if (!deleted) return json{{"error", deleted.error().message}};
    return *deleted > 0 ? json{{"deleted", name}, {"ok", true}}
                        : json{{"error", "task not found"}, {"name", name}};
  };
  auto pending = task_work(state, std::move(work));
  co_return co_await std::move(pending);
}

// ---- goals ----

// A stored list the change sees as null is a missing row, or a stored text that does not read as
// JSON; the latter is kept rather than written over. Called under the list's lock.
bool stored_text_unreadable(server::AppState& state, int64_t account, std::string_view key,
                            const json& list) {
  return list.is_null() && db::read_setting_row(*state.database, account, key).has_value();
}

awaitable<http::Response> post_goal(http::Request& request, server::AppState& state) {
  auto parsed = common::required_json_body(request);
  if (auto* refusal = std::get_if<http::Response>(&parsed)) co_return std::move(*refusal);
  const json body = std::get<json>(std::move(parsed));
  const auto description = text_member(body, "description");
  if (!description || description->empty()) co_return json_answer(json{{"error", "description required"}});
  uint8_t priority = 3;
  if (auto it = body.find("priority"); it != body.end() && it->is_number_integer() && it->get<int64_t>() >= 0)
    priority = static_cast<uint8_t>(std::min<int64_t>(it->get<int64_t>(), 255));
  const int64_t account = request.context.account_id;
  const RecordLimits limits = record_limits(*state.auth.env);
  auto add = [&state, account, description = *description, priority, limits]() -> json {
    const autonomy::Goal goal = autonomy::new_goal_record(description, priority, state.auth.now_millis());
    const json record = autonomy::serialize_goal(goal);
    if (auto refused = record_size_refusal(record, limits.record_bytes, "goal")) return *refused;
    std::optional<json> refused;
    const Status saved = db::update_setting_document(
        *state.database, state.auth.settings_locks, account, "goals", [&](json& list) -> Status {
          // A stored text that is not a list is kept: nothing is written over it.
          if (stored_text_unreadable(state, account, "goals", list))
            return fail("the stored goals are not a list");
          if (list.is_null()) list = json::array();
          if (!list.is_array()) return fail("the stored goals are not a list");
          refused = count_refusal(list.size(), limits.records, "goals");
          if (refused) return fail("over the goal limit");
          list.push_back(record);
          return {};
        });
    if (refused) return *refused;
    if (!saved) return json{{"error", saved.error().message}};
    return json{{"id", goal.id}, {"status", "active"}};
  };
  if (!state.database) co_return json_answer(json{{"error", "database unavailable"}});
  auto running_add = common::bounded_answer_from_pool(state, add);
  co_return co_await std::move(running_add);
}

awaitable<http::Response> post_goals_cleanup(http::Request& request, server::AppState& state) {
  const int64_t account = request.context.account_id;
  auto clean = [&state, account]() -> json {
    size_t removed = 0;
    size_t kept = 0;
    const Status saved = db::update_setting_document(
        *state.database, state.auth.settings_locks, account, "goals", [&](json& list) -> Status {
          if (stored_text_unreadable(state, account, "goals", list))
            return fail("the stored goals are not a list");
          const auto goals = autonomy::parse_goal_list(list.is_null() ? json::array() : list);
          if (!goals) return fail(goals.error().message);
          json out = json::array();
          for (const auto& goal : *goals)
            if (autonomy::goal_survives_cleanup(goal)) out.push_back(autonomy::serialize_goal(goal));
          removed = goals->size() - out.size();
          kept = out.size();
          list = std::move(out);
          return {};
        });
    if (!saved) return json{{"error", saved.error().message}};
    return json{{"remaining", kept}, {"removed", removed}};
  };
  if (!state.database) co_return json_answer(json{{"error", "database unavailable"}});
  auto running_clean = common::answer_from_pool(state, clean);
  co_return co_await std::move(running_clean);
}

awaitable<http::Response> get_goals(http::Request& request, server::AppState& state) {
  const int64_t account = request.context.account_id;
  auto pending = task_work(state, [&state, account] {
    json list = db::read_setting_document(*state.database, account, "goals");
    return json{{"goals", list.is_array() ? list : json::array()}};
  });
  co_return co_await std::move(pending);
}

// Removes every goal of that id; a list with none of it is left as stored.
awaitable<http::Response> delete_goal(http::Request& request, server::AppState& state) {
  const int64_t account = request.context.account_id;
  const std::string id(request.param("id").value_or(""));
  auto pending = task_work(state, [&state, account, id]() -> json {
    bool removed = false;
    const Status saved = db::update_setting_document(
        *state.database, state.auth.settings_locks, account, "goals", [&](json& list) -> Status {
          if (!list.is_array()) return fail("goal not found");
          json kept = json::array();
          for (auto& goal : list) {
            const bool match = goal.is_object() && goal.contains("id") && goal["id"].is_string() && goal["id"] == id;
            if (match)
              removed = true;
            else
              kept.push_back(std::move(goal));
          }
          if (!removed) return fail("goal not found");
          list = std::move(kept);
          return {};
        });
    if (!removed) return json{{"error", "goal not found"}};
    if (!saved) return json{{"error", saved.error().message}};
    return json{{"deleted", id}};
  });
  co_return co_await std::move(pending);
}

// ---- issues ----

// The next id: "QX-" and one more than the highest number an issue's id carries (the list's
// length plus one while nothing is removed), so an id is never given twice.
std::string next_issue_id(const json& list) {
  uint64_t highest = 0;
  for (const auto& issue : list) {
    const auto it = issue.is_object() ? issue.find("id") : issue.end();
    if (it == issue.end() || !it->is_string()) continue;
    const std::string& id = it->get_ref<const std::string&>();
    if (!id.starts_with("QX-")) continue;
    uint64_t n = 0;
    const auto [end, ec] = std::from_chars(id.data() + 3, id.data() + id.size(), n);
    if (ec == std::errc() && end == id.data() + id.size()) highest = std::max(highest, n);
  }
  return "QX-" + std::to_string(std::max<uint64_t>(highest, list.size()) + 1);
}

json read_issues(server::AppState& state, int64_t account) {
  const json list = db::read_setting_document(*state.database, account, "issues");
  return list.is_array() ? list : json::array();
}

awaitable<http::Response> get_issues(http::Request& request, server::AppState& state) {
  if (!state.database) co_return json_answer(json::array());
  const int64_t account = request.context.account_id;
  auto read = [&state, account] { return read_issues(state, account); };
  auto running_read = common::answer_from_pool(state, read);
  co_return co_await std::move(running_read);
}

awaitable<http::Response> get_issue(http::Request& request, server::AppState& state) {
  if (!state.database) co_return json_answer(json{{"error", "not found"}});
  const int64_t account = request.context.account_id;
  const std::string id(request.param("id").value_or(""));
  auto find = [&state, account, id] {
    for (const auto& issue : read_issues(state, account))
      if (issue.is_object() && issue.value("id", json()) == json(id)) return issue;
    return json{{"error", "not found"}};
  };
  auto running_find = common::answer_from_pool(state, find);
  co_return co_await std::move(running_find);
}

awaitable<http::Response> post_issue(http::Request& request, server::AppState& state) {
  auto parsed = common::required_json_body(request);
  if (auto* refusal = std::get_if<http::Response>(&parsed)) co_return std::move(*refusal);
  const json body = std::get<json>(std::move(parsed));
  const auto title = text_member(body, "title");
  if (!title || title->empty()) co_return json_answer(json{{"error", "title required"}});
  if (!state.database) co_return json_answer(json{{"error", "database unavailable"}});
  const int64_t account = request.context.account_id;
  const RecordLimits limits = record_limits(*state.auth.env);
  auto add = [&state, account, &body, title = *title, limits]() -> json {
    json issue;
    std::optional<json> refused;
    const Status saved = db::update_setting_document(
        *state.database, state.auth.settings_locks, account, "issues", [&](json& list) -> Status {
          // A stored text that is not a list is kept: nothing is written over it.
          if (stored_text_unreadable(state, account, "issues", list))
            return fail("the stored issues are not a list");
          if (list.is_null()) list = json::array();
          if (!list.is_array()) return fail("the stored issues are not a list");
          refused = count_refusal(list.size(), limits.records, "issues");
          if (refused) return fail("over the issue limit");
          const int64_t now = state.auth.now_seconds();
          issue = json{{"assignee", text_member(body, "assignee").value_or("")},
                       {"created_at", now},
                       {"description", text_member(body, "description").value_or("")},
                       {"id", next_issue_id(list)},
                       {"labels", json::array()},
                       {"priority", text_member(body, "priority").value_or("medium")},
                       {"status", "todo"},
                       {"title", title},
                       {"updated_at", state.auth.now_seconds()}};
          refused = record_size_refusal(issue, limits.record_bytes, "issue");
          if (refused) return fail("over the issue size limit");
          list.push_back(issue);
          return {};
        });
    if (refused) return *refused;
    if (!saved) return json{{"error", saved.error().message}};
    return issue;
  };
  auto running_add = common::bounded_answer_from_pool(state, add);
  co_return co_await std::move(running_add);
}

// ---- long-horizon projects ----

// The request's JSON body, or {} when it sent none; a body that is not JSON is refused.
std::variant<json, http::Response> optional_body(http::Request& request) {
  if (text::trim(request.body).empty()) return json::object();
  return common::required_json_body(request);
}

std::string project_id_of(http::Request& request) { return std::string(request.param("id").value_or("")); }

using ProjectRead = json (*)(const autonomy::ProjectServices&, std::string_view project_id);
using ProjectChange = json (*)(const autonomy::ProjectServices&, std::string_view project_id,
                               const json& body);

// A route that reads the project `{id}` of the caller's account: `read` on the blocking pool.
template <ProjectRead read>
awaitable<http::Response> project_read_route(http::Request& request, server::AppState& state) {
  const RequestContext ctx = request.context;
  auto pending = task_work(state, [&state, ctx, id = project_id_of(request)] {
    return read(background::project_services(state, ctx), id);
  });
  co_return co_await std::move(pending);
}

// A route that changes the project `{id}` with the request's JSON body (required): `change` on the
// blocking pool.
template <ProjectChange change>
awaitable<http::Response> project_change_route(http::Request& request, server::AppState& state) {
  auto parsed = common::required_json_body(request);
  if (auto* refusal = std::get_if<http::Response>(&parsed)) co_return std::move(*refusal);
  const RequestContext ctx = request.context;
  auto pending =
      task_work(state, [&state, ctx, id = project_id_of(request), body = std::get<json>(std::move(parsed))] {
        return change(background::project_services(state, ctx), id, body);
      });
  co_return co_await std::move(pending);
}

constexpr auto get_project_tasks = project_read_route<autonomy::project_tasks_answer>;
constexpr auto post_project_task = project_change_route<autonomy::queue_project_task>;
constexpr auto post_project_checkpoint = project_change_route<autonomy::record_project_checkpoint>;
constexpr auto get_project_episodes = project_read_route<autonomy::project_episodes_answer>;

awaitable<http::Response> get_projects(http::Request& request, server::AppState& state) {
  const RequestContext ctx = request.context;
  auto pending = task_work(state, [&state, ctx] {
    return autonomy::project_list_answer(background::project_services(state, ctx));
  });
  co_return co_await std::move(pending);
}

awaitable<http::Response> post_project(http::Request& request, server::AppState& state) {
  auto parsed = optional_body(request);
  if (auto* refusal = std::get_if<http::Response>(&parsed)) co_return std::move(*refusal);
  const RequestContext ctx = request.context;
  auto pending = task_work(state, [&state, ctx, body = std::get<json>(std::move(parsed))] {
    return autonomy::create_autonomy_project(background::project_services(state, ctx), body);
  });
  co_return co_await std::move(pending);
}

awaitable<http::Response> post_project_tick(http::Request& request, server::AppState& state) {
  const RequestContext ctx = request.context;
  auto pending = task_work(state, [&state, ctx]() -> json {
    const auto ticked = background::tick_long_horizon(state, ctx, /*force=*/true);
    const DaemonState daemon = state.daemon_state.snapshot();
    background::evaluate_project_phase(state, ctx);
    const json summary = autonomy::long_horizon_state_summary(background::project_services(state, ctx));
    if (!ticked) return json{{"ok", false}, {"error", "no active long-horizon project"}, {"long_horizon", summary}};
    return json{{"ok", true},
                {"tick", *ticked},
                {"daemon_running", daemon.running},
                {"tasks_executed", daemon.tasks_executed},
                {"long_horizon", summary}};
  });
  co_return co_await std::move(pending);
}

// GET reads the packet and runs nothing; POST (the owner's) runs the evidence gate of the next
// open checklist item in the sandbox, records its verdict and renders the first page the item names.
awaitable<http::Response> project_resume(http::Request& request, server::AppState& state, bool run_gate) {
  const RequestContext ctx = request.context;
  if (!run_gate) {
    auto pending = task_work(state, [&state, ctx, id = project_id_of(request)] {
      return autonomy::project_resume_answer(background::project_services(state, ctx), id, nullptr);
    });
    co_return co_await std::move(pending);
  }
  if (!state.database) co_return json_answer(json{{"error", "database unavailable"}});
  auto gating = server::run_blocking_work(state, [&state, ctx, id = project_id_of(request)] {
    const autonomy::CheckRunner runner = background::sandboxed_check_runner(state, ctx.account_id);
    return autonomy::project_resume_answer(background::project_services(state, ctx), id, &runner);
  });
  json packet = co_await std::move(gating);
  auto rendering = background::with_resume_page_render(state, std::move(packet));
  co_return json_answer(co_await std::move(rendering));
}

awaitable<http::Response> get_project_resume(http::Request& request, server::AppState& state) {
  auto pending = project_resume(request, state, false);
  co_return co_await std::move(pending);
}

awaitable<http::Response> post_project_resume(http::Request& request, server::AppState& state) {
  auto pending = project_resume(request, state, true);
  co_return co_await std::move(pending);
}

awaitable<http::Response> post_verify_gates(http::Request& request, server::AppState& state) {
  const RequestContext ctx = request.context;
  auto pending = task_work(state, [&state, ctx, id = project_id_of(request)] {
    return autonomy::verify_project_gates(background::project_services(state, ctx), id,
                                          background::sandboxed_check_runner(state, ctx.account_id));
  });
  co_return co_await std::move(pending);
}

}  // namespace

server::RouteTable routes() {
  using server::RouteAccess;
  // The daemon is the whole device's: only its owner switches it or reads its record.
  return {
      {.method = "GET", .path = "/api/autonomy/level", .handler = get_level},
      {.method = "PUT", .path = "/api/autonomy/level", .handler = put_level, .access = RouteAccess::owner},
      {.method = "POST",
       .path = "/api/autonomy/start",
       .handler = post_autonomy_start,
       .access = RouteAccess::owner},
      {.method = "POST",
       .path = "/api/autonomy/stop",
       .handler = post_autonomy_stop,
       .access = RouteAccess::owner},
      {.method = "GET", .path = "/api/autonomy/status", .handler = get_autonomy_status},
      {.method = "POST",
       .path = "/api/autonomy/{action}/run",
       .handler = post_action,
       .access = RouteAccess::owner},
      {.method = "POST",
       .path = "/api/daemon/start",
       .handler = post_daemon_start,
       .access = RouteAccess::owner},
      {.method = "POST",
       .path = "/api/daemon/stop",
       .handler = post_daemon_stop,
       .access = RouteAccess::owner},
      {.method = "GET",
       .path = "/api/daemon/status",
       .handler = get_daemon_status,
       .access = RouteAccess::owner},
      {.method = "POST", .path = "/api/tasks", .handler = post_task},
      {.method = "GET", .path = "/api/tasks", .handler = get_tasks},
      {.method = "DELETE", .path = "/api/tasks/{id}", .handler = delete_task_by_id},
      {.method = "POST",
       .path = "/api/scheduled-tasks",
       .aliases = {"/api/tasks/schedule"},
       .handler = post_scheduled_task},
      {.method = "GET",
       .path = "/api/scheduled-tasks",
       .aliases = {"/api/tasks/schedule"},
       .handler = get_scheduled_tasks},
      {.method = "DELETE",
       .path = "/api/scheduled-tasks/{id}",
       .aliases = {"/api/tasks/schedule/{name}"},
       .handler = delete_task_by_name},
      {.method = "GET", .path = "/api/goals", .handler = get_goals},
      {.method = "POST", .path = "/api/goals", .handler = post_goal},
      {.method = "DELETE", .path = "/api/goals/{id}", .handler = delete_goal},
      {.method = "POST", .path = "/api/goals/cleanup", .handler = post_goals_cleanup},
      {.method = "GET", .path = "/api/issues", .handler = get_issues},
      {.method = "POST", .path = "/api/issues", .handler = post_issue},
      {.method = "GET", .path = "/api/issues/{id}", .handler = get_issue},
      // Projects are each account's own; the tick starts the device's daemon and the gates run
      // commands, so those are the owner's.
      {.method = "GET", .path = "/api/autonomy/projects", .handler = get_projects},
      {.method = "POST", .path = "/api/autonomy/projects", .handler = post_project},
      {.method = "POST",
       .path = "/api/autonomy/projects/tick",
       .handler = post_project_tick,
       .access = RouteAccess::owner},
      {.method = "GET", .path = "/api/autonomy/projects/{id}/tasks", .handler = get_project_tasks},
      {.method = "POST", .path = "/api/autonomy/projects/{id}/tasks", .handler = post_project_task},
      {.method = "POST", .path = "/api/autonomy/projects/{id}/checkpoint", .handler = post_project_checkpoint},
      {.method = "GET", .path = "/api/autonomy/projects/{id}/episodes", .handler = get_project_episodes},
      {.method = "POST", .path = "/api/autonomy/projects/{id}/episodes", .handler = post_project_checkpoint},
      {.method = "GET", .path = "/api/autonomy/projects/{id}/resume", .handler = get_project_resume},
      {.method = "POST",
       .path = "/api/autonomy/projects/{id}/resume",
       .handler = post_project_resume,
       .access = RouteAccess::owner},
      {.method = "POST",
       .path = "/api/autonomy/projects/{id}/verify-gates",
       .handler = post_verify_gates,
       .access = RouteAccess::owner},
  };
}

}  // namespace sivo::api::autonomy_routes
