#include "operator/selffix/dispatch.h"

#include <cstdio>
#include <mutex>

#include "core/private_temp.h"
#include "operator/jobs/job_status.h"
#include "operator/jobs/operator_jobs.h"
#include "operator/model/operator_state.h"
#include "operator/selffix/p3_plant.h"
#include "operator/selffix/self_fix_operator.h"
#include "server/app_state.h"

namespace sivo::operator_::selffix {

namespace fs = std::filesystem;

namespace {

// The reproducer of one pending incident and the instructions its fixer gets (the task's own
// prompt where the source gives none); nothing when the source knows no reproducer for it.
struct FoundReproducer {
  SelfFixReproducer reproducer;
  std::optional<std::string> prompt;
};

std::optional<FoundReproducer> find_reproducer(ReproducerSource source, std::string_view kind,
                                               const SelfFixTask& task) {
  if (source == ReproducerSource::registry) {
    auto match = find_self_fix_registry_row(kind, task.fingerprint);
    if (!match) return std::nullopt;
    std::string prompt = match->reproducer.fixer_prompt;
    return FoundReproducer{std::move(match->reproducer), std::move(prompt)};
  }
  const bool repair = source == ReproducerSource::gate_plant_repair;
  auto reproducer = p3_plant_reproducer(repair, task.fingerprint);
  if (!reproducer) return std::nullopt;
  return FoundReproducer{std::move(*reproducer), describe_p3_plant_task(repair, task.fingerprint)};
}

}  // namespace

std::vector<SelfFixOutcome> dispatch_self_evolution(db::Database& db, const SelfFixHost& host,
                                                    const SelfFixConfig& config, ReproducerSource source,
                                                    const RunFixer& run_fixer) {
  const Env& env = host.env ? *host.env : ProcessEnv::instance();
  std::vector<SelfFixOutcome> outcomes;
  if (!is_self_fix_enabled(env)) {
    if (const size_t open = list_open(db).size(); open > 0) {
      std::fprintf(stdout,
                   "[self_evolution] dispatch DISABLED (SIVO_SELF_FIX_ENABLED off); %zu open incident(s) left for "
                   "review\n",
                   open);
      std::fflush(stdout);
    }
    return outcomes;
  }
  (void)replay_incident_trace(db, env);
  std::vector<std::pair<std::string, SelfFixTask>> tasks;
  for (const IncidentRow& row : list_self_fix_pending(db, config.max_attempts))
    tasks.emplace_back(row.kind, build_self_fix_task(row.id, row.kind, row.fingerprint, row.summary, row.trace_ref));
  for (const auto& [kind, task] : tasks) {
    const std::optional<FoundReproducer> found = find_reproducer(source, kind, task);
    if (!found) {
      auto row = find_self_fix_registry_row(kind, task.fingerprint);
      const std::string note =
          row ? "a reproducer is registered for this incident (" + row->name + "), but no attempt was made on this pass"
              : row.error().message;
      note_not_attempted(db, task.incident_id, note);
      std::fprintf(stdout, "[self_evolution] incident %s (%s) left promoted: %s\n", task.incident_id.c_str(),
                   task.fingerprint.c_str(), note.c_str());
      std::fflush(stdout);
      continue;
    }
    const std::string prompt = found->prompt.value_or(task.prompt);
    outcomes.push_back(
        run_self_fix(db, host, task.incident_id, config, prompt, found->reproducer, run_fixer));
  }
  return outcomes;
}

bool foreground_operator_run_active(OperatorJobs& jobs) {
  // The live operator record is where the job pump keeps the run it works on; the default job slot
  // is read as well for a run kept there.
  const bool live = jobs.live.read(
      [](const std::optional<OperatorRecord>& slot) { return slot && !is_terminal_run_status(slot->status); });
  return live || jobs.book.read([](const SessionBook& book) {
           return book.default_job && !is_terminal_run_status(book.default_job->status);
         });
}

SelfFixHost node_self_fix_host(server::AppState& state, const Env& env) {
  SelfFixHost host;
  host.env = &env;
  if (!state.database || state.database->is_in_memory()) return host;
  const fs::path data_dir = fs::path(state.database->path()).parent_path();
  if (auto root = ensure_private_temp_root(data_dir)) host.temp_root = *root;
  OperatorState& ops = operator_state(state);
  std::lock_guard lock(ops.sandbox_mutex);
  if (!ops.sandbox)
    ops.sandbox =
        std::make_unique<sandbox::ShellSandbox>(env, data_dir, std::string(env.get("HOME").value_or("")));
  host.sandbox = ops.sandbox.get();
  return host;
}

std::vector<SelfFixOutcome> run_self_fix_tick(server::AppState& state, const Env& env) {
  if (!state.database || !is_self_fix_enabled(env)) return {};
  db::Database& db = *state.database;
  (void)replay_incident_trace(db, env);
  constexpr int64_t kMaxAttempts = 3;
  // The first pending incident a registry row can repair picks the row; those before it are noted,
  // which leaves their place in the order as it was.
  std::optional<std::pair<IncidentRow, RegistryMatch>> chosen;
  for (const IncidentRow& row : list_self_fix_pending(db, kMaxAttempts)) {
    auto match = find_self_fix_registry_row(row.kind, row.fingerprint);
    if (!match) {
      note_not_attempted(db, row.id, match.error().message);
      std::fprintf(stdout, "[self_evolution] incident %s not attempted: %s\n", row.id.c_str(),
                   match.error().message.c_str());
      std::fflush(stdout);
      continue;
    }
    chosen.emplace(row, std::move(*match));
    break;
  }
  if (!chosen) return {};
  const auto& [row, match] = *chosen;
  std::fprintf(stdout, "[self_evolution] incident %s (%s) will be repaired under registry row %s\n", row.id.c_str(),
               row.kind.c_str(), match.name.c_str());
  std::fflush(stdout);
  SelfFixConfig config;
  config.source_root = resolve_self_fix_source_root(env);
  config.test_command = match.reproducer.test_command;
  config.allowed_prefixes = match.reproducer.allowed_prefixes;
  config.denied_names = match.reproducer.denied_names;
  config.max_attempts = kMaxAttempts;
  const SelfFixHost host = node_self_fix_host(state, env);
  const SelfFixFixerContext fixer{row.id, &state, &db, kMaxAttempts};
  auto run_fixer = [fixer](const fs::path& worktree, const std::string& prompt) {
    return run_self_fix_operator(fixer, worktree, prompt);
  };
  return dispatch_self_evolution(db, host, config, ReproducerSource::registry, run_fixer);
}

}  // namespace sivo::operator_::selffix
