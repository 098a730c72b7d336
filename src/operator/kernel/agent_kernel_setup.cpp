#include "operator/kernel/agent_kernel.h"

#include "core/env_table.h"
#include "core/whole_file.h"
#include "operator/kernel/agent_kernel_loop.h"
#include "operator/kernel/call_screens.h"
#include "operator/kernel/clean_build_tools.h"
#include "operator/model/traced_model_call.h"
#include "operator/run/interactive_outcome.h"
#include "operator/run_gates/file_effect.h"
#include "operator/text/path_forms.h"
#include "operator/text/request/target.h"


// A kernel run before its first turn: its state seeded from the request and the ports, the file
// sort carried out at once, the lane that serves the model, the run's limits and contract, and the
// first request of the transcript.
namespace sivo::operator_::kernel {
namespace kernel_loop {

// The run's state seeded from its request and ports: its environment, notes file, step list and
// the goal the model is given, with what an interrupted attempt's notes say (returned, for the
// goal message).
std::string seed_kernel_state(KernelPorts& ports, KernelState& s) {
  s.env = ports.env ? ports.env : &ProcessEnv::instance();
  s.run_notes_file = ports.run_notes_file;
  // An interrupted attempt's notes join the goal message, so the run continues from them; they are
  // read before this run notes its own plan, which is no earlier attempt.
  std::string notes_block = s.run_notes_file ? interrupted_notes_block(*s.run_notes_file) : std::string();
  // The step list: the run's own plan for this request, else what an interrupted run's notes left.
  s.steps = run_gates::parse_todo_items(ports.records->plan_steps());
  if (s.steps.empty() && s.run_notes_file) {
    s.steps = steps_from_run_notes(*s.run_notes_file);
    if (!s.steps.empty())
      log::out(fmt::format("[agent_kernel] step list restored from the interrupted run's notes: {} step(s)",
                           s.steps.size()));
  }
  if (s.in.goal.empty()) s.in.goal = clean_request_text(s.in.raw_goal);
  s.model_goal = goal_with_expected_features(s.in.goal, ports.records->expected_features());
  if (!s.steps.empty()) {
    log::out(
        fmt::format("[agent_kernel] step list seeded from the run's own plan: {} step(s)", s.steps.size()));
    if (s.run_notes_file)
      for (const auto& step : s.steps) append_run_note(*s.run_notes_file, "plan", step.content);
    emit(ports, s, {{"type", "op_todo_update"}, {"todos", run_gates::serialize_todo_items(s.steps)}});
  }
  if (s.in.primary_artifact && s.in.primary_artifact->has_parent_path())
    s.target_folder = s.in.primary_artifact->parent_path();
  log::out(fmt::format("[agent_kernel] ENTER raw_goal_len={} model_goal_len={} primary_artifact={} model={}",
                       s.in.raw_goal.size(), s.model_goal.size(),
                       s.in.primary_artifact ? s.in.primary_artifact->string() : std::string("none"),
                       s.in.model));
  return notes_block;
}

// Before the first turn: a file sort carried out at once, the lane that serves the model, the
// target's folder and the undo snapshot of the artifact. The outcome when the run ends here.
asio::awaitable<std::optional<KernelOutcome>> prepare_kernel_run(KernelPorts& ports, KernelState& s) {
  if (s.in.run->is_cancelled()) co_return finish_cancelled(ports, s);
  // A request that only moves or copies a kind of file into a folder is carried out here, with no
  // model turn; only for the device owner's own runs, since it moves files outside any sandbox.
  if (run_gates::task_is_effect_on_files(s.in.run.get()) && s.in.run->origin == RunOrigin::owner) {
    if (const std::optional<FileSortPlan> plan = plan_file_sort_effect(s.model_goal)) {
      if (const std::optional<FileSortResult> sorted = run_direct_file_sort(*plan)) {
        for (const auto& path : sorted->placed) s.in.run->written_files.add(path);
        emit(ports, s, {{"type", "op_thinking"}, {"label", sorted->summary}});
        co_return finish(ports, s, true, "done", sorted->summary, std::nullopt);
      }
    }
  }
  note_unlocked_artifact_goal(ports, s);
  // The lane that serves the model; none means the run ends here, with no other model tried.
  s.resolved_model_port = s.in.model_port;
  {
    auto resolving = ports.lanes->resolve_model_port(s.in.model, s.in.model_port);
    Result<uint16_t> port = co_await std::move(resolving);
    if (!port) {
      const std::string error = port.error().message;
      log::out("[agent_kernel] MODEL-SELECT ERROR (no silent fallback): " + error);
      emit(ports, s, {{"type", "op_error"}, {"label", error}});
      co_return finish(ports, s, false, "error", error, std::nullopt);
    }
    if (*port != s.in.model_port)
      log::out(fmt::format("[agent_kernel] resolved lane for '{}': port {} -> {}", s.in.model,
                           s.in.model_port, *port));
    s.resolved_model_port = *port;
  }
  if (s.in.run->is_cancelled()) co_return finish_cancelled(ports, s);
  if (s.target_folder) {
    std::error_code ec;
    fs::create_directories(*s.target_folder, ec);
    if (ec) {
      co_return finish(ports, s, false, "error", "could not create target directory: " + ec.message(),
                       std::nullopt);
    }
  }
  // The artifact's content is saved with the node's undo before anything writes it; an existing
  // file whose content could not be saved is not written at all.
  if (s.in.primary_artifact) {
    const std::string path = s.in.primary_artifact->string();
    log::out("[agent_kernel] taking undo snapshot for " + path + " (5s timeout)...");
    auto snapshotting = ports.history->take_undo_snapshot({path});
    const std::optional<std::string> line = co_await std::move(snapshotting);
    if (line) {
      log::out("[agent_kernel] undo snapshot result: " + *line);
      if (line->starts_with("Undo snapshot warning:") && artifact_exists(s))
        co_return finish(ports, s, false, "error",
                         *line + ". Refusing to write file without a recoverable undo snapshot.",
                         std::nullopt);
    }
  }
  co_return std::nullopt;
}

// The run's limits, contract ledger, protected inputs, the artifact's baseline and the lane's
// context, read once before the first request.
asio::awaitable<void> read_kernel_setup(KernelPorts& ports, KernelState& s) {
  const RequestRead read = s.in.run->request_read();
  // A model the node runs on its own cores (time bound by its name) has the small model's limits.
  s.limits = read_kernel_limits(*s.env, request_makes_game(s.model_goal, read),
                                s.in.primary_artifact ? s.in.primary_artifact->string() : std::string(),
                                model_is_time_bound_by_name(s.in.model));
  s.fence_nonce = new_fence_nonce();
  {
    const std::optional<std::string> folder = primary_output_folder(
        s.in.primary_artifact ? std::optional<std::string>(s.in.primary_artifact->string()) : std::nullopt);
    s.ledger = build_contract_ledger(*s.env, s.model_goal, requested_output_names(s.model_goal, read),
                                     folder ? std::optional<fs::path>(*folder) : std::nullopt);
  }
  // Without a named output the files the goal reads lie in the run's own folder: they are
  // protected there all the same.
  s.protected_inputs = protected_inputs(s.model_goal, inputs_folder(s), s.in.primary_artifact);
  if (!s.protected_inputs.empty()) {
    std::string list;
    for (const auto& p : s.protected_inputs) list += (list.empty() ? "" : ", ") + p.string();
    log::out("[agent_kernel] protected inputs (read, never rewritten): " + list);
  }
  if (s.in.primary_artifact) s.artifact_baseline = read_whole_file(*s.in.primary_artifact);
  s.artifact_existed_at_start = artifact_exists(s);
  {
    auto probing = ports.lanes->lane_context_slots(s.resolved_model_port);
    s.lane_context_slots = co_await std::move(probing);
  }
  // The run's total limit counts from when the person asked: what came before the kernel (the
  // request's reads, the starter) took that time too. The no-progress limit counts from here.
  s.last_progress_at = Clock::now();
  const Clock::time_point asked = s.in.run ? owning_run(*s.in.run).asked_at : Clock::time_point{};
  s.run_started_at = asked == Clock::time_point{} ? s.last_progress_at : std::min(asked, s.last_progress_at);
  // A time-bound model's verdict is owed a little after its total limit, the closing steps included;
  // no model turn of the run (a repair pass after the loop among them) starts past that limit.
  if (s.limits.wall_clock_budget_secs && model_is_time_bound_by_name(s.in.model)) {
    const Clock::time_point limit = s.run_started_at + std::chrono::seconds(*s.limits.wall_clock_budget_secs);
    set_run_total_due(owning_run(*s.in.run), limit);
    owning_run(*s.in.run).verdict_due_ns.store(
        std::chrono::duration_cast<std::chrono::nanoseconds>(
            (limit + std::chrono::seconds(kSmallModelClosingSecs)).time_since_epoch())
            .count());
  }
  s.paused_seen_ms = s.in.run->paused_ms.load();
  log::out("[agent_kernel] setup complete; building first request");
  emit(ports, s,
       {{"type", "op_thinking"},
        {"label", "starting the build: small steps - change, run, check - until it works"}});
}

// The first request: what an earlier run of the task saved, the lessons of past runs, the page's
// design, a server's scaffold and the device's state, in the system text and the goal message.
asio::awaitable<void> open_transcript(KernelPorts& ports, KernelState& s, const std::string& notes_block) {
  // What an earlier run of the task saved is taken up before this run's first checkpoint goes
  // over it; a cancelled state never is.
  const ResumeTakeUp resume = take_up_resume_state(s.in.run->prior_resume_state);
  if (resume.resumed)
    emit(ports, s,
         {{"type", "op_thinking"},
          {"label", "Resuming from saved state (universal tool kernel). Picking up where we left off."},
          {"scope", "model_directed_build_loop"}});
  if (!notes_block.empty())
    emit(ports, s,
         {{"type", "op_thinking"},
          {"label", "Picking up an interrupted run from its notes on disk."},
          {"scope", "model_directed_build_loop"}});
  ports.records->save_checkpoint({.iteration = 0,
                                  .findings = first_checkpoint_findings(resume.resumed),
                                  .plan = kKernelCheckpointPlan,
                                  .notes = resume.notes});
  std::string lessons;
  {
    // At most three memories of the "lessons" area, each cut to 220 characters.
    auto recalling = ports.records->recall_memories(s.model_goal);
    const std::vector<std::string> recalled = recalled_lesson_snippets(co_await std::move(recalling), 3);
    lessons = past_lessons_block(recalled);
    if (!recalled.empty())
      log::out(fmt::format("[agent_kernel] recalled {} lesson(s) from past runs into the goal message",
                           recalled.size()));
  }
  // Lessons of earlier runs of such tasks go into the system text; the run's end credits them.
  std::string prior_experience =
      inject_prior_experience(ports.records->load_lessons(), s.model_goal, s.in.run.get(), "agent_kernel",
                              static_cast<uint64_t>(std::max<int64_t>(0, unix_seconds(ports.clock->system_now()))));
  // The account's learned scaffold for this class of work follows them, last in the system text.
  const std::string learned = ports.records->learned_scaffold_block(s.model_goal).value_or("");
  s.learned_scaffold_block = learned;
  if (!learned.empty()) {
    log::out(fmt::format("[agent_kernel] injected learned scaffold block ({} chars)", learned.size()));
    prior_experience += "\n\n" + learned;
  }
  // A page's design (subject, palette, section order, photographs in its folder) is decided
  // before the model writes a line.
  auto designing = decide_site_design(s.model_goal, s.in.primary_artifact, ports.site_images);
  const std::string design = (co_await std::move(designing)).value_or("");
  if (!design.empty()) log::out(fmt::format("[agent_kernel] site design injected ({} chars)", design.size()));
  // A task that needs a server starts from the vetted Express scaffold beside its page. The files
  // are written outside the file tools' path screen, so only for the device owner's run.
  std::string scaffold_note;
  if (s.in.run->request_read().needs_a_server == Tristate::yes && s.in.run->account_id == kOwnerAccountId &&
      s.in.primary_artifact && s.in.primary_artifact->has_parent_path())
    scaffold_note = seed_express_scaffold(s.in.primary_artifact->parent_path(), s.model_goal).value_or("");
  std::string situation;
  {
    auto sensing = ports.device->world_sense();
    situation = (co_await std::move(sensing)).value_or("");
  }
  const FirstRequest first = first_request({.model_goal = s.model_goal,
                                            .asset_block = s.in.asset_block,
                                            .primary_artifact = s.in.primary_artifact,
                                            .artifact_exists = artifact_exists(s),
                                            .small_model = model_is_small_by_name(s.in.model),
                                            .read = s.in.run->request_read(),
                                            .site_design_block = design,
                                            .prior_experience = prior_experience,
                                            .learned_scaffold = learned,
                                            .world_sense = situation,
                                            .lessons_block = lessons,
                                            .resume_block = resume.block,
                                            .notes_block = notes_block,
                                            .scaffold_note = scaffold_note,
                                            .tool_bus = read_tool_bus_switch(*s.env)});
  s.system_text = first.system_text;
  s.attempts = start_best_of_n(s.limits.best_of_n, s.in.primary_artifact);
  s.transcript.push_back({{"role", "system"}, {"content", first.system_text}});
  s.transcript.push_back({{"role", "user"}, {"content", first.goal_message}});
  {
    std::string memory = ports.records->goal_progress();
    if (!memory.empty()) s.transcript.push_back({{"role", "user"}, {"content", std::move(memory)}});
  }
  // A run that drives this computer starts from what the desktop shows now.
  if (s.in.run->request_read().makes == "drive_this_computer") {
    start_desktop_watch(s);
    auto looking = ports.device->desktop_observation(s.model_goal);
    std::string seen = co_await std::move(looking);
    // The first look may have started the named application already (its installed launcher).
    s.named_app_observed = ports.device->shows_named_app(s.in.run->core_request, seen);
    if (!seen.empty()) s.transcript.push_back({{"role", "user"}, {"content", std::move(seen)}});
  }
  co_await derive_acceptance_contract(ports, s);
}

}  // namespace kernel_loop
}  // namespace sivo::operator_::kernel
