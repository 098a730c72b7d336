#include "operator/execute/execute_phase.h"

#include <fstream>
#include <sstream>

#include "core/time.h"
#include "core/whole_file.h"
#include "gitops/gitops.h"
#include "learning/scaffolds.h"
#include "operator/execute/execute_phase_loop.h"
#include "operator/execute/full_prompt.h"
#include "operator/execute/prompt_variants.h"
#include "operator/model/traced_model_call.h"
#include "operator/pipeline_steps/prompt_blocks.h"
#include "operator/run/learning_store.h"
#include "operator/run/lesson_feed.h"
#include "operator/run/route_tests.h"
#include "operator/run_gates/desktop_app_hints.h"
#include "operator/text/request/aims.h"
#include "operator/text/request/shapes.h"
#include "operator/tools/executor_routines.h"
#include "sivo_operator_execute_embedded.h"
#include "skills/skill_files.h"
#include "skills/skill_review.h"
#include "tools/tool_registry.h"

namespace sivo::operator_::execute {

namespace phase_loop {

uint32_t saturating_add(uint32_t a, uint32_t b) { return a > UINT32_MAX - b ? UINT32_MAX : a + b; }

uint32_t floor_stalled_for(const Phase& p) {
  // Progress since the fresh budget moved the clock on: the clock is real progress again.
  const bool hidden = p.progress_before_replan && p.last_progress_iteration == p.replan_mark;
  const uint32_t from = hidden ? *p.progress_before_replan : p.last_progress_iteration;
  return p.iteration > from ? p.iteration - from : 0;
}

void refresh_stall_budget(Phase& p) {
  if (!(p.progress_before_replan && p.last_progress_iteration == p.replan_mark))
    p.progress_before_replan = p.last_progress_iteration;
  p.last_progress_iteration = p.iteration;
  p.replan_mark = p.iteration;
}

void emit(Phase& p, json event) {
  if (!event.contains("phase")) event["phase"] = "execute";
  if (!event.contains("iteration")) event["iteration"] = p.iteration;
  emit_operator_event(&p.run, std::move(event));
}

void thinking(Phase& p, std::string label) {
  emit(p, {{"type", "op_thinking"}, {"label", std::move(label)}});
}

void code_log(const Phase& p, std::string_view line) {
  if (p.kinds.code_task) log::out(line);
}

// After a model turn: the todo list marked from the reply, and the progress events when the
// number of done items moved.
void update_todo(Phase& p, std::string_view reply) {
  if (p.todo.empty()) return;
  const size_t before =
      static_cast<size_t>(std::ranges::count_if(p.todo, [](const TodoItem& i) { return i.done; }));
  const size_t after = update_todo_from_reply(p.todo, reply);
  if (after == before) return;
  std::string next;
  for (const auto& item : p.todo)
    if (!item.done) {
      next = item.content;
      break;
    }
  emit(p, {{"type", "op_step_progress"},
           {"completed_step", after},
           {"next_step", after + 1},
           {"next_content", next}});
  emit(p, {{"type", "op_todo_update"}, {"todos", serialize_todo_items(p.todo)}});
}

std::string written_list(const std::vector<std::string>& files) {
  std::string out = "{";
  for (size_t i = 0; i < files.size(); ++i) out += (i ? ", \"" : "\"") + files[i] + "\"";
  return out + "}";
}

ExecuteOutcome end(Phase& p, ExecuteEnd how, std::string text) {
  ExecuteOutcome out;
  out.end = how;
  out.text = std::move(text);
  out.iterations = p.iteration;
  out.touched_files = p.touched;
  out.tests_green = p.tests_green;
  out.last_test_output = p.last_test_output;
  out.checkpointed = p.checkpoints && p.checkpoints->pre_write_taken();
  return out;
}

// The tool schemas of a code task, in the OpenAI function form; only the tools the executor has a
// body for, and task_complete, which the phase answers itself.
json code_tool_schemas(bool forbids_bash, bool checkpoints) {
  auto fn = [](const char* name, const char* description, json properties,
               std::vector<std::string> required) {
    return json{{"type", "function"},
                {"function",
                 {{"name", name},
                  {"description", description},
                  {"parameters",
                   {{"type", "object"}, {"properties", std::move(properties)}, {"required", required}}}}}};
  };
  const json str = {{"type", "string"}};
  const json integer = {{"type", "integer"}};
  json out = json::array();
  out.push_back(fn("list_files", "List the files of a folder of the project (repository-relative path).",
                   {{"path", str}}, {"path"}));
  out.push_back(fn("search_content", "Search the project's files for a pattern.",
                   {{"pattern", str}, {"path", str}}, {"pattern"}));
  out.push_back(fn("read_file", "Read a file of the project; offset and limit read a range of lines.",
                   {{"path", str}, {"offset", integer}, {"limit", integer}}, {"path"}));
  out.push_back(fn("edit_file", "Replace one exact, unique piece of a file's text.",
                   {{"path", str}, {"old_string", str}, {"new_string", str}},
                   {"path", "old_string", "new_string"}));
  out.push_back(fn("write_file", "Write a whole file (complete contents).", {{"path", str}, {"content", str}},
                   {"path", "content"}));
  if (!forbids_bash)
    out.push_back(fn("bash", "Run one shell command in the project root (tests, checks).",
                     {{"command", str}, {"timeout_sec", integer}, {"background", {{"type", "boolean"}}}},
                     {"command"}));
  out.push_back(
      fn("task_complete",
         "Finish only after the change is made and the project's tests passed after it: the files changed "
         "and the commands run.",
         {{"summary", str}}, {"summary"}));
  json offered = json::array();
  for (auto& tool : out) {
    const std::string name = tool["function"]["name"];
    if (name == "task_complete" || has_tool_body(name)) offered.push_back(std::move(tool));
  }
  // The phase answers the checkpoint tools itself, in the run's own worktree only.
  if (checkpoints) {
    offered.push_back(fn("save_checkpoint",
                         "Save the project's files as a labelled checkpoint to come back to.",
                         {{"label", str}}, {}));
    offered.push_back(fn("restore_checkpoint",
                         "Put the project's files back to a labelled checkpoint (default: as they were "
                         "before the first change); what the restore discards is kept in a patch file.",
                         {{"label", str}}, {}));
  }
  return offered;
}

std::string code_agent_prompt(const Phase& p) {
  std::string catalogue =
      "Tools:\n- list_files(path)\n- search_content(pattern, path)\n- read_file(path, offset, limit)\n"
      "- edit_file(path, old_string, new_string)\n"
      "- write_file(path, content)\n";
  if (!p.kinds.forbids_bash)
    catalogue +=
        "- bash(command, timeout_sec, background): run the project's tests and checks from the project "
        "root\n";
  if (p.checkpoints && p.checkpoints->isolated())
    catalogue +=
        "- save_checkpoint(label) / restore_checkpoint(label): keep the project's files, or go back to a "
        "kept state after a change made things worse\n";
  catalogue += "- task_complete(summary: string) → finish only after a successful post-mutation test run.";
  catalogue = shape_tool_catalogue(catalogue, python_available(p.env));
  std::string prompt =
      "You are Sivo Code Agent. Complete the requested repository code task in the active project root.\n"
      "Use a tight loop: inspect only the relevant files, make the smallest safe edit, run the cheapest "
      "meaningful "
      "check, fix errors, then finish.\n\nWORKING DIRECTORY: " +
      p.in.worktree_root.string() +
      "\nUse repository-relative paths for every tool; never absolute paths, never cd out of the "
      "project.\n\n" +
      catalogue +
      "\n\nRules:\n" + std::string(resources::code_agent_rules_txt()) +
      "- Run the project's tests after every change: " +
      (p.in.test_commands.empty() ? std::string("python3 -m pytest -q") : p.in.test_commands.front()) +
      "\n- ENVIRONMENT vs BUG: a missing tool is not a code failure; say so.\n- COHERENT DIFF: touch only "
      "what the "
      "task needs.\n- Call task_complete with the files changed and the commands run.\n\nHOW TO ACT: every "
      "action is "
      "a real tool call.";
  if (p.in.extra_guidance && !text::trim(*p.in.extra_guidance).empty())
    prompt += "\n\n--- PROJECT CONTEXT ---\n" + *p.in.extra_guidance;
  return prompt;
}

// The plan the phase was handed, told once: its numbered steps with their files when it has steps
// (they are read from its text), else its text.
std::string handed_plan(const Phase& p) {
  if (p.in.plan_steps.empty()) return p.in.plan;
  std::string plan;
  for (size_t i = 0; i < p.in.plan_steps.size(); ++i) {
    const PlanStep& s = p.in.plan_steps[i];
    plan += (plan.empty() ? "" : "\n") + std::to_string(i + 1) + ". " + s.description;
    if (!s.files.empty()) {
      plan += " (files:";
      for (const auto& f : s.files) plan += " " + f;
      plan += ")";
    }
  }
  return plan;
}

std::string first_user_message(const Phase& p) {
  std::string msg = "Task:\n" + p.in.request +
                    "\n\nStart by locating the relevant module/test files. Then edit and run the requested "
                    "verification.";
  if (!text::trim(p.in.findings).empty()) msg += "\n\nResearch findings:\n" + p.in.findings;
  const std::string plan = handed_plan(p);
  if (!text::trim(plan).empty()) msg += "\n\nPlan:\n" + plan;
  return msg;
}

// The interpreter of the one Python runner, as a shell word.
std::string python_word(const Env& env) {
  const auto python = find_python(env);
  return python ? shell_single_quote(python->string()) : std::string("python3");
}

// The project's test command: the caller's, else pytest for a project with Python tests. Python
// writes no bytecode and pytest keeps no cache, so nothing but the change lands in the worktree.
std::optional<std::string> project_test_command(const Phase& p) {
  if (!p.in.test_commands.empty()) return "PYTHONDONTWRITEBYTECODE=1 " + p.in.test_commands.front();
  std::error_code ec;
  bool python_tests = false;
  for (auto it = fs::recursive_directory_iterator(p.in.worktree_root,
                                                  fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (it->is_directory(ec) && (name.starts_with(".") || name == "node_modules" || name == "__pycache__")) {
      it.disable_recursion_pending();
      continue;
    }
    if (name.ends_with(".py") && (name.starts_with("test_") || name.ends_with("_test.py"))) {
      python_tests = true;
      break;
    }
  }
  if (!python_tests) return std::nullopt;
  return "PYTHONDONTWRITEBYTECODE=1 " + python_word(p.env) +
         " -B -m pytest -q --tb=short -p no:cacheprovider";
}

// The tool result says the machine could not run the check (no sandbox, no interpreter, no pytest).
bool environment_failure(std::string_view result) {
  const std::string lower = text::ascii_lower(result);
  for (const auto marker :
       {"command refused", "no module named pytest", "no module named _pytest", "not found\n(exit code 127)",
        "sandbox execution is unavailable", "could not run pytest", "pytest: command not found"})
    if (lower.find(marker) != std::string::npos) return true;
  return false;
}

// One project-test run in the shell sandbox, through the executor's bash tool as the phase itself.
asio::awaitable<TestRun> run_tests(Phase& p, const std::string& command, uint32_t timeout_secs) {
  TestRun out;
  if (!p.in.ports->has_execute_tool()) {
    out.unavailable = true;
    out.report = std::string(kInfraUnavailable) + " no tool executor";
    co_return out;
  }
  json args = json::object();
  args["command"] = command;
  args["timeout_sec"] = timeout_secs;
  const std::string result =
      co_await p.in.ports->execute_tool(std::string("bash"), std::move(args), std::string("operator"));
  const auto code = exit_code_from_result(result);
  out.passed = code && *code == 0;
  out.unavailable = !out.passed && environment_failure(result);
  out.report = (out.unavailable ? std::string(kInfraUnavailable) + " " : std::string()) + result;
  p.last_test_output = text::utf8_prefix_chars(result, 4000);
  co_return out;
}

// The harness of a changed code task: the project's tests when it has any, else the change stands
// on the mutation alone.
asio::awaitable<TestRun> code_task_harness(Phase& p) {
  if (auto command = project_test_command(p)) {
    TestRun run = co_await run_tests(p, *command, 180);
    // A cargo check that hit a lock, a full disk or a missing path did not judge the code.
    if (!run.passed && !run.unavailable && harness_could_not_run(run.report, *command)) {
      run.unavailable = true;
      run.report = std::string(kInfraUnavailable) + " " + run.report;
    }
    run.report = "[code-task-harness] " + *command + "\n" + run.report;
    co_return run;
  }
  co_return TestRun{true, false,
                    "[code-task-harness] no build system detected; edit-only task verified by file mutation"};
}

std::string completion_text(std::string_view base, std::string_view summary) {
  const std::string trimmed(text::trim(summary));
  if (trimmed.empty()) return std::string(base);
  if (trimmed.find(base) != std::string::npos) return std::string(summary);
  return std::string(base) + "\n\n" + trimmed;
}

// The reply's calls: the native ones when the wire carried any, else the calls written in its text.
std::vector<PendingCall> reply_calls(const json& reply, bool& native) {
  std::vector<PendingCall> calls;
  native = false;
  const json::json_pointer wire("/message/tool_calls");
  if (reply.is_object() && reply.contains(wire) && reply.at(wire).is_array() && !reply.at(wire).empty()) {
    native = true;
    size_t index = 0;
    for (const auto& entry : reply.at(wire)) {
      PendingCall call;
      call.id = entry.is_object() && entry.contains("id") && entry["id"].is_string()
                    ? entry["id"].get<std::string>()
                    : "call_" + std::to_string(index);
      ++index;
      const json::json_pointer name("/function/name"), args("/function/arguments");
      if (!entry.contains(name) || !entry.at(name).is_string()) continue;
      call.name = entry.at(name).get<std::string>();
      if (entry.contains(args)) {
        const json& raw = entry.at(args);
        if (raw.is_object()) call.args = raw;
        if (raw.is_string()) {
          auto parsed = parse_json(raw.get<std::string>());
          if (parsed && parsed->is_object()) call.args = std::move(*parsed);
        }
      }
      calls.push_back(std::move(call));
    }
    return calls;
  }
  // The written calls are read from the reply's text: its content, else the reasoning a model
  // that answered there wrote them in.
  size_t index = 0;
  for (auto& parsed : tools::parse_tool_calls(reply_text(reply))) {
    if (parsed.name.empty()) continue;
    PendingCall call{"call_" + std::to_string(index++), parsed.name, json::object()};
    if (parsed.args.is_object()) call.args = parsed.args;
    calls.push_back(std::move(call));
  }
  return calls;
}

std::string reply_text(const json& reply) {
  for (const char* key :
       {"/message/content", "/message/thinking", "/message/reasoning", "/message/reasoning_content"}) {
    const json::json_pointer ptr(key);
    if (reply.is_object() && reply.contains(ptr) && reply.at(ptr).is_string() &&
        !reply.at(ptr).get<std::string>().empty())
      return reply.at(ptr).get<std::string>();
  }
  return {};
}

// The assistant message that keeps the reply's native calls, so each is answered by its tool
// message.
json assistant_with_calls(const std::string& text, const std::vector<PendingCall>& calls) {
  json wire = json::array();
  for (const auto& c : calls)
    wire.push_back(
        {{"id", c.id}, {"type", "function"}, {"function", {{"name", c.name}, {"arguments", c.args.dump()}}}});
  return {{"role", "assistant"}, {"content", text}, {"tool_calls", std::move(wire)}};
}

std::string file_digest(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "\x01missing";
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

fs::path resolve_in_worktree(const Phase& p, const std::string& raw) {
  fs::path path(raw);
  return path.is_absolute() ? path : p.in.worktree_root / path;
}

// The role a call of the model runs under: its shell commands as "tester", its file changes as
// "coder", a skill learned from a video and the Blender tools as the operator, everything else as "explorer"
// (the explorer's allow-list has no writing tool, so a code task run wholly as explorer could never change a
// file).
std::string model_call_role(std::string_view name) {
  if (name == "bash") return "tester";
  if (is_file_mutating_tool(name)) return "coder";
  // It changes nothing of the project, only leaves a skill candidate for the owner: the run's own
  // rules judge it.
  if (name == "learn_skill_from_video") return "operator";
  // Blender runs in the sandbox and writes only inside the workspace, its outputs published
  // without replacing what they find: the run's own rules judge it too.
  if (is_blender_tool(name)) return "operator";
  return "explorer";
}

bool is_read_only(std::string_view name) {
  return name == "read_file" || name == "list_files" || name == "search_content" || name == "count_lines";
}

// Every call's outcome joins the run's trace (the phase's own when the run hands it none); each
// fifteenth call leaves the recent pattern of outcomes as a checkpoint memory, a failing one the
// lesson to avoid it.
void trace_outcome(Phase& p, const std::string& tool, const std::string& result) {
  pipeline_steps::CortexTrace& trace = p.in.trace ? *p.in.trace : p.trace;
  const auto window = pipeline_steps::record_cortex_tool_outcome(trace, tool, result);
  if (window && p.in.ports->has_remember())
    if (auto line = pipeline_steps::checkpoint_memory_line(p.in.request, trace.calls, *window))
      p.in.ports->remember("solutions", std::move(*line));
  remember_failure(p, tool, result);
}

// A failing result leaves the lesson not to repeat the call the same way.
void remember_failure(const Phase& p, const std::string& tool, const std::string& result) {
  if (!p.in.ports->has_remember() || !tools::tool_output_signals_failure(result)) return;
  p.in.ports->remember("lessons", "Avoid repeating " + tool + " for '" +
                                      clip_text_collapsed(p.core_request, 200) +
                                      "' when the result looks like: " + clip_text_collapsed(result, 240) +
                                      ". Re-read the latest state and try a different approach.");
}

// The phase's bookkeeping of the files a run touched: every new entry of the run's written-file
// list goes into the ledger once; a file not seen before is progress. (The list may name a file
// again, as the shell tool records what git sees changed after each command: a repeat is no
// progress, or a run whose every test command re-lists its one change would never stall.)
void file_progress_hook(Phase& p) {
  const auto written = p.run.written_files.snapshot();
  if (written.size() <= p.files_seen) return;
  log::out(fmt::format("[LedgerDbg] file_hook iter={} files={} marker={} non_web={}", p.iteration,
                       written.size(), p.files_seen, p.kinds.code_task));
  bool progress = false;
  for (size_t i = p.files_seen; i < written.size(); ++i) {
    if (!p.known_files.insert(written[i]).second) continue;
    p.touched.push_back(written[i]);
    progress = true;
    if (p.kinds.code_task && p.in.ports->database)
      record_ledger_entry(*p.in.ports->database, p.in.goal_root_hash, "file_touched", written[i], written[i],
                          std::nullopt, std::nullopt);
  }
  p.files_seen = written.size();
  if (progress) p.last_progress_iteration = p.iteration;
}

// A stall on a run-plan item splits that item into smaller unchecked children in place of the end:
// the plan's current item is read from the file as it is now (this iteration's own verification
// may have passed or split the item the last sync named), and a split restarts the stall budget.
// Nothing when there is no plan or nothing left in it; the phase's end when the split fails (at
// the depth limit, with its honest-incomplete text, that end is the run's).
enum class StallSplit { none, split, ended };
StallSplit split_stalled_plan_item(Phase& p, std::optional<ExecuteOutcome>& ended) {
  if (!p.plan) return StallSplit::none;
  const auto failed = [&](const std::string& error) {
    emit(p, {{"type", "op_error"}, {"error", error}});
    ended = end(p, ExecuteEnd::failed, error);
    return StallSplit::ended;
  };
  auto loaded = load_run_plan(p.plan->path());
  if (!loaded) return failed(loaded.error().message);
  if (!*loaded) return StallSplit::none;
  const std::optional<RunPlanItem> item = current_run_plan_item(**loaded);
  if (!item) return StallSplit::none;
  const uint32_t max_depth = pipeline_steps::max_decomposition_depth(p.env);
  Result<std::vector<RunPlanItem>> split =
      p.plan->decompose(item->id, "no-progress sub-window on current run-plan item", max_depth);
  if (!split) {
    const StallSplit how = failed(split.error().message);
    ended->ends_run = run_plan_item_depth(*item) >= max_depth;
    return how;
  }
  json event = pipeline_steps::run_plan_event(p.plan->path(), *split);
  event["decomposed"] = item->id;
  event["label"] =
      fmt::format("No verified progress on `{}`; decomposed that item into smaller unchecked sub-items.",
                  clip_text_collapsed(item->desc, 90));
  emit(p, std::move(event));
  p.last_progress_iteration = p.iteration;
  return StallSplit::split;
}

namespace {

// What a step of an iteration says: the phase ended, the iteration starts again, or (neither) it
// goes on.
struct LoopStep {
  LoopStep() = default;
  LoopStep(ExecuteOutcome outcome) : ended(std::move(outcome)) {}  // an ending is a step
  static LoopStep again() {
    LoopStep step;
    step.next_iteration = true;
    return step;
  }
  std::optional<ExecuteOutcome> ended;
  bool next_iteration = false;
};

// The phase's wall clock in seconds, less the time the run waited for the person or a chat reply.
uint64_t worked_secs(const Phase& p) {
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(p.in.clock->steady_now() - p.in.run_started)
          .count();
  const uint64_t paused = p.run.paused_ms.load();
  const uint64_t worked =
      elapsed > 0 && static_cast<uint64_t>(elapsed) > paused ? static_cast<uint64_t>(elapsed) - paused : 0;
  return worked / 1000;
}

// When the phase's wall limit falls due, on the node's clock (the phase's, which the model call's
// watch reads too): the moment the loop-top check would find the worked time past it.
std::chrono::steady_clock::time_point wall_due(const Phase& p) {
  return p.in.run_started + std::chrono::seconds(p.limits.wall_secs + 1) +
         std::chrono::milliseconds(p.run.paused_ms.load());
}

// The loop-top checks and exits of an iteration: the early verified finish, the iteration ceiling,
// the stall (a stalled plan item split, a stalled code task held to the ship gate first) and the
// wall clock.
asio::awaitable<LoopStep> loop_top_checks(Phase& p) {
  file_progress_hook(p);
  p.stalled_for = p.iteration > p.last_progress_iteration ? p.iteration - p.last_progress_iteration : 0;
  co_await watchdog_steer(p);
  // The verified floor counts from real progress: a step back's fresh budget does not put it off.
  if (p.kinds.code_task && floor_stalled_for(p) >= 8 && (!p.probed || p.iteration >= p.probe_iteration + 8)) {
    if (auto summary = co_await early_verified_finish(p)) {
      log::out(fmt::format("[CodeTaskEnd] iter={} reason=early_verified_floor stalled_for={}", p.iteration,
                           floor_stalled_for(p)));
      thinking(p,
               "The requested files exist and verify green — finishing now instead of continuing to churn.");
      co_return end(p, ExecuteEnd::finished_early, *summary);
    }
  }
  if (p.iteration >= p.limits.max_iterations) {
    code_log(p, fmt::format("[CodeTaskEnd] iter={} reason=absolute_iteration_ceiling ceiling={}", p.iteration,
                            p.limits.max_iterations));
    p.run.record_stall_reason("runaway_iteration_budget");
    co_return end(
        p, ExecuteEnd::failed,
        fmt::format("Reached the configurable runaway safety budget ({} iterations). The work so far is "
                    "preserved, but the run is incomplete and needs a follow-up or a wider budget.",
                    p.limits.max_iterations));
  }
  if (p.stalled_for >= p.limits.stall_limit) {
    std::optional<ExecuteOutcome> split_end;
    const StallSplit split = split_stalled_plan_item(p, split_end);
    if (split == StallSplit::ended) co_return std::move(*split_end);
    if (split == StallSplit::split) co_return LoopStep::again();
    // A stalled code task that changed files is first held to the ship gate: its correction is
    // progress, and the model gets it in place of the end.
    if (p.kinds.code_task && p.verify.saw_mutation) {
      auto gating = run_ship_gate(p);
      if (std::optional<std::string> correction = co_await std::move(gating)) {
        p.last_progress_iteration = p.iteration;
        report_ship_gate_correction(p, *correction);
        p.messages.push_back({{"role", "user"}, {"content", std::move(*correction)}});
        co_return LoopStep::again();
      }
    }
    code_log(p, fmt::format("[CodeTaskEnd] iter={} reason=stall stalled_for={} last_progress_iteration={}",
                            p.iteration, p.stalled_for, p.last_progress_iteration));
    p.run.record_stall_reason("stall_no_verified_progress");
    co_return end(
        p, ExecuteEnd::failed,
        fmt::format("HONEST-INCOMPLETE: stalled with no verified progress for {} consecutive iterations "
                    "(last verified progress at iteration {}). The work so far is preserved; continue with "
                    "a different strategy or user input.",
                    p.stalled_for, p.last_progress_iteration));
  }
  if (worked_secs(p) > p.limits.wall_secs) {
    code_log(p, fmt::format("[CodeTaskEnd] iter={} reason=total_timeout", p.iteration));
    co_return end(p, ExecuteEnd::timed_out, "");
  }
  co_return LoopStep{};
}

// The run-state note of a turn from the second on: how long since the last file progress, and a
// push to change approach when the run repeats itself.
void push_run_state_note(Phase& p) {
  if (p.iteration < 2) return;
  const uint32_t k = p.iteration > p.last_progress_iteration ? p.iteration - p.last_progress_iteration : 0;
  const size_t f = p.touched.size();
  const std::string progress =
      p.last_progress_iteration != 0
          ? fmt::format("last file progress {} turn(s) ago; files changed so far: {}", k, f)
          : fmt::format("no file changes yet; files changed so far: {}", f);
  const bool warn =
      (p.last_progress_iteration != 0 && k >= 3) || (p.last_progress_iteration == 0 && p.iteration >= 6);
  p.messages.push_back(
      {{"role", "user"},
       {"content",
        fmt::format("[YOUR RUN STATE] turn {}; {}.{}", p.iteration, progress,
                    warn ? " You are repeating without landing changes - change approach NOW: read the "
                           "region once, then make ONE small targeted edit (replace_lines/edit_file); "
                           "do not re-read or re-plan again."
                         : "")}});
}

// The persistent run plan synced for the turn: its event, the phase ended when every item passed
// (a code task's changes held to the completion gate first), the turn's plan block and item.
asio::awaitable<std::optional<ExecuteOutcome>> sync_run_plan(Phase& p, std::string& plan_block) {
  p.current_item.reset();
  if (p.plan) {
    auto synced = p.plan->sync();
    if (!synced) {
      emit(p, {{"type", "op_error"}, {"error", synced.error().message}});
      co_return end(p, ExecuteEnd::failed, synced.error().message);
    }
    if (*synced) {
      const auto& items = **synced;
      emit(p, pipeline_steps::run_plan_event(p.plan->path(), items, true));
      if (all_items_pass(items)) {
        std::string closing = fmt::format("Persistent run plan complete: {}/{} item(s) passed.",
                                          count_passing_items(items), items.size());
        // A code task's changes are held to the completion gate (and the ship gate behind it)
        // before the finished plan ends the phase; a refused finish waits for the next change.
        if (!p.kinds.code_task || !p.verify.saw_mutation)
          co_return end(p, ExecuteEnd::completed, std::move(closing));
        if (p.plan_finish_refused_at != p.verify.mutations) {
          const std::vector<PendingCall> no_calls;
          const std::string no_text;
          auto gating = completion_gate(p, no_calls, no_text, false, std::move(closing));
          if (std::optional<ExecuteOutcome> accepted = co_await std::move(gating))
            co_return std::move(*accepted);
          p.plan_finish_refused_at = p.verify.mutations;
        }
      }
      if (const size_t passed = count_passing_items(items); passed > p.best_plan_passed) {
        p.best_plan_passed = passed;
        p.last_progress_iteration = p.iteration;
      }
      p.current_item = current_run_plan_item(items);
      plan_block = run_plan_block(items);
    }
  }
  co_return std::nullopt;
}

// The model's turn: the task's run memory, the map, the plan and the mode's messages before the
// transcript, the reply's calls and text. A cancel that dropped the call starts the iteration
// again, where the cancel ends the phase.
asio::awaitable<LoopStep> model_turn(Phase& p, ConvergenceTurn& converge, const std::string& plan_block,
                                     std::vector<PendingCall>& calls, std::string& text, bool& native) {
  json turn = p.messages;
  // The task's run memory comes first, then the map, the plan and the mode's own message.
  std::string memory;
  if (p.kinds.code_task && p.in.ports->database) {
    auto reading = off_loop(
        p, [&p, &memory] { memory = goal_progress_turn_block(*p.in.ports->database, p.in.goal_root_hash); });
    co_await std::move(reading);
  }
  if (!memory.empty()) turn.push_back({{"role", "user"}, {"content", std::move(memory)}});
  if (!p.repo_map.empty()) turn.push_back({{"role", "user"}, {"content", p.repo_map}});
  if (!plan_block.empty()) turn.push_back({{"role", "user"}, {"content", plan_block}});
  for (auto& message : converge.messages) turn.push_back({{"role", "user"}, {"content", std::move(message)}});
  if (!turn.empty() && turn.back().value("role", "") == "assistant")
    turn.push_back({{"role", "user"},
                    {"content",
                     "Continue. Take the next concrete action toward the task (one tool call), or "
                     "task_complete only if the goal is genuinely met and verified."}});
  json body = {{"model", p.in.model},
               {"messages", std::move(turn)},
               {"stream", true},
               {"think", false},
               {"context_mode", "auto"},
               {"options", {{"temperature", 0.3}, {"num_predict", p.kinds.desktop_task ? 1024 : 4096}}}};
  if (p.kinds.code_task) body["tools"] = narrow_turn_tools(p.tools, converge.modes);
  if (!p.in.ports->has_call_model())
    co_return end(p, ExecuteEnd::failed, "the execute phase has no model call");
  if (p.kinds.desktop_task) log::out(fmt::format("[OperatorDesktop] model iteration {} start", p.iteration));
  // A turn still running when the wall limit falls due is cut there, and the phase ends timed out
  // as the loop-top check would end it after the turn; what the turn wrote by then is dropped.
  Result<json> reply = fail("the execute phase's model call did not run");
  {
    const ModelTurnDeadline due(p.run, wall_due(p));
    auto calling = p.in.ports->call_model(std::move(body));
    reply = co_await std::move(calling);
  }
  if (!reply) {
    // A cancel that dropped the call ends the phase as cancelled, not as a model failure.
    if (p.run.is_cancelled()) co_return LoopStep::again();
    if (reply.error().message == kModelTurnLimitDue) {
      code_log(p, fmt::format("[CodeTaskEnd] iter={} reason=total_timeout (cut during the model turn)",
                              p.iteration));
      co_return end(p, ExecuteEnd::timed_out, "");
    }
    code_log(p, fmt::format("[CodeTaskEnd] iter={} reason=call_model_streaming_error err={}", p.iteration,
                            text::utf8_prefix_chars(reply.error().message, 500)));
    co_return end(p, ExecuteEnd::failed, reply.error().message);
  }
  code_log(p, fmt::format("[CodeTaskDbg] iter={} stream_returned", p.iteration));
  if (p.kinds.desktop_task) log::out(fmt::format("[OperatorDesktop] model iteration {} ready", p.iteration));
  emit(p, {{"type", "op_delta_done"}, {"source", "operator"}});
  calls = reply_calls(*reply, native);
  text = reply_text(*reply);
  co_return LoopStep{};
}

// A desktop task's calls (in the debug log); one that names its application does not reach for a
// substitute product: no call of such a reply runs, and the model is told to stay on the named tool.
asio::awaitable<LoopStep> refuse_adjacent_products(Phase& p, const std::vector<PendingCall>& calls,
                                                   const std::string& text, bool native) {
  std::vector<std::pair<std::string, json>> named;
  for (const auto& c : calls) named.emplace_back(c.name, c.args);
  if (providers::operator_debug_enabled(p.env))
    log::out(fmt::format("[OperatorDesktop] iteration {} model calls: {}", p.iteration,
                         desktop_calls_summary(named)));
  if (!adjacent_product_calls(p.in.request, named)) co_return LoopStep{};
  constexpr std::string_view kAdjacent =
      "That tool action checks or uses an adjacent product instead of the named application/tool. Stay "
      "focused on the named requirement: use current evidence for the requested application/tool "
      "itself, "
      "or report a concrete blocker if that named tool cannot complete the work. Do not inspect or run "
      "substitute products unless the user explicitly allows substitutes.";
  if (providers::operator_debug_enabled(p.env)) {
    std::string names;
    for (const auto& c : calls) names += (names.empty() ? "" : ", ") + c.name;
    log::out(
        fmt::format("[OperatorDesktop] iteration {} blocked adjacent-product calls: {}", p.iteration, names));
  }
  p.guards->add_blocked();
  if (!native) p.messages.push_back({{"role", "assistant"}, {"content", text}});
  p.run.journal.add("Blocked unrequested adjacent-product tool action");
  // The named tool's own installers and program folders the run has seen come with the text.
  const std::string candidates = named_tool_candidate_paths(p.in.request, p.last_results_text);
  p.messages.push_back({{"role", "user"},
                        {"content", candidates.empty() ? std::string(kAdjacent)
                                                       : std::string(kAdjacent) + "\n\n" + candidates}});
  emit(p, {{"type", "tool_result"}, {"tool", "guard"}, {"result", std::string(kAdjacent)}});
  auto checking = blocked_call_exit(p);
  if (std::optional<ExecuteOutcome> ended = co_await std::move(checking)) co_return std::move(*ended);
  co_return LoopStep::again();
}

// A reply of read-only calls run together: each screened first (a refused call does not run and
// its refusal is its result), the accepted ones announced and run at once with their paths as they
// land in the worktree, their results in call order.
asio::awaitable<void> run_read_only_batch(Phase& p, const std::vector<PendingCall>& calls,
                                          std::vector<std::string>& results,
                                          std::vector<std::string>& reflexions,
                                          std::vector<bool>& announced) {
  // The task's own road comes first: a refused call does not run, its refusal is its result
  // and the panel gets the same text.
  std::vector<run_gates::GuardScreen> screens;
  std::vector<size_t> running;
  const CallScreenFacts facts = call_screen_facts(p);
  for (size_t i = 0; i < calls.size(); ++i) {
    if (std::optional<CallRefusal> refused = screen_phase_call(facts, calls[i].name, calls[i].args)) {
      p.run.journal.add(refused->note);
      if (refused->counts) p.guards->add_blocked();
      emit(p, {{"type", "tool_result"}, {"tool", calls[i].name}, {"result", refused->shown}});
      screens.push_back(run_gates::GuardScreen{});
      results[i] = refused->result;
      continue;
    }
    screens.push_back(p.guards->screen_batched(calls[i].name, calls[i].args, p.verify.mutations));
    for (const auto& note : screens.back().run_notes) p.run.journal.add(note);
    if (screens.back().verdict != run_gates::GuardVerdict::block) running.push_back(i);
  }
  // The accepted calls run with their paths as they land in the worktree; the mapping's note
  // goes in front of the result.
  std::vector<json> run_args(calls.size());
  std::vector<std::optional<std::string>> path_notes(calls.size());
  for (const size_t i : running) {
    run_args[i] = calls[i].args;
    path_notes[i] = map_batch_call_path(run_args[i], p.run.worktree);
  }
  for (const size_t i : running) {
    announced[i] = true;
    emit(p, {{"type", "tool_call"},
             {"tool", calls[i].name},
             {"args", shown_batch_call_args(run_args[i], p.run.worktree)}});
  }
  auto executor = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(executor, std::declval<asio::awaitable<std::string>>(), asio::deferred));
  std::vector<Op> ops;
  for (const size_t i : running)
    ops.push_back(asio::co_spawn(
        executor, p.in.ports->execute_tool(calls[i].name, run_args[i], std::string("explorer")),
        asio::deferred));
  if (!ops.empty()) {
    auto [order, errors, values] = co_await asio::experimental::make_parallel_group(std::move(ops))
                                       .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    for (size_t k = 0; k < running.size() && k < values.size(); ++k) {
      const size_t i = running[k];
      results[i] = errors[k] ? "[" + calls[i].name + "] ERROR: the tool call failed inside the executor"
                             : std::move(values[k]);
      if (path_notes[i]) results[i] = *path_notes[i] + "\n" + results[i];
      p.ran_this_iteration += calls[i].name + " " + run_args[i].dump() + "\n" + results[i] + "\n";
      reflexions[i] = p.guards->record_result(calls[i].name, results[i]).value_or("");
      // The read is of the file as it landed in the worktree (the person's path of it too).
      if (calls[i].name == "read_file" && run_args[i].contains("path") && run_args[i]["path"].is_string())
        if (auto read = path_in_worktree(p, run_args[i]["path"].get<std::string>())) {
          auto recording = off_loop(p, [&] {
            record_edit_outcome(p.edits, calls[i].name, calls[i].args, read, results[i], false, false,
                                p.kinds.code_task);
          });
          co_await std::move(recording);
        }
      log_call_result(p, calls[i].name, results[i]);
    }
    for (const size_t i : running) {
      auto focusing = focused_read(p, calls[i], results[i]);
      co_await std::move(focusing);
    }
  }
  for (size_t i = 0; i < calls.size(); ++i) results[i] = screened_result(screens[i], results[i]);
}

// The results go back to the model: one tool message per native call, or one "Tool results:"
// message for calls written in the text, with the iteration's notes and the step-limit hint after
// the last result. The blocks told are kept for the iteration's later checks.
asio::awaitable<std::optional<ExecuteOutcome>> tell_results(Phase& p, const std::vector<PendingCall>& calls,
                                                            const std::vector<std::string>& results,
                                                            const std::vector<std::string>& checked,
                                                            const std::vector<std::string>& reflexions,
                                                            bool batch, const std::string& text, bool native,
                                                            std::vector<std::string>& blocks) {
  std::vector<std::string> notes;
  // (A call the loop ran itself meets its repeated failures through the guards' reflexions and
  // the circuit breaker, not through a second note of its own.)
  for (size_t i = 0; i < calls.size(); ++i) {
    if (!checked[i].empty()) {
      blocks.push_back(checked[i] + (reflexions[i].empty() ? "" : "\n" + reflexions[i]));
      continue;
    }
    // Content from outside the machine reaches the model fenced as data, never as instructions.
    // A batch's results take the general cut only: no offload file, no line-range cut.
    std::string block =
        batch ? screens::truncate_tool_output(results[i], calls[i].name == "bash")
              : prepare_tool_result_text(calls[i].name, results[i], p.offload_folder, *p.in.clock);
    // A refusal or a note that already names its tool ("[bash] BLOCKED: ...") is its own result
    // line; only a bare output takes the tool's label.
    const std::string label = "[" + calls[i].name + "] ";
    blocks.push_back(tools::brings_outside_content(calls[i].name)
                         ? kernel::fence_untrusted(calls[i].name, block, p.fence_nonce)
                     : block.starts_with(label) ? std::move(block)
                                                : label + block);
    // A failed call is told under its result after a blank line, with advice once it keeps failing.
    blocks.back() += reflexions[i].empty() ? "" : "\n" + reflexions[i];
  }
  std::optional<std::string> nudge = mutation_progress(p, calls, blocks);
  ProgressWatch watch = co_await watch_progress(p, calls, blocks, notes);
  if (watch.ended) co_return std::move(*watch.ended);
  // The steerer asked after a step back read the actions before this reply's; the reply's calls
  // join the list once their results are told.
  remember_calls(p, calls, blocks);
  // The push for a first change follows what the step back and the steerer said.
  if (nudge) notes.push_back(std::move(*nudge));
  // A browser page opened but not seen is no evidence yet.
  {
    std::string joined;
    for (size_t i = 0; i < blocks.size(); ++i) joined += (i ? "\n---\n" : "") + blocks[i];
    if (auto note = browser_evidence_note(joined)) notes.push_back(std::move(*note));
    p.last_results_text = joined;
  }
  // A desktop task's named application counts as seen once a call that ran shows it launched or
  // seen; until then its output files are not to be made without it.
  if (p.kinds.desktop_task && !p.named_app_observed &&
      call_shows_app_launch_evidence(named_tool_words(p.in.request), p.ran_this_iteration))
    p.named_app_observed = true;
  p.ran_this_iteration.clear();
  if (auto note = runtime_evidence_note(p.kinds.desktop_task, p.named_app_observed, p.in.request))
    notes.push_back(std::move(*note));
  // A desktop task is told the named tool's places the results showed, and the one kind of desktop
  // step they say it needs next.
  if (p.kinds.desktop_task) {
    if (std::string candidates = named_tool_candidate_paths(p.in.request, p.last_results_text);
        !candidates.empty())
      notes.push_back(std::move(candidates));
    if (std::optional<std::string_view> hint = run_gates::desktop_app_hint(p.last_results_text))
      notes.emplace_back(*hint);
  }
  std::string tail;
  if (!notes.empty()) {
    tail = "\n\n";
    for (size_t i = 0; i < notes.size(); ++i) tail += (i ? "\n\n" : "") + notes[i];
  }
  const uint32_t stalled =
      p.iteration > p.last_progress_iteration ? p.iteration - p.last_progress_iteration : 0;
  tail += step_limit_hint(stalled, p.limits.stall_limit) + todo_block(p.todo);
  if (native) {
    p.messages.push_back(assistant_with_calls(text, calls));
    for (size_t i = 0; i < calls.size(); ++i)
      p.messages.push_back({{"role", "tool"},
                            {"tool_call_id", calls[i].id},
                            {"content", blocks[i] + (i + 1 == calls.size() ? tail : std::string())}});
  } else {
    p.messages.push_back({{"role", "assistant"}, {"content", text}});
    std::string lines = "Tool results:\n";
    for (size_t i = 0; i < calls.size(); ++i) lines += (i ? "\n---\n" : "") + blocks[i];
    p.messages.push_back({{"role", "user"}, {"content", lines + tail}});
  }
  if (watch.escalation) p.messages.push_back({{"role", "user"}, {"content", std::move(*watch.escalation)}});
  co_return std::nullopt;
}

}  // namespace

asio::awaitable<ExecuteOutcome> run_loop(Phase& p) {
  while (true) {
    // Loop-top checks and exits: the limits first, then a met rename, the broker's pause and the
    // cancel.
    auto checking_top = loop_top_checks(p);
    if (LoopStep top = co_await std::move(checking_top); top.ended || top.next_iteration) {
      if (top.ended) co_return std::move(*top.ended);
      continue;
    }
    auto renaming = rename_contract_end(p);
    if (std::optional<ExecuteOutcome> renamed = co_await std::move(renaming)) co_return std::move(*renamed);
    auto idling = idle_rule(p);
    IdleStep idle = co_await std::move(idling);
    if (idle.ended) co_return std::move(*idle.ended);
    if (idle.next_iteration) continue;
    co_await step_boundary_pause(p);
    if (p.run.is_cancelled()) {
      thinking(p, fmt::format("cancelled at iteration {}", p.iteration));
      code_log(p, fmt::format("[CodeTaskEnd] iter={} reason=cancelled", p.iteration));
      co_return end(p, ExecuteEnd::cancelled, fmt::format("status: cancelled (iteration {})", p.iteration));
    }
    p.iteration = saturating_add(p.iteration, 1);
    if (p.in.shared_iterations) p.in.shared_iterations->fetch_add(1);

    push_run_state_note(p);

    // The persistent run plan.
    std::string plan_block;
    auto syncing = sync_run_plan(p, plan_block);
    if (std::optional<ExecuteOutcome> planned = co_await std::move(syncing)) co_return std::move(*planned);

    co_await periodic_resume_state(p);
    fold_context(p);
    take_person_updates(p);
    compress_context(p);
    if (co_await progress_beats(p)) continue;

    // A code task that is not converging has its turn narrowed, or its test run by the phase.
    ConvergenceTurn converge = co_await convergence_step(p);
    if (converge.ended) co_return std::move(*converge.ended);
    p.turn_modes = converge.modes;
    std::vector<PendingCall> calls;
    std::string text;
    bool native = false;
    if (converge.harness_call) {
      text = converge.reply_text;
      calls.push_back(std::move(*converge.harness_call));
    } else {
      auto turning = model_turn(p, converge, plan_block, calls, text, native);
      if (LoopStep turned = co_await std::move(turning); turned.ended || turned.next_iteration) {
        if (turned.ended) co_return std::move(*turned.ended);
        continue;
      }
    }
    update_todo(p, text);
    narrate(p, text);
    record_decision(p, text, calls);
    if (p.kinds.code_task) {
      std::string names;
      for (size_t i = 0; i < calls.size(); ++i) names += (i ? "," : "") + calls[i].name;
      log::out(fmt::format("[CodeTaskDbg] iter={} native={} calls=[{}] content_len={} content_head={}",
                           p.iteration, native, names, text.size(), text::utf8_prefix_chars(text, 200)));
    }

    if (calls.empty()) {
      // The changed files are read afresh at every step, a reply without a call too: the plan's
      // next item may already be done by what the earlier steps left.
      p.messages.push_back({{"role", "assistant"}, {"content", text}});
      auto finishing = requested_edit_finish(p);
      EditFinish finished = co_await std::move(finishing);
      if (finished.ended) co_return std::move(*finished.ended);
      if (finished.next_iteration) continue;
      p.messages.erase(p.messages.end() - 1);
      if (auto ended = co_await no_call_reply(p, text)) co_return std::move(*ended);
      continue;
    }
    p.empty_streak = 0;
    // A desktop task that names its application does not reach for a substitute product: no call
    // of such a reply runs.
    if (p.kinds.desktop_task) {
      auto refusing = refuse_adjacent_products(p, calls, text, native);
      if (LoopStep refused = co_await std::move(refusing); refused.ended || refused.next_iteration) {
        if (refused.ended) co_return std::move(*refused.ended);
        continue;
      }
    }
    if (!converge.harness_call) co_await narrate_calls(p, calls, text, native);
    const bool completes =
        std::ranges::any_of(calls, [](const PendingCall& c) { return c.name == "task_complete"; });
    if (p.kinds.code_task && completes) {
      if (auto ended = co_await completion_gate(p, calls, text, native)) co_return std::move(*ended);
      continue;
    }

    // A repair or review turn stays on its focused file: an edit of another refuses the reply.
    if (converge.modes.post_verification_repair || converge.modes.semantic_review) {
      std::vector<std::pair<std::string, json>> named;
      for (const auto& c : calls) named.emplace_back(c.name, c.args);
      if (auto scoped = screen_repair_scope(named, p.in.worktree_root, p.convergence.focused.path)) {
        p.guards->add_blocked();
        p.run.journal.add(*scoped);
        emit(p, {{"type", "tool_result"}, {"tool", "repair_scope_guard"}, {"result", *scoped}});
        p.messages.push_back({{"role", "user"}, {"content", *scoped}});
        auto checking = blocked_call_exit(p);
        if (std::optional<ExecuteOutcome> ended = co_await std::move(checking)) co_return std::move(*ended);
        continue;
      }
    }

    // The calls. A reply of read-only calls runs them together; any other reply one by one.
    std::vector<std::string> results(calls.size());
    // The result blocks of calls whose checks found something, in place of their normal block.
    std::vector<std::string> checked(calls.size());
    std::vector<std::string> reflexions(calls.size());
    std::vector<std::string> names;
    for (const auto& c : calls) names.push_back(c.name);
    const bool batch = is_read_only_batch(names);
    const size_t touched_before = p.touched.size();
    p.unrun_changing_calls = 0;
    // The calls that ran, for their result events: every call of a sequential reply (a refused
    // one carries its refusal), only the accepted ones of a batch.
    std::vector<bool> announced(calls.size(), !batch);
    std::vector<std::string> shown(calls.size());  // the panel's text of a call a screen refused
    if (!batch)
      for (const auto& c : calls) emit(p, {{"type", "tool_call"}, {"tool", c.name}, {"args", c.args}});
    if (batch) {
      auto batching = run_read_only_batch(p, calls, results, reflexions, announced);
      co_await std::move(batching);
    } else {
      for (size_t i = 0; i < calls.size(); ++i) {
        if (calls[i].name == "task_complete") {
          results[i] = "task_complete is answered by the completion gate of code tasks only; carry on.";
          continue;
        }
        if (p.run.is_cancelled()) {
          results[i] =
              "[" + calls[i].name + "] NOT RUN: this run was cancelled before the tool was dispatched.";
          continue;
        }
        if (p.benchmark_passed) {
          results[i] = "[" + calls[i].name + "] NOT RUN: the benchmark tests already passed.";
          continue;
        }
        results[i] = co_await guarded_call(p, calls[i], reflexions[i], checked[i], shown[i]);
      }
    }
    for (size_t i = 0; i < calls.size(); ++i)  // a batch call its screen refused never ran
      if (announced[i]) trace_outcome(p, calls[i].name, results[i]);
    for (size_t i = 0; i < calls.size(); ++i)
      if (announced[i]) emit(p, call_result_event(calls[i].name, shown[i], checked[i], results[i]));

    std::vector<std::string> blocks;
    auto telling = tell_results(p, calls, results, checked, reflexions, batch, text, native, blocks);
    if (std::optional<ExecuteOutcome> told = co_await std::move(telling)) co_return std::move(*told);
    {
      auto finishing = requested_edit_finish(p);
      EditFinish finished = co_await std::move(finishing);
      if (finished.ended) co_return std::move(*finished.ended);
      if (finished.next_iteration) continue;
    }
    {
      auto judging = judge_plan_item(p, calls, blocks, touched_before);
      if (std::optional<ExecuteOutcome> ended = co_await std::move(judging)) co_return std::move(*ended);
      // A failure that a later step's check shows cleared is progress of its own.
      std::string joined;
      for (size_t i = 0; i < blocks.size(); ++i) joined += (i ? "\n---\n" : "") + blocks[i];
      if (has_failure_lines(joined)) {
        p.failures_pending = true;
      } else if (p.failures_pending && shows_failure_recovery(joined)) {
        p.last_progress_iteration = p.iteration;
        p.failures_pending = false;
      }
    }
    if (p.benchmark_passed) co_return end(p, ExecuteEnd::completed, *p.benchmark_passed);
    // The model's own history snip, then the caps on the working set's size.
    {
      std::vector<std::string> arguments;
      for (const auto& c : calls) arguments.push_back(c.args.dump());
      if (auto keep = snip_history_request(arguments); keep && snip_history(p.messages, *keep))
        log::out(fmt::format("[Operator] history snipped at iter {} keep_last={}", p.iteration, *keep));
      if (trim_working_set(p.messages, read_working_caps(p.env)))
        log::out(fmt::format("[Operator] working set trimmed at iter {} -> {} messages", p.iteration,
                             p.messages.size()));
    }
    count_unverified_read_only(
        p.convergence, verification_view(p),
        std::ranges::all_of(calls, [](const PendingCall& c) { return is_read_only(c.name); }));
    auto checking = blocked_call_exit(p);
    if (std::optional<ExecuteOutcome> ended = co_await std::move(checking)) co_return std::move(*ended);
  }
}

}  // namespace phase_loop

using namespace phase_loop;

std::string_view execute_end_name(ExecuteEnd end) {
  switch (end) {
    case ExecuteEnd::completed:
      return "completed";
    case ExecuteEnd::failed:
      return "failed";
    case ExecuteEnd::timed_out:
      return "timed_out";
    case ExecuteEnd::cancelled:
      return "cancelled";
    case ExecuteEnd::finished_early:
      return "finished_early";
  }
  return "failed";
}

// What the full execute prompt is built from: the run's guidance, its policy and the findings of
// its parallel checks as the run holds them, the owner's lessons and recently learned skills, the
// skill folders, the product's design system (none when unreadable) and the run's readings.
asio::awaitable<FullPromptFacts> full_prompt_facts(Phase& p, const RequestRead& read) {
  FullPromptFacts f;
  f.request = p.in.request;
  f.security_contract = pipeline_steps::security_contract_text();
  f.extra_guidance = p.in.extra_guidance.value_or("");
  f.local_policy = p.in.local_policy;
  f.parallel_findings = p.run.fan_out_findings;
  f.makes_deliverable = request_makes_deliverable(p.in.request, read);
  f.makes_game = request_makes_game(p.in.request, read);
  f.creative_artifact = phase_loop::creative_artifact_build(p.in.request, read);
  f.whole_project_build = request_is_whole_project_build(p.in.request, read);
  f.real_time_3d_game = f.makes_game && read.real_time_3d == Tristate::yes;
  f.desktop_task = p.kinds.desktop_task;
  f.code_task = p.kinds.code_task;
  f.forbids_bash = p.kinds.forbids_bash;
  f.screen_look_only = p.kinds.screen_look_only;
  f.aims_at_own_source = request_aims_at_own_source(p.in.request, read);
  if (f.aims_at_own_source) f.own_source_map = format_skill_integration_source_map(find_app_source_root(p.env));
  f.size_class = p.kinds.size_class;
  f.python_runs = python_available(p.env);
  for (const auto& tool : p.tools) f.offered.insert(tool["function"]["name"].get<std::string>());
  auto reading = off_loop(p, [&p, &f] {
    const Env& env = p.env;
    f.skills_block = format_skills_block(
        {{"built-in", skills::list_skill_search_dirs(env)}, {"learned", skills::collect_skill_search_dirs(env)}});
    if (p.in.ports->database)
      f.personal_scaffold =
          sivo::learning::personal_scaffold_block(*p.in.ports->database, p.run.account_id, p.in.request).value_or("");
    // The lessons and the learned skills are the device owner's: only the owner's runs are given them.
    if (p.in.ports->database && p.run.account_id == kOwnerAccountId) {
      const uint64_t now =
          static_cast<uint64_t>(std::max<int64_t>(0, unix_seconds(p.in.clock->system_now())));
      f.prior_experience = inject_prior_experience(load_learning_store(*p.in.ports->database).learnings,
                                                   p.in.request, &p.run, "execute", now);
      f.recently_learned = skills::recently_learned_skills(*p.in.ports->database);
    }
    if (const auto root = skills::resolve_repo_root(env))
      f.design_document = read_whole_file(*root / "src" / "DESIGN.md");
  });
  co_await std::move(reading);
  co_return f;
}

asio::awaitable<ExecuteOutcome> run_execute_phase(ExecuteInputs inputs, RunContext& run) {
  const Env& env = inputs.ports->env ? *inputs.ports->env : static_cast<const Env&>(ProcessEnv::instance());
  Phase p{.in = std::move(inputs), .run = run, .env = env};
  const RequestRead read = run.request_read();
  p.core_request = extract_core_request(p.in.request);
  p.kinds = classify_run(p.in.request, p.core_request, read, p.in.plan);
  // The entry's desktop-route verdict, when it reached one, decides over the request read.
  if (run.desktop_route)
    p.kinds.desktop_task = desktop_route_decision(p.core_request, read, run.desktop_route);
  if (p.kinds.desktop_task) log::out("[OperatorDesktop] execute phase start");
  p.rename = read_rename_contract(p.core_request);
  p.limits = read_execute_limits(env, p.kinds.size_class);
  for (const auto& path : run.written_files.snapshot()) p.known_files.insert(path);
  p.files_seen = run.written_files.size();
  p.guards.emplace(run, std::vector<std::string>{"edit_file", "write_file"});
  p.monitor = start_progress_monitor(p.kinds.desktop_task || p.kinds.visual_words, p.core_request, p.touched);
  if (!p.in.worktree_root.empty()) {
    run_gates::GitCheckpointState checkpoint{
        .run_key = run.run_id,
        .repo = p.in.worktree_root,
        .isolated = p.in.isolated_worktree,
        .patch_root = p.in.patch_root.empty() ? p.in.worktree_root / ".sivo" : p.in.patch_root};
    p.checkpoints.emplace(std::move(checkpoint), *p.in.ports);
  }
  p.tools = code_tool_schemas(p.kinds.forbids_bash, p.checkpoints && p.checkpoints->isolated());
  for (const auto& step : p.in.todo)
    if (!text::trim(step).empty())
      p.todo.push_back({step, std::ranges::find(p.in.todo_done, step) != p.in.todo_done.end()});
  if (p.todo.empty())
    for (const auto& step : p.in.plan_steps)
      if (!text::trim(step.description).empty()) p.todo.push_back({step.description, false});
  p.offload_folder =
      (p.in.worktree_root.empty() ? fs::path(".") : p.in.worktree_root) / ".sivo" / "tool-output-offload";

  if (p.kinds.code_task && p.in.ports->database && !p.in.goal_root_hash.empty())
    co_await build_goal_tree(*p.in.ports->database, p.in.goal_root_hash, p.in.request, p.in.model, read, env,
                             *p.in.ports);

  // A run that is no code task and changes one file a little is told to make that one change; any
  // other run that is no code task gets the full execute prompt. Both open with their findings,
  // their plan and where the project's git stands.
  const PromptVariant variant = choose_prompt_variant(
      p.kinds.code_task, request_is_small_file_change(p.core_request, read.changes_files == Tristate::yes,
                                                      read.how_much == "small"));
  if (variant != PromptVariant::code_agent) {
    std::string git_context;
    if (!p.in.worktree_root.empty()) {
      if (p.kinds.desktop_task) log::out("[OperatorDesktop] collecting execute git context");
      auto reading = off_loop(p, [&p, &git_context] {
        git_context = git_context_block(
            screens::truncate_tool_output(
                gitops::git_stdout_or_empty(p.in.worktree_root, {"status", "--porcelain", "-b"}), false),
            screens::truncate_tool_output(
                gitops::git_stdout_or_empty(p.in.worktree_root, {"log", "--oneline", "-6"}), false));
      });
      co_await std::move(reading);
      if (p.kinds.desktop_task) log::out("[OperatorDesktop] execute git context ready");
    }
    std::string system;
    if (variant == PromptVariant::single_file) {
      system = single_file_prompt(p.kinds.forbids_bash, python_available(p.env));
    } else {
      // The full prompt's finish is a reply without tool calls, so the code road's task_complete
      // is not offered.
      json offered = json::array();
      for (auto& tool : p.tools)
        if (tool["function"]["name"] != "task_complete") offered.push_back(std::move(tool));
      p.tools = std::move(offered);
      auto building = full_prompt_facts(p, read);
      system = full_execute_prompt(co_await std::move(building));
    }
    p.messages.push_back({{"role", "system"}, {"content", std::move(system)}});
    p.messages.push_back(
        {{"role", "user"},
         {"content", plan_user_message(p.in.request, p.in.findings, handed_plan(p), git_context)}});
  } else {
    p.messages.push_back({{"role", "system"}, {"content", code_agent_prompt(p)}});
    p.messages.push_back({{"role", "user"}, {"content", first_user_message(p)}});
  }
  log::out(fmt::format("[OperatorSysBreakdown] phase=execute non_web_code={} total_system={}c",
                       p.kinds.code_task, p.messages[0]["content"].get<std::string>().size()));

  // The persistent run plan: the caller's path, else the workspace's own when it holds one.
  std::optional<fs::path> plan_path = p.in.run_plan_path;
  if (!plan_path && !p.in.worktree_root.empty()) {
    std::error_code ec;
    const fs::path own = pipeline_steps::run_plan_path(p.in.worktree_root);
    if (fs::exists(own, ec)) plan_path = own;
  }
  if (plan_path) p.plan.emplace(*plan_path);
  if (p.kinds.code_task && !p.in.worktree_root.empty()) {
    std::error_code ec;
    const fs::path root = fs::canonical(p.in.worktree_root, ec);
    if (!ec) p.repo_map = render_repo_map(build_repository_index(root), p.in.request, 4);
  }

  // The test baseline: the runner script the core request names, inside the workspace only.
  if (p.kinds.code_task) {
    if (auto runner = find_test_runner(p.core_request, p.in.worktree_root)) {
      const std::string command = test_runner_command(*runner, p.in.worktree_root);
      const TestRun baseline = co_await run_tests(p, command, 240);
      const TestLines lines = classify_test_output(baseline.report);
      if (!lines.passed.empty() || !lines.failed.empty() ||
          baseline.report.find("collected") != std::string::npos) {
        p.baseline = lines;
        p.runner = *runner;
        p.runner_command = command;
        log::out(fmt::format("[CodeTaskTestBaseline] runner={} baseline_pass={} baseline_fail={}",
                             runner->string(), lines.passed.size(), lines.failed.size()));
      } else {
        log::out(
            fmt::format("[CodeTaskTestBaseline] runner={} unavailable — gate disabled", runner->string()));
      }
    }
  }
  co_return co_await run_loop(p);
}

bool PhaseModel::has_call_model() const { return false; }
asio::awaitable<Result<json>> PhaseModel::call_model(json) {
  co_return fail("the execute phase has no model call");
}

bool ExecutePorts::has_narrate_calls() const { return false; }
asio::awaitable<Result<json>> ExecutePorts::narrate_calls(json) { co_return fail("no narration call"); }
bool ExecutePorts::has_step_back() const { return false; }
asio::awaitable<Result<json>> ExecutePorts::step_back(json) { co_return fail("no step back"); }
bool ExecutePorts::has_steer() const { return false; }
asio::awaitable<std::optional<kernel::SteerSuggestion>> ExecutePorts::steer(kernel::SteerInput) {
  co_return std::nullopt;
}
bool ExecutePorts::has_execute_tool() const { return false; }
asio::awaitable<std::string> ExecutePorts::execute_tool(std::string tool, json, std::string) {
  co_return "Error: no tool executor for " + tool;
}
asio::awaitable<ToolCallResult> ExecutePorts::execute_tool_call(std::string tool, json args,
                                                                std::string role) {
  auto calling = execute_tool(std::move(tool), std::move(args), std::move(role));
  std::string text = co_await std::move(calling);
  co_return ToolCallResult{.text = std::move(text)};
}
EditChecks* ExecutePorts::edit_checks() { return nullptr; }
bool ExecutePorts::has_remember() const { return false; }
void ExecutePorts::remember(std::string, std::string) {}
bool ExecutePorts::should_yield() { return false; }
kernel::CompactionBudgetSource ExecutePorts::compaction_source() { return {}; }
std::vector<std::string> ExecutePorts::take_inbox() { return {}; }

}  // namespace sivo::operator_::execute
