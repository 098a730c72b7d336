#include "autonomy/agent_runs.h"

#include <fmt/format.h>

#include "core/json.h"
#include "db/settings_store.h"
#include "db/statement.h"
#include "db/stores/agents.h"

namespace sivo::autonomy {
namespace {

using nlohmann::json;

constexpr std::string_view kRunsPrefix = "agent_runs_";

bool read_run(const json& value, AgentRun& run) {
  if (!value.is_object()) return false;
  const auto text = [&](const char* key, std::string& out, bool optional) {
    const auto it = value.find(key);
    if (it == value.end()) return optional;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  const auto count = [&](const char* key, uint64_t& out) {
    const auto it = value.find(key);
    if (it == value.end() || !it->is_number_unsigned()) return false;
    out = it->get<uint64_t>();
    return true;
  };
  const auto issues = value.find("issue_ids");
  if (issues == value.end() || !issues->is_array()) return false;
  for (const auto& id : *issues) {
    if (!id.is_string()) return false;
    run.issue_ids.push_back(id.get<std::string>());
  }
  return text("run_id", run.run_id, false) && text("agent_id", run.agent_id, false) &&
         text("status", run.status, false) && text("input_summary", run.input_summary, false) &&
         text("output_summary", run.output_summary, false) && count("started_at", run.started_at) &&
         count("ended_at", run.ended_at) && count("duration_sec", run.duration_sec) &&
         count("input_tokens", run.input_tokens) && count("output_tokens", run.output_tokens) &&
         text("model", run.model, true) && text("model_reason", run.model_reason, true);
}

std::string runs_text(const std::vector<AgentRun>& runs) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& run : runs) list.push_back(agent_run_json(run));
  return list.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

std::string agent_runs_key(std::string_view agent_id) {
  return std::string(kRunsPrefix) + std::string(agent_id);
}

nlohmann::ordered_json agent_run_json(const AgentRun& run) {
  nlohmann::ordered_json out;
  out["run_id"] = run.run_id;
  out["agent_id"] = run.agent_id;
  out["status"] = run.status;
  out["input_summary"] = run.input_summary;
  out["output_summary"] = run.output_summary;
  out["started_at"] = run.started_at;
  out["ended_at"] = run.ended_at;
  out["duration_sec"] = run.duration_sec;
  out["input_tokens"] = run.input_tokens;
  out["output_tokens"] = run.output_tokens;
  out["issue_ids"] = run.issue_ids;
  out["model"] = run.model;
  out["model_reason"] = run.model_reason;
  return out;
}

std::vector<AgentRun> parse_agent_runs(std::string_view text) {
  const Result<json> parsed = parse_json(text);
  if (!parsed || !parsed->is_array()) return {};
  std::vector<AgentRun> runs;
  for (const auto& element : *parsed) {
    AgentRun run;
    if (!read_run(element, run)) return {};
    runs.push_back(std::move(run));
  }
  return runs;
}

std::vector<AgentRun> load_agent_runs(db::Database& db, int64_t account, std::string_view agent_id) {
  const auto stored = db::read_setting_row(db, db::settings_owner_id(account, agent_runs_key(agent_id)),
                                           agent_runs_key(agent_id));
  return stored ? parse_agent_runs(*stored) : std::vector<AgentRun>{};
}

void save_agent_runs(db::Database& db, int64_t account, std::string_view agent_id,
                     const std::vector<AgentRun>& runs) {
  RequestContext ctx;
  ctx.account_id = account;
  (void)db::upsert_setting(db, &ctx, account, agent_runs_key(agent_id), runs_text(runs));
}

std::string new_agent_run_id(std::string_view agent_id, int64_t unix_ms, std::atomic<uint64_t>& counter) {
  return fmt::format("run_{}_{}_{}", agent_id, unix_ms, counter.fetch_add(1) + 1);
}

size_t close_agent_runs_left_running(db::Database& db, uint64_t now) {
  struct Row {
    int64_t user;
    std::string key;
    std::string value;
  };
  std::vector<Row> rows;
  {
    auto writer = db.lock_database_connection();
    auto stmt = db::Statement::prepare(
        writer.get(),
        "SELECT user_id, key, value FROM settings WHERE key LIKE 'agent\\_runs\\_%' ESCAPE '\\' "
        "OR key = 'agents'");
    if (!stmt) return 0;
    while (true) {
      auto row = stmt->step();
      if (!row || !*row) break;
      rows.push_back(Row{stmt->column_int64(0), stmt->column_text(1), stmt->column_text(2)});
    }
  }
  size_t closed = 0;
  for (const auto& row : rows) {
    RequestContext ctx;
    ctx.account_id = row.user;
    if (row.key == "agents") {
      auto stored = db::read_stored_agents(row.value);
      if (!stored) continue;
      bool changed = false;
      for (auto& agent : stored->agents)
        if (agent.status == "running") {
          agent.status = "idle";
          changed = true;
        }
      if (!changed) continue;
      if (auto text = db::agents_to_json(stored->agents))
        (void)db::upsert_setting(db, &ctx, row.user, row.key, *text);
      continue;
    }
    std::vector<AgentRun> runs = parse_agent_runs(row.value);
    bool changed = false;
    for (auto& run : runs) {
      if (run.status != "running") continue;
      run.status = "interrupted";
      run.ended_at = now;
      run.duration_sec = now >= run.started_at ? now - run.started_at : 0;
      run.output_summary = "The run was interrupted by a restart before it finished.";
      changed = true;
      ++closed;
    }
    if (changed) (void)db::upsert_setting(db, &ctx, row.user, row.key, runs_text(runs));
  }
  return closed;
}

}  // namespace sivo::autonomy
