#include "operator/kernel/agent_kernel.h"

#include "core/env_table.h"
#include "core/json_member.h"
#include "core/text.h"
#include "core/whole_file.h"
#include "operator/kernel/agent_kernel_loop.h"
#include "operator/kernel/page_refs.h"
#include "operator/kernel/call_screens.h"
#include "operator/kernel/clean_build_tools.h"
#include "operator/model/traced_model_call.h"
#include "operator/run/interactive_outcome.h"
#include "operator/run_gates/file_effect.h"
#include "operator/text/path_forms.h"
#include "operator/text/request/target.h"

namespace sivo::operator_::kernel {

namespace kernel_loop {

uint32_t saturating_add(uint32_t a, uint32_t b) { return a > UINT32_MAX - b ? UINT32_MAX : a + b; }

void emit(KernelPorts&, KernelState& s, json event) {
  emit_operator_event(s.in.run->events.get(), std::move(event));
}

// The step boundary: while the broker asks the run to yield to a chat reply, wait (at most 120
// slices); the time waited is the run's pause, not time without progress.
asio::awaitable<void> yield_at_step_boundary(KernelPorts& ports, KernelState& s) {
  if (!ports.flags->should_yield()) co_return;
  log::out("[Broker] pausing this run at a step boundary - someone is waiting on a reply");
  const auto slice = env::milliseconds(*s.env, "SIVO_BROKER_PAUSE_SLICE_MS");
  const auto started = Clock::now();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  bool cleared = false;
  for (int i = 0; i < 120 && !s.in.run->is_cancelled(); ++i) {
    timer.expires_after(slice);
    co_await timer.async_wait(asio::use_awaitable);
    if (!ports.flags->should_yield()) {
      cleared = true;
      break;
    }
  }
  log::out(cleared ? "[Broker] reply done - resuming the run"
                   : fmt::format("[Broker] resuming anyway after waiting {}s for the reply",
                                 std::chrono::duration_cast<std::chrono::seconds>(slice * 120).count()));
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  if (waited > 0) s.in.run->paused_ms.fetch_add(static_cast<uint64_t>(waited));
}

// The time the run waited for the person or a chat reply moves the no-progress clock on with it.
void absorb_pauses(KernelState& s) {
  const uint64_t paused = s.in.run->paused_ms.load();
  if (paused <= s.paused_seen_ms) return;
  s.last_progress_at += std::chrono::milliseconds(paused - s.paused_seen_ms);
  s.paused_seen_ms = paused;
}

// A reply that writes a step back checked ticks it; the panel's todos follow.
void tick_steps(KernelPorts& ports, KernelState& s, const json& content) {
  if (s.steps.empty()) return;
  std::string said;
  if (content.is_string()) {
    said = content.get<std::string>();
  } else if (content.is_array()) {
    for (const auto& block : content)
      if (block.is_object() && block.contains("text") && block["text"].is_string())
        said += (said.empty() ? "" : "\n") + block["text"].get<std::string>();
  }
  const uint32_t before = count_done_steps(s.steps);
  tick_steps_from_reply(s.steps, said);
  const uint32_t after = count_done_steps(s.steps);
  if (after == before) return;
  log::out(fmt::format("{} step list: {}/{} done", s.iter_prefix(), after, s.steps.size()));
  emit(ports, s, {{"type", "op_todo_update"}, {"todos", run_gates::serialize_todo_items(s.steps)}});
}

// An artifact-shaped goal that reached the kernel with no locked path is a routing defect: it is
// logged (at most once in SIVO_KERNEL_ROUTING_CHECK_WINDOW_SECS, 1801, per node) and the person is told
// the run locks onto the path the goal names.
void note_unlocked_artifact_goal(KernelPorts& ports, KernelState& s) {
  if (s.in.primary_artifact) return;
  if (s.model_goal.find(".html") == std::string::npos && s.model_goal.find(".htm ") == std::string::npos)
    return;
  const int64_t now = unix_seconds(ports.clock->system_now());
  const int64_t window = env::integer(*s.env, "SIVO_KERNEL_ROUTING_CHECK_WINDOW_SECS");
  if (std::atomic<int64_t>* reported = ports.routing_defect_reported_at) {
    const int64_t last = reported->load();
    if (last != 0 && now - last < window) return;
    reported->store(now);
  }
  std::string head = text::utf8_prefix_chars(s.model_goal, 100);
  std::ranges::replace(head, '\n', ' ');
  log::out(
      "[agent_kernel] SELF-DEFECT routing_anomaly: artifact-shaped goal entered with primary_artifact=None "
      "(goal head: " +
      head + ")");
  // The assistant remembers its own defect (with the goal's head only for the owner's goals,
  // whose memory it is), and later runs learn to hold on to the path the goal names.
  {
    if (s.in.run->account_id == kOwnerAccountId)
      ports.records->store_learning_memory(
          "sivo", "situation",
          "SELF-DEFECT (routing_anomaly): my dispatcher sent an artifact build into the kernel WITHOUT "
          "locking "
          "the artifact path (goal: '" +
              head +
              "...'). Writes may land in a stale or wrong directory. My routing layer needs a code fix - "
              "mention this if asked about internal issues.");
    ports.records->store_learning_memory(
        "operator", "lessons",
        "ROUTING ANOMALY seen on a previous run: an artifact goal entered with no locked path. If your goal "
        "names an absolute artifact path, treat THAT exact path as the target of every read/edit; never "
        "invent or reuse another directory.");
  }
  emit(ports, s,
       {{"type", "op_thinking"},
        {"label",
         "routing defect: the dispatcher dropped the artifact path; locking onto the path named in the "
         "goal"}});
}

// The run's notes between turns: a blocker when the last issue changes (and "unblocked" once it
// clears), then where the run stands: the open steps, else the contract's first open item.
void keep_run_notes(KernelState& s) {
  if (!s.run_notes_file) return;
  const std::string issue(text::trim(s.last_issue.value_or("")));
  if (issue.empty() && s.recorded_blocker) {
    (void)append_run_note(*s.run_notes_file, "unblocked", *s.recorded_blocker);
    s.recorded_blocker.reset();
  } else if (!issue.empty() && s.recorded_blocker != issue) {
    if (!append_run_note(*s.run_notes_file, "blocked", issue))
      log::out(
          fmt::format("[agent_kernel] the run notes did not take the blocker on iteration {}; this run's "
                      "resume will be missing it",
                      s.iteration));
    s.recorded_blocker = issue;
  }
  std::string next = fmt::format("iteration {}", s.iteration);
  if (const std::string open = open_steps_text(s.steps); !open.empty()) {
    next += ": " + open;
  } else if (contract_ledger_active(s.ledger)) {
    if (const std::optional<CompletionBlocker> blocker = first_completion_blocker(s.ledger))
      next += ": " + blocker->name;
  }
  (void)append_run_note(*s.run_notes_file, "next", next);
}

// The durable checkpoint on the first turn and every third: what was made, the recent errors and
// actions, for a later run of the task to resume from.
void save_kernel_checkpoint(KernelPorts& ports, KernelState& s) {
  if (s.iteration != 1 && s.iteration % 3 != 0) return;
  const std::vector<std::string> files = s.touched_files();
  std::string notes = fmt::format("Kernel checkpoint before iteration {}; expanded_tools={}", s.iteration,
                                  s.searched_tools.size());
  if (!files.empty()) {
    std::string joined;
    for (const auto& f : files) joined += (joined.empty() ? "" : ", ") + f;
    notes +=
        "; Files already created or changed (do not recreate; verify and finish remaining work): " + joined;
  }
  // The system text speaks of errors in general; only what the run met counts.
  json met = json::array();
  for (const auto& m : s.transcript)
    if (m.value("role", "") != "system") met.push_back(m);
  const std::vector<std::string> errors = recent_error_lines(met);
  const size_t size = s.transcript.size();
  const std::vector<std::string> actions = recent_action_lines(s.transcript, size > 12 ? size - 12 : 0, size);
  std::string findings;
  auto listed = [](const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += (out.empty() ? "" : "\n- ") + l;
    return out;
  };
  if (!errors.empty()) findings += "Recent errors:\n- " + listed(errors) + "\n";
  if (!actions.empty()) findings += "Recent actions:\n- " + listed(actions);
  findings = text::trim(findings).empty() ? std::string("Tool-loop in progress; no notable errors recorded.")
                                          : text::utf8_prefix_chars(findings, 900);
  ports.records->save_checkpoint({.iteration = s.iteration,
                                  .findings = std::move(findings),
                                  .plan = kKernelCheckpointPlan,
                                  .notes = std::move(notes)});
}

// The turn's head: a transcript grown past its budget is folded into one note (the goal, the
// recent tail and every call with its result stay), told once per run; the turn is traced.
void compact_turn_transcript(KernelPorts& ports, KernelState& s) {
  const uint32_t estimate = estimate_tokens_from_chars(transcript_json_chars(s.transcript));
  const std::vector<std::string> files = s.touched_files();
  const CompactionBudgetSource source = ports.lanes->compaction_source();
  const CompactionResult compacted =
      maybe_compact_transcript(s.transcript, goal_pin(s.steps, s.model_goal), files, estimate,
                               source.lane_context_length, *s.env, source, s.in.run->last_compacted_chars);
  if (compacted.compacted) {
    log::out(fmt::format("{} context compacted -> {} messages", s.iter_prefix(), s.transcript.size()));
    if (!s.compaction_notice_shown) {
      s.compaction_notice_shown = true;
      const std::string written = files.empty() ? std::string()
                                  : files.size() == 1
                                      ? std::string(" and the 1 file written so far")
                                      : fmt::format(" and all {} files written so far", files.size());
      emit(ports, s,
           {{"type", "op_thinking"},
            {"label",
             fmt::format("long build: at step {} the earlier notes were folded into a summary to stay "
                         "fast; the goal, the recent work{} stay in view ({} messages kept)",
                         s.iteration, written, s.transcript.size())}});
    }
  }
  emit(ports, s,
       {{"type", "op_trace"},
        {"scope", "agent_kernel"},
        {"iter", s.iteration},
        {"history_messages", s.transcript.size()}});
}

// The end-of-run steps every recorded ending takes: the final label, the trajectory, the
// op_run_finished record, then the outcome.
KernelOutcome finish(KernelPorts& ports, KernelState& s, bool ok, std::string status, std::string text,
                     std::optional<std::string> last_failure, std::optional<std::string> label) {
  if (label) emit(ports, s, {{"type", "op_thinking"}, {"label", *label}});
  // The best-attempt copy lives only while the run does.
  discard_best_copy(s.attempts);
  // A cancelled run and a failed model call leave no trajectory: neither is an answer to learn from.
  if (status != "cancelled" && status != "error" && !s.transcript.empty())
    emit(ports, s,
         {{"type", "op_trajectory"},
          {"status", status},
          {"verified", status == "done" && !s.trajectory_unverified},
          {"messages", s.transcript}});
  KernelRunRecord record{.status = status,
                         .summary = text,
                         .turns = s.iteration,
                         .last_failure = std::move(last_failure),
                         .files_changed = s.touched_files(),
                         .contract = contract_ledger_summary(s.ledger),
                         .request = s.in.goal};
  // The record is stored with the run's session; the live channel has the run's own closing.
  ports.records->store_event(
      run_finished_event(record, *s.env, ports.records->kept_final_report(record.summary)));
  // An ending leaves nothing to resume, except a cancel, a failed model call and a clean finish.
  if (status != "cancelled" && status != "error" && !s.keep_resume_state)
    ports.records->delete_resume_state();
  log::out(fmt::format("{} END status={} turns={}", s.iter_prefix(), status, s.iteration));
  return KernelOutcome{.ok = ok,
                       .text = std::move(text),
                       .status = std::move(status),
                       .turns = s.iteration,
                       .touched_files = s.touched_files(),
                       .transcript = s.transcript,
                       .repairs = s.page_repairs};
}

// What the pre-screens did over the run, written before a stop's or a ship's closing. The kernel
// gives no steering or per-turn target-state hints, so those two counts are 0.
void log_helper_rollup(const KernelState& s) {
  log::out(fmt::format(
      "[agent_kernel] helper rollup: agentic=0 guide=0 guards(placeholder={} churn={} wrongrepo={} junk={})",
      s.placeholder_paths, s.churn.refused_rewrites, s.wrong_repo_redirects, s.single_file_refusals));
}

// A ship's verdict, kept for the run's closing steps: the status and closing text, and why it
// shipped ("finished" for the clean finish, "attempts-exhausted" once no attempt is left), what
// still failed, whether the best copy was put back, and whether it passed.
void publish_ship(KernelState& s, const std::string& status, const std::string& text, std::string_view cause,
                  const std::optional<std::string>& reason, bool reverted, bool done) {
  publish_ship_verdict(s.in.run.get(), KernelVerdict{.status = status,
                                                     .message = text,
                                                     .detail = {{"cause", cause},
                                                                {"reason", reason ? json(*reason) : json()},
                                                                {"reverted", reverted},
                                                                {"done", done}}});
}

KernelOutcome finish_cancelled(KernelPorts& ports, KernelState& s) {
  // A cancelled run is recorded too, so every ending leaves its op_run_finished event.
  return finish(ports, s, false, "cancelled", std::string(kBuildCancelled), s.last_issue);
}

std::optional<std::string> tool_name_of(const json& def) {
  std::string name = extract_tool_call_name(def);
  if (name.empty()) return std::nullopt;
  return name;
}

bool artifact_exists(const KernelState& s) {
  std::error_code ec;
  return s.in.primary_artifact && fs::is_regular_file(*s.in.primary_artifact, ec);
}

// The candidate tools of a turn. A clean build offers its short fixed list over the runnable tools
// of the native catalogue for the run's messages: the narrow list for a page, the wide one
// otherwise, with every tool a search of the run found; any other kernel run offers the kernel's
// own definitions.
json candidate_turn_tools(const KernelState& s) {
  if (!s.in.clean_build) return kernel_tool_definitions();
  json catalogue = json::array();
  for (auto& schema : tools::build_native_tools({{"messages", s.transcript}}, *s.env))
    if (const auto name = tool_name_of(schema); name && has_tool_body(*name)) catalogue.push_back(std::move(schema));
  std::set<std::string> found;
  for (const auto& def : s.searched_tools)
    if (auto name = tool_name_of(def)) found.insert(*name);
  const bool page = s.in.primary_artifact && has_html_or_htm_extension(*s.in.primary_artifact);
  json out = json::array();
  for (const auto& tool : clean_build_tools(catalogue, page, found, read_tool_bus_switch(*s.env), *s.env))
    out.push_back(kernel_form_of_schema(tool));
  return out;
}

// The turn's tools: the candidates, without the reading and editing tools for a file
// known not to exist yet (SIVO_KERNEL_MUTATE_TOOLS_BY_FILE_STATE=1), without task_complete while a
// file is still owed, narrowed to the forced tool (with the writers, or with task_complete alone
// while the artifact is missing) for one turn, without the withheld tool, and down to the tools
// that produce something once the breakers have nudged three times or when the last turn only
// looked after a failed verification.
json shape_turn_tools(KernelState& s) {
  json tools = model_is_small_by_name(s.in.model) ? small_model_tools(candidate_turn_tools(s), is_page_artifact(s))
                                                  : candidate_turn_tools(s);
  for (const auto& found : s.searched_tools)
    if (std::ranges::none_of(tools,
                             [&](const json& def) { return tool_name_of(def) == tool_name_of(found); }))
      tools.push_back(found);
  const std::optional<std::string> forced = std::exchange(s.forced_next_tool, std::nullopt);
  const std::optional<std::string> withheld = std::exchange(s.withheld_tool, std::nullopt);
  const bool prune_reads = env::on(*s.env, "SIVO_KERNEL_MUTATE_TOOLS_BY_FILE_STATE") &&
                           s.in.primary_artifact && !artifact_exists(s) &&
                           decide_target_state(s.model_goal, false, s.in.run->request_read()) ==
                               TargetState::fresh_create;
  // Each step works on the list the steps before it left: a forced tool they removed is not offered.
  json::array_t kept;
  for (auto& def : tools) {
    const std::string name = tool_name_of(def).value_or("");
    if (prune_reads && (name == "read_file" || name == "str_replace")) continue;
    if (s.write_pending && name == "task_complete") continue;
    kept.push_back(std::move(def));
  }
  const bool forced_offered =
      forced && std::ranges::any_of(kept, [&](const json& def) { return tool_name_of(def) == forced; });
  if (forced_offered) {
    const bool artifact_missing = s.in.primary_artifact && !artifact_exists(s);
    std::erase_if(kept, [&](const json& def) {
      const std::string name = tool_name_of(def).value_or("");
      if (name == *forced) return false;
      if (*forced == "task_complete") return true;
      if (*forced == "write_file" && artifact_missing) return name != "task_complete";
      return name != "task_complete" && !is_write_family_tool(name);
    });
    log::out(fmt::format("{} steer ENFORCED: tool schema narrowed to {}{} for this turn", s.iter_prefix(),
                         *forced, *forced == "task_complete" ? " only" : " + write family"));
  }
  if (withheld && std::erase_if(kept, [&](const json& def) { return tool_name_of(def) == withheld; }) > 0)
    log::out(fmt::format("{} plateau: {} withheld this turn", s.iter_prefix(), *withheld));
  const bool looked_after_failure = s.last_issue.has_value() && s.perceive_streak != 0;
  if (!looked_after_failure && s.failures.stuck_nudges < 3) return json(std::move(kept));
  if (looked_after_failure && s.failures.stuck_nudges < 3)
    log::out(s.iter_prefix() +
             " verification failed and the last turn only looked: write family only this turn");
  // Reading stays while the artifact exists (or nothing was written yet), unless the model just
  // read twice in a row. Gated, the model only gets tools that produce something.
  const bool keep_read = (artifact_exists(s) || s.in.run->written_files.size() == 0) &&
                         (s.last_tool != std::optional<std::string>("read_file") || s.same_tool_streak < 2);
  static const std::set<std::string> kProducing = {
      "write_file",    "str_replace", "replace_lines", "insert_after_line", "delete_lines",
      "bash",          "run_command", "shell",         "copy_file",         "move_file",
      "task_complete", "web_search",  "web_fetch"};
  std::erase_if(kept, [&](const json& def) {
    const std::optional<std::string> name = tool_name_of(def);
    if (!name) return true;
    return !kProducing.contains(*name) && !s.readmitted_tools.contains(*name) &&
           !(keep_read && (*name == "read_file" || *name == "list_files"));
  });
  log::out(
      fmt::format("{} force-write tool-gating (stuck_nudges={}, keep_read={}): perceive/inspect tools "
                  "removed (write + web_search kept)",
                  s.iter_prefix(), s.failures.stuck_nudges, keep_read));
  return json(std::move(kept));
}

// One line per turn in prefix_trace.log: the size of the tools, of the request's head (its first
// two messages) and of every message, so a change of the cached prefix can be seen after the fact.
// Best effort: a folder or file that cannot be written changes nothing.
void trace_request_shape(const fs::path& folder, uint32_t iteration, const json& tools,
                         const json& transcript) {
  if (folder.empty()) return;
  std::error_code ec;
  fs::create_directories(folder, ec);
  std::string head;
  std::string sizes;
  for (size_t i = 0; i < transcript.size(); ++i) {
    const std::string compact = transcript[i].dump(-1, ' ', false, json::error_handler_t::replace);
    if (i < 2) head += (i == 0 ? "" : "|") + compact;
    sizes += fmt::format("{}{}:{:08}", i == 0 ? "" : " ", i, text::char_count(compact));
  }
  // Like every file of the data folder, readable by its owner only.
  const int fd =
      ::open((folder / "prefix_trace.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // The sizes are counted in characters, not bytes.
  const std::string line = fmt::format(
      "iter={} tools={:016} head={:016} n={} | {}\n", iteration,
      text::char_count(tools.dump(-1, ' ', false, json::error_handler_t::replace)), text::char_count(head),
      transcript.size(), sizes);
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

uint64_t artifact_bytes(const KernelState& s) {
  std::error_code ec;
  if (!s.in.primary_artifact) return 0;
  const auto size = fs::file_size(*s.in.primary_artifact, ec);
  return ec ? 0 : size;
}

// A check's verification level: a rise is the run's new best and makes the turn an improving one,
// and the artifact as it stands is kept as the best copy (the first check of a run always counts,
// so a run that never gets further still has its first checked state to fall back on).
void note_verification_level(KernelState& s, int32_t level) {
  if (level >= 2) {
    s.churn_turns = 0;
    s.verified_clean = true;
  }
  if (level <= s.best_verification_level) return;
  s.best_verification_level = level;
  s.turns_since_improvement = 0;
  s.improved_this_turn = true;
  if (!s.in.primary_artifact) return;
  const std::optional<std::string> text = read_whole_file(*s.in.primary_artifact);
  if (!text) return;
  // A clean page is also the best attempt; a lower level only keeps the copy, while the attempts
  // rank by the problems their checks named.
  if (level >= 2)
    keep_if_best(s.attempts, {.content = *text, .failures = 0});
  else
    keep_improved_copy(s.attempts, *text);
}

void add_result(KernelState& s, const std::string& id, std::string_view text, bool is_error) {
  s.pending_tool_results.push_back(providers::make_tool_result_block(id, text, is_error));
}

// The last tidy-up before a ship: dead menu links of the primary page point at the pages beside it,
// and sibling drafts the primary page never mentions leave the changed files.
void finalize_links(KernelState& s) {
  const run_gates::SiteLinksOutcome links = run_gates::finalize_site_links(s.touched_files(), s.in.primary_artifact);
  // The run's changed files open with its primary page (when the run changed it).
  s.primary_leads = s.in.primary_artifact.has_value();
  if (links.links_pointed > 0)
    log::out(
        fmt::format("[agent_kernel] finalize: pointed {} dead menu link(s) at the pages this build wrote",
                    links.links_pointed));
  if (links.dropped_drafts.empty()) return;
  s.dropped_drafts.insert(links.dropped_drafts.begin(), links.dropped_drafts.end());
  // The run's result lists what it wrote: the drafts leave that list too.
  for (const std::string& draft : links.dropped_drafts) owning_run(*s.in.run).uncounted_files.add(draft);
  log::out(fmt::format(
      "[agent_kernel] finalize: dropped {} orphaned sibling HTML draft(s); primary leads files_changed",
      links.dropped_drafts.size()));
}

namespace {

// A count the reply reports: its unsigned value, 0 when absent or of another kind (a provider's
// null or text count reads as none rather than failing the turn).
uint64_t reported_count(const json& object, const char* key) {
  if (!object.is_object()) return 0;
  const auto it = object.find(key);
  if (it == object.end()) return 0;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer() && it->get<int64_t>() >= 0) return static_cast<uint64_t>(it->get<int64_t>());
  return 0;
}

}  // namespace

void meter_reply(KernelPorts& ports, KernelState& s, const json& reply, Clock::time_point started) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  log::out(fmt::format("{} call_model returned in {}ms", s.iter_prefix(), ms));
  s.last_turn_secs = static_cast<uint64_t>(ms / 1000);
  const json::json_pointer usage("/usage");
  if (reply.is_object() && reply.contains(usage) && reply.at(usage).is_object()) {
    const uint64_t prompt = reported_count(reply.at(usage), "prompt_tokens");
    const uint64_t completion = reported_count(reply.at(usage), "completion_tokens");
    if (prompt != 0 || completion != 0) {
      s.last_prompt_tokens = prompt;
      s.max_prompt_tokens = std::max(s.max_prompt_tokens, prompt);
      s.completion_total += completion;
      ++s.model_calls;
      emit(ports, s,
           {{"type", "op_usage"},
            {"prompt_tokens", prompt},
            {"prompt_tokens_max", s.max_prompt_tokens},
            {"completion_tokens", completion},
            {"completion_total", s.completion_total},
            {"calls", s.model_calls},
            {"context_window", s.lane_context_slots},
            {"turn_secs", ms / 1000}});
    }
  }
  s.runaway_note.reset();
  if (reply.is_object() && reply.contains("runaway_cut")) {
    const json& cut = reply["runaway_cut"];
    const uint64_t chars = reported_count(cut, "chars");
    const std::string reason = text_member_or(cut, "reason", "it ran away");
    s.runaway_cap = std::max<uint64_t>(2048, chars / 4);
    s.runaway_note = fmt::format(
        "Your last output was cut after {} characters because {}. Take one smaller step: write a shorter "
        "file, or "
        "edit the existing one with str_replace, and stop as soon as the tool call is complete.",
        chars, reason);
  }
  std::string stop;
  for (const char* p : {"/stop_reason", "/choices/0/finish_reason", "/finish_reason"}) {
    const json::json_pointer ptr(p);
    if (reply.is_object() && reply.contains(ptr) && reply.at(ptr).is_string()) {
      stop = reply.at(ptr).get<std::string>();
      break;
    }
  }
  s.length_stopped = stop == "length" || stop == "max_tokens";
  if (s.length_stopped) {
    if (s.output_cap < 8000) {
      s.truncation_escalation = true;
      log::out(fmt::format("{} output truncated at cap={} -> next turn escalated to 8000", s.iter_prefix(),
                           s.output_cap));
    }
    const uint64_t next = std::min<uint64_t>(s.output_multiplier * 2, 8);
    if (next != s.output_multiplier)
      log::out(fmt::format("{} truncated at budget -> boost x{} next turn", s.iter_prefix(), next));
    s.output_multiplier = next;
    s.last_progress_at = Clock::now();
    s.paused_seen_ms = s.in.run->paused_ms.load();
  } else {
    s.output_multiplier = 1;
  }
}

}  // namespace kernel_loop

using namespace kernel_loop;

json kernel_tool_definitions() {
  json out = json::array();
  for (auto& def : build_loop_tool_schemas())
    if (has_tool_body(def.value("name", ""))) out.push_back(std::move(def));
  // The kernel answers a tool search itself.
  if (const std::optional<json> search = tools::native_tool_definition("tool_search"))
    out.push_back(kernel_form_of_schema(*search));
  out.push_back(
      {{"name", "bash"},
       {"description",
        "Run one shell command in the build folder (screened; outward or destructive commands ask first)."},
       {"input_schema",
        {{"type", "object"},
         {"properties", {{"command", {{"type", "string"}}}}},
         {"required", json::array({"command"})},
         {"additionalProperties", false}}}});
  out.push_back(
      {{"name", "task_complete"},
       {"description",
        "Declare the goal achieved. The kernel checks the deliverable before it accepts; a refusal says "
        "what is still wrong."},
       {"input_schema",
        {{"type", "object"},
         {"properties", {{"summary", {{"type", "string"}, {"description", "one sentence: what was made"}}}}},
         {"required", json::array({"summary"})},
         {"additionalProperties", false}}}});
  return out;
}

namespace {

// The ending of a run whose completion was accepted: partial with the reason when the page check
// still fails, the project's tests still fail the same way, the check could not run or the ship
// gate refuses; else done, committed when its repository opted in.
asio::awaitable<KernelOutcome> accepted_ending(KernelPorts& ports, KernelState& s) {
  if (s.accepted_with_defects) {
    const std::string text = s.final_message +
                             " The page check still reports: " + s.last_issue.value_or("a problem") +
                             " - this is a partial result, not a verified one.";
    co_return finish(ports, s, true, "partial", text, s.last_issue, "⚠ " + text);
  }
  // The accepted run's primary file is one of its changed files (when the run changed it).
  if (artifact_exists(s) && read_whole_file(*s.in.primary_artifact) != s.artifact_baseline) {
    const auto known = s.in.run->written_files.snapshot();
    if (std::ranges::find(known, s.in.primary_artifact->string()) == known.end())
      s.in.run->written_files.add(s.in.primary_artifact->string());
  }
  finalize_links(s);
  // What the project's own tests said of the change joins the closing; tests that still fail
  // the same way after the repair turns make it an honest partial, not a verified finish.
  const std::string tests_sentence = accepted_tests_sentence(s.tests);
  if (const std::optional<std::string> reason = tests_partial_reason(s.tests)) {
    log::out(fmt::format(
        "[project_tests] iter={} shipping PARTIAL: task_complete cannot override a failed check - {}",
        s.iteration, *reason));
    const std::string text = s.final_message + tests_sentence;
    co_return finish(ports, s, true, "partial", text, s.last_issue, "⚠ " + text);
  }
  if (s.accepted_unchecked) {
    const std::string text = s.final_message + " " + std::string(kUncheckedMark) +
                             " The page check could not run, so this page is unchecked.";
    co_return finish(ports, s, true, "partial", text, s.last_issue, "⚠ " + text);
  }
  // A page whose own links name missing files, or that calls a local /api with no server
  // beside it, ships partial with the reason.
  // The ship gate's look with the behaviour verified: a page whose own links name missing
  // files, that calls a local /api with no server beside it, whose behaviour verdict fails or
  // whose look in a browser finds things that do not work ships partial with the reason.
  auto gating = run_ship_gate(*ports.ship_checks, ship_gate_ask(s.model_goal, s.in.run->request_read()),
                              s.in.primary_artifact, true);
  const run_gates::ShipGateOutcome gate = co_await std::move(gating);
  if (gate.status != "done") {
    const std::string text = s.final_message + " " + gate.reason.value_or("");
    co_return finish(ports, s, true, "partial", text, gate.detail ? gate.detail : gate.reason, "⚠ " + text);
  }
  // A verified change is committed when its repository opted in; the sentence says so.
  std::string closing = s.final_message;
  {
    auto checkpointing = ports.history->git_checkpoint(s.model_goal, s.touched_files());
    closing += co_await std::move(checkpointing);
  }
  closing += tests_sentence;
  co_return finish(ports, s, true, "done", closing, std::nullopt, "✓ " + closing);
}

// The kernel's model call as the retry reaches it: the ports' call, cut when the run's limits
// fall due while it runs, the run's cancel, the ports' pending chat reply, the run's panel.
class KernelRetry final : public RetryServices {
 public:
  KernelRetry(KernelPorts& ports, KernelState& s) : ports_(ports), s_(s) {}
  asio::awaitable<Result<json>> call(const json& body) override {
    if (!ports_.model) co_return fail("no model call is installed");
    const ModelTurnDeadline due(*s_.in.run, limits_due_at(s_));
    auto calling = ports_.model->call_model(body);
    Result<json> reply = co_await std::move(calling);
    co_return reply;
  }
  bool cancelled() override { return s_.in.run->is_cancelled(); }
  bool interactive_reply_pending() override { return ports_.flags->interactive_reply_pending(); }
  void emit(json event) override { kernel_loop::emit(ports_, s_, std::move(event)); }

 private:
  KernelPorts& ports_;
  KernelState& s_;
};

// The reply's content without its own tool_use blocks: the calls a replacement took the place of
// never ran, so history pairs a result with the replacement alone.
json without_tool_uses(json content) {
  if (!content.is_array()) return content;
  json out = json::array();
  for (auto& block : content)
    if (!block.is_object() || block.value("type", "") != "tool_use") out.push_back(std::move(block));
  return out;
}

// A turn's start: what the last turn answered and read is cleared, the transcript compacted, the
// model reminded where the run stands (from the second turn on), what the person sent while the
// run worked folded in, and a missing page written on the first turn.
void open_turn(KernelPorts& ports, KernelState& s) {
  s.answered_call_ids.clear();
  s.improved_this_turn = false;
  s.pending_tool_results = json::array();
  s.reads.start_turn();
  compact_turn_transcript(ports, s);
  // From the second turn on the model is reminded where the run stands and what is still open.
  if (s.iteration >= 2)
    s.transcript.push_back(
        {{"role", "user"},
         {"content",
          run_state_message(
              {.iteration = s.iteration,
               .last_progress_iteration = s.last_progress_iteration,
               .last_tool = s.last_tool,
               .same_tool_streak = s.same_tool_streak,
               .files_changed = s.touched_files().size(),
               .last_turn_secs = s.last_turn_secs,
               .elapsed_minutes = static_cast<uint64_t>(
                   std::chrono::duration_cast<std::chrono::minutes>(Clock::now() - s.run_started_at).count()),
               .refused_rewrites = s.churn.refused_rewrites},
              s.steps)}});

  // What the person sent while the run worked joins this turn as a binding directive (the
  // compaction note keeps such directives).
  const EmitEvent to_panel = [&ports, &s](json e) { emit(ports, s, std::move(e)); };
  fold_inbox_updates(s.transcript, ports.records->take_inbox(), to_panel);
  fold_steer_queue(s.transcript, ports.records->take_steer_queue(), s.iteration, to_panel);

  // Where the primary artifact stands as the turn opens: whether it is a file and its size.
  if (s.in.primary_artifact)
    log::out(fmt::format("{} primary_state exists={} size={} path={}", s.iter_prefix(), artifact_exists(s),
                         artifact_bytes(s), s.in.primary_artifact->string()));
  // A missing page is written on the first turn.
  if (s.iteration < 2 && s.in.primary_artifact && !artifact_exists(s) && !s.forced_next_tool) {
    s.forced_next_tool = "write_file";
    log::out(s.iter_prefix() + " target does not exist yet: first turn writes");
  }
}

// The turn's model request: its tools, the contract block standing in the transcript for this
// call alone (empty when there is none), the body, and whether the tool grammar binds the answer.
struct TurnRequest {
  json tools;
  std::string contract_block;
  json body;
  bool grammar = false;
  // The request's size before the turn's transient hints: tools and messages as compact JSON.
  size_t tool_chars = 0;
  size_t message_chars = 0;
};

TurnRequest shape_turn_request(KernelPorts& ports, KernelState& s) {
  TurnRequest turn;
  trace_request_shape(ports.local_data_dir, s.iteration, candidate_turn_tools(s), s.transcript);
  turn.tools = shape_turn_tools(s);
  if (auto nudge = s.in.primary_artifact ? missing_refs_nudge(*s.in.primary_artifact, s.missing_refs_nudged)
                                         : std::nullopt) {
    log::out(fmt::format("{} targeted missing-referenced-file nudge: {}", s.iter_prefix(), nudge->listed));
    s.transcript.push_back({{"role", "user"}, {"content", std::move(nudge->message)}});
  }
  const json& tools = turn.tools;
  turn.tool_chars = tools.dump().size();
  turn.message_chars = s.transcript.dump().size();
  const uint32_t input_est = estimate_request_tokens(s.transcript, tools);
  // The lane's own window sets the output base and the preflight budget once the lane reported it.
  const TurnBudget budget = compute_turn_budget({.lane_context_length = ports.lanes->compaction_source().lane_context_length,
                                                 .has_primary_artifact = s.in.primary_artifact.has_value(),
                                                 .truncation_escalation = s.truncation_escalation,
                                                 .turn_output_tokens = turn_output_tokens(*s.env),
                                                 .artifact_bytes = artifact_bytes(s),
                                                 .output_multiplier = s.output_multiplier,
                                                 .runaway_cap = std::exchange(s.runaway_cap, std::nullopt),
                                                 .input_tokens_est = input_est});
  s.truncation_escalation = false;
  s.output_cap = budget.output_cap;
  const size_t tool_chars = turn.tool_chars, message_chars = turn.message_chars;
  if (budget.derived_smaller)
    log::out(fmt::format(
        "{} turn output budget: {} -> {} (artifact-derived x{}; SIVO_OPERATOR_TURN_OUTPUT_TOKENS overrides)",
        s.iter_prefix(), budget.output_base, budget.derived, s.output_multiplier));
  if (budget.runaway_tightened)
    log::out(fmt::format("{} turn output cap tightened to {} after a runaway cut", s.iter_prefix(),
                         budget.requested_max_tokens));
  if (!budget.capped && input_est >= 12801)
    log::out(fmt::format(
        "{} context PRESSURE on uncapped lane: input_est={} requested_max_tokens={} tools_chars={} msgs_chars={}",
        s.iter_prefix(), input_est, budget.requested_max_tokens, tool_chars, message_chars));
  if (budget.capped) {
    log::out(fmt::format("{} context preflight capped max_tokens {} -> {} input_est={} tools_chars={} msgs_chars={}",
                         s.iter_prefix(), budget.requested_max_tokens, budget.output_cap, input_est, tool_chars,
                         message_chars));
    emit(
        ports, s,
        {{"type", "op_context_preflight"},
         {"label", "Reduced reserved output tokens before the model call to stay inside the context budget."},
         {"iteration", s.iteration},
         {"input_tokens_est", input_est},
         {"requested_max_tokens", budget.requested_max_tokens},
         {"max_tokens", budget.output_cap},
         {"tool_definition_chars", tool_chars},
         {"message_chars", message_chars},
         {"action", "cap_output_tokens"}});
  }
  s.offered_tool_names.clear();
  s.offered_tools = tools;
  for (const auto& def : tools)
    if (auto name = tool_name_of(def)) s.offered_tool_names.insert(*name);
  refresh_contract_ledger(s.ledger);
  turn.contract_block = contract_state_block(s.ledger);
  if (!turn.contract_block.empty())
    s.transcript.push_back({{"role", "system"}, {"content", turn.contract_block}});
  turn.body =
      kernel_request_body(s.in.model, s.transcript, tools, kernel_reasoning_enabled(*s.env), s.output_cap);
  // With the tool grammar the model may only answer with one of the turn's tools, those that fit
  // the artifact's state first.
  turn.grammar = tool_grammar_enabled(*s.env);
  if (turn.grammar) {
    const GrammarArtifactState state = !s.in.primary_artifact ? GrammarArtifactState::none
                                       : artifact_exists(s)   ? GrammarArtifactState::exists
                                                              : GrammarArtifactState::missing;
    if (std::optional<json> format = tool_grammar_response_format(tools, state))
      turn.body["response_format"] = std::move(*format);
  }
  return turn;
}

// The turn's reply: the step the screen decided (a run that drives this computer), else the
// model's, and when the asking started.
struct TurnReply {
  std::optional<json> decided;
  Result<json> reply;
  Clock::time_point started;
};

asio::awaitable<TurnReply> ask_turn_model(KernelPorts& ports, KernelState& s, const TurnRequest& turn) {
  log::out(fmt::format("{} -> call_model (tools={} tools_chars={} msgs_chars={} history_msgs={})",
                       s.iter_prefix(), turn.tools.size(), turn.tool_chars, turn.message_chars,
                       s.transcript.size()));
  const auto started = Clock::now();
  KernelRetry retry(ports, s);
  retry.backoff = model_retry_backoff(*s.env);
  // A run that drives this computer takes the step the screen alone decides without a model wait.
  std::optional<json> decided;
  if (s.in.run->request_read().makes == "drive_this_computer") {
    auto deciding = ports.device->desktop_fast_reply(s.model_goal, s.iteration);
    decided = co_await std::move(deciding);
    // The step the screen decided is offered this turn, whatever the model was offered.
    if (decided)
      for (const auto& call : extract_reply_tool_calls(*decided)) s.offered_tool_names.insert(call.name);
  }
  Result<json> reply = Result<json>(decided.value_or(json::object()));
  if (!decided) {
    auto calling = call_model_with_retry(retry, turn.body);
    reply = co_await std::move(calling);
  }
  TurnReply answered{.decided = std::move(decided), .reply = std::move(reply), .started = started};
  co_return answered;
}

// The reply's tool calls; with the tool grammar, one parsed from the content when the reply
// carried none.
std::vector<ReplyToolCall> reply_tool_calls(KernelState& s, const json& reply, bool grammar) {
  std::vector<ReplyToolCall> calls = extract_reply_tool_calls(reply);
  if (calls.empty() && grammar) {
    if (std::optional<ReplyToolCall> rebuilt = grammar_fallback_call(reply)) {
      log::out(fmt::format("{} grammar fallback: parsed tool_call '{}' from content", s.iter_prefix(),
                           rebuilt->name));
      calls.push_back(std::move(*rebuilt));
    }
  }
  return calls;
}

// A desktop reply meets the dialog or panel in front first: one call answering it takes the
// place of all the reply's calls that would act. Tool searches only look through the catalogue
// and stay; a reply the screen decided, or one claiming completion, is left to its own checks.
// The panel's note for the transcript when a call was replaced.
asio::awaitable<std::optional<std::string>> route_desktop_panel(KernelPorts& ports, KernelState& s,
                                                                std::vector<ReplyToolCall>& calls,
                                                                json& content, bool decided) {
  const auto acts = [](const ReplyToolCall& c) { return c.name != "tool_search"; };
  const auto first_act = std::ranges::find_if(calls, acts);
  if (decided || first_act == calls.end() || s.in.run->request_read().makes != "drive_this_computer" ||
      std::ranges::any_of(calls, [](const ReplyToolCall& c) { return c.name == "task_complete"; }))
    co_return std::nullopt;
  auto routing =
      ports.device->desktop_reply_instead(s.model_goal, first_act->name, first_act->arguments, s.iteration);
  std::optional<DeviceWatch::CallInstead> instead = co_await std::move(routing);
  if (!instead) co_return std::nullopt;
  const auto replaced = std::ranges::count_if(calls, acts);
  log::out(
      fmt::format("{} panel route: {} call(s) replaced by {}", s.iter_prefix(), replaced, instead->tool));
  emit(ports, s,
       {{"type", "tool_result"},
        {"tool", first_act->name},
        {"scope", "agent_kernel"},
        {"result", instead->message}});
  std::vector<ReplyToolCall> kept;
  for (auto& call : calls)
    if (!acts(call)) kept.push_back(std::move(call));
  kept.push_back(ReplyToolCall{
      .id = fmt::format("desktop_panel_{}", s.iteration), .name = instead->tool, .arguments = instead->args});
  calls = std::move(kept);
  content = without_tool_uses(std::move(content));
  s.offered_tool_names.insert(instead->tool);
  std::optional<std::string> panel_note = std::move(instead->message);
  co_return panel_note;
}

// The turn's calls run in order (until a cancel or an accepted goal), the desktop watched and the
// turn closed in the transcript; a reply without calls is nudged. The run's end when the desktop
// watch ends it.
asio::awaitable<std::optional<KernelOutcome>> run_turn_calls(KernelPorts& ports, KernelState& s,
                                                             const json& content,
                                                             const std::vector<ReplyToolCall>& calls,
                                                             std::optional<std::string> panel_note) {
  if (calls.empty()) {
    s.transcript.push_back({{"role", "assistant"}, {"content", history_content(content)}});
    s.transcript.push_back(
        {{"role", "user"}, {"content", s.runaway_note.value_or(std::string(kNoToolNudge))}});
    co_return std::nullopt;
  }
  for (const auto& call : calls) {
    if (s.in.run->is_cancelled()) break;
    if (s.goal_accepted) break;
    auto processing = process_guarded_call(ports, s, call);
    co_await std::move(processing);
  }
  const DesktopWatch watched = watch_desktop_turn(ports, s, calls);
  close_turn(ports, s, content, calls);
  if (panel_note) s.transcript.push_back({{"role", "user"}, {"content", std::move(*panel_note)}});
  if (watched.escalation) s.transcript.push_back({{"role", "user"}, {"content", *watched.escalation}});
  if (watched.end_text) co_return finish(ports, s, false, "incomplete", *watched.end_text, s.last_issue);
  co_return std::nullopt;
}
}  // namespace

asio::awaitable<KernelOutcome> run_agent_kernel(KernelPorts& ports, KernelRequest request) {
  KernelState s;
  s.in = std::move(request);
  if (!s.in.run) s.in.run = make_run_context(kOwnerAccountId, s.in.raw_goal);
  const std::string notes_block = seed_kernel_state(ports, s);
  auto preparing = prepare_kernel_run(ports, s);
  std::optional<KernelOutcome> ended = co_await std::move(preparing);
  if (ended) co_return std::move(*ended);
  auto reading = read_kernel_setup(ports, s);
  co_await std::move(reading);
  auto opening = open_transcript(ports, s, notes_block);
  co_await std::move(opening);

  for (;;) {
    s.iteration = s.iteration == UINT32_MAX ? UINT32_MAX : s.iteration + 1;
    keep_run_notes(s);
    save_kernel_checkpoint(ports, s);
    co_await yield_at_step_boundary(ports, s);
    if (s.in.run->is_cancelled()) co_return finish_cancelled(ports, s);
    open_turn(ports, s);
    const TurnRequest turn = shape_turn_request(ports, s);
    auto asking = ask_turn_model(ports, s, turn);
    TurnReply answered = co_await std::move(asking);
    // The contract block stood for this call only.
    if (!turn.contract_block.empty()) s.transcript.erase(s.transcript.end() - 1);
    if (s.in.run->is_cancelled()) co_return finish_cancelled(ports, s);
    if (!answered.reply) {
      auto ending = failed_call_ending(ports, s, answered.reply.error().message);
      co_return co_await std::move(ending);
    }
    const json& reply = *answered.reply;
    meter_reply(ports, s, reply, answered.started);
    json content = reply_assistant_content(reply);
    tick_steps(ports, s, content);
    std::vector<ReplyToolCall> calls = reply_tool_calls(s, reply, turn.grammar);
    auto routing = route_desktop_panel(ports, s, calls, content, answered.decided.has_value());
    std::optional<std::string> panel_note = co_await std::move(routing);
    const TurnFacts turn_facts{.written_before = s.in.run->written_files.size(),
                               .mutations_before = s.successful_mutations,
                               .stamp_before = artifact_stamp(s)};
    auto running = run_turn_calls(ports, s, content, calls, std::move(panel_note));
    std::optional<KernelOutcome> watched_end = co_await std::move(running);
    if (watched_end) co_return std::move(*watched_end);
    if (s.in.run->is_cancelled()) co_return finish_cancelled(ports, s);
    if (s.goal_accepted) {
      auto ending = accepted_ending(ports, s);
      co_return co_await std::move(ending);
    }

    co_await consult_domain_oracle(ports, s, false);
    bool turn_over = false;
    if (!calls.empty()) {
      auto stepping = after_reply_steps(ports, s, turn_facts);
      AfterReply after = co_await std::move(stepping);
      if (after.ended) co_return std::move(*after.ended);
      turn_over = after.turn_over;
      if (!turn_over) {
        auto looking = after_turn_page_check(ports, s, calls, turn_facts);
        co_await std::move(looking);
      }
    }
    auto laddering = after_turn_ladder(ports, s);
    std::optional<KernelOutcome> shipped = co_await std::move(laddering);
    if (shipped) co_return std::move(*shipped);
    if (!turn_over) {
      std::optional<KernelOutcome> converged = co_await turn_end_check(ports, s, calls, turn_facts);
      if (converged) co_return std::move(*converged);
    }
    std::optional<KernelOutcome> ending = loop_bottom(ports, s);
    if (ending) co_return std::move(*ending);
  }
}

}  // namespace sivo::operator_::kernel
