#include "operator/entry/code_pipeline.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio/this_coro.hpp>
#include <fstream>
#include <system_error>

#include "core/env_table.h"
#include "core/log.h"
#include "core/private_temp.h"
#include "core/text.h"
#include "core/whole_file.h"
#include "db/stores/operator_resume_states.h"
#include "db/stores/skill_store.h"
#include "gitops/gitops.h"
#include "learning/instruction_screen.h"
#include "operator/code_checks/run_helpers.h"
#include "operator/code_checks/tool_checks.h"
#include "operator/entry/code_pipeline_gates.h"
#include "operator/entry/code_pipeline_services.h"
#include "operator/entry/code_run_watch.h"
#include "operator/entry/code_task_planning.h"
#include "operator/entry/named_tool_plan.h"
#include "operator/entry/operator_continuity.h"
#include "operator/entry/run_notes.h"
#include "operator/entry/skill_import_route.h"
#include "operator/entry/small_fix.h"
#include "operator/execute/desktop_bootstrap.h"
#include "operator/execute/named_tools.h"
#include "operator/model/operator_model_select.h"
#include "operator/pipeline_steps/plan_phase.h"
#include "operator/pipeline_steps/project_context.h"
#include "operator/pipeline_steps/project_tests.h"
#include "operator/pipeline_steps/prompt_blocks.h"
#include "operator/pipeline_steps/research_phase.h"
#include "operator/pipeline_steps/run_plan.h"
#include "operator/run/dispatch.h"
#include "operator/run/export_request.h"
#include "operator/run/final_reply.h"
#include "operator/run/outcome_memory.h"
#include "operator/run/route_tests.h"
#include "operator/run/run_context.h"
#include "operator/run/run_events.h"
#include "operator/run/task_hash.h"
#include "operator/run/website_recovery.h"
#include "operator/text/path_forms.h"
#include "operator/text/reply_shapes.h"
#include "operator/text/request/aims.h"
#include "operator/text/request/phrases.h"
#include "operator/text/request/shapes.h"
#include "operator/text/small_text.h"
#include "server/app_state.h"
#include "server/blocking_work.h"

namespace sivo::operator_ {

namespace fs = std::filesystem;
namespace br = pipeline_steps;
using nlohmann::json;

namespace {

void add_once(std::vector<std::string>& list, const std::string& item) {
  if (!item.empty() && std::ranges::find(list, item) == list.end()) list.push_back(item);
}

}  // namespace

bool is_run_side_file(std::string_view path) {
  const std::string p = "/" + std::string(path);
  return p.find("/.sivo/") != std::string::npos || p.find("/__pycache__/") != std::string::npos ||
         p.find("/node_modules/") != std::string::npos;
}

namespace {

// The run's changes as the closing steps see them: the execute phase's list and every file the
// run's tools wrote, once each.
void gather_changed(PipelineState& st, const RunContext& ctx) {
  for (const auto& f : ctx.written_files.snapshot()) add_once(st.files_changed, f);
  std::erase_if(st.files_changed, [](const std::string& f) { return is_run_side_file(f); });
}

}  // namespace

std::optional<ResumedRun> resumable_checkpoint(db::Database& db, const std::string& resume_key) {
  const std::optional<nlohmann::ordered_json> row = db::load_operator_resume_state(db, resume_key);
  if (!row) return std::nullopt;
  auto field = [&row](const char* key) {
    const auto it = row->find(key);
    return it != row->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  ResumedRun saved{field("phase"), field("findings"), field("plan"), field("notes")};
  if (saved.phase.empty()) saved.phase = "research";
  if (text::trim(saved.findings).empty()) return std::nullopt;
  return saved;
}

fs::path output_in_workspace(const std::string& named, const fs::path& project,
                             const std::optional<br::CodeWorktreeIsolation>& iso) {
  const fs::path path(named);
  if (!path.is_absolute()) return project / path;
  if (iso) {
    const fs::path rel = path.lexically_normal().lexically_relative(iso->original_project_dir);
    if (!rel.empty() && *rel.begin() != "..") return iso->project_dir / rel;
  }
  return path;
}

void check_named_outputs(std::string_view task, const std::vector<fs::path>& outputs, PipelineState& st,
                         const std::vector<std::string>& pages) {
  // A missing output is counted elsewhere, never read. The pages of a numbered range are outputs
  // too: an empty page is no page.
  std::vector<std::string> paths = pages;
  for (const auto& out : outputs) paths.push_back(out.string());
  const std::vector<std::string> problems = code_checks::deliverable_problems(task, paths, {});
  if (!problems.empty()) {
    std::string joined;
    for (size_t i = 0; i < problems.size(); ++i) joined += (i ? " | " : "") + problems[i];
    st.issues.push_back("Task incomplete: invalid output artifact(s): " + joined + ".");
    st.final_status = "error";
  }
  const std::vector<std::string> phrases = extract_exact_phrase_requirement(task);
  if (phrases.empty() || outputs.empty()) return;
  std::vector<std::string> contents;
  // Only outputs that read as UTF-8 text count: a binary file holding the bytes is no text.
  for (const auto& out : outputs)
    if (auto text = read_whole_file(out); text && text::is_valid_utf8(*text)) contents.push_back(std::move(*text));
  std::string missing;
  for (const auto& phrase : phrases) {
    const bool held = std::ranges::any_of(
        contents, [&](const std::string& c) { return c.find(phrase) != std::string::npos; });
    if (!held) missing += (missing.empty() ? "" : " | ") + phrase;
  }
  if (missing.empty()) return;
  st.issues.push_back("Task incomplete: required literal text missing from outputs: " + missing + ".");
  st.final_status = "error";
}

void check_output_counts(const DispatchFacts& facts, const std::vector<fs::path>& outputs,
                         PipelineState& st) {
  auto exists = [](const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
  };
  if (facts.named_range_count) {
    const size_t wanted = *facts.named_range_count;
    // The pages of a named range are counted where they are, each one found joining the changed
    // files.
    size_t found = 0;
    if (facts.page_list) {
      for (const auto& page : *facts.page_list) {
        if (!exists(page)) continue;
        ++found;
        if (std::ranges::find(st.files_changed, page) == st.files_changed.end())
          st.files_changed.push_back(page);
      }
    } else {
      found = facts.named_outputs.empty() ? st.files_changed.size()
                                          : static_cast<size_t>(std::ranges::count_if(outputs, exists));
    }
    if (found < wanted) {
      st.issues.push_back(fmt::format("Task incomplete: expected {} item(s), found {}.", wanted, found));
      st.final_status = "error";
    }
    return;
  }
  // Only the named files the project did not have yet are files the run must make: a file it
  // already had may be named as evidence ("tests/test_calc.py fails; fix calc.py"), and whether it
  // needed a change is for the project's tests to judge, not a count.
  size_t wanted = 0, found = 0;
  for (size_t i = 0; i < facts.named_outputs.size() && i < outputs.size(); ++i) {
    const auto stamp = facts.output_snapshots.find(facts.named_outputs[i]);
    if (stamp != facts.output_snapshots.end() && stamp->second.present) continue;
    ++wanted;
    if (exists(outputs[i])) ++found;
  }
  if (found < wanted) {
    st.issues.push_back(
        fmt::format("Task incomplete: expected {} named output(s), found {}.", wanted, found));
    st.final_status = "error";
  }
}

bool empty_output_retry_due(std::string_view task, bool edits_existing_output,
                            const std::vector<std::string>& files_changed, bool drives_computer,
                            std::chrono::steady_clock::duration since_start) {
  const std::string lower = text::ascii_lower(task);
  const bool asks_for_files = std::ranges::any_of(
      std::initializer_list<std::string_view>{"create", "write", "build", "make", "generate", "add", "mkdir"},
      [&](std::string_view w) { return lower.find(w) != std::string::npos; });
  return (asks_for_files || edits_existing_output) && files_changed.empty() && !drives_computer &&
         since_start < std::chrono::seconds(2'592'000);
}

std::string gate_failures_against_before(const std::set<std::string>& before,
                                         const std::set<std::string>& now) {
  std::string broken, still;
  for (const auto& name : now) {
    std::string& into = before.contains(name) ? still : broken;
    into += (into.empty() ? "" : ", ") + name;
  }
  if (still.empty())
    return "Failing since the change (they passed or did not run before it): " + broken + ".";
  if (broken.empty()) return "Already failing before the change, and still failing: " + still + ".";
  return "Failing since the change: " + broken + "; already failing before it: " + still + ".";
}

std::optional<json> run_card_event(const std::string& status, const std::vector<std::string>& files,
                                   const std::optional<json>& report,
                                   const std::vector<verify::SiteFinalizeRecord>& site_records) {
  std::vector<std::string> unran;
  for (const auto& r : site_records)
    if (!r.ran) unran.push_back(r.kind);
  const VerificationSummary record = collect_verification_lines(status, files, report, unran);
  if (record.files.empty() && record.checks.empty() && record.note.empty()) return std::nullopt;
  json checks = json::array();
  for (const auto& c : record.checks)
    checks.push_back({{"label", c.label},
                      {"outcome", c.state == CheckState::passed   ? "passed"
                                  : c.state == CheckState::failed ? "failed"
                                                                  : "not_confirmed"},
                      {"detail", c.detail}});
  return json{{"type", "op_run_card"},
              {"status", status},
              {"files", record.files},
              {"checks", std::move(checks)},
              {"card", render_verification_summary(record, true)}};
}

std::vector<verify::SiteFinalizeRecord> unran_checks_of_delivered_files(
    std::vector<verify::SiteFinalizeRecord> records, const std::vector<std::string>& files) {
  std::erase_if(records, [&files](const verify::SiteFinalizeRecord& r) {
    const auto delivered = std::ranges::find_if(
        files, [&r](const std::string& f) { return verify::normalized_path_key(f) == r.path_key; });
    return r.ran || delivered == files.end() || !r.stamp || verify::file_stamp(*delivered) != r.stamp;
  });
  return records;
}

std::string session_learning_line(std::string_view task, int complexity, std::string_view report,
                                  const std::vector<std::string>& files_changed, uint32_t iterations,
                                  int64_t elapsed_secs) {
  std::string changed = "no files changed";
  if (!files_changed.empty()) {
    changed = "changed: ";
    for (size_t i = 0; i < files_changed.size() && i < 5; ++i) changed += (i ? ", " : "") + files_changed[i];
  }
  return fmt::format("Session learning [complexity={}] for task '{}': {} | {} | {} iterations in {}s.",
                     complexity, collapsed_within(task, 96), collapsed_within(report, 300), changed,
                     iterations, elapsed_secs);
}

int learning_complexity(const RequestRead& read) {
  if (read.how_much == "small") return 1;
  if (read.how_much == "whole_project") return 5;
  return 2;
}

bool takes_code_pipeline(const DispatchFacts& facts) { return facts.code_task && !facts.makes_deliverable; }

bool makes_no_page(std::string_view request, const std::vector<std::string>& named_outputs, const RequestRead& read) {
  if (std::ranges::any_of(named_outputs, [](const std::string& n) { return has_html_or_htm_extension(n); }))
    return false;
  if (mentions_web_page(request)) return false;
  // Work on this computer has the agent kernel's road, whatever it names.
  static constexpr std::array<std::string_view, 6> kMadeElsewhere = {"web_page", "game",          "image",
                                                                      "video",    "three_d_model", "drive_this_computer"};
  if (std::ranges::find(kMadeElsewhere, read.makes) != kMadeElsewhere.end()) return false;
  if (!named_outputs.empty()) return true;
  static constexpr std::array<std::string_view, 3> kNoPage = {"document", "program", "service"};
  return std::ranges::find(kNoPage, read.makes) != kNoPage.end();
}

std::string code_task_plan(const std::optional<std::string>& test_display) {
  // The project's own test command, not a fixed cargo check: a Python project is not checked by cargo.
  if (!test_display)
    return "Inspect relevant files, make the smallest safe code edit, then verify the changed files.";
  return "1. Inspect the relevant files and the failing tests.\n2. Make the smallest safe code edit.\n3. Run "
         "the "
         "project's own tests (" +
         *test_display + ") and repair until they pass.";
}

std::optional<PhaseHint> research_phase_hint(const PhaseHintFacts& f) {
  if (f.makes_deliverable && f.clean_build_loop)
    return PhaseHint{
        "Standalone artifact fast path: skip Sivora codebase research. In execute, write the complete primary "
        "artifact first as a whole file, then run a task-local model-authored verifier and make only targeted "
        "repairs from concrete feedback.",
        "Standalone artifact fast path - skipping spec/research/plan and authoring the complete file first."};
  if (f.makes_deliverable && f.creative_build)
    return PhaseHint{
        "Creative artifact build: skip Sivora codebase research. In execute, use open_studio_app/drive_studio_app "
        "first (world-lab for 3D/voxel/scene/game worlds, image-studio for textures/sprites/icons/images); "
        "hand-write code only if no studio fits. Do not call understand_codebase/read_file/search_content on "
        "Sivora source.",
        "Creative artifact build - skipping repo research and routing straight to the workbench studios."};
  if (f.makes_deliverable)
    return PhaseHint{
        "Standalone artifact build: skip Sivora codebase research. Build the requested deliverable directly, "
        "author files/assets, and verify the artifact. Do not call understand_codebase/read_file/search_content "
        "on Sivora source.",
        "Standalone artifact build - skipping repo research and authoring the deliverable directly."};
  return std::nullopt;
}

CodePlanChoice choose_code_plan(const std::optional<ResumedRun>& resumed,
                                const std::optional<std::string>& test_display, const PlanChoiceFacts& facts) {
  if (resumed && resumed->phase == "execute" && !text::trim(resumed->plan).empty())
    return {.text = resumed->plan, .resumed = true};
  if (facts.code_task) {
    if (facts.asks_for_plan) return {.from_model = true};
    return {.text = code_task_plan(test_display)};
  }
  if (!facts.small_file_change) return {.from_model = true};
  return {.text = std::string(kSingleFileEditPlan)};
}

std::vector<std::string> apply_completion_contract(std::string_view task, const fs::path& build_dir,
                                                   PipelineState& st, const RequestRead& read) {
  std::vector<std::string> missing;
  if (st.final_status != "done") return missing;
  for (const auto& requested : requested_output_names(task, read)) {
    const fs::path p(requested);
    const bool recorded = std::ranges::any_of(st.files_changed, [&](const std::string& f) {
      return f == requested || fs::path(f).filename() == p.filename();
    });
    if (recorded) continue;
    // A relative name is the build folder's, never the node's own working folder.
    std::error_code ec;
    const fs::path on_disk = p.is_absolute() ? p : build_dir / p;
    if (fs::exists(on_disk, ec)) continue;
    // The report is never written into a file the request asked for: the run says what is missing.
    st.final_status = "incomplete";
    st.summary +=
        "\n\nINCOMPLETE: the task required producing " + requested +
        ", but no real content was generated for it. Reporting honestly instead of writing a status "
        "message into a source/data file.";
    missing.push_back(requested);
  }
  return missing;
}

std::string with_open_line(std::string text, const std::vector<std::string>& visited) {
  if (visited.empty() || text.find(visited.back()) != std::string::npos) return text;
  return "Open: " + visited.back() + "\n\n" + text;
}

void release_abandoned_worktree(const OperatorServices& services, RunContext& run, const Clock& clock) {
  if (!run.worktree || !br::ActiveWorktrees::instance().contains(run.worktree->folder)) return;
  const fs::path wt = run.worktree->folder;
  const fs::path repo = run.worktree->source_folder;
  const std::string head = gitops::git_stdout_or_empty(repo, {"rev-parse", "HEAD"});
  if (!head.empty() && !services.data_dir.empty())
    (void)save_worktree_patch(wt, head, worktree_patch_store(services.data_dir), clock);
  (void)gitops::run_git_command(repo, {"worktree", "unlock", wt.string()});
  (void)gitops::run_git_command(repo, {"worktree", "remove", "--force", wt.string()});
  (void)gitops::run_git_command(repo, {"worktree", "prune"});
  (void)gitops::run_git_command(repo, {"branch", "-D", run.worktree->branch});
  br::ActiveWorktrees::instance().remove(wt);
  log::out("[Operator] released the worktree of an abandoned run: " + wt.string());
}

std::optional<std::string> worktree_honesty_verdict(std::string_view core, const RequestRead& read,
                                                    const Env& env, const PipelineState& state) {
  return check_output_files_written(core, read, state.files_changed, !state.issues.empty(),
                                    env::on(env, "SIVO_STRICT_ARTIFACT_GATE"));
}

namespace {

// The closing steps every way out of the pipeline passes: the worktree's end handling, the
// completion contract, the final report and what the run leaves to learn from.
boost::asio::awaitable<OperatorResult> close_pipeline(PipelineRun& p) {
  PipelineState& st = p.st;
  gather_changed(st, *p.ctx);
  if (p.ctx->is_cancelled() && st.final_status != "cancelled") {
    st.final_status = "cancelled";
    if (st.summary.empty()) st.summary = "Operator cancelled.";
  }
  if (p.iso) {
    WorktreeEndInputs end{.isolation = *p.iso,
                          .baseline_status = p.baseline,
                          .task = p.core,
                          .data_dir = p.services.data_dir,
                          .env = &p.env,
                          .clock = *p.state.auth.clock,
                          .emit = p.emit,
                          .honesty_check = [core = p.core, read = p.read, env = &p.env](const PipelineState& s) {
                            return worktree_honesty_verdict(core, read, *env, s);
                          }};
    auto finish = [end, &st] { finish_code_worktree(end, st); };
    co_await server::run_blocking_work(p.state, std::move(finish));
  }
  apply_completion_contract(p.core, p.project, st, p.read);
  // A run that worked in a worktree gets the plain account, never the rich report: the worktree is
  // gone by now, so the report would judge every changed file missing and point at removed paths,
  // and its short form would drop the worktree evidence and patch that are the only record left of
  // the change. A run that edited the project in place gets the rich report of its files.
  FinalReplyInputs reply{.request = p.core,
                         .closing_text = st.summary,
                         .written = st.files_changed,
                         .issues = st.issues,
                         .touched = st.files_changed,
                         .read = p.read,
                         .home = p.env.get("HOME").value_or(""),
                         .self_answered = p.ctx->unanswered_questions.take(),
                         .account_id = p.ctx->account_id};
  if (!p.iso) {
    reply.rich_reply = rich_reply_composer(p.services.reports);
    reply.reports = &operator_runs(p.state).final_reports;
  }
  auto composing = [&reply] { return compose_final_reply(reply); };
  auto composed = server::run_blocking_work(p.state, composing);
  std::string final_text =
      with_open_line(co_await std::move(composed), owning_run(*p.ctx).visited_addresses.take());
  OperatorResult result{.summary = std::move(final_text),
                        .files_changed = st.files_changed,
                        .iterations = st.iterations,
                        .status = st.final_status};
  // The run card: what the run delivered and how each part was checked, from the answer's report
  // (kept under the answer, so the job result shows the same).
  {
    std::optional<json> report;
    if (p.services.reports) {
      FinalReportAsk ask{.request = p.core,
                         .answer = result.summary,
                         .changed_paths = st.files_changed,
                         .issue_lines = st.issues,
                         .evidence_paths = st.files_changed,
                         .status_hint = st.final_status,
                         .keep = true,
                         .account_id = p.ctx->account_id,
                         .reports = &operator_runs(p.state).final_reports};
      auto compose = [&services = p.services, ask] { return services.reports->final_report(ask); };
      auto composing = server::run_blocking_work(p.state, std::move(compose));
      report = co_await std::move(composing);
    }
    // The checks this run started on its pages, read while the run still holds its records.
    std::vector<verify::SiteFinalizeRecord> site_records;
    if (p.services.page_verifier)
      if (verify::SiteFinalizeStore* store = p.services.page_verifier->finalize_store())
        site_records = store->records_for_task(verify::site_finalize_task_key(p.ctx->run_id));
    if (std::optional<json> card = run_card_event(st.final_status, st.files_changed, report, site_records)) {
      p.ctx->run_card_sent = true;
      p.emit(std::move(*card));
    }
  }
  if (p.services.stores) {
    RunStores& stores = *p.services.stores;
    const std::string redacted = redact_for_record(p.core);
    // A paused run has not ended its work: it leaves no lesson of its issues yet.
    if (st.final_status != "paused") {
      if (!st.issues.empty())
        record_failure_lesson(p.services.node, stores, p.ctx->account_id, redacted, st.issues);
      else if (st.final_status == "done")
        // The run's record of tool use: research's and execute's calls, after those of a direct
        // tool loop's last incomplete attempt when the run came from one.
        stores.record_operator_outcome_memory(
            p.services.node, p.ctx->account_id, redacted,
            p.trace ? p.trace->tools : std::vector<std::string>{}, st.files_changed, st.iterations,
            redact_for_record(text::utf8_prefix_chars(result.summary, 300)));
    }
    if (!text::trim(result.summary).empty()) {
      const auto secs =
          std::chrono::duration_cast<std::chrono::seconds>(p.state.auth.clock->steady_now() - p.started)
              .count();
      stores.store_learning(
          p.services.node, p.ctx->account_id, "solutions",
          redact_for_record(session_learning_line(redacted, learning_complexity(p.read), result.summary,
                                                  st.files_changed, st.iterations, secs)));
    }
  }
  // The skill the request matches learns how the run went (a failed write is not the run's).
  if (p.state.database && run_counts_for_skill(st.final_status, st.backend_failed)) {
    auto count = [database = p.state.database, task = p.task, done = st.final_status == "done"] {
      (void)db::record_run_against_matched_skill(*database, task, done);
    };
    co_await server::run_blocking_work(p.state, std::move(count));
  }
  // A clean run that changed files leaves its approach as a learned skill in the learned-skills
  // folder; the texts are kept as the redactor leaves them, and only a file that was written is
  // announced.
  if (learned_skill_due(st.files_changed, st.issues, st.iterations))
    if (const std::optional<fs::path> dir = learned_skills_dir(p.env)) {
      const std::string name = learned_skill_name(p.task);
      const fs::path file = *dir / (name + ".md");
      const int64_t now = unix_seconds(p.state.auth.clock->system_now());
      std::string text = learned_skill_text(redact_for_record(p.task), redact_for_record(st.summary),
                                            st.files_changed, st.iterations, now);
      // A learned skill is prompt text for later runs: one that would move a safety boundary is
      // not kept.
      const learning::InstructionScreen screen = learning::screen_learned_instruction(text);
      if (screen.quarantined) {
        std::string matched;
        for (const std::string& token : screen.matched_tokens)
          matched += (matched.empty() ? "" : ", ") + token;
        log::out("[skills] no learned skill " + name + ": its text would move a safety boundary (" + matched +
                 ")");
      } else {
        auto write = [file, text = std::move(text)] {
          std::error_code ec;
          fs::create_directories(file.parent_path(), ec);
          // Learned prompt text is the owner's alone.
          fs::permissions(file.parent_path(), fs::perms::owner_all, fs::perm_options::replace, ec);
          std::ofstream out(file, std::ios::binary | std::ios::trunc);
          out << text;
          return static_cast<bool>(out.flush());
        };
        if (co_await server::run_blocking_work(p.state, std::move(write)))
          p.emit({{"type", "skill_learned"}, {"skill", name}, {"file", file.string()}});
      }
    }
  co_return result;
}

// The run's workspace: its own worktree when isolation takes the project (the baseline status of
// the original repository kept), else the project itself. The result that ends the run when
// isolation failed.
boost::asio::awaitable<std::optional<OperatorResult>> isolate_workspace(PipelineRun& p, Run& run,
                                                                        const fs::path& temp_root,
                                                                        bool drives) {
  server::AppState& state = p.state;
  const Env& env = p.env;
  const std::shared_ptr<RunContext>& ctx = p.ctx;
  const Emit& emit = p.emit;
  br::IsolationInputs iin{.task = p.core,
                          .project_dir = run.build.build_dir,
                          .run_id = ctx->run_id,
                          .makes_deliverable = run.facts.makes_deliverable,
                          .drives_computer = drives,
                          .home = env.get("HOME").value_or("")};
  auto prepare = [iin, root = temp_root, &env, emit] {
    return br::prepare_code_worktree_isolation(iin, root, env, emit);
  };
  br::IsolationOutcome isolated = co_await server::run_blocking_work(state, std::move(prepare));
  if (std::holds_alternative<std::string>(isolated)) {
    std::string message = "Operator paused before editing because code worktree isolation failed. " +
                          std::get<std::string>(isolated);
    emit({{"type", "op_error"}, {"error", message}});
    co_return failed_before_work(std::move(message));
  }
  if (std::holds_alternative<br::CodeWorktreeIsolation>(isolated)) {
    p.iso = std::get<br::CodeWorktreeIsolation>(isolated);
    ctx->worktree = WorktreeIsolation{p.iso->worktree_root, p.iso->branch, p.iso->repo_root};
    ctx->project_folder = p.iso->project_dir;
    p.project = p.iso->project_dir;
    run.build.build_dir = p.project;
    auto status = [repo = p.iso->repo_root] { return original_repo_status(repo); };
    p.baseline = co_await server::run_blocking_work(state, std::move(status));
  } else if (ctx->project_folder.empty() && !p.project.empty()) {
    // The project itself is the workspace (a folder the account's settings name, outside git): the
    // run's file tools work in it, as they do in a folder the caller named.
    ctx->project_folder = p.project;
  }
  co_return std::nullopt;
}

// The project's tests run once before anything changes: what they say then tells a test that was
// already failing apart from one the run breaks.
boost::asio::awaitable<br::ProjectTestRun> tests_before_picture(PipelineRun& p,
                                                                const br::ProjectTestCommand& test_command) {
  const Emit& emit = p.emit;
  emit({{"type", "op_thinking"},
        {"label", "the project tests itself with `" + test_command.display +
                      "`; running that first to record what was already failing"}});
  br::BashRunner door = run_bash_door(p.services.calls, p.ctx);
  const br::ProjectTestRun before =
      co_await br::run_project_tests(test_command, std::chrono::seconds(240), std::move(door),
                                     code_checks::is_cargo_environment_failure);
  log::out(fmt::format("[project_tests] baseline command={} outcome={} failing={} counts={}", before.display,
                       br::test_verdict_name(before.verdict), before.failing_tests.size(),
                       before.counted
                           ? fmt::format("Some({} passed, {} failed)", before.passed, before.failed)
                           : std::string("None")));
  emit({{"type", "op_thinking"}, {"label", br::describe_tests_before_picture(before)}});
  co_return before;
}

// What a run of this task that stopped past its research saved, when it is worth resuming.
boost::asio::awaitable<std::optional<ResumedRun>> saved_checkpoint(PipelineRun& p) {
  if (!p.state.database) co_return std::nullopt;
  auto load_saved = [&state = p.state, key = operator_resume_key(p.ctx->account_id, p.core)] {
    return resumable_checkpoint(*state.database, key);
  };
  co_return co_await server::run_blocking_work(p.state, std::move(load_saved));
}

// The project's context for the run: its instruction files, then its navigation context.
boost::asio::awaitable<std::optional<std::string>> project_context_notes(PipelineRun& p) {
  server::AppState& state = p.state;
  const OperatorServices& services = p.services;
  auto load = [project = p.project, core = p.core,
               stop = p.iso ? std::optional<fs::path>(p.iso->worktree_root) : std::nullopt] {
    return br::load_project_context_files(project, core, stop);
  };
  std::optional<std::string> notes = co_await server::run_blocking_work(state, std::move(load));
  // The project's navigation context follows its instruction files.
  if (services.code_checks) {
    auto navigate = [&services, project = p.project, core = p.core] {
      return services.code_checks->semantic_nav_context(project, core);
    };
    // Named before it is awaited: g++ 12 destroys the temporaries of a co_await expression twice.
    auto navigating = server::run_blocking_work(state, std::move(navigate));
    const std::string nav = co_await std::move(navigating);
    if (!nav.empty()) notes = notes ? *notes + "\n\n---\n\n" + nav : nav;
  }
  co_return notes;
}

// The project's context followed by what earlier work of the account bears on the request
// (insights, recalled lessons and solutions, preferences, the current mission): what the phases
// that find and plan the work are given. The execute loop keeps the project's context alone, so
// the room of its history goes to the work itself.
boost::asio::awaitable<std::optional<std::string>> with_continuity(PipelineRun& p,
                                                                   std::optional<std::string> notes) {
  server::AppState& state = p.state;
  if (!state.database) co_return notes;
  auto gather = [&p, &state] {
    const ContinuityInputs in{.db = *state.database,
                              .account = p.ctx->account_id,
                              .clock = *state.auth.clock,
                              .home = std::string(p.env.get("HOME").value_or("")),
                              .env = &p.env,
                              .changes_files = p.read.changes_files};
    return build_operator_continuity(in, p.core);
  };
  auto gathering = server::run_blocking_work(state, std::move(gather));
  const std::optional<std::string> continuity = co_await std::move(gathering);
  if (continuity) notes = notes ? *notes + "\n\n---\n\n" + *continuity : *continuity;
  co_return notes;
}

// What a run that is no code work takes besides its project's context, into the notes of every
// phase: the Builder Preflight of a site or app build (no deliverable, no desktop work, no coding
// benchmark), the root it is attached to, and the build's brief in front of everything.
boost::asio::awaitable<void> add_build_notes(PipelineRun& p, const Run& run, bool drives,
                                             std::optional<std::string>& notes,
                                             std::optional<std::string>& planning_notes) {
  if (run.facts.code_task) co_return;
  const auto add = [&](const std::string& piece) {
    append_run_note(notes, piece);
    append_run_note(planning_notes, piece);
  };
  if (!run.facts.makes_deliverable && !drives && !run.facts.coding_benchmark &&
      request_wants_support_model_build(p.core)) {
    auto preflighting =
        run_builder_preflight(p.services.calls, p.services.node, p.ctx, p.core, run.frame.model);
    const std::string preflight = co_await std::move(preflighting);
    add(preflight);
  }
  AttachedRoot root{.root = p.project.string()};
  if (p.iso) {
    root.original = p.iso->original_project_dir;
    root.worktree = p.iso->worktree_root;
    root.branch = p.iso->branch;
  }
  if (const std::string note = attached_root_note(root); !note.empty()) add(note);
  if (run.build.spec) {
    const std::string spec = auto_spec_note(*run.build.spec);
    prepend_run_note(notes, spec);
    prepend_run_note(planning_notes, spec);
  }
}

// An execute pass's iterations, files, issues and checkpoint folded into the run's state.
void fold_execute_pass(PipelineState& st, const ExecuteResult& executed) {
  st.iterations = std::max(st.iterations, executed.iterations);
  for (const auto& f : executed.files_changed) add_once(st.files_changed, f);
  for (const auto& i : executed.issues) add_once(st.issues, i);
  st.checkpointed = executed.checkpointed;
}

// The one more pass of an execute pass that changed nothing, told to make the change directly; a
// retry that lands with files is the run's result.
boost::asio::awaitable<void> retry_empty_output(PipelineRun& p, ExecuteHandOff retry_hand) {
  log::out("[Operator] the execute pass changed no files; one direct retry");
  retry_hand.task = p.task + std::string(kEmptyOutputRetryNote);
  retry_hand.plan_text = "Retry: use write_file or bash to directly create the required files for: " + p.task;
  retry_hand.todo.clear();
  retry_hand.iterations = p.st.iterations;
  retry_hand.files_changed = p.st.files_changed;
  retry_hand.issues = p.st.issues;
  auto retrying = run_execute_hand_off(p.state, std::move(retry_hand));
  ExecuteResult retried = co_await std::move(retrying);
  p.st.iterations = std::max(p.st.iterations, retried.iterations);
  p.st.checkpointed = p.st.checkpointed || retried.checkpointed;
  for (const auto& f : retried.files_changed) add_once(p.st.files_changed, f);
  gather_changed(p.st, *p.ctx);
  const bool landed = retried.end == ExecuteEnd::completed || retried.end == ExecuteEnd::finished_early;
  if (landed && !p.st.files_changed.empty()) {
    // The stall of the first pass no longer describes the run.
    if (const auto reason = p.ctx->stall_reason();
        reason == "blocked_calls_loop_exit_non_code" || reason == "stall_empty_responses_done_exit")
      (void)p.ctx->take_stall_reason();
    p.st.summary = retried.text;
    p.st.final_status = "done";
  }
}

// The execute pass over the plan (and its one retry when it changed nothing); false when the run
// was cancelled meanwhile.
boost::asio::awaitable<bool> execute_code_plan(PipelineRun& p, const Run& run, const std::string& findings,
                                               const CodePlan& plan, const std::optional<std::string>& notes,
                                               bool drives) {
  const std::shared_ptr<RunContext>& ctx = p.ctx;
  std::vector<json> todo;
  // A resumed plan's marks carry over: what the interrupted run finished stays finished.
  for (const auto& item : parse_todo_checklist(plan.text))
    todo.push_back(make_todo_item(item.text, item.done ? "completed" : "pending"));
  ExecuteHandOff hand{.run = ctx,
                      .conversation_id = ctx->conversation_id,
                      .task = p.task,
                      .model = run.frame.model,
                      .findings = with_fan_out_findings(*ctx, findings),
                      .plan_text = plan.text,
                      .todo = todo,
                      .plan_path = plan.path,
                      .context_notes = notes,
                      .project_dir = p.project,
                      .run_start = run.frame.started,
                      .iterations = p.st.iterations,
                      .files_changed = p.st.files_changed,
                      .issues = p.st.issues,
                      .server_port = run.frame.server_port,
                      .model_port = run.frame.model_port,
                      .names_its_outputs = run.facts.names_its_outputs,
                      .hooks = dangerous_command_hooks(),
                      .trace = p.trace};
  hand.worktree = p.iso;
  ExecuteHandOff retry_hand = hand;
  auto executing = run_execute_hand_off(p.state, std::move(hand));
  ExecuteResult executed = co_await std::move(executing);
  fold_execute_pass(p.st, executed);
  map_execute_outcome(executed, p.st);
  if (p.st.backend_failed)
    p.emit({{"type", "op_thinking"},
            {"label",
             "Execution backend failed. Surfacing repair guidance instead of silently switching models."}});
  gather_changed(p.st, *ctx);
  if (ctx->is_cancelled()) co_return false;
  // A pass that changed nothing gets one more, told to make the change directly; not a pass that
  // ended the run honestly at the plan's split depth, whose end already asks the person.
  if (!executed.ends_run &&
      empty_output_retry_due(p.core, run.facts.edits_existing_output, p.st.files_changed, drives,
                             p.state.auth.clock->steady_now() - run.frame.started)) {
    auto retrying = retry_empty_output(p, std::move(retry_hand));
    co_await std::move(retrying);
    co_return !ctx->is_cancelled();
  }
  co_return true;
}

// What the run wrote must be files, the outputs it named and counted there, its exports found;
// the named outputs where the run builds.
boost::asio::awaitable<std::vector<fs::path>> check_written_outputs(PipelineRun& p, const Run& run) {
  std::vector<std::string> problems;
  for (const auto& f : p.st.files_changed) {
    std::error_code ec;
    if (fs::exists(f, ec) && !fs::is_regular_file(f, ec)) problems.push_back(f + " is not a file");
  }
  if (!problems.empty()) {
    std::string joined;
    for (size_t i = 0; i < problems.size(); ++i) joined += (i ? " | " : "") + problems[i];
    p.st.issues.push_back("Task incomplete: invalid output artifact(s): " + joined + ".");
    p.st.final_status = "error";
  }
  std::vector<fs::path> outputs;
  for (const auto& named : run.facts.named_outputs)
    outputs.push_back(output_in_workspace(named, p.project, p.iso));
  // The pages of a named range are where the run builds, like its named outputs.
  DispatchFacts counted = run.facts;
  if (counted.page_list)
    for (auto& page : *counted.page_list) page = output_in_workspace(page, p.project, p.iso).string();
  check_output_counts(counted, outputs, p.st);
  check_named_outputs(p.core, outputs, p.st, counted.page_list.value_or(std::vector<std::string>{}));
  std::string home = p.env.get("HOME").value_or("");
  std::string shared_tmp = p.env.get("SIVO_EXPORT_SEARCH_TMP_DIR").value_or("/tmp");
  auto exporting = check_exports_after_execute(p.services, run.facts.requested_extensions, run.frame.started,
                                               std::move(home), std::move(shared_tmp), p.st);
  co_await std::move(exporting);
  co_return outputs;
}

// Work on the app's own source that changed nothing is not done: the frontend-design rail gets
// one more try, and without it the run says nothing changed and where a change belongs.
boost::asio::awaitable<void> own_source_rail(PipelineRun& p, Run& run) {
  if (!p.st.files_changed.empty() || !is_own_source_repo_task(p.core, p.read) || p.ctx->is_cancelled())
    co_return;
  auto railing = run_frontend_design_rail(p.services, run);
  RailOutcome railed = co_await std::move(railing);
  if (const auto* why = std::get_if<std::string>(&railed))
    log::out("[Operator] self-improvement rail after the execute phase: " + *why);
  apply_self_improvement_rail(p.st, std::move(railed),
                              format_skill_integration_source_map(find_app_source_root(p.env)));
}

// The one web page the run was asked for, still missing, is written on the light path.
boost::asio::awaitable<void> recover_missing_page(PipelineRun& p, const Run& run,
                                                  const std::vector<fs::path>& outputs) {
  WebsiteRecoveryInput recovery{
      .task = p.core, .facts = &run.facts, .outputs = &outputs, .status = p.st.final_status};
  const auto target = website_recovery_target(recovery);
  if (!target || !offers_route(p.services.routes, NodeRoute::single_file_website) || p.ctx->is_cancelled())
    co_return;
  p.emit({{"type", "op_thinking"}, {"label", std::string(kWebsiteRecoveryLabel)}});
  WebsiteRequest ask{.run = p.ctx,
                     .task = p.core,
                     .target = *target,
                     .model = run.frame.model,
                     .model_port = run.frame.model_port,
                     .server_port = run.frame.server_port};
  auto building = p.services.routes->build_single_file_website(std::move(ask));
  WebsiteOutcome recovered = co_await std::move(building);
  log::out(fmt::format("[Operator] single-file website recovery ok={} {}", recovered.ok, recovered.text));
  if (recovered.ok) apply_website_recovery(p.st, recovered.text, recovered.written);
}

// The code road: research with the tree read-only, the plan, the tests' before-picture and the
// execute pass; false when the run ends before its closing gates.
boost::asio::awaitable<bool> research_plan_execute(PipelineRun& p, const Run& run, CodeRunWatch& watch,
                                                   CodePlan& plan,
                                                   std::optional<br::ProjectTestRun>& before_picture,
                                                   bool drives) {
  boost::asio::awaitable<std::optional<std::string>> loading = project_context_notes(p);
  std::optional<std::string> notes = co_await std::move(loading);
  boost::asio::awaitable<std::optional<std::string>> continuing = with_continuity(p, notes);
  std::optional<std::string> planning_notes = co_await std::move(continuing);
  boost::asio::awaitable<void> noting = add_build_notes(p, run, drives, notes, planning_notes);
  co_await std::move(noting);
  // A run of this task that stopped past its research hands its findings on: research is skipped.
  boost::asio::awaitable<std::optional<ResumedRun>> reading_saved = saved_checkpoint(p);
  const std::optional<ResumedRun> resumed = co_await std::move(reading_saved);
  auto finding = code_findings(p, run, resumed, planning_notes, drives);
  const std::optional<std::string> found = co_await std::move(finding);
  bool go_on = found.has_value();
  const std::string findings = found.value_or(std::string());

  watch.entering("plan");
  if (go_on && !p.ctx->is_cancelled()) {
    auto planning = plan_code_task(p, run, resumed, findings, planning_notes, drives, plan);
    go_on = co_await std::move(planning);
  }

  // The before-picture: what the project's tests say before anything changes, so a test that was
  // already failing is told apart from one the run breaks.
  if (go_on && !p.ctx->is_cancelled() && plan.test_command) {
    boost::asio::awaitable<br::ProjectTestRun> picturing = tests_before_picture(p, *plan.test_command);
    before_picture = co_await std::move(picturing);
  }

  watch.entering("execute");
  if (go_on && !p.ctx->is_cancelled()) {
    auto executing = execute_code_plan(p, run, findings, plan, notes, drives);
    go_on = co_await std::move(executing);
  }
  co_return go_on;
}

}  // namespace

boost::asio::awaitable<OperatorResult> code_pipeline_route(server::AppState& state,
                                                           const OperatorServices& services, Run& run) {
  std::shared_ptr<RunContext> ctx = run.ctx;
  const Env& env = services.environment();
  PipelineRun p{.state = state,
                .services = services,
                .ctx = ctx,
                .emit = [ctx](json e) { emit_operator_event(ctx->events.get(), std::move(e)); },
                .env = env,
                .read = ctx->request_read(),
                .task = run.frame.task,
                .core = run.frame.core_request,
                .project = run.build.build_dir,
                .started = run.frame.started,
                .trace = run.tool_use};
  Emit emit = p.emit;

  Result<fs::path> temp_root = ensure_private_temp_root(services.data_dir);
  if (!temp_root) {
    std::string message = "Operator paused before editing: the private temporary folder is unavailable (" +
                          temp_root.error().message + ").";
    emit({{"type", "op_error"}, {"error", message}});
    co_return failed_before_work(std::move(message));
  }

  const bool drives = desktop_route_decision(p.core, p.read, p.ctx->desktop_route);
  boost::asio::awaitable<std::optional<OperatorResult>> isolating =
      isolate_workspace(p, run, *temp_root, drives);
  std::optional<OperatorResult> failed = co_await std::move(isolating);
  if (failed) co_return std::move(*failed);

  // A small model's run that changes no file within its no-progress limit is stopped there.
  CodeRunWatch watch(co_await boost::asio::this_coro::executor, ctx, *state.auth.clock, p.project,
                     code_run_no_progress_limit(env, run.frame.model), run.frame.started);
  // A time-bound model's fix of one file that a named test shows failing is asked for as that one
  // file: on the node's own cores a three-billion model's research turn alone outlasted its limit.
  // Every other code run is researched, planned and carried out.
  CodePlan plan{.path = br::run_plan_path(p.project)};
  std::optional<br::ProjectTestRun> before_picture;
  const std::optional<SmallFix> small =
      model_is_time_bound_by_name(run.frame.model) ? small_fix_of(p.core, p.project) : std::nullopt;
  bool took_small_fix = false;
  if (small && !ctx->is_cancelled()) {
    watch.entering("fix");
    auto fixing = run_small_fix(p, run.frame.model, *small, plan);
    took_small_fix = co_await std::move(fixing);
    gather_changed(p.st, *ctx);
  }
  bool go_on = took_small_fix && p.st.final_status == "done";
  if (!took_small_fix) {
    auto working = research_plan_execute(p, run, watch, plan, before_picture, drives);
    go_on = co_await std::move(working);
  }
  watch.stop();
  if (watch.stopped_the_run()) {
    go_on = false;
    p.st.final_status = "incomplete";
    p.st.summary = watch.verdict(run.frame.model, p.st.iterations, p.trace->calls);
  }

  if (go_on) {
    auto checking = check_written_outputs(p, run);
    const std::vector<fs::path> outputs = co_await std::move(checking);
    auto railing = own_source_rail(p, run);
    co_await std::move(railing);
    auto recovering = recover_missing_page(p, run, outputs);
    co_await std::move(recovering);
    auto gating = final_gates(services, ctx, emit, plan.test_command, p.iso, before_picture, p.st);
    co_await std::move(gating);
  }
  auto closing = close_pipeline(p);
  OperatorResult closed = co_await std::move(closing);
  co_return closed;
}

}  // namespace sivo::operator_
