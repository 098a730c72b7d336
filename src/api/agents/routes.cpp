#include "api/agents/routes.h"

#include <fmt/format.h>

#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <variant>

#include "api/agents/agent_model_choice.h"
#include "api/agents/direct_answer_prompt.h"
#include "api/agents/task_plan.h"
#include "api/common/json_answer.h"
#include "api/common/json_body.h"
#include "api/common/pool_answer.h"
#include "api/operator/node_verification.h"
#include "autonomy/agent_runs.h"
#include "chat/decide/decision_call.h"
#include "chat/decide/node_semantic_read.h"
#include "chat/local/chat_completion.h"
#include "chat/local/local_answer.h"
#include "chat/local/local_fetch.h"
#include "chat/state/achievements.h"
#include "chat/state/chat_state.h"
#include "core/json.h"
#include "core/json_member.h"
#include "core/log.h"
#include "core/plain_decimal.h"
#include "core/record_limits.h"
#include "core/redact.h"
#include "core/text.h"
#include "core/text_scan.h"
#include "core/time.h"
#include "core/user_folders.h"
#include "core/workspace_roots.h"
#include "db/settings_store.h"
#include "db/stores/agents.h"
#include "files/local/file_ops.h"
#include "lanes/engine_body.h"
#include "lanes/engine_client.h"
#include "lanes/lane_runtime_state.h"
#include "operator/door/checks.h"
#include "operator/door/jobs.h"
#include "operator/door/model.h"
#include "operator/door/run.h"
#include "screens/tool_output_caps.h"
#include "server/app_state.h"
#include "server/blocking_work.h"
#include "server/task_runner.h"
#include "swarm/jobs/role_prompt.h"
#include "swarm/jobs/swarm_model_call.h"
#include "tools/tool_parse.h"

namespace sivo::api::agents_routes {
namespace {

using autonomy::AgentRun;
using boost::asio::awaitable;
using db::Agent;
using nlohmann::json;
namespace op = sivo::operator_;
namespace fs = std::filesystem;

// What the family shares between its handlers: the node's counter of run ids.
struct AgentsShared {
  std::atomic<uint64_t> run_counter{0};
};

using sivo::api::common::json_answer;

json agent_json(const Agent& agent) { return parse_json(op::write_agent(agent).dump()).value(); }

// The account's agent list under its (account, key) lock: loaded, changed and saved whole, so
// the routes and the runs' endings never lose each other's changes.
template <class F>
auto with_agents(server::AppState& state, int64_t account, F change) {
  const auto held = state.auth.settings_locks.lock({account, "agents"});
  RequestContext ctx;
  ctx.account_id = account;
  std::vector<Agent> agents = op::load_agents(*state.database, &ctx, *state.auth.clock);
  bool save = false;
  auto out = change(agents, save);
  if (save)
    if (auto text = op::agents_to_json(agents))
      (void)db::upsert_setting(*state.database, &ctx, account, "agents", *text);
  return out;
}

// The same for one agent's run list.
template <class F>
void with_runs(server::AppState& state, int64_t account, const std::string& agent_id, F change) {
  const auto held = state.auth.settings_locks.lock({account, autonomy::agent_runs_key(agent_id)});
  std::vector<AgentRun> runs = autonomy::load_agent_runs(*state.database, account, agent_id);
  change(runs);
  autonomy::save_agent_runs(*state.database, account, agent_id, runs);
}

json runs_json(const std::vector<AgentRun>& runs) {
  json out = json::array();
  for (size_t i = 0; i < runs.size() && i < 50; ++i)
    out.push_back(parse_json(autonomy::agent_run_json(runs[i]).dump()).value());
  return out;
}

json agent_detail(const Agent& a, const std::vector<AgentRun>& runs) {
  return json{
      {"id", a.id},
      {"name", a.name},
      {"role", a.role},
      {"model", a.model},
      {"gpu", a.gpu},
      {"online_model", a.online_model},
      {"status", a.status},
      {"icon", a.icon},
      {"description", a.description},
      {"parent_id", a.parent_id ? json(*a.parent_id) : json(nullptr)},
      {"instructions",
       {{"files", json::array({json{{"name", "AGENTS.md"},
                                    {"size", a.instructions.size()},
                                    {"entry", true},
                                    {"content", a.instructions}},
                               json{{"name", "HEARTBEAT.md"},
                                    {"size", a.heartbeat_instructions.size()},
                                    {"content", a.heartbeat_instructions}}})}}},
      {"skills", a.skills},
      {"config",
       {{"gpu", a.gpu},
        {"online_model", a.online_model},
        {"timeout", a.timeout_sec},
        {"interrupt_grace", a.interrupt_grace_sec},
        {"heartbeat_interval", a.heartbeat_interval_sec},
        {"heartbeat_enabled", a.heartbeat_enabled},
        {"context_mode", a.context_mode},
        {"context_window_override",
         a.context_window_override ? json(*a.context_window_override) : json(nullptr)},
        {"permissions",
         {{"can_create_agents", a.can_create_agents}, {"can_assign_tasks", a.can_assign_tasks}}},
        {"allowed_tools", a.allowed_tools}}},
      {"runs", runs_json(runs)},
      {"budget",
       {{"total_tokens", a.total_tokens}, {"total_cost", a.total_cost_usd}, {"total_runs", a.total_runs}}},
      {"created_at", a.created_at}};
}

awaitable<http::Response> list_agents(http::Request& request, server::AppState& state) {
  const int64_t account = request.context.account_id;
  auto list = [&state, account] {
    return with_agents(state, account, [](std::vector<Agent>& agents, bool&) {
      json out = json::array();
      for (const auto& agent : agents) out.push_back(agent_json(agent));
      return out;
    });
  };
  auto running_list = common::answer_from_pool(state, list);
  co_return co_await std::move(running_list);
}

// One agent made from its definition in the account's list: the stored agent, or {error}.
awaitable<json> spawn_agent_record(server::AppState& state, int64_t account, json definition) {
  const auto now = static_cast<uint64_t>(std::max<int64_t>(0, state.auth.now_seconds()));
  const RecordLimits limits = record_limits(*state.auth.env);
  if (auto refused = record_size_refusal(definition, limits.record_bytes, "agent")) co_return *refused;
  auto create = [&state, account, definition = std::move(definition), now, limits] {
    return with_agents(state, account, [&](std::vector<Agent>& agents, bool& save) -> json {
      if (auto refused = count_refusal(agents.size(), limits.records, "agents")) return *refused;
      const db::AgentChange made = db::create_agent_from_json(agents, definition, now);
      save = made.agent.has_value();
      return made.agent ? agent_json(*made.agent) : made.error;
    });
  };
  auto running_create = server::run_blocking_work(state, create);
  co_return co_await std::move(running_create);
}

awaitable<http::Response> create_agent(http::Request& request, server::AppState& state) {
  auto parsed = common::required_json_body(request);
  if (auto* refusal = std::get_if<http::Response>(&parsed)) co_return std::move(*refusal);
  auto creating = spawn_agent_record(state, request.context.account_id, std::get<json>(std::move(parsed)));
  co_return common::bounded_answer(co_await std::move(creating));
}

awaitable<http::Response> get_agent(http::Request& request, server::AppState& state) {
  const std::string id(request.param("id").value_or(""));
  const int64_t account = request.context.account_id;
  auto read = [&state, account, id] {
    const std::optional<Agent> agent = with_agents(state, account, [&](std::vector<Agent>& agents, bool&) {
      for (const auto& a : agents)
        if (a.id == id) return std::optional<Agent>(a);
      return std::optional<Agent>();
    });
    if (!agent) return json{{"error", "agent not found"}, {"id", id}};
    return agent_detail(*agent, autonomy::load_agent_runs(*state.database, account, id));
  };
  auto running_read = common::answer_from_pool(state, read);
  co_return co_await std::move(running_read);
}

// One agent's change, addressed by its id (or, on the swarm page, by its name in any letter case:
// the first agent of the list that matches either way). The built-in agents' models are the
// device's main and operator models, whichever route changes them.
awaitable<http::Response> change_agent(http::Request& request, server::AppState& state, bool by_name) {
  auto parsed = common::required_json_body(request);
  if (auto* refusal = std::get_if<http::Response>(&parsed)) co_return std::move(*refusal);
  const json body = std::get<json>(std::move(parsed));
  const std::string given(request.param("id").value_or(""));
  const int64_t account = request.context.account_id;
  if (auto refused = record_size_refusal(body, record_limits(*state.auth.env).record_bytes, "agent"))
    co_return common::bounded_answer(*refused);
  bool operator_model_changed = false;
  auto update = [&state, account, given, by_name, &body, &operator_model_changed] {
    std::string id = given;
    std::string before;
    const db::AgentChange changed = with_agents(state, account, [&](std::vector<Agent>& agents, bool& save) {
      for (const Agent& a : agents)
        if (by_name && (a.id == given || text::ascii_lower(a.name) == text::ascii_lower(given))) {
          id = a.id;
          break;
        }
      for (const Agent& agent : agents)
        if (agent.id == id) before = std::string(text::trim(agent.model));
      db::AgentChange c = db::apply_agent_update(agents, id, body);
      save = c.agent.has_value();
      return c;
    });
    if (!changed.agent) return changed.error;
    const std::string model(text::trim(changed.agent->model));
    if (text_member(body, "model") && !op::model_unusable_for_chat(model)) {
      if (id == "sivo")
        (void)db::upsert_setting(*state.database, nullptr, kOwnerAccountId, "active_model", model);
      if (id == "operator")
        (void)db::upsert_setting(*state.database, nullptr, kOwnerAccountId, "operator_model", model);
    }
    operator_model_changed = id == "operator" && text_member(body, "model") && model != before;
    return agent_json(*changed.agent);
  };
  auto running_update = common::answer_from_pool(state, update);
  http::Response answer = co_await std::move(running_update);
  // The operator's lane runs the operator agent's model: a new one restarts it, in a task of its own
  // whose outcome only reaches the log; the answer does not wait for it.
  if (operator_model_changed) {
    const std::function<bool(server::BackgroundTask)> spawn = state.start_task.snapshot();
    server::BackgroundTask reload{
        "operator_lane_reload:" + request.context.request_id, kOwnerAccountId,
        server::TaskStage::after_listening,
        [](std::shared_ptr<server::AppState> held, server::TaskScope&) -> awaitable<void> {
          auto restart = [held] {
            return op::reload_operator_lane_after_model_change(held->lanes.get(), *held->auth.env);
          };
          auto restarting = server::run_blocking_work(*held, restart);
          co_await std::move(restarting);
        }};
    if (!spawn || !spawn(std::move(reload)))
      log::err("[Sivo] operator lane reload after model change did not start: the node is stopping");
  }
  co_return answer;
}

awaitable<http::Response> update_agent(http::Request& request, server::AppState& state) {
  return change_agent(request, state, false);
}

awaitable<http::Response> delete_agent(http::Request& request, server::AppState& state) {
  const std::string id(request.param("id").value_or(""));
  if (id == "sivo") co_return json_answer(json{{"error", "cannot delete the CEO agent"}});
  const int64_t account = request.context.account_id;
  auto remove = [&state, account, id] {
    return with_agents(state, account, [&](std::vector<Agent>& agents, bool& save) {
      return db::remove_agent(agents, id, save);
    });
  };
  auto running_remove = common::answer_from_pool(state, remove);
  co_return co_await std::move(running_remove);
}

awaitable<http::Response> get_runs(http::Request& request, server::AppState& state) {
  const std::string id(request.param("id").value_or(""));
  const int64_t account = request.context.account_id;
  auto read = [&state, account, id] {
    return runs_json(autonomy::load_agent_runs(*state.database, account, id));
  };
  auto running_read = server::run_blocking_work(state, read);
  json runs = co_await std::move(running_read);
  co_return json_answer(json{{"agent_id", id}, {"runs", std::move(runs)}});
}

// Writes one file into the agent's workspace folder (agents/<id>/workspace in the data folder):
// the id must name one folder and only the file name's last component is kept, so nothing is
// written outside that folder.
awaitable<http::Response> put_workspace_file(http::Request& request, server::AppState& state) {
  auto parsed = common::required_json_body(request);
  if (auto* refusal = std::get_if<http::Response>(&parsed)) co_return std::move(*refusal);
  const json body = std::get<json>(std::move(parsed));
  const std::string id(request.param("id").value_or(""));
  if (!db::agent_id_is_safe(id)) co_return json_answer(json{{"error", "invalid filename"}});
  const fs::path folder = app_local_data_dir(*state.auth.env) / "agents" / id / "workspace";
  const auto given = text_member(body, "filename");
  if (!given || given->empty()) co_return json_answer(json{{"error", "filename required"}});
  const std::string name = fs::path(*given).filename().string();
  if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string::npos)
    co_return json_answer(json{{"error", "invalid filename"}});
  const fs::path target = folder / name;
  const std::string content = text_member(body, "content").value_or("");
  auto write = [folder, target, content]() -> std::optional<std::string> {
    std::error_code link_ec;
    fs::create_directories(folder, link_ec);
    // A link planted in the folder is never followed out of it.
    if (fs::is_symlink(fs::symlink_status(target, link_ec))) return std::string("the name is a link");
    // Written whole or not at all; a failure answers the system's own reason.
    if (auto written = files::write_file_atomic(target, content); !written) return written.error().message;
    return std::nullopt;
  };
  auto writing = server::run_blocking_work(state, write);
  const std::optional<std::string> failed = co_await std::move(writing);
  if (failed) co_return json_answer(json{{"error", "write failed: " + *failed}});
  co_return json_answer(json{{"agent_id", id}, {"file", name}, {"ok", true}, {"path", target.string()}});
}

// ---- the companion ----

awaitable<http::Response> get_buddy(http::Request&, server::AppState& state) {
  const json out = state.companion.read([](const server::CompanionState& c) {
    return json{{"name", c.name},
                {"mood", c.mood},
                {"level", c.level},
                {"xp", c.xp},
                {"xp_to_next_level", 100 - (c.xp % 100)},
                {"streak_days", c.streak_days},
                {"personality", c.personality},
                {"avatar", c.avatar},
                {"messages_today", c.messages_today},
                {"tasks_completed", c.tasks_completed},
                {"total_messages", c.total_messages},
                {"achievements", c.achievements}};
  });
  co_return json_answer(out);
}

awaitable<http::Response> post_buddy_pet(http::Request&, server::AppState& state) {
  const json out = state.companion.write([](server::CompanionState& c) {
    c.xp += 2;
    c.level = static_cast<uint32_t>(std::min<uint64_t>(c.xp / 100 + 1, 100));
    c.mood = "happy";
    const char* phrase = c.level <= 3    ? " wags happily! (Level "
                         : c.level <= 6  ? " does a little dance! (Level "
                         : c.level <= 10 ? " glows with appreciation! (Level "
                                         : " radiates joy and wisdom! (Level ";
    return json{{"level", c.level},
                {"mood", c.mood},
                {"response", fmt::format("{}{}{})", c.name, phrase, c.level)},
                {"xp", c.xp}};
  });
  co_return json_answer(out);
}

awaitable<http::Response> get_buddy_achievements(http::Request&, server::AppState& state) {
  const json out = state.companion.read([](const server::CompanionState& c) {
    json list = json::array();
    for (const auto& badge : sivo::chat::achievement_badges())
      list.push_back(json{{"description", badge.description},
                          {"earned", std::ranges::find(c.achievements, badge.name) != c.achievements.end()},
                          {"name", badge.name}});
    return json{
        {"achievements", std::move(list)}, {"earned_count", c.achievements.size()}, {"total_count", 12}};
  });
  co_return json_answer(out);
}

// ---- agent definitions of the working folder ----

// The sections of AGENTS.md in the process's working folder, split at each "\n## " heading: the
// first line names the agent, the rest is its system prompt.
json agent_configs_of(std::string_view text) {
  json agents = json::array();
  size_t start = 0;
  while (start <= text.size()) {
    const size_t cut = text.find("\n## ", start);
    std::string_view section =
        text.substr(start, cut == std::string_view::npos ? std::string_view::npos : cut - start);
    start = cut == std::string_view::npos ? text.size() + 1 : cut + 4;
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < section.size()) {
      const size_t end = section.find('\n', at);
      std::string line(section.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(std::move(line));
      at = end == std::string_view::npos ? section.size() : end + 1;
    }
    if (lines.empty()) continue;
    const std::string title(text::trim(lines.front()));
    std::string name = text::to_lower(title);
    std::ranges::replace(name, ' ', '-');
    std::string prompt;
    for (size_t i = 1; i < lines.size(); ++i) prompt += (i > 1 ? "\n" : "") + lines[i];
    agents.push_back(json{{"description", title},
                          {"max_steps", nullptr},
                          {"mode", prompt.find("primary") != std::string::npos ? "primary" : "subagent"},
                          {"model", nullptr},
                          {"name", name},
                          {"permissions", json::object()},
                          {"system_prompt", prompt},
                          {"temperature", nullptr}});
  }
  return agents;
}

awaitable<http::Response> get_agent_configs(http::Request&, server::AppState& state) {
  auto read = [] {
    std::error_code ec;
    const fs::path file = fs::current_path(ec) / "AGENTS.md";
    std::ifstream in(file, std::ios::binary);
    if (ec || !in) return json{{"agents", json::array()}};
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!text::is_valid_utf8(text)) return json{{"agents", json::array()}};
    return json{{"agents", agent_configs_of(text)}};
  };
  auto reading = common::answer_from_pool(state, read);
  co_return co_await std::move(reading);
}

// ---- explore ----

constexpr std::string_view kExplorerPrompt =
    "You are a fast codebase explorer. Find the answer quickly. Use search_content for text, list_files for "
    "structure. Report findings concisely.\nCall tools using "
    "<tool_call>{\"name\":\"tool_name\",\"args\":{...}}"
    "</tool_call>\nYou can call MULTIPLE tools per message.\nYou have 5 iterations maximum. Be fast and "
    "focused.";
constexpr std::array<std::string_view, 4> kExplorerTools{"read_file", "list_files", "search_content",
                                                         "count_lines"};
constexpr int kExplorerIterations = 5;

// A short read-only model loop on the support model: the model's last answer is the findings.
// Its calls run in the explorer's role (reading tools only), inside the workspace's reading roots.
awaitable<std::string> run_codebase_explorer(server::AppState& state, int64_t account, std::string query) {
  RequestContext ctx;
  ctx.account_id = account;
  auto choose = [&state, ctx] {
    return std::string(text::trim(op::resolve_support_model_setting(*state.database, &ctx)));
  };
  auto choosing = server::run_blocking_work(state, choose);
  const std::string model = co_await std::move(choosing);
  if (model.empty())
    co_return "No support model is configured right now. Open Models: dashboard.html?tab=models or Agents: "
              "dashboard.html?tab=agents to choose a healthy model.";
  auto run = op::make_run_context(account, query);
  run->core_request = query;
  run->model_override = model;
  // Relative paths are read in the source checkout (or the node's working folder); any other path
  // only inside the workspace's reading roots, as the file tools' screen rules.
  run->project_folder = workspace_repo_root();
  json messages = json::array({json{{"role", "system"}, {"content", std::string(kExplorerPrompt)}},
                               json{{"role", "user"}, {"content", "Find: " + query}}});
  std::string final_text;
  for (int i = 1; i <= kExplorerIterations; ++i) {
    const json body = {{"model", model},
                       {"messages", messages},
                       {"stream", false},
                       {"options", {{"temperature", 0.2}, {"num_predict", 4096}}}};
    auto call = [&state, run, body] {
      return op::call_operator_model_for_run(state, *state.auth.env, SystemClock::instance(), run, body);
    };
    auto calling = server::run_blocking_work(state, call);
    const Result<json> reply = co_await std::move(calling);
    if (!reply) {
      final_text = "Explore agent model error: " + reply.error().message;
      break;
    }
    const json message = reply->value("message", json::object());
    std::string text =
        message.value("content", json()).is_string() ? message["content"].get<std::string>() : "";
    if (text.empty() && message.value("reasoning_content", json()).is_string())
      text = message["reasoning_content"];
    std::vector<tools::ParsedToolCall> calls = tools::parse_tool_calls(text);
    const bool native =
        message.contains("tool_calls") && message["tool_calls"].is_array() && !message["tool_calls"].empty();
    if (native)
      for (const auto& c : message["tool_calls"]) {
        const json fn = c.value("function", json::object());
        const json args = parse_json(fn.value("arguments", std::string("{}"))).value_or(json::object());
        calls.push_back({fn.value("name", std::string()), args});
      }
    if (calls.empty()) {
      final_text = text;
      break;
    }
    std::string results;
    for (auto& c : calls) {
      std::string result;
      if (std::ranges::find(kExplorerTools, c.name) != kExplorerTools.end()) {
        auto running_tool = op::await_operator_tool_call(state, *state.auth.env, SystemClock::instance(), run,
                                                         op::ToolCall{c.name, c.args}, "explorer");
        result = co_await std::move(running_tool);
        // What the reading tools show of a file reaches the model, its findings and the traces: a
        // credential in it is shown by where it sits, never by its value.
        if (c.name == "read_file" || c.name == "search_content") {
          const json* path = c.args.is_object() && c.args.contains("path") ? &c.args["path"] : nullptr;
          result = redact::withhold_credential_lines(result, path && path->is_string() ? path->get<std::string>() : "");
        }
        result = "[" + c.name + "] " + screens::clip_tool_output_by_limit(c.name, result);  // head and tail
      } else {
        result = fmt::format(
            "[{}] BLOCKED: explore agent only has: read_file, list_files, search_content, count_lines",
            c.name);
      }
      results += (results.empty() ? "" : "\n---\n") + result;
    }
    if (!native) messages.push_back(json{{"role", "assistant"}, {"content", text}});
    messages.push_back(json{{"role", "user"},
                            {"content", fmt::format("Tool results:\n{}\n\n[Explore: {}/{} iterations]",
                                                    results, i, kExplorerIterations)}});
  }
  if (!final_text.empty()) co_return final_text;
  const std::string squashed = op::squash_whitespace_and_truncate(query, 150);
  co_return squashed.empty() ? "Exploration finished." : "Explored the requested sources for: " + squashed;
}

awaitable<http::Response> post_explore(http::Request& request, server::AppState& state) {
  auto parsed = common::required_json_body(request);
  if (auto* refusal = std::get_if<http::Response>(&parsed)) co_return std::move(*refusal);
  const json body = std::get<json>(std::move(parsed));
  const auto query = text_member(body, "query");
  if (!query || query->empty()) co_return json_answer(json{{"error", "query is required"}});
  if (!state.database) co_return json_answer(json{{"error", "database unavailable"}});
  auto exploring = run_codebase_explorer(state, request.context.account_id, *query);
  const std::string findings = co_await std::move(exploring);
  co_return json_answer(json{{"findings", findings}, {"status", "complete"}});
}

// ---- coordinate ----

// The data of the job's closing ("done") event; {} without a job or such an event.
json closing_event_data(const std::optional<db::SwarmJob>& job) {
  for (size_t i = job ? job->events.size() : 0; i-- > 0;)
    if (job->events[i].event_type == "done") return parse_json(job->events[i].data).value_or(json::object());
  return json::object();
}

// Waits (polling every half second) until the operator job has ended: its closing data and status.
awaitable<std::pair<json, std::string>> wait_for_job(server::AppState& state, uint64_t job_id) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    const std::optional<db::SwarmJob> job = op::find_job(state, job_id);
    const std::string status = job ? job->status : "lost";
    if (status != "queued" && status != "running") co_return std::pair{closing_event_data(job), status};
    timer.expires_after(std::chrono::milliseconds(500));
    auto waiting = timer.async_wait(boost::asio::use_awaitable);
    co_await std::move(waiting);
  }
}

// One goal through research (three explorers side by side), a plan, one operator run of it (a job
// of the account's queue) and its verification.
awaitable<http::Response> post_coordinate(http::Request& request, server::AppState& state) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto parsed = common::required_json_body(request);
  if (auto* refusal = std::get_if<http::Response>(&parsed)) co_return std::move(*refusal);
  const json body = std::get<json>(std::move(parsed));
  const std::string goal = text_member(body, "goal").value_or("");
  if (goal.empty()) co_return json_answer(json{{"error", "goal is required"}});
  if (!state.database) co_return json_answer(json{{"error", "database unavailable"}});
  const int64_t account = request.context.account_id;
  const Clock& clock = *state.auth.clock;
  const auto started = clock.steady_now();
  log::out("[Coordinator] Phase 1: RESEARCH for: " + goal);
  auto researching =
      run_codebase_explorer(state, account, "Research the codebase for: " + goal) &&
      run_codebase_explorer(state, account, "Find all relevant files and patterns for: " + goal) &&
      run_codebase_explorer(state, account, "Check existing implementations and conventions for: " + goal);
  const auto [first, second, third] = co_await std::move(researching);
  log::out("[Coordinator] Phase 1 complete: 3 research findings");
  log::out("[Coordinator] Phase 2: PLAN");
  const std::string plan_request = fmt::format(
      "Based on this research:\n\n--- Research 1 ---\n{}\n\n--- Research 2 ---\n{}\n\n--- Research 3 "
      "---\n{}\n\n"
      "Create a detailed implementation plan for: {}\n\nOutput a numbered list of specific steps with file "
      "paths and "
      "changes.",
      first, second, third, goal);
  swarm::SwarmModelCall call;
  call.messages = json::array(
      {json{{"role", "system"}, {"content", swarm::build_swarm_role_prompt("planner", plan_request)}},
       json{{"role", "user"}, {"content", plan_request}}});
  call.lane_port = state.lanes ? state.lanes->ports.main : 0;
  call.account_id = account;
  auto planning = swarm::call_swarm_model(state, std::move(call));
  const Result<std::string> planned = co_await std::move(planning);
  std::string status;
  std::string plan;
  json execution = json::object();
  std::string verification;
  if (!planned) {
    plan = "Planning failed: " + planned.error().message;
    status = "failed";
  } else {
    plan = *planned;
    log::out("[Coordinator] Phase 2 complete: plan generated");
    log::out("[Coordinator] Phase 3: EXECUTE");
    // The run is a job of the account's operator queue, observable like every other.
    const std::string task = "Execute this plan:\n\n" + plan + "\n\nOriginal goal: " + goal;
    const uint64_t job = op::launch_operator_job(state, task, "operator", "queued", std::nullopt, account);
    op::kick_operator_job_pump(state);
    auto waiting = wait_for_job(state, job);
    auto [data, job_status] = co_await std::move(waiting);
    execution = data;
    const std::string run_status = data.value("status", json(job_status)).is_string()
                                       ? data.value("status", json(job_status)).get<std::string>()
                                       : job_status;
    std::vector<std::string> files;
    if (data.contains("files_changed") && data["files_changed"].is_array())
      for (const auto& f : data["files_changed"])
        if (f.is_string()) files.push_back(f.get<std::string>());
    log::out(fmt::format("[Coordinator] Phase 3 complete: {} files changed", files.size()));
    log::out("[Coordinator] Phase 4: VERIFY");
    // The coordinator's verifier reads the changed files through its tools, never directly.
    api::operator_routes::NodeVerification verify(state, op::make_run_context(account, goal),
                                                  *state.auth.env);
    auto choosing = verify.choose_model();
    co_await std::move(choosing);
    auto verifying = op::run_verification_agent(
        verify, "Verify the implementation of: " + goal + "\nPlan was:\n" + plan, files, 7);
    verification = co_await std::move(verifying);
    log::out("[Coordinator] Phase 4 complete");
    status = verification.find("VERDICT: PASS") != std::string::npos ? "completed"
             : run_status == "error"                                 ? "failed"
                                                                     : "completed_with_issues";
    execution["files"] = files;
  }
  state.companion.write([&clock](server::CompanionState& c) {
    c.xp += 50;
    c.level = static_cast<uint32_t>(std::min<uint64_t>(c.xp / 100 + 1, 100));
    c.mood = "excited";
    sivo::chat::award_achievements(c, clock.system_now());
  });
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.steady_now() - started);
  co_return json_answer(json{{"status", status},
                        {"research_count", 3},
                        {"plan", plan},
                        {"execution_summary", execution.value("summary", json("")).is_string()
                                                  ? execution.value("summary", json("")).get<std::string>()
                                                  : ""},
                        {"files_changed", execution.value("files", json::array())},
                        {"verification", verification},
                        {"total_duration_ms", ms.count()}});
}

// ---- understand ----

// A code map of a folder of this machine: the folder the body names ("~/" under the home folder),
// else the projects folder, scanned only inside the workspace's reading roots.
awaitable<http::Response> post_understand(http::Request& request, server::AppState& state) {
  auto parsed = common::required_json_body(request);
  if (auto* refusal = std::get_if<http::Response>(&parsed)) co_return std::move(*refusal);
  const json body = std::get<json>(std::move(parsed));
  const Env& env = *state.auth.env;
  fs::path folder = file_projects_root(env);
  if (const auto given = text_member(body, "path")) {
    std::string path(text::trim(*given));
    while (!path.empty() && (path.front() == '"' || path.front() == '\'')) path.erase(0, 1);
    while (!path.empty() && (path.back() == '"' || path.back() == '\'')) path.pop_back();
    path = std::string(text::trim(path));
    if (path == "~" || path.starts_with("~/"))
      path = (home_folder(env) / path.substr(std::min<size_t>(2, path.size()))).string();
    if (!path.empty()) folder = path;
  }
  auto scan = [folder, roots = list_workspace_roots(WorkspaceAccess::read, env)]() -> json {
    auto scanned = op::code_checks::scan_project_code_map(folder, roots);
    if (const auto* refusal = std::get_if<std::string>(&scanned))
      return json{{"detail", *refusal}, {"ok", false}};
    return json{{"graph", std::get<json>(std::move(scanned))}, {"ok", true}};
  };
  auto scanning = common::answer_from_pool(state, scan);
  co_return co_await std::move(scanning);
}

// ---- identity, budget and workspace ----

// The agent's persona, style, the shared picture of the user and the local policy.
awaitable<http::Response> get_identity(http::Request& request, server::AppState& state) {
  const std::string id(request.param("id").value_or(""));
  const fs::path root = app_local_data_dir(*state.auth.env);
  auto read = [&state, id, root] {
    const op::WorkspaceLocalPolicy policy =
        op::load_workspace_local_policy(sivo::chat::chat_state(state).caches.user_profile_lock, id, root);
    return json{{"agent_id", id},
                {"local_policy", policy.local},
                {"soul", policy.soul},
                {"style", policy.style},
                {"user_context", policy.user}};
  };
  auto reading = common::answer_from_pool(state, read);
  co_return co_await std::move(reading);
}

// Rewrites the agent's identity: "soul", "style" and "user_context", each when given as text,
// replace what is stored; the persona is kept as it is (cleaned again). SOUL.md, STYLE.md and
// PERSONA.md are written into the agent's policy folder and USER.md at the policy root (deleted
// when the user context is blank). A write that fails is answered as a failure, never as done.
awaitable<http::Response> put_identity(http::Request& request, server::AppState& state) {
  auto parsed = common::object_json_body(request);
  if (auto* refusal = std::get_if<http::Response>(&parsed)) co_return std::move(*refusal);
  const json body = std::get<json>(std::move(parsed));
  const std::string id(request.param("id").value_or(""));
  const fs::path root = app_local_data_dir(*state.auth.env);
  auto write = [&state, id, root, &body] {
    std::mutex& lock = sivo::chat::chat_state(state).caches.user_profile_lock;
    op::WorkspaceLocalPolicy policy = op::load_workspace_local_policy(lock, id, root);
    for (auto [key, field] : {std::pair{"soul", &policy.soul}, std::pair{"style", &policy.style},
                              std::pair{"user_context", &policy.user}}) {
      if (auto given = text_member(body, key)) *field = std::move(*given);
    }
    const fs::path dir = root / "agents" / op::policy_role_folder_name(id);
    std::error_code ec;
    fs::create_directories(dir, ec);
    bool written = op::write_file_atomically(dir / "SOUL.md", policy.soul);
    written = op::write_file_atomically(dir / "STYLE.md", policy.style) && written;
    written = op::write_file_atomically(dir / "PERSONA.md", op::sanitize_persona_text(policy.persona)) && written;
    {
      std::lock_guard held(lock);
      written = op::write_user_profile_file(root, policy.user) && written;
    }
    return written;
  };
  auto writing = server::run_blocking_work(state, write);
  const bool written = co_await std::move(writing);
  if (!written)
    co_return json_answer(500, json{{"ok", false}, {"agent_id", id},
                                    {"error", "the agent's identity files could not all be written"}});
  co_return json_answer(json{{"agent_id", id}, {"ok", true}});
}

// Erases the picture of the user for every agent: each agent's own USER.md and the shared one.
awaitable<http::Response> delete_user_context(http::Request& request, server::AppState& state) {
  const std::string id(request.param("id").value_or(""));
  const fs::path root = app_local_data_dir(*state.auth.env);
  auto clear = [&state, root] {
    std::error_code ec;
    for (fs::directory_iterator it(root / "agents", ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code file_ec;
      if (it->is_directory(file_ec)) fs::remove(it->path() / "USER.md", file_ec);
    }
    std::lock_guard held(sivo::chat::chat_state(state).caches.user_profile_lock);
    (void)op::write_user_profile_file(root, "");
    return true;
  };
  auto clearing = server::run_blocking_work(state, clear);
  co_await std::move(clearing);
  co_return json_answer(json{{"agent_id", id}, {"ok", true}, {"user_context", ""}});
}

// A float that is not finite is written as null.
json finite_or_null(double value) { return std::isfinite(value) ? json(value) : json(nullptr); }

awaitable<http::Response> get_budget(http::Request& request, server::AppState& state) {
  const std::string id(request.param("id").value_or(""));
  const int64_t account = request.context.account_id;
  auto read = [&state, account, id]() -> json {
    const auto agent = with_agents(state, account, [&](std::vector<Agent>& agents, bool&) {
      for (const auto& a : agents)
        if (a.id == id) return std::optional<Agent>(a);
      return std::optional<Agent>();
    });
    if (!agent) return json{{"error", "agent not found"}, {"id", id}};
    const auto stored = db::read_setting_row(*state.database, account, "agent_budget_" + id);
    const double limit = stored ? plain_decimal(*stored).value_or(0.0) : 0.0;
    const double threshold = 0.8 * limit;
    const bool limited = limit > 0;
    return json{{"agent_id", id},
                {"observed_cost_usd", finite_or_null(agent->total_cost_usd)},
                {"budget_limit_usd", finite_or_null(limit)},
                {"soft_alert_threshold_usd", finite_or_null(threshold)},
                {"remaining_usd", finite_or_null(limited ? limit - agent->total_cost_usd : 0.0)},
                {"alert_triggered", limited && agent->total_cost_usd >= threshold},
                {"total_tokens", agent->total_tokens},
                {"total_runs", agent->total_runs}};
  };
  auto reading = common::answer_from_pool(state, read);
  co_return co_await std::move(reading);
}

// The agent's working folder (made when missing) and its direct entries.
awaitable<http::Response> get_workspace(http::Request& request, server::AppState& state) {
  const std::string id(request.param("id").value_or(""));
  if (!db::agent_id_is_safe(id))
    co_return http::Response::json(400, dump_json(json{{"error", "invalid agent id"}}));
  const fs::path folder = app_local_data_dir(*state.auth.env) / "agents" / id / "workspace";
  auto list = [folder] {
    std::error_code ec;
    fs::create_directories(folder, ec);
    json files = json::array();
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code entry_ec;
      const bool link = it->is_symlink(entry_ec);
      const bool dir = !link && it->is_directory(entry_ec);
      const uintmax_t size = !dir && !link ? it->file_size(entry_ec) : 0;
      files.push_back(
          json{{"is_dir", dir}, {"name", it->path().filename().string()}, {"size", entry_ec ? 0 : size}});
    }
    return files;
  };
  auto listing = server::run_blocking_work(state, list);
  json files = co_await std::move(listing);
  co_return json_answer(json{{"agent_id", id}, {"files", std::move(files)}, {"workspace", folder.string()}});
}

// ---- assignment ----

struct RunJob {
  int64_t account = kOwnerAccountId;
  std::string agent_id;
  std::string task;
  std::string run_id;
  bool tool_using = false;
  std::string system_text;
  std::chrono::seconds limit{120};
  std::string model;
  std::string online_model;
  std::optional<std::string> requested_model;
};

// "operator", "autonomous", "build": the operator; "chat", "answer", "oneshot", "one_shot": one
// direct answer; otherwise the agent's powers decide.
bool uses_operator(const json& body, const Agent& agent) {
  const std::string mode = text::ascii_lower(text::trim(text_member(body, "mode").value_or("")));
  if (mode == "operator" || mode == "autonomous" || mode == "build") return true;
  if (mode == "chat" || mode == "answer" || mode == "oneshot" || mode == "one_shot") return false;
  return !agent.allowed_tools.empty() || agent.can_create_agents || agent.can_assign_tasks;
}

// The model of the run: the configured order, or a local model for a job a small local read (at
// most 4 s, on the decision lanes) judges mechanical.
awaitable<ModelChoice> choose_agent_model(std::shared_ptr<server::AppState> state, const RunJob& job) {
  const std::vector<ModelCandidate> candidates =
      agent_model_candidates(job.requested_model, job.online_model, job.model, out_of_credit_on(*state));
  auto router = [state, account = job.account] {
    const auto value = db::read_setting_row(
        *state->database, db::settings_owner_id(account, "agent_model_router"), "agent_model_router");
    const std::string word = value ? text::ascii_lower(text::trim(*value)) : std::string();
    return word != "off" && word != "0" && word != "false";
  };
  auto reading_router = server::run_blocking_work(*state, router);
  const bool router_on = co_await std::move(reading_router);
  std::optional<JobWeight> weight =
      weight_without_reading(candidates, job.requested_model, router_on, job.tool_using, job.task);
  if (!weight) {
    auto gather = [state] { return sivo::chat::node_decision_lanes(*state); };
    auto gathering = server::run_blocking_work(*state, gather);
    sivo::chat::DecisionLanes lanes = co_await std::move(gathering);
    auto weighing = weigh_agent_job(std::move(lanes), state->lanes->ports.main, job.task, kJobWeighingLimit,
                                    *state->auth.clock);
    weight = co_await std::move(weighing);
  }
  ModelChoice choice = pick_agent_model(candidates, *weight, job.requested_model);
  log::out(fmt::format("[AgentModel] agent={} tool_using={} weight={} model={} because={}", job.agent_id,
                       job.tool_using, job_weight_name(*weight), choice.name, choice.reason));
  co_return choice;
}

// One direct answer: the model on this device through the engine client of the main lane, or a
// named model through the provider chain of the account.
awaitable<Result<std::string>> direct_answer(server::AppState& state, const RunJob& job,
                                             const ModelChoice& choice) {
  if (!choice.name.empty()) {
    sivo::chat::ChatCompletionRequest request;
    request.model = choice.name;
    request.messages = direct_answer_messages(job.system_text, job.task);
    request.context.account_id = job.account;
    const std::shared_ptr<sivo::chat::ChatTurnState> turns = sivo::chat::chat_state(state).turns;
    const sivo::chat::CompletionSteps steps = sivo::chat::completion_steps_for(state, turns.get());
    const sivo::chat::CompletionBackends backends = sivo::chat::completion_backends_for(state);
    auto completing = sivo::chat::complete_chat_without_streaming(state, std::move(request), steps, backends);
    const Result<sivo::chat::ChatCompletion> done = co_await std::move(completing);
    if (!done) co_return std::unexpected(done.error());
    co_return done->answer;
  }
  sivo::chat::DirectRequest direct;
  direct.url = sivo::chat::loopback_url(state.lanes->ports.main) +
               std::string(lanes::engine_chat_path(lanes::EngineDialect::openai));
  direct.body = lanes::engine_chat_body(
      {.messages = direct_answer_messages(job.system_text, job.task),
       .stream = false,
       .temperature = 0.3,
       .max_tokens = 600});
  direct.timeout = job.limit;
  const sivo::chat::LocalReach reach{.http = *state.http_client,
                                     .api_keys = &state.lanes->api_keys,
                                     .gated = {&state.lanes->turn_gates, state.lanes->ports.main}};
  auto pending = sivo::chat::answer_with_local_llama(reach, std::move(direct));
  co_return co_await std::move(pending);
}

// The operator path: a job on the operator's queue, followed until it ends.
awaitable<std::pair<bool, std::string>> operator_answer(std::shared_ptr<server::AppState> state,
                                                        server::TaskScope& scope, const RunJob& job,
                                                        const ModelChoice& choice) {
  // A chosen model is pinned for the run; the model on this device leaves the operator its own choice.
  const auto pinned = choice.name.empty() ? std::nullopt : std::optional<std::string>(choice.name);
  const uint64_t id = op::launch_operator_job(*state, job.task, "operator", "queued", pinned, job.account);
  op::kick_operator_job_pump(*state);
  std::string status = "queued", summary;
  while (!scope.cancelled()) {
    const auto found = op::find_job(*state, id);
    status = found ? found->status : "error";
    if (status != "queued" && status != "running") {
      summary = text_member_or(closing_event_data(found), "summary");  // the run's own closing words
      break;
    }
    if (!co_await scope.sleep(std::chrono::milliseconds(250))) break;
  }
  if (text::trim(summary).empty()) summary = "Operator sub-agent finished with status: " + status;
  co_return std::pair{status != "failed" && status != "error", summary};
}

void record_end(server::AppState& state, const RunJob& job, bool ok, const std::string& output,
                const ModelChoice& choice) {
  const auto now = static_cast<uint64_t>(std::max<int64_t>(0, state.auth.now_seconds()));
  with_runs(state, job.account, job.agent_id, [&](std::vector<AgentRun>& runs) {
    for (auto& run : runs) {
      if (run.run_id != job.run_id) continue;
      run.ended_at = now;
      run.duration_sec = now >= run.started_at ? now - run.started_at : 0;
      run.model = choice.name.empty() ? std::string("the model on this device") : choice.name;
      run.model_reason = choice.reason;
      run.status = ok ? "done" : "error";
      run.output_summary = output;
    }
  });
  with_agents(state, job.account, [&](std::vector<Agent>& agents, bool& save) {
    for (auto& agent : agents) {
      if (agent.id != job.agent_id) continue;
      agent.status = "idle";
      if (agent.total_runs < std::numeric_limits<uint32_t>::max()) agent.total_runs += 1;
      save = true;
    }
    return 0;
  });
}

awaitable<void> run_assigned_agent_task(std::shared_ptr<server::AppState> state, server::TaskScope& scope,
                                        RunJob job) {
  bool ok = false;
  std::string output;
  auto choosing = choose_agent_model(state, job);
  const ModelChoice choice = co_await std::move(choosing);
  if (job.tool_using) {
    auto awaiting_operator_answer = operator_answer(state, scope, job, choice);
    std::tie(ok, output) = co_await std::move(awaiting_operator_answer);
  } else {
    const auto started = state->auth.clock->steady_now();
    auto awaiting_direct_answer = direct_answer(*state, job, choice);
    const Result<std::string> reply = co_await std::move(awaiting_direct_answer);
    ok = reply.has_value();
    // The device's lane is asked once within the agent's limit: a failure at the limit is its end.
    const bool timed_out =
        !ok && choice.name.empty() && state->auth.clock->steady_now() - started >= job.limit;
    output = ok          ? *reply
             : timed_out ? fmt::format("agent run timed out after {}s", job.limit.count())
                         : reply.error().message;
  }
  log::out(
      fmt::format("[Agents] run {} of agent {} ended: {}", job.run_id, job.agent_id, ok ? "done" : "error"));
  auto record = [state, job, ok, output, choice] {
    record_end(*state, job, ok, output, choice);
    return true;
  };
  auto running_record = server::run_blocking_work(*state, record);
  co_await std::move(running_record);
}

// A run of the task (`body.task`, with its `mode`, `model` and `issue_ids`) on the account's agent,
// started in the background: {agent_id, ok, run_id, status "running", task}, or {error}.
awaitable<json> start_agent_task_run(server::AppState& state, std::shared_ptr<AgentsShared> shared,
                                     int64_t account, std::string id, json body) {
  const auto task = text_member(body, "task");
  std::optional<std::string> requested_model;
  if (auto m = text_member(body, "model"); m && !text::trim(*m).empty())
    requested_model = std::string(text::trim(*m));
  std::vector<std::string> issues;
  if (auto it = body.find("issue_ids"); it != body.end() && it->is_array())
    for (const auto& issue : *it)
      if (issue.is_string()) issues.push_back(issue.get<std::string>());
  auto assign = [&state, &shared, account, id, task, issues, &body,
                 requested_model]() -> std::pair<json, std::optional<RunJob>> {
    const std::optional<Agent> agent =
        with_agents(state, account, [&](std::vector<Agent>& agents, bool& save) {
          for (auto& a : agents) {
            if (a.id != id) continue;
            if (task && !task->empty()) {
              a.status = "running";
              save = true;
            }
            return std::optional<Agent>(a);
          }
          return std::optional<Agent>();
        });
    if (!agent) return {json{{"error", "agent not found"}, {"id", id}}, std::nullopt};
    if (!task || task->empty()) return {json{{"error", "task required"}}, std::nullopt};
    RunJob job{.account = account,
               .agent_id = id,
               .task = *task,
               .run_id = autonomy::new_agent_run_id(id, state.auth.now_millis(), shared->run_counter),
               .tool_using = uses_operator(body, *agent),
               .system_text = direct_system_text(*agent),
               .limit = std::chrono::seconds(agent->timeout_sec == 0 ? 120 : agent->timeout_sec),
               .model = agent->model,
               .online_model = agent->online_model,
               .requested_model = requested_model};
    const auto now = static_cast<uint64_t>(std::max<int64_t>(0, state.auth.now_seconds()));
    with_runs(state, account, id, [&](std::vector<AgentRun>& runs) {
      if (runs.size() >= autonomy::kMaxAgentRuns) runs.erase(runs.begin());
      AgentRun run;
      run.run_id = job.run_id;
      run.agent_id = id;
      run.status = "running";
      run.input_summary = *task;
      run.started_at = now;
      run.issue_ids = issues;
      runs.push_back(std::move(run));
    });
    return {
        json{{"agent_id", id}, {"ok", true}, {"run_id", job.run_id}, {"status", "running"}, {"task", *task}},
        job};
  };
  auto running_assign = server::run_blocking_work(state, assign);
  auto [out, job] = co_await std::move(running_assign);
  if (job) {
    const std::function<bool(server::BackgroundTask)> spawn = state.start_task.snapshot();
    server::BackgroundTask run{
        "agent_run:" + job->run_id, account, server::TaskStage::after_listening,
        [job = *job](std::shared_ptr<server::AppState> held, server::TaskScope& scope) {
          return run_assigned_agent_task(std::move(held), scope, job);
        }};
    if (!spawn || !spawn(std::move(run))) {
      auto record = [&state, job = *job] {
        record_end(state, job, false, "the node is stopping; the run did not start", ModelChoice{});
        return true;
      };
      auto running_record = server::run_blocking_work(state, record);
      co_await std::move(running_record);
    }
  }
  co_return out;
}

awaitable<http::Response> assign_task(http::Request& request, server::AppState& state,
                                      std::shared_ptr<AgentsShared> shared) {
  auto parsed = common::required_json_body(request);
  if (auto* refusal = std::get_if<http::Response>(&parsed)) co_return std::move(*refusal);
  auto starting = start_agent_task_run(state, std::move(shared), request.context.account_id,
                                       std::string(request.param("id").value_or("")), std::get<json>(std::move(parsed)));
  co_return json_answer(co_await std::move(starting));
}

// ---- task decomposition and agent spawning ----

awaitable<http::Response> post_decompose(http::Request& request, server::AppState&) {
  auto parsed = common::required_json_body(request);
  if (auto* refusal = std::get_if<http::Response>(&parsed)) co_return std::move(*refusal);
  const json body = std::get<json>(std::move(parsed));
  const auto given = text_member(body, "task") ? text_member(body, "task") : text_member(body, "goal");
  const std::string task(text::trim(given.value_or("")));
  if (task.empty()) co_return json_answer(json{{"error", "task is required"}, {"ok", false}});
  co_return json_answer(json{{"ok", true}, {"steps", decompose_task_plan(task)}, {"task", task}});
}

// One agent made from the definition and, when it was made and the definition has a task, a run of
// that task on it: {agent, ok, run}.
awaitable<json> spawn_one_agent(server::AppState& state, std::shared_ptr<AgentsShared> shared, int64_t account,
                                json definition) {
  const std::string task(text::trim(text_member(definition, "task").value_or("")));
  auto creating = spawn_agent_record(state, account, definition);
  json agent = co_await std::move(creating);
  const bool made = !(agent.is_object() && agent.contains("error"));
  const std::string id = agent.is_object() && agent.value("id", json()).is_string() ? agent["id"].get<std::string>() : "";
  json run = nullptr;
  if (!id.empty() && !task.empty()) {
    auto starting = start_agent_task_run(state, std::move(shared), account, id, json{{"task", task}});
    run = co_await std::move(starting);
  }
  json out{{"agent", agent}, {"ok", made}, {"run", std::move(run)}};
  // A refusal at a bound is the answer's too, so a single spawn is answered 409 or 413.
  if (agent.is_object() && agent.contains("limit_exceeded")) out["limit_exceeded"] = agent["limit_exceeded"];
  co_return out;
}

awaitable<http::Response> post_spawn_agent(http::Request& request, server::AppState& state,
                                           std::shared_ptr<AgentsShared> shared) {
  auto parsed = common::required_json_body(request);
  if (auto* refusal = std::get_if<http::Response>(&parsed)) co_return std::move(*refusal);
  auto spawning = spawn_one_agent(state, std::move(shared), request.context.account_id, std::get<json>(std::move(parsed)));
  co_return common::bounded_answer(co_await std::move(spawning));
}

// Each definition in order, one after the other; a refused one does not stop the rest.
awaitable<http::Response> post_spawn_agents(http::Request& request, server::AppState& state,
                                            std::shared_ptr<AgentsShared> shared) {
  auto parsed = common::required_json_body(request);
  if (auto* refusal = std::get_if<http::Response>(&parsed)) co_return std::move(*refusal);
  const json body = std::get<json>(std::move(parsed));
  const json definitions = body.is_object() && body.value("agents", json()).is_array() ? body["agents"] : json::array();
  json created = json::array();
  for (const auto& definition : definitions) {
    auto spawning = spawn_one_agent(state, shared, request.context.account_id, definition);
    created.push_back(co_await std::move(spawning));
  }
  co_return json_answer(json{{"count", created.size()}, {"created", std::move(created)}, {"ok", true}});
}

awaitable<http::Response> patch_swarm_agent(http::Request& request, server::AppState& state) {
  return change_agent(request, state, true);
}

}  // namespace

server::RouteTable routes() {
  using server::RouteAccess;
  auto shared = std::make_shared<AgentsShared>();
  // Changing an agent, starting its runs or removing it is the device owner's; listing and reading
  // are every account's own.
  return {
      {.method = "GET", .path = "/api/agents", .handler = list_agents},
      {.method = "GET", .path = "/api/agents/config", .handler = get_agent_configs},
      {.method = "POST", .path = "/api/agents", .handler = create_agent},
      {.method = "GET", .path = "/api/agents/{id}", .handler = get_agent},
      {.method = "PUT",
       .path = "/api/agents/{id}",
       .aliases = {"/api/agents/{id}/config"},
       .handler = update_agent,
       .access = RouteAccess::owner},
      {.method = "DELETE", .path = "/api/agents/{id}", .handler = delete_agent, .access = RouteAccess::owner},
      {.method = "GET", .path = "/api/agents/{id}/runs", .handler = get_runs},
      {.method = "GET",
       .path = "/api/agents/{id}/identity",
       .handler = get_identity,
       .access = RouteAccess::owner_sign_in},
      {.method = "PUT",
       .path = "/api/agents/{id}/identity",
       .handler = put_identity,
       .access = RouteAccess::owner_sign_in},
      {.method = "DELETE",
       .path = "/api/agents/{id}/identity/user-context",
       .handler = delete_user_context,
       .access = RouteAccess::owner_sign_in},
      {.method = "GET", .path = "/api/agents/{id}/budget", .handler = get_budget},
      {.method = "GET", .path = "/api/buddy", .handler = get_buddy},
      {.method = "POST", .path = "/api/understand", .handler = post_understand, .access = RouteAccess::owner},
      {.method = "POST", .path = "/api/explore", .handler = post_explore, .access = RouteAccess::owner},
      {.method = "POST", .path = "/api/coordinate", .handler = post_coordinate, .access = RouteAccess::owner},
      {.method = "POST", .path = "/api/buddy/pet", .handler = post_buddy_pet},
      {.method = "GET", .path = "/api/buddy/achievements", .handler = get_buddy_achievements},
      {.method = "GET", .path = "/api/agents/{id}/workspace", .handler = get_workspace},
      {.method = "GET", .path = "/api/swarm/agents", .aliases = {"/swarm/agents"}, .handler = list_agents},
      {.method = "PATCH",
       .path = "/api/swarm/agents/{id}",
       .aliases = {"/swarm/agents/{id}"},
       .handler = patch_swarm_agent,
       .access = RouteAccess::owner},
      {.method = "POST",
       .path = "/api/agents/{id}/workspace",
       .handler = put_workspace_file,
       .access = RouteAccess::owner},
      {.method = "POST", .path = "/system/decompose", .handler = post_decompose, .access = RouteAccess::public_},
      // Spawning starts runs: the owner's, as assigning a task is.
      {.method = "POST",
       .path = "/system/spawn-agent",
       .handler = [shared](http::Request& request,
                           server::AppState& state) { return post_spawn_agent(request, state, shared); },
       .access = RouteAccess::owner},
      {.method = "POST",
       .path = "/system/spawn-agents",
       .handler = [shared](http::Request& request,
                           server::AppState& state) { return post_spawn_agents(request, state, shared); },
       .access = RouteAccess::owner},
      {.method = "POST",
       .path = "/api/agents/{id}/assign",
       .handler = [shared](http::Request& request,
                           server::AppState& state) { return assign_task(request, state, shared); },
       .access = RouteAccess::owner},
  };
}

}  // namespace sivo::api::agents_routes
