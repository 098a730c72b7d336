#include "operator/entry/run_records.h"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <system_error>

#include "core/env_table.h"
#include "core/http_client.h"
#include "core/log.h"
#include "core/redact.h"
#include "core/text.h"
#include "core/time.h"
#include "db/stores/operator_resume_states.h"
#include "lanes/lane_runtime_state.h"
#include "operator/builder/artifact_build.h"
#include "operator/contracts/incremental_feature.h"
#include "operator/entry/code_pipeline.h"
#include "operator/entry/multi_file_route.h"
#include "operator/entry/operator_continuity.h"
#include "operator/entry/route_chain.h"
#include "operator/entry/run_closing.h"
#include "operator/model/operator_persona.h"
#include "operator/run/build_names.h"
#include "operator/run/build_support.h"
#include "operator/run/desktop_route.h"
#include "operator/run/dispatch.h"
#include "operator/run/evidence_watch.h"
#include "operator/run/final_status.h"
#include "operator/run/lesson_feed.h"
#include "operator/run/lesson_record.h"
#include "operator/run/outcome_memory.h"
#include "operator/run/prior_resume_state.h"
#include "operator/run/run_context.h"
#include "operator/run/run_notes.h"
#include "operator/run/task_hash.h"
#include "providers/model_provider.h"
#include "server/app_state.h"
#include "server/blocking_work.h"
#include "skills/skill_review.h"

namespace sivo::operator_ {

namespace fs = std::filesystem;
using nlohmann::json;

verify::SiteFinalizeStore* finalize_store(const OperatorServices& services) {
  return services.page_verifier ? services.page_verifier->finalize_store() : nullptr;
}

// What the build leaves for later runs: the pattern of a success (and the page it built, in the
// memory inbox), the lesson of the issues it ended with, or a lesson to avoid what failed.
// `earlier_tools` are the calls the run made before this build took over, which its pattern
// names first.
void remember_build_outcome(const OperatorServices& services, const Run& run, const OperatorResult& result,
                            const std::vector<std::string>& earlier_tools) {
  if (!run.build.remember_outcome) return;
  const std::string task = redact_for_record(run.frame.core_request);
  // An interactive page build is remembered under the way it was built.
  std::vector<std::string> route;
  if (run.build.interactive) route.push_back(run.build.interactive->outcome_label);
  if (!run.build.route_label.empty()) route.push_back(run.build.route_label);
  std::vector<std::string> chain = earlier_tools;
  chain.insert(chain.end(), route.begin(), route.end());
  // A finished build that left warnings (a self-review gap) is remembered as a lesson, not as a
  // pattern to repeat.
  const int64_t account = run.ctx->account_id;
  if (result.status == "done" && run.build.issues.empty()) {
    if (services.stores)
      services.stores->record_operator_outcome_memory(
          services.node, account, task, run.build.route_tools.empty() ? chain : run.build.route_tools,
          result.files_changed, result.iterations, redact_for_record(result.summary));
    // The memory inbox is the owner's (the librarian shows it to the owner): a build of another
    // account's run never lands there.
    if (db::Database* database = services.node.database(); database && account == kOwnerAccountId)
      remember_built_preview(*database, task, result.files_changed);
  } else if (services.stores && !run.build.issues.empty()) {
    // A build that ended with concrete issues leaves them as the lesson later runs are given.
    record_failure_lesson(services.node, *services.stores, account, task, run.build.issues);
  } else if (services.stores) {
    services.stores->remember_avoid_lesson(services.node, account, task,
                                           route.empty() ? run.build.html.builder_path : route.front(),
                                           result.summary);
  }
}

namespace {

// A code task that changed files leaves its goal root, one row per touched file (build output,
// dependencies and caches left out) and the run's final status in the task ledger.
void record_code_task_ledger(db::Database* database, const RunContext& ctx, const OperatorResult& result) {
  if (database == nullptr || result.files_changed.empty() ||
      !is_code_task(ctx.core_request, ctx.request_read()))
    return;
  db::Database& db = *database;
  const std::string hash = goal_root_hash(ctx.core_request);
  ensure_goal_root(db, hash, redact_for_record(ctx.core_request));
  static constexpr std::string_view kSkipped[] = {"node_modules", "target",      ".git", "dist",
                                                  ".next",        "__pycache__", ".venv"};
  for (const auto& raw : result.files_changed) {
    const std::string path(text::trim(raw));
    if (path.empty()) continue;
    bool skipped = false;
    size_t begin = 0;
    while (begin <= path.size() && !skipped) {
      const size_t end = std::min(path.find_first_of("/\\", begin), path.size());
      const std::string_view part = std::string_view(path).substr(begin, end - begin);
      for (std::string_view s : kSkipped) skipped = skipped || part == s;
      begin = end + 1;
    }
    if (!skipped) record_ledger_entry(db, hash, "file_touched", path, path, std::nullopt, std::nullopt);
  }
  record_ledger_entry(db, hash, "check_run", "operator run terminated", std::nullopt,
                      "operator(final status)", result.status);
}

// The run's lesson, distilled from its final status, the tools it called and the classes of their
// failures, recorded in its account's learning store and its outcome credited to the lessons its
// prompts were given; a store that cannot be saved is logged. Its procedural insights go to the
// account's operator memories.
void record_run_lesson(const NodeReach& node, RunContext& ctx, const OperatorResult& result,
                       std::chrono::steady_clock::time_point started) {
  // The injected lessons are taken even when nothing is saved, so no later recording credits them.
  std::vector<std::string> injected = take_injected_lesson_ids(ctx);
  db::Database* database = node.database();
  if (!database || !node.auth) return;
  Clock& clock = node.clock();
  const auto now = static_cast<uint64_t>(std::max<int64_t>(0, unix_seconds(clock.system_now())));
  // The commands that verified the run's own files, kept for a later run of the task class; a
  // command may carry a secret, so each is kept as the redactor leaves it.
  std::vector<std::string> commands =
      project_verification_commands(ctx.verified_commands->snapshot(), result.files_changed);
  for (auto& c : commands) c = redact_for_record(c);
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(clock.steady_now() - started).count();
  // A run its job stopped on the time limit timed out, though it closed as cancelled.
  const std::string status = ctx.timed_out.load() ? std::string("timeout") : result.status;
  RunLessonFacts facts{.task = redact_for_record(ctx.core_request),
                       .final_status = status,
                       .tools = ctx.called_tools.snapshot(),
                       .errors = ctx.tool_errors.snapshot(),
                       .duration_ms = static_cast<uint64_t>(std::max<int64_t>(0, elapsed)) * 1000,
                       .success_commands = std::move(commands),
                       .guard_kill_reason = ctx.take_stall_reason(),
                       .injected_ids = std::move(injected),
                       .run_key = ctx.run_id.empty() ? std::string() : "run_" + ctx.run_id};
  if (ctx.conversation_id >= 1) facts.conversation_id = static_cast<uint64_t>(ctx.conversation_id);
  const Status saved = change_learning_store(
      *database, node.auth->settings_locks,
      [&facts, now](LearningStore& store) { record_run_lesson_into(store, facts, now); }, ctx.account_id);
  if (!saved)
    log::out("[learning] this run's lesson and its outcome were not saved: " + saved.error().message);
  derive_procedural_lessons(*database, clock, ctx.account_id, facts.task, outcome_label(status), facts.tools,
                            result.files_changed.size(), result.iterations,
                            redact_for_record(result.summary));
}

// A run that was not small is reviewed in the background for a skill worth keeping; nothing waits
// for it. Only the owner's runs: the learned skills are read by every account's runs.
void start_skill_review(const OperatorServices& services, const std::shared_ptr<RunContext>& ctx,
                        const OperatorResult& result, const boost::asio::any_io_executor& executor) {
  skills::SkillReviewInput input{result.status, ctx->core_request, result.summary, result.files_changed,
                                 result.iterations};
  if (ctx->account_id != kOwnerAccountId || !skills::review_is_due(input)) return;
  // The skill is written where this node keeps learned skills, by its own settings.
  skills::SkillReviewServices s{.database = services.node.database(), .env = &services.environment()};
  s.call_model = [calls = services.calls, ctx](json body) -> boost::asio::awaitable<Result<json>> {
    Result<json> reply = co_await call_run_model(calls, ctx, std::move(body));
    co_return reply;
  };
  s.publish = [events = ctx->events](json event) { emit_operator_event(events.get(), std::move(event)); };
  s.offload = [node = services.node](std::function<void()> work) -> boost::asio::awaitable<void> {
    auto running = run_blocking_work(node, [work = std::move(work)] {
      work();
      return true;
    });
    (void)co_await std::move(running);
  };
  boost::asio::co_spawn(executor, skills::run_skill_review(std::move(s), std::move(input)),
                        boost::asio::detached);
}

// The closing account of a run, then the end of its check records (nothing reads them after): the
// run card of what it delivered and how each was checked, read from the checks the run recorded on
// its pages. A check that could not run on a delivered file as it stands now (a game's play-test
// whose browser could not start) is on the card as not confirmed; one of an earlier version of the
// file says nothing of what was delivered. A code run's pipeline has sent its own card; a nested
// run's account is its parent's.
void close_run_check_records(const OperatorServices& services, OperatorRuns& runs, RunContext& ctx,
                             const OperatorResult& result) {
  verify::SiteFinalizeStore* store = finalize_store(services);
  const uint64_t task = verify::site_finalize_task_key(ctx.run_id);
  if (ctx.depth == 0 && !ctx.run_card_sent.exchange(true)) {
    const std::vector<verify::SiteFinalizeRecord> records =
        store ? unran_checks_of_delivered_files(store->records_for_task(task), result.files_changed)
              : std::vector<verify::SiteFinalizeRecord>{};
    const std::optional<json> report = runs.final_reports.get(ctx.account_id, result.summary);
    if (std::optional<json> card = run_card_event(result.status, result.files_changed, report, records))
      emit_operator_event(ctx.events.get(), std::move(*card));
  }
  if (store) store->drop_task(task);
}

}  // namespace

// The run's durable checkpoint: claimed for its session and saved as planning, cleared when the
// run closes. What a run of this task left (the node stopped before the run closed) is read before
// anything writes the row.
void claim_resume_checkpoint(db::Database* database, RunContext& ctx, const OperatorRunRequest& request,
                             RunClosing& closing) {
  if (!database) return;
  const std::string resume_key = operator_resume_key(ctx.account_id, ctx.core_request);
  const std::string session = trimmed_option(request.session_id).value_or("");
  // What a run of this task left (the node stopped before the run closed) is read before
  // anything writes the row, so the run's work sees it as it was, status included; a state
  // worth resuming keeps its phase, findings, plan and notes in the row, a cancelled one never.
  ctx.prior_resume_state = load_prior_resume_state(*database, resume_key);
  const PriorResumeState* saved =
      ctx.prior_resume_state && prior_state_worth_resuming(*ctx.prior_resume_state) ? &*ctx.prior_resume_state
                                                                                    : nullptr;
  db::claim_operator_resume_state(*database, resume_key, session);
  db::ResumeCheckpoint checkpoint{.task_hash = resume_key,
                                  .session_id = session,
                                  // Stored: a key the request carries is kept masked.
                                  .task = redact::mask_secrets_in_text(ctx.core_request),
                                  .phase = !saved                 ? "plan"
                                           : saved->phase.empty() ? "research"
                                                                  : saved->phase,
                                  .findings = saved ? saved->findings : "",
                                  .plan = saved ? saved->plan : "",
                                  .notes = saved ? saved->notes : "",
                                  .status = "active"};
  if (ctx.conversation_id >= 1) checkpoint.conversation_id = ctx.conversation_id;
  if (auto saved = db::save_operator_resume_state(*database, checkpoint); !saved)
    log::err("[Operator] " + saved.error().message);
  closing.set_resume_key(resume_key);
}

// The run's notes file, kept per account and task: its folder made and pruned, its path known to
// the run's records and its closing, what an earlier run of the task noted told, the goal noted.
fs::path open_run_notes(OperatorRuns& runs, const OperatorServices& services, const RunContext& ctx,
                        const std::string& hash, RunClosing& closing) {
  runs.evidence.admit(ctx.run_id);
  const fs::path notes = run_notes_path(services.data_dir, ctx.account_id, hash);
  {
    std::error_code ec;
    fs::create_directories(notes.parent_path(), ec);
    prune_run_notes_folder(notes.parent_path(), notes);
  }
  {
    std::lock_guard lock(runs.mutex);
    if (runs.notes_paths.size() > OperatorRuns::kCap) runs.notes_paths.clear();
    runs.notes_paths[ctx.run_id] = notes;
  }
  closing.set_notes(notes);
  const RunNotesDigest earlier = read_run_notes_summary(notes);
  if (notes_resumable(earlier))
    log::out(fmt::format(
        "[Operator] resuming from working notes on disk ({} fact(s), {} planned, {} done, {} blocked): {}",
        earlier.facts, earlier.plan.size(), earlier.done.size(), earlier.blocked.size(), notes.string()));
  append_run_note(notes, "goal", redact_for_record(ctx.core_request));
  return notes;
}

// What the build leaves behind it: its closing card read from its check records, which go with
// the run, its lesson, its skill review, its code-task ledger line and the persona's line of what
// it made; a status the closing steps changed re-emits the terminal.
void record_build_end(const OperatorServices& services, OperatorRuns& runs,
                      const std::shared_ptr<RunContext>& ctx, const OperatorResult& result,
                      std::chrono::steady_clock::time_point started,
                      const boost::asio::any_io_executor& executor, const std::string& before_status,
                      const std::string& before_summary) {
  close_run_check_records(services, runs, *ctx, result);
  record_run_lesson(services.node, *ctx, result, started);
  start_skill_review(services, ctx, result, executor);
  record_code_task_ledger(services.node.database(), *ctx, result);
  // The operator's persona lies in the data folder: the line of what this run made and how it ended.
  if (!services.data_dir.empty())
    update_operator_persona(services.data_dir, ctx->request_read().makes, result.status);
  if (result.status != before_status || (result.summary != before_summary && result.status != "done"))
    log::out(
        fmt::format("[Operator] terminal-order correction: {} -> {} (re-emitting authoritative terminal)",
                    before_status, result.status));
}

}  // namespace sivo::operator_
