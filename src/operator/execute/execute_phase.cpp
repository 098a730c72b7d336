#include "operator/execute/execute_phase.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "context/text_clip.h"
#include "core/json.h"
#include "core/log.h"
#include "core/python_runner.h"
#include "core/text.h"
#include "core/whole_file.h"
#include "db/stores/incidents.h"
#include "db/stores/operator_resume_states.h"
#include "operator/branches/project_tests.h"
#include "operator/branches/run_trace.h"
#include "operator/checks/check_report.h"
#include "operator/checks/post_edit_checks.h"
#include "operator/checks/request_helpers.h"
#include "operator/checks/script_checks.h"
#include "operator/checks/tool_checks.h"
#include "operator/code_search/repo_map.h"
#include "operator/execute/acceptance_gate.h"
#include "operator/execute/convergence.h"
#include "operator/execute/edit_arguments.h"
#include "operator/execute/evidence_notes.h"
#include "operator/execute/goal_tree.h"
#include "operator/execute/harness_verdict.h"
#include "operator/execute/intent_sentences.h"
#include "operator/execute/long_run.h"
#include "operator/execute/model_turn.h"
#include "operator/execute/named_tools.h"
#include "operator/execute/narration.h"
#include "operator/execute/no_call_checks.h"
#include "operator/execute/phase_call_screens.h"
#include "operator/execute/progress_monitor.h"
#include "operator/execute/read_only_batch.h"
#include "operator/execute/recent_actions.h"
#include "operator/execute/rename_contract.h"
#include "operator/execute/run_kinds.h"
#include "operator/execute/run_plan.h"
#include "operator/execute/ship_gate.h"
#include "operator/execute/source_sanity.h"
#include "operator/execute/strategist.h"
#include "operator/execute/todo_list.h"
#include "operator/execute/tool_catalogue.h"
#include "operator/execute/tool_results.h"
#include "operator/execute/verified_edit.h"
#include "operator/execute/working_set.h"
#include "operator/kernel/kernel_settings.h"
#include "operator/kernel/result_hygiene.h"
#include "operator/kernel/steer_queue.h"
#include "operator/kernel/write_snapshots.h"
#include "operator/model/app_operator_call.h"
#include "operator/run/build_support.h"
#include "operator/run/operator_services.h"
#include "operator/run/request_text.h"
#include "operator/run/task_hash.h"
#include "operator/shell/shell_runner.h"
#include "operator/shell/tool_output_caps.h"
#include "operator/text/request_phrases.h"
#include "operator/text/request_shapes.h"
#include "operator/text/request_words.h"
#include "operator/text/requested_files.h"
#include "operator/text/small_text.h"
#include "operator/tools/operator_paths.h"
#include "operator/tools/security_screens.h"
#include "operator/tools/tool_executor.h"
#include "providers/call_switches.h"
#include "providers/msg_sanitize.h"
#include "server/app_state.h"
#include "tools/tool_parse.h"
#include "tools/tool_result_text.h"

namespace sivo::operator_::execute {

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using context::clip_text_collapsed;
using nlohmann::json;

constexpr std::string_view kVerifiedBase =
    "Verified code task complete after successful post-mutation project verification.";
constexpr std::string_view kUnverifiedBase =
    "Implementation complete, but project verification could NOT run (environment issue) — the change is NOT "
    "independently harness-verified.";
constexpr std::string_view kRenameVerified =
    "Verified rename-contract task complete: the old identifier is absent, the new identifier is present, "
    "and "
    "Python files compile.";

// What has been changed and what has been verified since, for a code task.
struct VerificationState {
  bool saw_mutation = false;
  bool verified_after_mutation = false;
  bool verification_unavailable = false;
  bool completion_attempted = false;
  uint64_t mutations = 0;
  std::vector<std::string> written;

  void landed(const std::string& path) {
    if (mutations < UINT64_MAX) ++mutations;
    saw_mutation = true;
    verified_after_mutation = false;
    if (std::ranges::find(written, path) == written.end()) written.push_back(path);
  }
};

struct PendingCall {
  std::string id;
  std::string name;
  json args = json::object();
};

struct Phase {
  ExecuteInputs in;
  RunContext& run;
  const Env& env;
  RunKinds kinds;
  ExecuteLimits limits;
  std::string core_request;
  json messages = json::array();
  json tools = json::array();
  uint32_t iteration = 0;
  uint32_t last_progress_iteration = 0;
  uint32_t stalled_for = 0;
  size_t files_seen = 0;
  uint32_t empty_streak = 0;
  uint32_t env_failures = 0;
  uint32_t acceptance_rejections = 0;
  bool probed = false;
  uint32_t probe_iteration = 0;
  VerificationState verify;
  std::optional<TestLines> baseline;
  std::optional<RunPlanKeeper> plan;
  std::optional<RunPlanItem> current_item;
  size_t best_plan_passed = 0;
  std::vector<std::string> touched;   // in first-seen order
  std::set<std::string> known_files;  // every path the written-file list has named
  std::optional<bool> tests_green;
  std::string last_test_output;
  std::filesystem::path offload_folder;
  std::string repo_map;  // the files of the worktree most relevant to the request
  std::vector<TodoItem> todo;
  // The nonce of this phase's fence around content from outside the machine.
  std::string fence_nonce = kernel::new_fence_nonce();
  // The screens around each call and the run's checkpoints, made when the phase starts.
  std::optional<CallGuards> guards;
  std::optional<RunCheckpoints> checkpoints;
  gates::MutationProgressGuard progress;
  // The ship gate's memory, and the test runner the baseline was taken with.
  ShipGateMemory ship;
  std::optional<fs::path> runner;
  std::string runner_command;
  // A plain rename of a function across the project, checked without the model.
  std::optional<RenameContract> rename;
  // Each file's content before the phase first changed it ("" for a file it made).
  std::map<std::string, std::string> originals;
  // What keeps a code task converging: the focused source, the unverified read-only turns.
  ConvergenceState convergence;
  // The project's own tests before the first write: taken once; passing, failing or none.
  bool project_baseline_taken = false;
  std::optional<bool> project_baseline_passing;
  // The turn's modes, as the convergence step set them.
  TurnModes turn_modes;
  // The words of the Python text the run's edits inserted, kept by the checks after each edit.
  std::shared_ptr<std::set<std::string>> edit_identifiers = std::make_shared<std::set<std::string>>();
  // The benchmark solution's tests passed after an edit: the phase's closing text.
  std::optional<std::string> benchmark_passed;
  // The progress monitor and the fresh budgets its step backs gave; the trace of tool outcomes
  // when the run hands the phase none of its own.
  ProgressMonitor monitor;
  branches::CortexTrace trace;
  uint32_t replans = 0;
  // The files the phase saw and wrote, read by the look at an edit's arguments.
  EditArgumentRecord edits;
  // The build steerer's memory: when it was last asked at an iteration's top, the recent call lines
  // and the head of the latest result.
  uint32_t last_steer_iteration = 0;
  std::vector<std::string> recent_calls;
  std::string latest_output;
  // The idle rule's memory: iterations since a verified change whose completion was attempted,
  // the change count it last saw, and when the phase last checked an unverified change itself.
  uint32_t idle_count = 0;
  uint64_t idle_mutations_seen = 0;
  std::optional<uint32_t> last_finisher_iteration;
  // A desktop task that names its application: an iteration's executed calls showed it launched or
  // seen. Set once, never cleared.
  bool named_app_observed = false;
  // The latest iteration's tool results, the evidence a refused substitute product is answered from.
  std::string last_results_text;
  // The calls of this iteration that ran (name, arguments and result), not those a screen refused.
  std::string ran_this_iteration;
  // A step's results showed a failure that no later check has yet shown cleared.
  bool failures_pending = false;
  // The change count at which the completion gate refused the phase's own finish of a requested
  // edit: the same files are not offered to it again.
  std::optional<uint64_t> edit_finish_refused_at;
  // The plan item a step changed without a failure before any test run verified the change: a
  // later step's green run passes it.
  std::optional<std::string> item_changed_unverified;
  // The change count at which the completion gate refused the end of a finished run plan.
  std::optional<uint64_t> plan_finish_refused_at;
  // This step's file-changing calls that the look at their arguments answered in their place.
  size_t unrun_changing_calls = 0;
};

uint32_t saturating_add(uint32_t a, uint32_t b) { return a > UINT32_MAX - b ? UINT32_MAX : a + b; }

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
      "\n\nRules:\n- Stay in the project root (it is an isolated worktree).\n- Read before edit; targeted "
      "edits only.\n"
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

std::string first_user_message(const Phase& p) {
  std::string msg = "Task:\n" + p.in.request +
                    "\n\nStart by locating the relevant module/test files. Then edit and run the requested "
                    "verification.";
  if (!text::trim(p.in.findings).empty()) msg += "\n\nResearch findings:\n" + p.in.findings;
  std::string plan = p.in.plan;
  for (size_t i = 0; i < p.in.plan_steps.size(); ++i) {
    const PlanStep& s = p.in.plan_steps[i];
    plan += (plan.empty() ? "" : "\n") + std::to_string(i + 1) + ". " + s.description;
    if (!s.files.empty()) {
      plan += " (files:";
      for (const auto& f : s.files) plan += " " + f;
      plan += ")";
    }
  }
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

struct TestRun {
  bool passed = false;
  bool unavailable = false;
  std::string report;
};

// One project-test run in the shell sandbox, through the executor's bash tool as the phase itself.
asio::awaitable<TestRun> run_tests(Phase& p, const std::string& command, uint32_t timeout_secs) {
  TestRun out;
  if (!p.in.ports.execute_tool) {
    out.unavailable = true;
    out.report = std::string(kInfraUnavailable) + " no tool executor";
    co_return out;
  }
  json args = json::object();
  args["command"] = command;
  args["timeout_sec"] = timeout_secs;
  const std::string result =
      co_await p.in.ports.execute_tool(std::string("bash"), std::move(args), std::string("operator"));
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
  const json::json_pointer content("/message/content");
  if (!reply.is_object() || !reply.contains(content) || !reply.at(content).is_string()) return calls;
  size_t index = 0;
  for (auto& parsed : tools::parse_tool_calls(reply.at(content).get<std::string>())) {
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
// "coder", everything else as "explorer" (the explorer's allow-list has no writing tool, so a code
// task run wholly as explorer could never change a file).
std::string model_call_role(std::string_view name) {
  if (name == "bash") return "tester";
  if (is_file_mutating_tool(name)) return "coder";
  return "explorer";
}

bool is_read_only(std::string_view name) {
  return name == "read_file" || name == "list_files" || name == "search_content" || name == "count_lines";
}

// Every call's outcome joins the run's trace (the phase's own when the run hands it none); each
// fifteenth call leaves the recent pattern of outcomes as a checkpoint memory.
void trace_outcome(Phase& p, const std::string& tool, const std::string& result) {
  branches::CortexTrace& trace = p.in.trace ? *p.in.trace : p.trace;
  const auto window = branches::record_cortex_tool_outcome(trace, tool, result);
  if (!window || !p.in.ports.remember) return;
  if (auto line = branches::checkpoint_memory_line(p.in.request, trace.calls, *window))
    p.in.ports.remember("solutions", std::move(*line));
}

// A failing result leaves the lesson not to repeat the call the same way.
void remember_failure(const Phase& p, const std::string& tool, const std::string& result) {
  if (!p.in.ports.remember || !tools::tool_output_signals_failure(result)) return;
  p.in.ports.remember("lessons", "Avoid repeating " + tool + " for '" +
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
    if (p.kinds.code_task && p.in.ports.database)
      record_ledger_entry(*p.in.ports.database, p.in.goal_root_hash, "file_touched", written[i], written[i],
                          std::nullopt, std::nullopt);
  }
  p.files_seen = written.size();
  if (progress) p.last_progress_iteration = p.iteration;
}

// The compile check of one Python file in the sandbox: compiled in memory, so no bytecode is
// written next to it.
std::string python_compile_command(const Phase& p, const fs::path& path) {
  return "PYTHONDONTWRITEBYTECODE=1 " + python_word(p.env) +
         " -B -I -c 'import sys; compile(open(sys.argv[1], \"rb\").read(), sys.argv[1], \"exec\")' " +
         shell_single_quote(fs::relative(path, p.in.worktree_root).generic_string());
}

// The early verified finish of a stalled code task: every requested file exists, and the first
// requested test file passes under pytest, or every requested file compiles.
asio::awaitable<std::optional<std::string>> early_verified_finish(Phase& p) {
  p.probed = true;
  p.probe_iteration = p.iteration;
  const auto requested = requested_files_excluding_libraries(p.core_request);
  if (requested.empty()) co_return std::nullopt;
  std::vector<fs::path> resolved;
  for (const auto& name : requested) {
    fs::path path(name);
    std::error_code ec;
    if (path.is_absolute() && fs::exists(path, ec)) {
      resolved.push_back(path);
      continue;
    }
    const std::string lower = text::ascii_lower(path.filename().string());
    std::optional<fs::path> found;
    for (const auto& w : p.verify.written)
      if (text::ascii_lower(fs::path(w).filename().string()) == lower) found = w;
    if (!found) {
      // The name as the request wrote it inside the worktree, else its file name anywhere in it.
      if (fs::exists(p.in.worktree_root / name, ec)) found = p.in.worktree_root / name;
      for (auto it = fs::recursive_directory_iterator(p.in.worktree_root, ec);
           !found && !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->path().filename().string().starts_with(".")) {
          if (it->is_directory(ec)) it.disable_recursion_pending();
          continue;
        }
        if (text::ascii_lower(it->path().filename().string()) == lower) found = it->path();
      }
    }
    if (!found || !fs::exists(*found, ec)) co_return std::nullopt;
    resolved.push_back(*found);
  }
  for (const auto& path : resolved)
    if (!text::ascii_lower(path.string()).ends_with(".py")) co_return std::nullopt;
  std::string kind;
  const auto test = std::ranges::find_if(resolved, [](const fs::path& path) {
    const std::string name = text::ascii_lower(path.filename().string());
    return name.starts_with("test_") || name.ends_with("_test.py");
  });
  if (test != resolved.end()) {
    const std::string command = "PYTHONDONTWRITEBYTECODE=1 " + python_word(p.env) +
                                " -B -m pytest -q --tb=short -p no:cacheprovider " +
                                shell_single_quote(fs::relative(*test, p.in.worktree_root).generic_string());
    const TestRun run = co_await run_tests(p, command, 60);
    if (!run.passed) co_return std::nullopt;
    p.tests_green = true;
    kind = "tests pass";
  } else if (const auto project_tests = project_test_command(p)) {
    // The request names no test file, but the project has tests: they are the check. Compiling
    // alone would call a change done that its own tests still fail.
    const TestRun run = co_await run_tests(p, *project_tests, 60);
    p.tests_green = run.passed;
    if (!run.passed) co_return std::nullopt;
    kind = "tests pass";
  } else {
    for (const auto& path : resolved) {
      const TestRun run = co_await run_tests(p, python_compile_command(p, path), 20);
      if (!run.passed) co_return std::nullopt;
    }
    kind = "compiles clean";
  }
  std::string names;
  for (size_t i = 0; i < resolved.size(); ++i) {
    const std::string name = resolved[i].filename().string();
    names += (i ? ", " : "") + (name.empty() ? resolved[i].string() : name);
  }
  co_return "created or updated: " + names + "\ncheck: passed (" + kind + ")";
}

// Blocking work off the loop's thread when the node gives a runner, else inline.
asio::awaitable<void> off_loop(Phase& p, std::function<void()> work) {
  if (!p.in.ports.run_blocking) {
    work();
    co_return;
  }
  auto running = p.in.ports.run_blocking(std::move(work));
  co_await std::move(running);
}

// The ship gate over the run's edits: an undefined name an edit brought in, then the test runner
// against its baseline. The message for the model, or none to let the ending go on.
asio::awaitable<std::optional<std::string>> run_ship_gate(Phase& p) {
  std::vector<std::string> written = p.verify.written;
  for (const auto& f : p.touched)
    if (std::ranges::find(written, f) == written.end()) written.push_back(f);
  ShipGateFlags flags{p.verify.verified_after_mutation, p.verify.verification_unavailable};
  // In the run's own worktree the changes are in its step commits: read them against its base.
  const std::string base = p.checkpoints && p.checkpoints->isolated() && p.checkpoints->base_commit()
                               ? *p.checkpoints->base_commit()
                               : std::string();
  std::optional<std::string> message;
  const Env& env = p.env;
  auto names = [&] {
    const UndefinedNames undefined = [&env](const std::string& file) {
      const checks::CodeCheckServices services{env};
      return checks::python_undefined_names(services, file);
    };
    message = ship_gate_undefined_names(written, base, *p.edit_identifiers, undefined, p.ship, flags);
  };
  auto naming = off_loop(p, std::move(names));
  co_await std::move(naming);
  if (!message && p.runner && ship_gate_tests_apply(p.baseline, p.ship)) {
    auto testing = run_tests(p, p.runner_command, 240);
    const TestRun run = co_await std::move(testing);
    const TestLines lines = classify_test_output(run.report);
    std::optional<TestLines> now;
    if (!lines.passed.empty() || !lines.failed.empty() || run.report.find("collected") != std::string::npos)
      now = lines;
    auto judge = [&] {
      message =
          ship_gate_tests(p.runner->string(), *p.baseline, now, written, base, p.iteration, p.ship, flags);
    };
    auto judging = off_loop(p, std::move(judge));
    co_await std::move(judging);
  }
  p.verify.verified_after_mutation = flags.verified_after_mutation;
  p.verify.verification_unavailable = flags.verification_unavailable;
  // Each refusal goes to the node's incident ledger; a failed write does not hold the run.
  if (std::vector<ShipGateIncident> incidents = std::exchange(p.ship.incidents, {});
      !incidents.empty() && p.in.ports.database) {
    db::Database& database = *p.in.ports.database;
    auto recording = off_loop(p, [&database, &incidents] {
      const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
      for (const auto& i : incidents)
        (void)db::record_incident(database, "code_task_ship_gate", "warn", i.kind, i.fingerprint, i.title,
                                  i.summary, std::nullopt, "", now);
    });
    co_await std::move(recording);
  }
  co_return message;
}

// A change the project's tests could not check is compared with each changed Python file's
// original: a new read before assignment or a likely typo holds the completion.
std::optional<std::string> unverified_source_sanity(const Phase& p) {
  if (!p.verify.verification_unavailable) return std::nullopt;
  for (const auto& [path, original] : p.originals) {
    const std::optional<std::string> now = read_whole_file(path);
    if (!now) continue;
    if (auto findings = source_sanity_findings(p.core_request, path, original, *now))
      return fmt::format(
          "NOT DONE — objective source sanity rejected this unverified patch: {}. Correct only `{}`, then "
          "review again. Project verification remains unavailable; do not edit dependencies or claim tests "
          "passed.",
          *findings, path);
  }
  return std::nullopt;
}

asio::awaitable<bool> rename_contract_met(Phase& p);

// A refusal of the reply's completion: the event, then the model is told (a native call is
// answered by its tool message; the reply's other calls did not run).
void refuse(Phase& p, const std::string& label, const std::string& message, const std::string& text,
            const std::vector<PendingCall>& calls, bool native) {
  emit(p, {{"type", "tool_result"}, {"tool", label}, {"result", message}});
  if (native && !calls.empty()) {
    p.messages.push_back(assistant_with_calls(text, calls));
    for (const auto& c : calls)
      p.messages.push_back(
          {{"role", "tool"},
           {"tool_call_id", c.id},
           {"content", c.name == "task_complete" ? message
                                                 : "NOT RUN: the reply asked to complete the task; "
                                                   "this call did not run."}});
    return;
  }
  // The phase's own finish has no reply of the model to answer: only the message goes.
  if (!text.empty() || !calls.empty()) p.messages.push_back({{"role", "assistant"}, {"content", text}});
  p.messages.push_back({{"role", "user"}, {"content", message}});
}

// An accepted completion's native calls are answered in the transcript the phase hands back.
void accept_calls(Phase& p, const std::string& text, const std::vector<PendingCall>& calls, bool native) {
  if (!native) return;
  p.messages.push_back(assistant_with_calls(text, calls));
  for (const auto& c : calls)
    p.messages.push_back({{"role", "tool"},
                          {"tool_call_id", c.id},
                          {"content", c.name == "task_complete" ? "Accepted." : "NOT RUN"}});
}

// The completion gate of an explicit task_complete in a code task, or of the phase's own finish
// (no calls, no text, and the closing it would end with). Returns the phase's ending when the
// completion is accepted; refusals leave a message for the next turn.
asio::awaitable<std::optional<ExecuteOutcome>> completion_gate(
    Phase& p, const std::vector<PendingCall>& calls, const std::string& text, bool native,
    std::optional<std::string> own_closing = std::nullopt) {
  p.verify.completion_attempted = true;
  std::string summary;
  for (const auto& c : calls)
    if (c.name == "task_complete") {
      if (c.args.contains("summary") && c.args["summary"].is_string())
        summary = c.args["summary"].get<std::string>();
      break;
    }
  if (!p.verify.saw_mutation) {
    refuse(p, "task_complete", "NOT DONE — make the requested code change now before calling task_complete.",
           text, calls, native);
    co_return std::nullopt;
  }
  // The edits are checked from outside first: a ship gate whose tests now pass also verifies the
  // change, so the project's own check then need not run again.
  auto gating = run_ship_gate(p);
  if (std::optional<std::string> held = co_await std::move(gating)) {
    refuse(p, "ship_gate", *held, text, calls, native);
    co_return std::nullopt;
  }
  if (std::optional<std::string> held = unverified_source_sanity(p)) {
    refuse(p, "task_complete", *held, text, calls, native);
    co_return std::nullopt;
  }
  if (!p.verify.verified_after_mutation && !p.verify.verification_unavailable) {
    auto checking = code_task_harness(p);
    const TestRun harness = co_await std::move(checking);
    emit(p, {{"type", "tool_result"},
             {"tool", "code_task_harness"},
             {"result", tools::format_tool_result_for_model(harness.report)}});
    log::out(fmt::format("[CodeTaskRes] iter={} tool=code_task_harness ok={} result_head={}", p.iteration,
                         !tools::tool_output_signals_failure(harness.report),
                         clip_text_collapsed(harness.report, 200)));
    if (harness.passed) {
      p.verify.verified_after_mutation = true;
      p.tests_green = true;
    } else if (harness.unavailable) {
      const bool first = p.env_failures == 0;
      p.env_failures = saturating_add(p.env_failures, 1);
      if (first) {
        refuse(p, "task_complete",
               "NOT DONE — verification could not RUN (environment issue, not a code error). Re-run the "
               "requested "
               "project check/test once more, then call task_complete.\n" +
                   harness.report,
               text, calls, native);
        co_return std::nullopt;
      }
      p.verify.verification_unavailable = true;
      if (p.in.ports.database)
        record_ledger_entry(*p.in.ports.database, p.in.goal_root_hash, "check_run",
                            "completion harness could not run (environment)", std::nullopt,
                            std::string("project verification"), std::string("unavailable"));
      thinking(
          p,
          "⚠ Verification environment is unavailable — completing as implementation-done but UNVERIFIED (not "
          "falsely failing correct work).");
      // A change no test could check is still read against its original before it is accepted.
      if (std::optional<std::string> held = unverified_source_sanity(p)) {
        refuse(p, "task_complete", *held, text, calls, native);
        co_return std::nullopt;
      }
    } else {
      p.tests_green = false;
      refuse(p, "task_complete",
             "NOT DONE — deterministic project verification did not pass yet. Fix the implementation "
             "failure, then "
             "call task_complete after the project check exits 0.\n" +
                 harness.report,
             text, calls, native);
      co_return std::nullopt;
    }
  }
  // A verified rename whose contract holds closes as the rename; any other verified change first
  // answers to the task's planned subgoals.
  if (p.verify.verified_after_mutation && p.rename) {
    auto renaming = rename_contract_met(p);
    if (co_await std::move(renaming)) {
      log::out(fmt::format("[CodeTaskEnd] iter={} reason=rename_contract_verified files={}", p.iteration,
                           written_list(p.verify.written)));
      accept_calls(p, text, calls, native);
      co_return end(p, ExecuteEnd::completed,
                    text::trim(summary).empty()
                        ? std::string(kRenameVerified)
                        : std::string(kRenameVerified) + "\n\n" + std::string(text::trim(summary)));
    }
  }
  if (p.in.ports.database && !p.in.goal_root_hash.empty()) {
    AcceptanceInputs review{.hash = p.in.goal_root_hash,
                            .request = p.in.request,
                            .model = p.in.model,
                            .written = p.verify.written,
                            .summary = summary};
    auto reviewing = hold_acceptance_gate(*p.in.ports.database, std::move(review),
                                          p.verify.verified_after_mutation, p.verify.verification_unavailable,
                                          p.acceptance_rejections, p.in.ports.call_model);
    if (std::optional<AcceptanceRefusal> refused = co_await std::move(reviewing)) {
      refuse(p, "task_complete", refused->message, text, calls, native);
      thinking(p, refused->label);
      co_return std::nullopt;
    }
  }
  log::out(fmt::format(
      "[CodeTaskEnd] iter={} reason={} verified_after_mutation={} "
      "verification_unavailable={} files={}",
      p.iteration, own_closing ? "verified_own_finish" : "task_complete", p.verify.verified_after_mutation,
      p.verify.verification_unavailable, written_list(p.verify.written)));
  accept_calls(p, text, calls, native);
  if (own_closing) co_return end(p, ExecuteEnd::completed, std::move(*own_closing));
  co_return end(
      p, ExecuteEnd::completed,
      completion_text(p.verify.verification_unavailable ? kUnverifiedBase : kVerifiedBase, summary));
}

struct EditFinish {
  bool next_iteration = false;  // the plan's next item is worked: this step's later checks wait
  std::optional<ExecuteOutcome> ended;
};

// A requested edit that a changed file already holds, once the change stands verified: the
// current plan item passes and the next one is worked, or, with nothing else open, the phase
// finishes on its own, through the completion gate, so the ship gate still reads the change and a
// refusal reaches the model as any refused completion does.
asio::awaitable<EditFinish> requested_edit_finish(Phase& p) {
  EditFinish step;
  // The gate holds its arguments by reference across its waits: they live in this frame.
  const std::vector<PendingCall> no_calls;
  const std::string no_text;
  if (!p.kinds.code_task || !p.verify.saw_mutation || !p.verify.verified_after_mutation ||
      p.edit_finish_refused_at == p.verify.mutations)
    co_return step;
  std::vector<std::string> files = p.touched;
  for (const auto& f : p.verify.written)
    if (std::ranges::find(files, f) == files.end()) files.push_back(f);
  std::optional<std::string> found;
  auto reading =
      off_loop(p, [&] { found = file_with_requested_edit(p.core_request, files, p.in.worktree_root); });
  co_await std::move(reading);
  if (!found) co_return step;
  thinking(p, fmt::format("Ok, {} has the requested edit and checks out; handing back.", *found));
  // Only the edit is named: the words of a cargo-verified code task would have the run's status
  // read as done over the checks that follow the phase.
  std::string closing = fmt::format("Edited and verified {}.", *found);
  if (p.plan && p.current_item) {
    auto synced = p.plan->sync();
    if (!synced) {
      emit(p, {{"type", "op_error"}, {"error", synced.error().message}});
      step.ended = end(p, ExecuteEnd::failed, synced.error().message);
      co_return step;
    }
    // Whether the item's pass would leave nothing open, reckoned before it is marked: a plan whose
    // items all pass ends the phase at the next iteration's top, so the last item passes only once
    // the gate accepted the finish.
    std::vector<RunPlanItem> after = *synced ? **synced : std::vector<RunPlanItem>{};
    for (auto& item : after)
      if (item.id == p.current_item->id) item.passes = true;
    const bool last = run_plan_all_passed(roll_up_run_plan(std::move(after)));
    if (last) {
      auto gating = completion_gate(p, no_calls, no_text, false, closing);
      std::optional<ExecuteOutcome> accepted = co_await std::move(gating);
      if (!accepted) {
        p.edit_finish_refused_at = p.verify.mutations;
        step.next_iteration = true;
        co_return step;
      }
    }
    Result<std::vector<RunPlanItem>> marked = p.plan->mark_passed(p.current_item->id);
    if (!marked) {
      emit(p, {{"type", "op_error"}, {"error", marked.error().message}});
      step.ended = end(p, ExecuteEnd::failed, marked.error().message);
      co_return step;
    }
    emit(p, {{"type", "op_run_plan"},
             {"path", p.plan->path().string()},
             {"passed", count_passed_plan_items(*marked)},
             {"total", marked->size()},
             {"done", run_plan_all_passed(*marked)},
             {"flipped", p.current_item->id},
             {"label", "Persistent plan item passed: " + clip_text_collapsed(p.current_item->desc, 90)}});
    if (last) {
      step.ended = end(p, ExecuteEnd::completed, std::move(closing));
      co_return step;
    }
    p.messages.push_back(
        {{"role", "user"},
         {"content",
          "Verified the current persistent-plan item. Continue with the next unfinished item "
          "from .sivo/plan.json; do not summarize yet."}});
    step.next_iteration = true;
    co_return step;
  }
  auto gating = completion_gate(p, no_calls, no_text, false, std::move(closing));
  step.ended = co_await std::move(gating);
  if (!step.ended) {
    p.edit_finish_refused_at = p.verify.mutations;
    step.next_iteration = true;
  }
  co_return step;
}

// A reply without any tool call.
asio::awaitable<std::optional<ExecuteOutcome>> no_call_reply(Phase& p, const std::string& text) {
  p.empty_streak = saturating_add(p.empty_streak, 1);
  if (p.kinds.code_task) {
    log::out(fmt::format(
        "[CodeTaskDbg] iter={} empty_tool_calls streak={} content_len={} saw_mutation={} verified={}",
        p.iteration, p.empty_streak, text.size(), p.verify.saw_mutation, p.verify.verified_after_mutation));
    p.messages.push_back({{"role", "assistant"}, {"content", text}});
    std::string nudge;
    if (text::trim(text).empty())
      nudge =
          "NOT DONE — the model returned an empty action. Continue the code task now with exactly one real "
          "tool call. "
          "If you wrote code already, run the project's tests, fix errors, then call task_complete only "
          "after they "
          "pass.";
    else if (p.verify.saw_mutation && !p.verify.verified_after_mutation)
      nudge =
          "NOT DONE — code changed but post-mutation verification has not passed. Run the project's tests "
          "now; fix "
          "errors; then call task_complete after exit 0.";
    else
      nudge =
          "NOT DONE — prose without a tool call does not complete this code task. Emit exactly one real tool "
          "call now: "
          "inspect, edit, run the tests, or task_complete only after verification passed.";
    p.messages.push_back({{"role", "user"}, {"content", nudge}});
    co_return std::nullopt;
  }
  p.messages.push_back({{"role", "assistant"}, {"content", text}});
  auto nudge = [&p](std::string message) {
    p.messages.push_back({{"role", "user"}, {"content", std::move(message)}});
  };
  // A task that needs the screen or the browser is told to use those tools, twice at most.
  if (p.empty_streak <= 2 && p.kinds.visual_words) {
    nudge(!p.kinds.desktop_task
              ? "This task explicitly requires local computer or browser control. Use the available "
                "computer/browser tools now. Start with computer_capture for screen inspection or "
                "browser_open for "
                "a web task, then continue with click/type/scroll/key tools as needed. Do not refuse; these "
                "tools "
                "are authorized in this environment."
          : !p.kinds.forbids_bash
              ? "This task explicitly requires local desktop or external tool control. Use the available "
                "computer/browser/bash tools now. Observe the current state, investigate what is missing, "
                "choose "
                "the next action from evidence, act, and verify the requested result. If observation results "
                "list "
                "installer/app/archive paths matching the named application/tool, inspect and act on those "
                "named-tool candidates first."
              : "This task explicitly requires local desktop or external tool control. Use the available "
                "non-shell "
                "computer/browser tools now. Observe the current state, choose the next action from "
                "evidence, act, "
                "and verify the requested result. Do not use Bash.");
    co_return std::nullopt;
  }
  if (p.current_item) {
    const std::string item = clip_text_collapsed(p.current_item->desc, 220);
    if (p.empty_streak >= 8)
      co_return end(p, ExecuteEnd::failed,
                    "Task completion rejected: persistent run plan still has unfinished item: " + item);
    nudge("NOT DONE — .sivo/plan.json still has unfinished items. Current required item: " + item +
          ". Use real tools to work exactly this item now; do not summarize or declare completion.");
    co_return std::nullopt;
  }
  // The files the request requires that do not exist yet, in request order. (The compile checks
  // of existing source files do not apply here: a request naming a source file is a code task.)
  std::vector<std::string> missing;
  for (const auto& name : requested_files_excluding_libraries(p.core_request)) {
    std::error_code ec;
    if (!fs::exists(resolve_in_worktree(p, name), ec)) missing.push_back(name);
  }
  if (!missing.empty()) {
    std::string list;
    for (size_t i = 0; i < missing.size() && i < 10; ++i) list += (i ? ", " : "") + missing[i];
    if (p.empty_streak >= 8)
      co_return end(
          p, ExecuteEnd::failed,
          "Could not finish: after repeated attempts these required files were never created: " + list +
              ". The work that did complete is preserved — this needs a different strategy or your input.");
    nudge("NOT DONE — these required files do not exist yet: " + list +
          ". Do not stop or summarize. Create each missing file now with write_file (full contents), then "
          "verify it. "
          "Keep going until every one of them exists.");
    co_return std::nullopt;
  }
  // Below six replies in a row, the files already there are checked first: a required file that
  // fails its check, then a Python name a changed module no longer gives its consumers.
  if (p.empty_streak < 6) {
    std::vector<fs::path> existing;
    for (const auto& name : requested_files_excluding_libraries(p.core_request)) {
      std::error_code ec;
      const fs::path path = resolve_in_worktree(p, name);
      if (fs::exists(path, ec)) existing.push_back(path);
    }
    std::optional<std::string> held;
    const Env& env = p.env;
    const std::vector<std::string> touched = p.touched;
    auto checking = off_loop(p, [&held, &existing, &env, &touched] {
      const checks::CodeCheckServices services{env};
      held = failing_files_message(existing, [&services](const fs::path& file) -> std::optional<std::string> {
        const std::string ext = text::ascii_lower(file.extension().string());
        std::string report;
        if (ext == ".py") report = checks::run_py_compile_check(services, file);
        if (ext == ".js" || ext == ".mjs" || ext == ".cjs")
          report = checks::run_javascript_syntax_check(services, file);
        if (report.empty() || !checks::output_reports_failure(report)) return std::nullopt;
        return report;
      });
      if (!held) held = cross_file_message(touched);
    });
    co_await std::move(checking);
    if (held) {
      nudge(std::move(*held));
      co_return std::nullopt;
    }
  }
  // The ladder: ever sharper nudges, then the end after the fourth reply in a row without a call.
  const bool files_required = p.touched.empty() && p.run.request_read().changes_files != Tristate::no;
  const std::string reply_text = text;
  switch (p.empty_streak) {
    case 1:
      nudge(files_required ? "STOP: you indicated the task is complete but ZERO files were actually created "
                             "or changed. The "
                             "task requires a concrete file action. You MUST call write_file, edit_file, or "
                             "bash to create or "
                             "modify the files NOW. Do not summarize what you plan to do — call the tool "
                             "that writes the files."
            : p.kinds.forbids_bash
                ? "You are in execute mode and still have work to do. Do not stop or summarize yet. Take the "
                  "next "
                  "pending step using real non-shell tools now. If you need context, start with "
                  "computer_capture, "
                  "browser_screenshot, list_files, or read_file. Do not use Bash."
                : "You are in execute mode and still have work to do. Do not stop or summarize yet. Take the "
                  "next "
                  "pending step using real tools now. If you need workspace context, start with list_files, "
                  "read_file, or bash. If you need to create or change files, call write_file or edit_file "
                  "after "
                  "inspecting the current state.");
      co_return std::nullopt;
    case 2:
      nudge(files_required
                ? "You have now responded twice without calling any tools, and NO files have been "
                  "written despite the task requiring it. Pending step: " +
                      pending_step(p.todo) +
                      ". Call write_file or edit_file RIGHT NOW — a text response is not acceptable."
                : "You still have not called any tools. Current pending step: " + pending_step(p.todo) +
                      ". Use at least one concrete tool call right now and move the build forward. Do not "
                      "explain what you plan to do — do it.");
      co_return std::nullopt;
    case 3:
      nudge(files_required ? "FINAL WARNING: three responses with no tool calls and no files written. This "
                             "task cannot be marked "
                             "done without file changes. Call write_file or edit_file immediately or this "
                             "run will be rejected."
            : p.kinds.forbids_bash
                ? "Final nudge before this run is marked stalled: emit a concrete non-shell tool call now. "
                  "Start with "
                  "computer_capture, browser_screenshot, list_files, read_file, write_file, or edit_file as "
                  "appropriate. No prose-only reply."
                : "Final nudge before this run is marked stalled: emit a concrete tool call now. Start with "
                  "bash, "
                  "list_files, read_file, write_file, or edit_file as appropriate. No prose-only reply.");
      co_return std::nullopt;
    default:
      break;
  }
  if (files_required)
    co_return end(
        p, ExecuteEnd::failed,
        "Task completion rejected: the task required file changes but no files were actually created or "
        "modified after " +
            std::to_string(p.empty_streak) +
            " attempts to prompt. The agent produced text output only. Last response:\n" + reply_text);
  p.run.record_stall_reason("stall_empty_responses_done_exit");
  if (p.kinds.desktop_task || p.in.has_required_outputs)
    co_return end(
        p, ExecuteEnd::completed,
        "Could not complete the task: execution stalled before the requested desktop-app work and output "
        "artifact were verified. No successful tool action produced the requested result. Last model "
        "response:\n" +
            reply_text);
  co_return end(p, ExecuteEnd::completed,
                "Agent stalled during execution (4 empty responses). Last:\n" + reply_text);
}

// A close read of a code task is the source the run focuses on; before the first change the
// whole file is kept as the review's baseline. (Reads that ran together count as much as one alone.)
asio::awaitable<void> focused_read(Phase& p, const PendingCall& call, const std::string& result) {
  if (!p.kinds.code_task || !is_focused_read(call.name, call.args) ||
      tools::tool_output_signals_failure(result))
    co_return;
  const std::string path = call.args.value("path", "");
  std::optional<std::string> whole;
  if (!p.verify.saw_mutation) {
    auto reading = off_loop(p, [&] { whole = read_whole_file(resolve_in_worktree(p, path)); });
    co_await std::move(reading);
  }
  note_focused_read(p.convergence, path, result, !p.verify.saw_mutation, std::move(whole));
}

std::optional<fs::path> path_in_worktree(const Phase& p, const std::string& raw);

// One call of the model through the executor, with the landed-mutation and test bookkeeping.
asio::awaitable<std::string> run_one_call(Phase& p, const PendingCall& call) {
  std::vector<std::pair<fs::path, std::string>> before;
  for (const auto& raw : tool_call_target_paths(call.name, call.args)) {
    const fs::path path = resolve_in_worktree(p, raw);
    before.emplace_back(path, file_digest(path));
  }
  // The files the call is about to write, as they are now, for the panel's file-change events; a
  // path outside the worktree is never read.
  const auto inside = [&p](const std::string& raw) { return path_in_worktree(p, raw).value_or(fs::path()); };
  const size_t touched_before = p.run.written_files.size();
  std::vector<kernel::PreWriteSnapshot> snapshots;
  auto snapping =
      off_loop(p, [&] { snapshots = kernel::snapshot_files_before_write(call.name, call.args, inside); });
  co_await std::move(snapping);
  const std::string role = model_call_role(call.name);
  std::string result = co_await p.in.ports.execute_tool(call.name, call.args, role);
  // The files the call added to the run's touched files: the written-file list names a file again
  // after each shell command, so only a path it never named before is new.
  std::vector<std::string> gained;
  const std::vector<std::string> written_now = p.run.written_files.snapshot();
  for (size_t i = touched_before; i < written_now.size(); ++i)
    if (!p.known_files.contains(written_now[i]) && std::ranges::find(gained, written_now[i]) == gained.end())
      gained.push_back(written_now[i]);
  auto telling = off_loop(
      p, [&] { kernel::emit_changed_file_events(snapshots, gained, p.run.events.get(), 0, inside); });
  co_await std::move(telling);
  bool unverifiable = false;
  for (const auto& [path, digest] : before) {
    if (file_digest(path) == digest) continue;
    const std::string landed = path.lexically_normal().string();
    p.verify.landed(landed);
    unverifiable = note_change_landed(p.convergence, p.verify.mutations) || unverifiable;
    if (!p.originals.contains(landed)) p.originals[landed] = digest == "\x01missing" ? std::string() : digest;
  }
  // A change after the project's tests were found unable to run here cannot be verified here.
  if (unverifiable && p.kinds.code_task) {
    p.verify.verification_unavailable = true;
    result +=
        "\n[code-task-verification] The project test environment was unavailable, but a target-scoped "
        "semantic "
        "correction landed after that evidence. Finish only with an explicit UNVERIFIED caveat; do not edit "
        "dependencies to satisfy this host.";
  }
  auto focusing = focused_read(p, call, result);
  co_await std::move(focusing);
  if (call.name == "bash") {
    const std::string command = call.args.value("command", "");
    const bool is_test =
        command.find("pytest") != std::string::npos ||
        (!p.in.test_commands.empty() && command.find(p.in.test_commands.front()) != std::string::npos);
    if (is_test) {
      const auto code = exit_code_from_result(result);
      p.last_test_output = text::utf8_prefix_chars(result, 4000);
      note_test_run(p.convergence, p.verify.saw_mutation, p.verify.mutations, result,
                    environment_failure(result));
      if (code && *code == 0) {
        p.tests_green = true;
        if (p.verify.saw_mutation) p.verify.verified_after_mutation = true;
      } else {
        p.tests_green = false;
      }
    }
  }
  code_log(p, fmt::format("[CodeTaskRes] iter={} tool={} ok={} result_head={}", p.iteration, call.name,
                          !tools::tool_output_signals_failure(result), clip_text_collapsed(result, 200)));
  co_return result;
}

// A code task's ledger keeps the compile check of each Rust file a call changed: the file, the
// check and, when it failed, the approach the error rejects.
void record_rust_checks(const Phase& p, const std::vector<checks::LanguageCheck>& language_checks) {
  if (!p.kinds.code_task || p.in.ports.database == nullptr) return;
  for (const auto& check : language_checks) {
    if (check.extension != "rs") continue;
    const std::string path = check.path.string();
    db::Database& database = *p.in.ports.database;
    record_ledger_entry(database, p.in.goal_root_hash, "file_touched", path, path, std::nullopt,
                        std::nullopt);
    record_ledger_entry(database, p.in.goal_root_hash, "check_run", "cargo check (auto)", std::nullopt,
                        std::string("cargo check"), std::string(check.failed ? "fail" : "pass"));
    if (!check.failed) continue;
    std::string rejected = "cargo check failed";
    for (const auto line : text::split_lines(check.report))
      if (line.find("error") != std::string_view::npos) {
        rejected = std::string(line);
        break;
      }
    record_ledger_entry(database, p.in.goal_root_hash, "rejected_approach",
                        text::utf8_prefix_chars(rejected, 160), path, std::nullopt, std::nullopt);
  }
}

// The checks of a call that changed files: its block with every warning ("[tool] result\n
// warnings"), or empty when the call gets its normal block (no check ran, or none found anything).
// A failing check is a failure of the tool that made the edit, with the latest step diff; a Python
// file whose check passed then runs the benchmark solution's own tests, and passing ones end the
// phase.
asio::awaitable<std::string> check_edit(Phase& p, const PendingCall& call, const std::string& result) {
  if (!p.in.ports.check_edit || !is_file_mutating_tool(call.name) || call.name == "delete_file")
    co_return std::string();
  // The checks read the tool's own result; a note the executor put in front of it stays first.
  const auto [note, own] = split_path_note(result);
  // A landed edit that no check found failing ends its tool's run of failures.
  bool check_failed = false;
  const auto settle = [&] {
    if (!check_failed && !tools::tool_output_signals_failure(result)) p.guards->record_check_pass(call.name);
  };
  EditCheck check{
      call.name,        call.args,
      std::string(own), edit_check_paths(tool_call_target_paths(call.name, call.args), p.in.worktree_root),
      p.core_request,   p.edit_identifiers};
  if (p.checkpoints)
    check.step_diff = [state = &p.checkpoints->state()](std::string_view text) {
      return gates::append_latest_step_diff(*state, text);
    };
  // Named before it is awaited: g++ 12 destroys the temporaries of a co_await expression twice.
  auto checking = p.in.ports.check_edit(std::move(check));
  checks::PostEditOutcome outcome = co_await std::move(checking);
  if (!outcome.checked) {
    settle();
    co_return std::string();
  }
  record_rust_checks(p, outcome.language_checks);
  for (const auto& failure : outcome.failures) p.guards->record_check_failure(call.name, failure);
  check_failed = !outcome.failures.empty();
  if (p.in.ports.benchmark_tests) {
    const bool benchmark_run = is_coding_benchmark_request(p.core_request);
    for (const auto& language : outcome.language_checks) {
      if (language.extension != "py" || language.failed) continue;
      auto testing = p.in.ports.benchmark_tests(language.path, benchmark_run);
      const std::optional<std::pair<bool, std::string>> bench = co_await std::move(testing);
      if (!bench) continue;
      outcome.warnings.push_back(bench->second);
      if (bench->first) {
        p.benchmark_passed =
            fmt::format("Benchmark tests passed for {}.\n{}", language.path.string(), bench->second);
        break;
      }
      outcome.failed = true;
      std::string failure = bench->second;
      if (p.checkpoints) {
        auto appending = p.checkpoints->with_latest_step_diff(std::move(failure));
        failure = co_await std::move(appending);
      }
      p.guards->record_check_failure(call.name, failure);
      check_failed = true;
    }
    std::string joined;
    for (const auto& w : outcome.warnings) joined += (joined.empty() ? "" : "\n") + w;
    if (!joined.empty())
      outcome.block = "[" + call.name + "] " + truncate_tool_output(own, false) + "\n" + joined;
  }
  settle();
  for (const auto& warning : outcome.warnings)
    code_log(p, fmt::format("[CodeTaskCheck] iter={} tool={} failed={} warning_head={}", p.iteration,
                            call.name, outcome.failed, clip_text_collapsed(warning, 200)));
  const std::string head = "[" + call.name + "] ";
  if (note.empty() || !outcome.block.starts_with(head)) co_return outcome.block;
  co_return head + std::string(note) + "\n" + outcome.block.substr(head.size());
}

// A path of a call inside the run's worktree (a relative one joined to it); none outside it, so
// nothing is read before the executor would accept the path.
std::optional<fs::path> path_in_worktree(const Phase& p, const std::string& raw) {
  if (raw.empty() || p.in.worktree_root.empty()) return std::nullopt;
  const std::vector<fs::path> inside = edit_check_paths({raw}, p.in.worktree_root);
  if (inside.empty()) return std::nullopt;
  return inside.front();
}

// Before a code task's first file write: the project's own tests once, so what already failed is
// known before anything changes.
asio::awaitable<void> project_test_baseline(Phase& p, const PendingCall& call) {
  static constexpr std::string_view kWriters[] = {"write_file",    "edit_file",         "str_replace",
                                                  "append_file",   "multi_edit",        "apply_patch",
                                                  "replace_lines", "insert_after_line", "delete_lines"};
  if (!p.kinds.code_task || p.project_baseline_taken ||
      std::ranges::find(kWriters, call.name) == std::end(kWriters))
    co_return;
  p.project_baseline_taken = true;
  const std::optional<fs::path> path = path_in_worktree(p, call.args.value("path", ""));
  if (!path || !p.in.ports.execute_tool) co_return;
  std::optional<branches::ProjectTestCommand> command;
  auto finding = off_loop(p, [&] {
    command = branches::discover_project_tests(*path, branches::collect_file_extensions({path->string()}));
  });
  co_await std::move(finding);
  // A setup found above the worktree is not this project's.
  if (!command || command->project_dir.lexically_normal()
                      .lexically_relative(p.in.worktree_root.lexically_normal())
                      .string()
                      .starts_with(".."))
    co_return;
  thinking(p,
           fmt::format("This project tests itself with `{}`. Running that first, so I know what was already "
                       "failing before I change anything.",
                       command->display));
  const branches::BashRunner bash = [&p](std::string line, fs::path folder,
                                         std::chrono::seconds limit) -> asio::awaitable<std::string> {
    json args = {{"command", "cd " + shell_single_quote(folder.string()) + " && " + line},
                 {"timeout_sec", limit.count()}};
    std::string out =
        co_await p.in.ports.execute_tool(std::string("bash"), std::move(args), std::string("operator"));
    co_return out;
  };
  auto running = branches::run_project_tests(*command, std::chrono::seconds(240), bash);
  const branches::ProjectTestRun run = co_await std::move(running);
  log::out(fmt::format("[project_tests] phases baseline command={} outcome={} failing={}", command->display,
                       branches::test_verdict_name(run.verdict), run.failed));
  thinking(p, branches::describe_tests_before_picture(run));
  if (run.verdict == branches::TestVerdict::passed) p.project_baseline_passing = true;
  if (run.verdict == branches::TestVerdict::failed) p.project_baseline_passing = false;
}

// A repair that turned the focused file back into what it was before the run's first change puts
// the reported defect back: the edit is rolled back and refused.
asio::awaitable<void> repair_guard(Phase& p, const std::pair<fs::path, std::string>& pre_edit,
                                   std::string& result) {
  const FocusedSource& focused = p.convergence.focused;
  if (!focused.baseline_path || !focused.baseline_content) co_return;
  const std::optional<fs::path> focused_path = path_in_worktree(p, focused.path);
  const std::optional<fs::path> baseline_path = path_in_worktree(p, *focused.baseline_path);
  if (!focused_path || *focused_path != pre_edit.first || baseline_path != focused_path) co_return;
  std::optional<std::string> now;
  std::string write_error;
  bool rolled_back = false;
  auto checking = off_loop(p, [&] {
    // Only an edit that changed the file, into its original form.
    now = read_whole_file(pre_edit.first);
    if (!now || *now == pre_edit.second || *now != *focused.baseline_content) return;
    std::ofstream out(pre_edit.first, std::ios::binary | std::ios::trunc);
    out << pre_edit.second;
    out.close();
    rolled_back = static_cast<bool>(out);
    if (!rolled_back) write_error = "the file could not be written";
  });
  co_await std::move(checking);
  if (!now || *now == pre_edit.second || *now != *focused.baseline_content) co_return;
  result = rolled_back
               ? "BLOCKED: this repair would restore the original baseline and leave the reported bug "
                 "unchanged. The "
                 "attempted edit was rolled back. Trace the value carried into the NEXT loop iteration and "
                 "persist "
                 "the updated state; do not merely rename an alias or restore the original line."
               : fmt::format(
                     "BLOCKED: this repair restored the original baseline instead of fixing the bug, and "
                     "rollback failed: {}. Preserve the current file and recover the actual state transition "
                     "before editing again.",
                     write_error);
}

// The output formats the request asks for, without their dots.
std::vector<std::string> requested_formats(std::string_view request) {
  std::vector<std::string> formats;
  for (const auto& ext : requested_output_extensions(request))
    if (ext.size() > 1) formats.push_back(text::ascii_lower(ext.starts_with('.') ? ext.substr(1) : ext));
  return formats;
}

CallScreenFacts call_screen_facts(const Phase& p) {
  const RequestRead read = p.run.request_read();
  return {.forbids_bash = p.kinds.forbids_bash,
          .named_tool_blocker = p.kinds.named_tool_blocker,
          .own_source = request_aims_at_own_source(p.in.request, read),
          .touched_files_empty = p.touched.empty() && p.run.written_files.size() == 0,
          .coding_benchmark = is_coding_benchmark_request(p.in.request),
          .desktop_task = p.kinds.desktop_task,
          .screen_look_only = p.kinds.screen_look_only,
          .builds_artifact =
              request_makes_deliverable(p.in.request, read) ||
              (!read.makes.empty() && read.makes != "words" && read.makes != "drive_this_computer"),
          .named_app_observed = p.named_app_observed,
          .app_terms = named_tool_words(p.in.request),
          .requested_formats = requested_formats(p.in.request)};
}

// One call of the model behind the guards: a refused call does not run and its refusal is its
// result; the checkpoint tools are answered here; a changing call takes the pre-write snapshot
// before it and a step commit after it. A failed call's reflexion goes to `reflexion`: it is told to
// the model under the result, and the result itself stays as the tool gave it.
asio::awaitable<std::string> guarded_call(Phase& p, const PendingCall& call, std::string& reflexion,
                                          std::string& checked) {
  // The task's own road: a refused call does not run and its refusal is its result.
  const CallScreenFacts facts = call_screen_facts(p);
  if (std::optional<CallRefusal> refused = screen_phase_call(facts, call.name, call.args)) {
    p.run.journal.add(refused->note);
    if (refused->counts) p.guards->add_blocked();
    co_return refused->result;
  }
  const gates::GuardScreen screen =
      p.guards->screen_one(call.name, call.args, p.verify.mutations, p.iteration, p.kinds.desktop_task);
  for (const auto& note : screen.run_notes) p.run.journal.add(note);
  if (screen.event) emit(p, *screen.event);
  if (screen.verdict == gates::GuardVerdict::block) co_return screened_result(screen, "");
  // The run's hooks: a denied call does not run; it is no blocked call of the run's count.
  if (std::optional<std::string> denied = hook_refusal(p.in.hooks, call.name, call.args)) {
    code_log(p, fmt::format("[CodeTaskHook] iter={} tool={} blocked: {}", p.iteration, call.name,
                            clip_text_collapsed(*denied, 200)));
    p.run.journal.add(fmt::format("Hook denied {}: {}", call.name, *denied));
    co_return screened_result(screen, "HOOK DENIED: " + *denied);
  }
  if (std::optional<CallRefusal> refused = screen_benchmark_oracle(facts, call.name, call.args)) {
    p.run.journal.add(refused->note);
    if (refused->counts) p.guards->add_blocked();
    co_return screened_result(screen, refused->result);
  }
  // An edit against a file that changed since the run saw it, or a repeat that cannot work, is
  // answered with the file's real state instead of running.
  std::optional<fs::path> edit_path =
      path_in_worktree(p, call.args.is_object() && call.args.contains("path") && call.args["path"].is_string()
                              ? call.args["path"].get<std::string>()
                              : std::string());
  // The look reads the file only where the executor would let the run read it: a secret file is
  // never shown in the call's place.
  if (edit_path && screen_tool_call("read_file", {{"path", edit_path->string()}}, p.in.request,
                                    p.run.worktree.has_value()))
    edit_path.reset();
  std::optional<std::string> corrected;
  auto screening = off_loop(p, [&] {
    corrected = screen_edit_arguments(p.edits, call.name, call.args, edit_path, p.kinds.code_task);
  });
  co_await std::move(screening);
  if (corrected) {
    if (gates::is_mutating_tool(call.name)) ++p.unrun_changing_calls;
    code_log(p, fmt::format("[CodeTaskRes] iter={} tool={} ok=false result_head={}", p.iteration, call.name,
                            clip_text_collapsed(*corrected, 200)));
    co_return screened_result(screen, *corrected);
  }
  std::string result;
  if (p.checkpoints && RunCheckpoints::is_checkpoint_tool(call.name)) {
    auto answering = p.checkpoints->run_tool(call.name, call.args, p.iteration);
    result = co_await std::move(answering);
    code_log(p, fmt::format("[CodeTaskRes] iter={} tool={} ok={} result_head={}", p.iteration, call.name,
                            !tools::tool_output_signals_failure(result), clip_text_collapsed(result, 200)));
    // A restore changed the files: what was verified before no longer stands.
    if (result.starts_with("[restore_checkpoint] Restored")) {
      if (p.verify.mutations < UINT64_MAX) ++p.verify.mutations;
      p.verify.verified_after_mutation = false;
      p.tests_green.reset();
    }
    co_return screened_result(screen, result);
  }
  auto picturing = project_test_baseline(p, call);
  co_await std::move(picturing);
  std::optional<std::pair<fs::path, std::string>> pre_edit;
  if ((p.turn_modes.post_verification_repair || p.turn_modes.semantic_review) &&
      (call.name == "edit_file" || call.name == "apply_patch"))
    if (auto path = path_in_worktree(p, call.args.value("path", ""))) {
      std::optional<std::string> content;
      auto reading = off_loop(p, [&] { content = read_whole_file(*path); });
      co_await std::move(reading);
      if (content) pre_edit.emplace(*path, std::move(*content));
    }
  std::optional<std::string> snapshot;
  if (p.checkpoints) {
    auto taking = p.checkpoints->before_call(call.name);
    snapshot = co_await std::move(taking);
  }
  const uint64_t mutations_before = p.verify.mutations;
  const size_t written_before = p.run.written_files.size();
  auto calling = run_one_call(p, call);
  result = co_await std::move(calling);
  if (std::optional<std::string> replaced = post_hook_result(p.in.hooks, call.name))
    result = std::move(*replaced);
  p.ran_this_iteration += call.name + " " + call.args.dump() + "\n" + result + "\n";
  if (pre_edit) {
    auto guarding = repair_guard(p, *pre_edit, result);
    co_await std::move(guarding);
  }
  // What the run now knows of the file, after a rollback of the repair guard too.
  {
    bool progressed = false;
    auto recording = off_loop(p, [&] {
      progressed = record_edit_outcome(p.edits, call.name, call.args, edit_path, result,
                                       p.verify.mutations != mutations_before,
                                       p.run.written_files.size() > written_before, p.kinds.code_task);
    });
    co_await std::move(recording);
    if (progressed) p.last_progress_iteration = p.iteration;
  }
  // A landed edit's checks decide whether its tool's run of failures ends.
  const bool checks_follow =
      p.in.ports.check_edit && is_file_mutating_tool(call.name) && call.name != "delete_file";
  reflexion = p.guards->record_result(call.name, result, checks_follow).value_or("");
  p.guards->count_held_for_approval(call.name, result);
  // The step commit comes first, so that a failing check's step diff shows this very edit; the
  // checks read the tool's own result, before the checkpoint lines join it.
  std::optional<std::string> step;
  if (p.checkpoints && !tools::tool_output_signals_failure(result)) {
    auto committing = p.checkpoints->after_call(call.name, p.iteration);
    step = co_await std::move(committing);
  }
  auto checking = check_edit(p, call, result);
  checked = co_await std::move(checking);
  if (step) {
    result += "\n" + *step;
    if (!checked.empty()) checked += "\n" + *step;
  }
  if (snapshot) {
    result = *snapshot + "\n" + result;
    // The checked block keeps the tool's name first, as the model reads every block.
    const std::string head = "[" + call.name + "] ";
    if (checked.starts_with(head))
      checked = head + *snapshot + "\n" + checked.substr(head.size());
    else if (!checked.empty())
      checked = *snapshot + "\n" + checked;
  }
  if (!checked.empty()) checked = screened_result(screen, checked);
  co_return screened_result(screen, result);
}

// After an iteration's calls: too many refused calls end the phase, as failed when required files
// are still missing or a code task is stuck, as completed for another task.
asio::awaitable<std::optional<ExecuteOutcome>> blocked_call_exit(Phase& p) {
  if (!p.guards || p.guards->blocked() < p.limits.blocked_call_limit) co_return std::nullopt;
  std::vector<std::string> missing;
  for (const auto& name : requested_files_excluding_libraries(p.core_request)) {
    std::error_code ec;
    if (!fs::exists(resolve_in_worktree(p, name), ec)) missing.push_back(name);
  }
  gates::BlockedCallDecision decision =
      gates::blocked_call_check(p.guards->blocked(), p.limits.blocked_call_limit, p.iteration, missing,
                                p.kinds.code_task, p.verify.saw_mutation);
  if (decision.end == gates::BlockedCallEnd::ask_ship_gate) {
    // A code task with changes: the ship gate may still have something to tell the model, which
    // clears the count and goes on.
    auto gating = run_ship_gate(p);
    if (std::optional<std::string> message = co_await std::move(gating)) {
      p.guards->clear_blocked();
      log::out(fmt::format("[CodeTaskRes] iter={} tool=ship_gate ok=false result_head={}", p.iteration,
                           clip_text_collapsed(*message, 200)));
      emit(p, {{"type", "tool_result"}, {"tool", "ship_gate"}, {"result", *message}});
      p.messages.push_back({{"role", "user"}, {"content", *message}});
      co_return std::nullopt;
    }
    decision = gates::blocked_calls_without_ship_gate(p.guards->blocked(), p.iteration);
  }
  if (decision.end == gates::BlockedCallEnd::go_on) co_return std::nullopt;
  if (decision.log_line) log::out(*decision.log_line);
  p.run.record_stall_reason(decision.stall_reason);
  co_return end(p,
                decision.end == gates::BlockedCallEnd::completed ? ExecuteEnd::completed : ExecuteEnd::failed,
                decision.text);
}

// The run's resume row as the phase leaves it: what is already made, the todo list (or the plan)
// and the iterations so far. Blocking database work.
void keep_resume_state(const Phase& p, const std::string& status, const std::string& lead) {
  if (!p.in.ports.database) return;
  std::string files;
  for (const auto& f : p.touched) files += (files.empty() ? "" : ", ") + f;
  const std::string plan = todo_resume_text(p.todo);
  db::ResumeCheckpoint row{
      .task_hash = operator_resume_key(p.run.account_id, p.run.core_request),
      .task = p.in.request,
      .phase = "execute",
      .findings = p.in.findings,
      .plan = plan.empty() ? p.in.plan : plan,
      .iterations = p.in.shared_iterations ? p.in.shared_iterations->load() : p.iteration,
      .notes = files.empty() ? std::string() : lead + files,
      .status = status};
  if (p.run.conversation_id >= 1) row.conversation_id = p.run.conversation_id;
  (void)db::save_operator_resume_state(*p.in.ports.database, row);
}

// Every third iteration the resume row records where the phase stands.
asio::awaitable<void> periodic_resume_state(Phase& p) {
  if (!p.in.ports.database || p.iteration == 0 || p.iteration % 3 != 0) co_return;
  auto keeping = off_loop(p, [&p] {
    keep_resume_state(p, "active", "Files already created (do NOT recreate, only finish what remains): ");
  });
  co_await std::move(keeping);
}

// The request's rename is met in the worktree: the old name gone, the new one there, and every
// Python file compiles (in memory, by one run of the interpreter in the sandbox: no bytecode lands).
asio::awaitable<bool> rename_contract_met(Phase& p) {
  if (!p.rename || p.in.worktree_root.empty()) co_return false;
  std::vector<fs::path> files;
  bool renamed = false;
  auto reading = off_loop(p, [&p, &files, &renamed] {
    files = rename_contract_files(p.in.worktree_root);
    renamed = rename_text_satisfied(*p.rename, files);
  });
  co_await std::move(reading);
  if (!renamed) co_return false;
  std::string command = "PYTHONDONTWRITEBYTECODE=1 " + python_word(p.env) +
                        " -B -I -c 'import sys\nfor f in sys.argv[1:]: compile(open(f, \"rb\").read(), f, "
                        "\"exec\")'";
  for (const auto& file : files)
    command += " " + shell_single_quote(fs::relative(file, p.in.worktree_root).generic_string());
  auto compiling = run_tests(p, command, 60);
  const TestRun compiled = co_await std::move(compiling);
  co_return compiled.passed;
}

// A rename task whose old name is gone, whose new name is there and whose Python files compile is
// done: the phase ends without waiting for the model to say so.
asio::awaitable<std::optional<ExecuteOutcome>> rename_contract_end(Phase& p) {
  if (!p.kinds.code_task || !p.verify.saw_mutation || !p.rename) co_return std::nullopt;
  auto checking = rename_contract_met(p);
  if (!co_await std::move(checking)) co_return std::nullopt;
  log::out(fmt::format("[CodeTaskEnd] iter={} reason=rename_contract_verified_precomplete files={}",
                       p.iteration, written_list(p.verify.written)));
  thinking(p,
           "Rename contract is objectively satisfied; stopping instead of waiting for extra confirmation.");
  co_return end(p, ExecuteEnd::completed, std::string(kRenameVerified));
}

// The step boundary: a chat reply or the person's chat priority pauses the phase here.
asio::awaitable<void> step_boundary_pause(Phase& p) {
  PausePorts ports{.should_yield = p.in.ports.should_yield,
                   .database = p.in.ports.database,
                   .blocking = p.in.ports.run_blocking,
                   .env = &p.env,
                   .emit = [&p](json event) { emit(p, std::move(event)); },
                   .keep_resume =
                       [&p](std::string status, std::string) {
                         keep_resume_state(p, status,
                                           "Files already created or changed before chat-priority yield: ");
                       }};
  auto pausing = pause_for_chat(ports, p.run, p.iteration, p.checkpoints ? &*p.checkpoints : nullptr);
  co_await std::move(pausing);
}

// What the person sent while the phase works joins the transcript before the model is asked.
void take_person_updates(Phase& p) {
  if (!p.in.ports.take_inbox) return;
  kernel::fold_inbox_updates(p.messages, p.in.ports.take_inbox(),
                             [&p](json event) { emit(p, std::move(event)); });
}

// An implementation task that keeps only reading is pushed toward an edit: the guard's nudge joins
// the iteration's notes, its escalation is shown and logged.
std::optional<std::string> mutation_progress(Phase& p, const std::vector<PendingCall>& calls,
                                             const std::vector<std::string>& blocks) {
  const RequestRead read = p.run.request_read();
  const bool own_source = checks::is_own_source_repo_task(p.in.request, read);
  std::string evidence;
  for (const auto& block : blocks) evidence += (evidence.empty() ? "" : "\n") + block;
  const gates::MutationProgressStep step = p.progress.step(
      {.iteration = p.iteration,
       .calls = calls.size(),
       .all_read_only = std::ranges::all_of(calls, [](const PendingCall& c) { return is_read_only(c.name); }),
       .touched_files_empty = p.touched.empty() && p.run.written_files.size() == 0,
       .applies = p.kinds.code_task || own_source,
       .own_source = own_source,
       .aims_at_own_checkout = own_source && request_aims_at_own_source(p.in.request, read),
       .last_evidence = truncate_tool_output(evidence, false)});
  for (const auto& line : step.log_lines) log::out(line);
  for (const auto& event : step.events) emit(p, event);
  for (const auto& note : step.run_notes) p.run.journal.add(note);
  return step.pending_text;
}

// The iteration's calls as the steerer reads them: the newest six action lines and the head of the
// results the model reads.
void remember_calls(Phase& p, const std::vector<PendingCall>& calls, const std::vector<std::string>& blocks) {
  std::vector<std::pair<std::string, json>> named;
  for (const auto& c : calls) named.emplace_back(c.name, c.args);
  record_recent_actions(p.recent_calls, named, blocks);
  p.latest_output = results_snapshot(blocks);
}

// The build steerer's suggestion, its path kept only when it fits the run's files.
asio::awaitable<std::optional<kernel::SteerSuggestion>> ask_steer(Phase& p, std::string detail) {
  if (!p.in.ports.steer || !kernel::agentic_steer_enabled(p.env)) co_return std::nullopt;
  kernel::SteerInput in{.request = p.core_request,
                        .files = p.run.written_files.snapshot(),
                        .steps = p.recent_calls,
                        .last_detail = std::move(detail),
                        .session_id = p.run.run_id};
  auto asking = p.in.ports.steer(std::move(in));
  std::optional<kernel::SteerSuggestion> steer = co_await std::move(asking);
  if (steer && steer->path)
    steer->path = kernel::match_tool_path_to_files(*steer->path, p.run.written_files.snapshot(),
                                                   p.core_request, p.recent_calls);
  co_return steer;
}

// At an iteration's top, after six steps without verified progress (and six since it last asked):
// the steerer's suggestion is told to the model.
asio::awaitable<void> watchdog_steer(Phase& p) {
  if (p.stalled_for < 6 || p.iteration < saturating_add(p.last_steer_iteration, 6) || !p.in.ports.steer ||
      !kernel::agentic_steer_enabled(p.env))
    co_return;
  p.last_steer_iteration = p.iteration;
  auto asking = ask_steer(p, p.latest_output);
  std::optional<kernel::SteerSuggestion> steer = co_await std::move(asking);
  if (!steer) {
    code_log(p, fmt::format("[CodeTaskDbg] iter={} watchdog steer returned None (lane/parse failure)",
                            p.iteration));
    co_return;
  }
  code_log(p, fmt::format("[CodeTaskDbg] iter={} watchdog steer: {} {}", p.iteration, steer->name,
                          steer->path.value_or("")));
  p.messages.push_back(
      {{"role", "user"},
       {"content",
        fmt::format("STEER (from the build watchdog — no verified progress for {} steps): {} Suggested "
                    "next tool: {}{}. If your last call kept failing with the same error, do NOT "
                    "repeat it — use write_file with the COMPLETE corrected file.",
                    p.stalled_for, steer->say, steer->name, steer->path ? " on " + *steer->path : "")}});
}

// After an iteration's calls: the progress monitor's trace and check. Its guidance joins the notes
// and makes the phase step back (a side call to the run's model) for a reflection and, a few times
// per phase, a fresh stall budget; its first hard stop is the escalation told after the results,
// the next ends the phase. A run ended this way is not done, so it ends as failed.
struct ProgressWatch {
  std::optional<std::string> escalation;
  std::optional<ExecuteOutcome> ended;
};
asio::awaitable<ProgressWatch> watch_progress(Phase& p, const std::vector<PendingCall>& calls,
                                              const std::vector<std::string>& blocks,
                                              std::vector<std::string>& notes) {
  ProgressWatch out;
  file_progress_hook(p);
  std::vector<MonitoredCall> watched;
  for (const auto& c : calls) watched.push_back({c.name, c.args});
  std::string result_text;
  for (size_t i = 0; i < blocks.size(); ++i) result_text += (i ? "\n---\n" : "") + blocks[i];
  MonitorVerdict v = check_iteration_progress(p.monitor, p.iteration, watched, result_text, p.touched);
  if (v.record) {
    const std::string receipt = v.record->dump();
    log::out(
        fmt::format("[OperatorCortex] iteration {}: {}", p.iteration, clip_text_collapsed(receipt, 500)));
    emit(p, {{"type", "op_cortex"}, {"receipt", *v.record}});
    if (p.in.ports.remember)
      p.in.ports.remember(
          "lessons", fmt::format("SIVO Cortex repair receipt for '{}': {}",
                                 clip_text_collapsed(p.core_request, 96), clip_text_collapsed(receipt, 620)));
  }
  if (v.hard_stop) {
    p.run.journal.add(*v.hard_stop);
    if (v.end_text) {
      thinking(p, *v.hard_stop + " Ending the run honestly.");
      p.run.record_stall_reason("cortex_hard_stop");
      out.ended = end(p, ExecuteEnd::failed, *v.end_text);
      co_return out;
    }
    thinking(p, *v.escalation);
    out.escalation = std::move(v.escalation);
  }
  if (!v.guidance) co_return out;
  notes.push_back(*v.guidance);
  if (!p.in.ports.step_back) co_return out;
  Result<json> reply =
      co_await p.in.ports.step_back(strategist_request(p.in.model, p.core_request, p.run.journal.snapshot()));
  std::optional<std::string> reflection = reply ? reflection_note(*reply) : std::nullopt;
  if (!reply) log::out(fmt::format("[OperatorCortex] step back failed: {}", reply.error().message));
  if (reflection) {
    thinking(p, "Stepping back — researching and rethinking the approach");
    notes.push_back(std::move(*reflection));
    if (const uint32_t limit = replan_limit(p.in.has_required_outputs); p.replans < limit) {
      ++p.replans;
      p.last_progress_iteration = p.iteration;
      thinking(p, fmt::format("Re-plan {}/{}: fresh budget for the new approach", p.replans, limit));
    }
  }
  // The steerer's suggestion for the new approach joins the notes, with the guard notes as detail.
  std::string guard_log;
  for (size_t i = 0; i < notes.size(); ++i) guard_log += (i ? " | " : "") + notes[i];
  auto steering = ask_steer(p, std::move(guard_log));
  if (std::optional<kernel::SteerSuggestion> steer = co_await std::move(steering)) {
    const bool touched_path =
        steer->path && std::ranges::any_of(p.touched, [&](const std::string& f) {
          return f == *steer->path || fs::path(f).filename() == fs::path(*steer->path).filename();
        });
    notes.push_back(fmt::format("STEER (from the build watchdog): {} Suggested next tool: {}{}{}.",
                                steer->say, steer->name, touched_path ? " on " : "",
                                touched_path ? *steer->path : ""));
  }
  co_return out;
}

// The turn's head: a transcript past its budget folds into one note, every call with its result.
void fold_context(Phase& p) {
  // Large results a later one made obsolete go first: an older read of a file, an older whole file.
  if (auto active = fold_superseded_turns(p.messages, p.touched, p.in.plan)) {
    log::out(fmt::format("[Operator] context folded at iter {} reason=superseded-large-turns active_chars={}",
                         p.iteration, *active));
    emit(p, {{"type", "op_thinking"},
             {"label", "Folded superseded large context while preserving the latest file state."},
             {"reason", "superseded-large-turns"},
             {"active_chars", *active}});
  }
  const kernel::CompactionBudgetSource source =
      p.in.ports.compaction_source ? p.in.ports.compaction_source() : kernel::CompactionBudgetSource{};
  fold_long_transcript(p.messages, p.core_request, p.touched, p.env, source, p.run, p.iteration,
                       [&p](json event) { emit(p, std::move(event)); });
  // Still too long for the window: the middle turns become one summary.
  if (compress_middle_turns(p.messages, context_token_limit(p.env, source)))
    log::out(fmt::format("[Operator] middle turns compressed at iter {} -> {} messages", p.iteration,
                         p.messages.size()));
  emit(p, context_usage_event(p.messages, p.env, source, p.iteration));
}

// The fixed beats of a long loop: a heartbeat every tenth iteration, a recap asked every fourth.
void progress_beats(Phase& p, uint64_t elapsed_secs) {
  if (auto beat = heartbeat_event(p.iteration, elapsed_secs)) emit(p, std::move(*beat));
  if (auto recap = section_summary_request(p.iteration)) {
    code_log(p, fmt::format("[CodeTaskDbg] section_summary_checkpoint iter={}", p.iteration));
    p.messages.push_back({{"role", "user"}, {"content", std::move(*recap)}});
  }
}

// The prose a reply writes before its call is the step's narration.
void narrate(Phase& p, const std::string& reply) {
  if (auto prose = extract_narration(reply))
    if (auto event = narration_event(*prose)) emit(p, std::move(*event));
}

// A code task's reply that says why before it writes a file keeps that decision in the task's
// ledger, where later turns and runs of the task read it. (The prose is what comes before the
// reply's first written call: the node gives a native reply's content as its calls' text.)
void record_decision(Phase& p, const std::string& reply, const std::vector<PendingCall>& calls) {
  if (!p.kinds.code_task || !p.in.ports.database || p.in.goal_root_hash.empty()) return;
  const std::optional<std::string> prose = extract_narration(reply);
  if (!prose) return;
  std::vector<std::string> names;
  for (const auto& c : calls) names.push_back(c.name);
  if (auto decision = narrated_decision(*prose, names))
    record_ledger_entry(*p.in.ports.database, p.in.goal_root_hash, "decision", *decision, std::nullopt,
                        std::nullopt, std::nullopt);
}

// What the convergence step decided for the coming turn.
struct ConvergenceTurn {
  TurnModes modes;
  std::vector<std::string> messages;        // user messages that join this turn only
  std::optional<PendingCall> harness_call;  // the test the phase runs in place of a model turn
  std::string reply_text;                   // the turn's text when the phase runs the test
  std::optional<ExecuteOutcome> ended;      // the review did not converge
};

VerificationView verification_view(const Phase& p) {
  return {.code_task = p.kinds.code_task,
          .read_only_streak = p.progress.streak(),
          .saw_mutation = p.verify.saw_mutation,
          .verified_after_mutation = p.verify.verified_after_mutation,
          .verification_unavailable = p.verify.verification_unavailable,
          .mutations = p.verify.mutations};
}

// Before the model turn of a code task: the modes the verification state gives, and the one
// thing each asks for (the harness's own test, an edit-only turn, a repair-only turn, a review of
// the exact patch; the fourth review ends the run).
asio::awaitable<ConvergenceTurn> convergence_step(Phase& p) {
  ConvergenceTurn out;
  out.modes = convergence_turn_modes(p.convergence, verification_view(p));
  const TurnModes& m = out.modes;
  // A request that forbids the shell never gets the harness's shell call: its screen would refuse
  // it at every turn until the refused calls ended the run.
  if (m.repair_only && !m.tested_after_last_change && !p.kinds.forbids_bash) {
    const bool baseline_passing = p.project_baseline_passing.value_or(false) ||
                                  (p.baseline && p.baseline->failed.empty() && !p.baseline->passed.empty());
    const fs::path root = p.in.worktree_root;
    const FindsProjectTests finds = finds_unvetoed_project_tests(root);
    const std::string pytest =
        "PYTHONDONTWRITEBYTECODE=1 " + python_word(p.env) + " -B -m pytest -q --tb=short -p no:cacheprovider";
    if (auto command = convergence_test_command(p.verify.written, p.core_request, root, pytest,
                                                baseline_passing, finds)) {
      log::out(fmt::format("[OperatorMutationGuard] iteration {}: harness-selected convergence test: {}",
                           p.iteration, *command));
      thinking(p, fmt::format("The patch is still unverified; running `{}` now instead of inspecting again.",
                              *command));
      out.reply_text = "Harness-selected convergence test: " + *command;
      out.harness_call =
          PendingCall{"harness_convergence_test", "bash", json{{"command", *command}, {"timeout_sec", 180}}};
      co_return out;
    }
  }
  if (m.mutation_only) {
    out.messages.push_back(mutation_turn_message(p.progress.streak(), p.convergence.focused));
    log::out(fmt::format(
        "[OperatorMutationGuard] iteration {}: mutation-only native tool turn after {} read-only iterations; "
        "focused_path={}",
        p.iteration, p.progress.streak(), p.convergence.focused.path));
    thinking(p, "enough focused source evidence; forcing a concrete edit instead of another inspection");
  }
  if (m.post_verification_repair) {
    out.messages.push_back(repair_turn_message(p.convergence.test_environment_unavailable,
                                               p.convergence.focused, p.convergence.last_test_output));
    log::out(fmt::format(
        "[OperatorMutationGuard] iteration {}: repair-only native tool turn after failed convergence test",
        p.iteration));
    thinking(p, "The behavioral check did not pass; forcing a targeted source correction.");
  }
  if (m.semantic_review) {
    if (p.convergence.review_attempts >= kMaxSemanticReviews) {
      thinking(p, semantic_review_gave_up_text());
      p.run.record_stall_reason("semantic_review_not_converged");
      out.ended = end(p, ExecuteEnd::failed, semantic_review_gave_up_text());
      co_return out;
    }
    const uint32_t attempt = ++p.convergence.review_attempts;
    const FocusedSource& focused = p.convergence.focused;
    std::optional<std::string> current;
    std::optional<std::string> findings;
    if (focused.baseline_path && *focused.baseline_path == focused.path) {
      auto reading = off_loop(p, [&] { current = read_whole_file(resolve_in_worktree(p, focused.path)); });
      co_await std::move(reading);
      if (current)
        findings = source_sanity_findings(p.core_request, focused.path, focused.baseline_content.value_or(""),
                                          *current);
    }
    const std::string diff = semantic_review_diff(focused, current, "the file could not be read");
    out.messages.push_back(semantic_review_message(attempt, findings, focused.path, diff));
    thinking(p,
             fmt::format("The verifier is unavailable; reviewing the exact target patch before accepting it "
                         "({}/{}).",
                         attempt, kMaxSemanticReviews));
  }
  co_return out;
}

// A reply whose calls came without narration gets one intent sentence per call: written by a
// small model call when the run shows its events, else taken from each call's own "_i".
asio::awaitable<void> narrate_calls(Phase& p, const std::vector<PendingCall>& calls, const std::string& text,
                                    bool native) {
  if (calls.empty() || extract_narration(text) || (native && !text::trim(text).empty())) co_return;
  std::vector<std::pair<std::string, json>> named;
  for (const auto& c : calls) named.emplace_back(c.name, c.args);
  std::vector<std::string> sentences;
  if (p.run.events && p.in.ports.narrate_calls) {
    auto writing =
        model_intent_sentences(p.in.ports.narrate_calls, p.in.model, p.core_request, std::move(named));
    sentences = co_await std::move(writing);
  } else {
    sentences = argument_intent_sentences(named);
  }
  for (const auto& sentence : sentences)
    if (auto event = narration_event(sentence)) emit(p, std::move(*event));
}

// What the idle rule of a code task decided at an iteration's top.
struct IdleStep {
  bool next_iteration = false;  // a correction went to the model: the iteration starts again
  std::optional<ExecuteOutcome> ended;
};

// The idle rule of a code task: a verified change whose completion was attempted ends the phase
// after a few iterations that change nothing (once the ship gate has nothing to say), instead of
// churning on a task already solved; a change nothing verified, after eight iterations without
// progress, is checked by the phase itself, and the model gets the exact failure or the run
// wraps up.
asio::awaitable<IdleStep> idle_rule(Phase& p) {
  IdleStep step;
  if (!p.kinds.code_task) co_return step;
  if (p.verify.mutations != p.idle_mutations_seen) {
    p.idle_mutations_seen = p.verify.mutations;
    p.idle_count = 0;
    co_return step;
  }
  if (p.verify.verified_after_mutation && p.verify.completion_attempted) {
    p.idle_count = saturating_add(p.idle_count, 1);
    if (p.idle_count < p.limits.verified_idle_max) co_return step;
    auto gating = run_ship_gate(p);
    if (std::optional<std::string> correction = co_await std::move(gating)) {
      p.idle_count = 0;
      emit(p, {{"type", "tool_result"}, {"tool", "ship_gate"}, {"result", *correction}});
      log::out(fmt::format("[CodeTaskRes] iter={} tool=ship_gate ok={} result_head={}", p.iteration,
                           !tools::tool_output_signals_failure(*correction),
                           clip_text_collapsed(*correction, 200)));
      p.messages.push_back({{"role", "user"}, {"content", std::move(*correction)}});
      step.next_iteration = true;
      co_return step;
    }
    log::out(fmt::format("[CodeTaskEnd] iter={} reason=verified_convergence idle_turns={} files={}",
                         p.iteration, p.idle_count, written_list(p.verify.written)));
    thinking(
        p, "Deliverable is written and verified; stopping instead of churning on an already-satisfied task.");
    step.ended =
        end(p, ExecuteEnd::completed,
            p.verify.verification_unavailable
                ? "Implementation complete (deliverable written); verification could not run "
                  "independently, but the model attempted completion and the run converged — "
                  "stopped instead of looping."
                : "Verified code task complete: the deliverable was written and passed verification; "
                  "stopped after it was solved instead of churning on an already-satisfied task.");
    co_return step;
  }
  const bool due = !p.last_finisher_iteration || p.iteration >= saturating_add(*p.last_finisher_iteration, 8);
  if (p.stalled_for < 8 || p.verify.written.empty() || !p.verify.saw_mutation ||
      p.verify.verified_after_mutation || !due)
    co_return step;
  p.last_finisher_iteration = p.iteration;
  auto checking = code_task_harness(p);
  const TestRun harness = co_await std::move(checking);
  emit(p, {{"type", "tool_result"},
           {"tool", "finisher_harness"},
           {"result", tools::format_tool_result_for_model(harness.report)}});
  if (harness.passed) {
    thinking(p, "The written files pass verification — wrapping up instead of looping.");
    p.verify.verified_after_mutation = true;
    p.verify.completion_attempted = true;
    p.tests_green = true;
    // The next iteration's idle check ends the run, unless the ship gate finds something.
    p.idle_count = p.limits.verified_idle_max;
    co_return step;
  }
  p.messages.push_back(
      {{"role", "user"},
       {"content", "FINISHER CHECK (system-run verification of your written files) FAILED:\n" +
                       providers::truncate_feedback_middle(harness.report, 900) +
                       "\nFix exactly this failure in the named file(s) with edit_file/write_file, then call "
                       "task_complete."}});
  co_return step;
}

// The current run-plan item against what the iteration did. An iteration that changed something
// and showed a failure splits the item into smaller unchecked children, worked next. A change
// without a failure passes the item only when it stands verified at the end of the step: in a code
// task that is a passing test run after the last change, since a change that merely raised no error
// is no evidence that the item is done, and a plan whose items all pass ends the phase.
asio::awaitable<std::optional<ExecuteOutcome>> judge_plan_item(Phase& p,
                                                               const std::vector<PendingCall>& calls,
                                                               const std::vector<std::string>& blocks,
                                                               size_t touched_before) {
  if (!p.plan || !p.current_item) co_return std::nullopt;
  // A file-changing call that was answered in its place (its file shown first) changed nothing.
  const auto changing = static_cast<size_t>(
      std::ranges::count_if(calls, [](const PendingCall& c) { return gates::is_mutating_tool(c.name); }));
  const bool acted = p.touched.size() > touched_before || changing > p.unrun_changing_calls;
  std::string joined;
  for (size_t i = 0; i < blocks.size(); ++i) joined += (i ? "\n---\n" : "") + blocks[i];
  const bool failed = joined.find("✗") != std::string::npos || has_failure_lines(joined);
  // A step that changed nothing splits nothing; it passes the item only when the item's earlier
  // change is what its green test run verified.
  const bool verified_later = !acted && !failed && p.kinds.code_task && p.verify.verified_after_mutation &&
                              p.item_changed_unverified == p.current_item->id;
  if (!acted && !verified_later) co_return std::nullopt;
  const std::string item_label = clip_text_collapsed(p.current_item->desc, 90);
  auto told = [&p](const std::vector<RunPlanItem>& items, const char* key, const std::string& label) {
    emit(p, {{"type", "op_run_plan"},
             {"path", p.plan->path().string()},
             {"passed", count_passed_plan_items(items)},
             {"total", items.size()},
             {"done", run_plan_all_passed(items)},
             {key, p.current_item->id},
             {"label", label}});
  };
  if (failed) {
    p.item_changed_unverified.reset();
    Result<std::vector<RunPlanItem>> split =
        p.plan->decompose(p.current_item->id, "verification gate rejected current run-plan item",
                          max_decomposition_depth(p.env));
    if (!split) {
      emit(p, {{"type", "op_error"}, {"error", split.error().message}});
      ExecuteOutcome out = end(p, ExecuteEnd::failed, split.error().message);
      out.ends_run = run_plan_item_depth(*p.current_item) >= max_decomposition_depth(p.env);
      co_return out;
    }
    told(*split, "decomposed",
         fmt::format(
             "Verification rejected `{}`; appended smaller unchecked sub-items instead of retrying the "
             "same item.",
             item_label));
    p.messages.push_back({{"role", "user"},
                          {"content",
                           "The current persistent-plan item failed objective verification. It has been "
                           "decomposed into smaller "
                           "unchecked sub-items in .sivo/plan.json. Work the first actionable child item "
                           "next; do not retry the "
                           "failed parent directly."}});
    co_return std::nullopt;
  }
  if (p.kinds.code_task && !p.verify.verified_after_mutation) {
    p.item_changed_unverified = p.current_item->id;
    co_return std::nullopt;
  }
  p.item_changed_unverified.reset();
  Result<std::vector<RunPlanItem>> marked = p.plan->mark_passed(p.current_item->id);
  if (!marked) {
    emit(p, {{"type", "op_error"}, {"error", marked.error().message}});
    co_return end(p, ExecuteEnd::failed, marked.error().message);
  }
  told(*marked, "flipped", "Persistent plan item passed: " + item_label);
  co_return std::nullopt;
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
  const uint32_t max_depth = max_decomposition_depth(p.env);
  Result<std::vector<RunPlanItem>> split =
      p.plan->decompose(item->id, "no-progress sub-window on current run-plan item", max_depth);
  if (!split) {
    const StallSplit how = failed(split.error().message);
    ended->ends_run = run_plan_item_depth(*item) >= max_depth;
    return how;
  }
  emit(p, {{"type", "op_run_plan"},
           {"path", p.plan->path().string()},
           {"passed", count_passed_plan_items(*split)},
           {"total", split->size()},
           {"done", run_plan_all_passed(*split)},
           {"decomposed", item->id},
           {"label", fmt::format("No verified progress on `{}`; decomposed that item into smaller unchecked "
                                 "sub-items.",
                                 clip_text_collapsed(item->desc, 90))}});
  p.last_progress_iteration = p.iteration;
  return StallSplit::split;
}

asio::awaitable<ExecuteOutcome> run_loop(Phase& p) {
  // The wall clock leaves out the time the run waited for the person or a chat reply.
  const auto since_start = [&p] {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - p.in.run_started)
                             .count();
    const uint64_t paused = p.run.paused_ms.load();
    const uint64_t worked =
        elapsed > 0 && static_cast<uint64_t>(elapsed) > paused ? static_cast<uint64_t>(elapsed) - paused : 0;
    return worked / 1000;
  };
  while (true) {
    // Loop-top checks and exits: the limits first, then a met rename, the pause (which knows the
    // files changed so far) and the cancel.
    file_progress_hook(p);
    p.stalled_for = p.iteration > p.last_progress_iteration ? p.iteration - p.last_progress_iteration : 0;
    co_await watchdog_steer(p);
    if (p.kinds.code_task && p.stalled_for >= 8 && (!p.probed || p.iteration >= p.probe_iteration + 8)) {
      if (auto summary = co_await early_verified_finish(p)) {
        log::out(fmt::format("[CodeTaskEnd] iter={} reason=early_verified_floor stalled_for={}", p.iteration,
                             p.stalled_for));
        thinking(
            p, "The requested files exist and verify green — finishing now instead of continuing to churn.");
        co_return end(p, ExecuteEnd::finished_early, *summary);
      }
    }
    if (p.iteration >= p.limits.max_iterations) {
      code_log(p, fmt::format("[CodeTaskEnd] iter={} reason=absolute_iteration_ceiling ceiling={}",
                              p.iteration, p.limits.max_iterations));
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
      if (split == StallSplit::split) continue;
      // A stalled code task that changed files is first held to the ship gate: its correction is
      // progress, and the model gets it in place of the end.
      if (p.kinds.code_task && p.verify.saw_mutation) {
        auto gating = run_ship_gate(p);
        if (std::optional<std::string> correction = co_await std::move(gating)) {
          p.last_progress_iteration = p.iteration;
          emit(p, {{"type", "tool_result"}, {"tool", "ship_gate"}, {"result", *correction}});
          p.messages.push_back({{"role", "user"}, {"content", std::move(*correction)}});
          continue;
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
    if (since_start() > p.limits.wall_secs) {
      code_log(p, fmt::format("[CodeTaskEnd] iter={} reason=total_timeout", p.iteration));
      co_return end(p, ExecuteEnd::timed_out, "");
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

    // The run-state note, from the second turn on.
    if (p.iteration >= 2) {
      const uint32_t k =
          p.iteration > p.last_progress_iteration ? p.iteration - p.last_progress_iteration : 0;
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

    // The persistent run plan.
    std::string plan_block;
    p.current_item.reset();
    if (p.plan) {
      auto synced = p.plan->sync();
      if (!synced) {
        emit(p, {{"type", "op_error"}, {"error", synced.error().message}});
        co_return end(p, ExecuteEnd::failed, synced.error().message);
      }
      if (*synced) {
        const auto& items = **synced;
        json shown = json::array();
        for (const auto& item : items)
          shown.push_back({{"id", item.id},
                           {"desc", item.desc},
                           {"passes", item.passes},
                           {"checks", item.checks},
                           {"notes", item.notes ? json(*item.notes) : json(nullptr)}});
        emit(p, {{"type", "op_run_plan"},
                 {"path", p.plan->path().string()},
                 {"passed", count_passed_plan_items(items)},
                 {"total", items.size()},
                 {"done", run_plan_all_passed(items)},
                 {"items", std::move(shown)}});
        if (run_plan_all_passed(items)) {
          std::string closing = fmt::format("Persistent run plan complete: {}/{} item(s) passed.",
                                            count_passed_plan_items(items), items.size());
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
        if (const size_t passed = count_passed_plan_items(items); passed > p.best_plan_passed) {
          p.best_plan_passed = passed;
          p.last_progress_iteration = p.iteration;
        }
        p.current_item = current_run_plan_item(items);
        plan_block = run_plan_block(items);
      }
    }

    co_await periodic_resume_state(p);
    fold_context(p);
    take_person_updates(p);
    progress_beats(p, since_start());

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
      // The model turn.
      json turn = p.messages;
      // The task's run memory comes first, then the map, the plan and the mode's own message.
      std::string memory;
      if (p.kinds.code_task && p.in.ports.database) {
        auto reading = off_loop(p, [&p, &memory] {
          memory = goal_progress_turn_block(*p.in.ports.database, p.in.goal_root_hash);
        });
        co_await std::move(reading);
      }
      if (!memory.empty()) turn.push_back({{"role", "user"}, {"content", std::move(memory)}});
      if (!p.repo_map.empty()) turn.push_back({{"role", "user"}, {"content", p.repo_map}});
      if (!plan_block.empty()) turn.push_back({{"role", "user"}, {"content", plan_block}});
      for (auto& message : converge.messages)
        turn.push_back({{"role", "user"}, {"content", std::move(message)}});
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
      if (!p.in.ports.call_model) co_return end(p, ExecuteEnd::failed, "the execute phase has no model call");
      if (p.kinds.desktop_task)
        log::out(fmt::format("[OperatorDesktop] model iteration {} start", p.iteration));
      Result<json> reply = co_await p.in.ports.call_model(std::move(body));
      if (!reply) {
        // A cancel that dropped the call ends the phase as cancelled, not as a model failure.
        if (p.run.is_cancelled()) continue;
        code_log(p, fmt::format("[CodeTaskEnd] iter={} reason=call_model_streaming_error err={}", p.iteration,
                                text::utf8_prefix_chars(reply.error().message, 500)));
        co_return end(p, ExecuteEnd::failed, reply.error().message);
      }
      code_log(p, fmt::format("[CodeTaskDbg] iter={} stream_returned", p.iteration));
      if (p.kinds.desktop_task)
        log::out(fmt::format("[OperatorDesktop] model iteration {} ready", p.iteration));
      emit(p, {{"type", "op_delta_done"}, {"source", "operator"}});
      calls = reply_calls(*reply, native);
      text = reply_text(*reply);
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
      if (auto ended = co_await no_call_reply(p, text)) co_return std::move(*ended);
      continue;
    }
    p.empty_streak = 0;
    // A desktop task that names its application does not reach for a substitute product: no call
    // of such a reply runs.
    if (p.kinds.desktop_task) {
      std::vector<std::pair<std::string, json>> named;
      for (const auto& c : calls) named.emplace_back(c.name, c.args);
      if (adjacent_product_calls(p.in.request, named)) {
        constexpr std::string_view kAdjacent =
            "That tool action checks or uses an adjacent product instead of the named application/tool. Stay "
            "focused on the named requirement: use current evidence for the requested application/tool "
            "itself, "
            "or report a concrete blocker if that named tool cannot complete the work. Do not inspect or run "
            "substitute products unless the user explicitly allows substitutes.";
        if (providers::operator_debug_enabled(p.env)) {
          std::string names;
          for (const auto& c : calls) names += (names.empty() ? "" : ", ") + c.name;
          log::out(fmt::format("[OperatorDesktop] iteration {} blocked adjacent-product calls: {}",
                               p.iteration, names));
        }
        p.guards->add_blocked();
        if (!native) p.messages.push_back({{"role", "assistant"}, {"content", text}});
        p.run.journal.add("Blocked unrequested adjacent-product tool action");
        // The named tool's own installers and program folders the run has seen come with the text.
        const std::string candidates = named_tool_candidate_paths(p.in.request, p.last_results_text);
        p.messages.push_back(
            {{"role", "user"},
             {"content",
              candidates.empty() ? std::string(kAdjacent) : std::string(kAdjacent) + "\n\n" + candidates}});
        emit(p, {{"type", "tool_result"}, {"tool", "guard"}, {"result", std::string(kAdjacent)}});
        auto checking = blocked_call_exit(p);
        if (std::optional<ExecuteOutcome> ended = co_await std::move(checking)) co_return std::move(*ended);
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
    if (!batch)
      for (const auto& c : calls) emit(p, {{"type", "tool_call"}, {"tool", c.name}, {"args", c.args}});
    if (batch) {
      // Read-only calls change nothing, so they run at once; their results keep call order. The
      // run's repeat detector screens each first, and a refused call does not run; the accepted
      // ones are announced together before they run.
      // The task's own road comes first: a refused call does not run, its refusal is its result
      // and the panel gets the same text.
      std::vector<gates::GuardScreen> screens;
      std::vector<size_t> running;
      const CallScreenFacts facts = call_screen_facts(p);
      for (size_t i = 0; i < calls.size(); ++i) {
        if (std::optional<CallRefusal> refused = screen_phase_call(facts, calls[i].name, calls[i].args)) {
          p.run.journal.add(refused->note);
          if (refused->counts) p.guards->add_blocked();
          emit(p, {{"type", "tool_result"}, {"tool", calls[i].name}, {"result", refused->result}});
          screens.push_back(gates::GuardScreen{});
          results[i] = refused->result;
          continue;
        }
        screens.push_back(p.guards->screen_batched(calls[i].name, calls[i].args, p.verify.mutations));
        for (const auto& note : screens.back().run_notes) p.run.journal.add(note);
        if (screens.back().verdict != gates::GuardVerdict::block) running.push_back(i);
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
      using Op =
          decltype(asio::co_spawn(executor, std::declval<asio::awaitable<std::string>>(), asio::deferred));
      std::vector<Op> ops;
      for (const size_t i : running)
        ops.push_back(asio::co_spawn(
            executor, p.in.ports.execute_tool(calls[i].name, run_args[i], std::string("explorer")),
            asio::deferred));
      if (!ops.empty()) {
        auto [order, errors, values] =
            co_await asio::experimental::make_parallel_group(std::move(ops))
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
          code_log(p, fmt::format("[CodeTaskRes] iter={} tool={} ok={} result_head={}", p.iteration,
                                  calls[i].name, !tools::tool_output_signals_failure(results[i]),
                                  clip_text_collapsed(results[i], 200)));
        }
        for (const size_t i : running) {
          auto focusing = focused_read(p, calls[i], results[i]);
          co_await std::move(focusing);
        }
      }
      for (size_t i = 0; i < calls.size(); ++i) results[i] = screened_result(screens[i], results[i]);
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
        results[i] = co_await guarded_call(p, calls[i], reflexions[i], checked[i]);
      }
    }
    for (size_t i = 0; i < calls.size(); ++i) {
      trace_outcome(p, calls[i].name, results[i]);
      remember_failure(p, calls[i].name, results[i]);
    }
    for (size_t i = 0; i < calls.size(); ++i)
      if (announced[i])
        emit(p,
             {{"type", "tool_result"},
              {"tool", calls[i].name},
              {"result", tools::format_tool_result_for_model(checked[i].empty() ? results[i] : checked[i])}});

    // The results go back to the model: one tool message per native call, or one "Tool results:"
    // message for calls written in the text; the iteration's notes and the step-limit hint follow
    // the last result.
    std::vector<std::string> notes;
    std::vector<std::string> blocks;
    // (A call the loop ran itself meets its repeated failures through the guards' reflexions and
    // the circuit breaker, not through a second note of its own.)
    for (size_t i = 0; i < calls.size(); ++i) {
      if (!checked[i].empty()) {
        blocks.push_back(checked[i] + reflexions[i]);
        continue;
      }
      // Content from outside the machine reaches the model fenced as data, never as instructions.
      // A batch's results take the general cut only: no offload file, no line-range cut.
      std::string block = batch ? truncate_tool_output(results[i], calls[i].name == "bash")
                                : prepare_tool_result_text(calls[i].name, results[i], p.offload_folder);
      // A refusal or a note that already names its tool ("[bash] BLOCKED: ...") is its own result
      // line; only a bare output takes the tool's label.
      const std::string label = "[" + calls[i].name + "] ";
      blocks.push_back(kernel::is_outside_content_tool(calls[i].name)
                           ? kernel::fence_untrusted(calls[i].name, block, p.fence_nonce)
                       : block.starts_with(label) ? std::move(block)
                                                  : label + block);
      // A failed call is told to the model under its result, with advice once it keeps failing.
      blocks.back() += reflexions[i];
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

}  // namespace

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

asio::awaitable<ExecuteOutcome> run_execute_phase(ExecuteInputs inputs, RunContext& run) {
  const Env& env = inputs.ports.env ? *inputs.ports.env : static_cast<const Env&>(ProcessEnv::instance());
  Phase p{.in = std::move(inputs), .run = run, .env = env};
  const RequestRead read = run.request_read();
  p.core_request = extract_core_request(p.in.request);
  p.kinds = classify_run(p.in.request, read, p.in.plan);
  if (p.kinds.desktop_task) log::out("[OperatorDesktop] execute phase start");
  p.rename = read_rename_contract(p.core_request);
  p.limits = read_execute_limits(env, p.kinds.size_class);
  for (const auto& path : run.written_files.snapshot()) p.known_files.insert(path);
  p.files_seen = run.written_files.size();
  p.guards.emplace(run, std::vector<std::string>{"edit_file", "write_file"});
  p.monitor = start_progress_monitor(p.kinds.desktop_task || p.kinds.visual_words, p.core_request, p.touched);
  if (!p.in.worktree_root.empty()) {
    gates::GitCheckpointState checkpoint{
        .run_key = run.run_id,
        .repo = p.in.worktree_root,
        .isolated = p.in.isolated_worktree,
        .patch_root = p.in.patch_root.empty() ? p.in.worktree_root / ".sivo" : p.in.patch_root};
    p.checkpoints.emplace(std::move(checkpoint), p.in.ports.run_blocking);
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

  if (p.kinds.code_task && p.in.ports.database && !p.in.goal_root_hash.empty())
    co_await build_goal_tree(*p.in.ports.database, p.in.goal_root_hash, p.in.request, p.in.model, read, env,
                             p.in.ports.call_model);

  p.messages.push_back({{"role", "system"}, {"content", code_agent_prompt(p)}});
  p.messages.push_back({{"role", "user"}, {"content", first_user_message(p)}});
  log::out(fmt::format("[OperatorSysBreakdown] phase=execute non_web_code={} total_system={}c",
                       p.kinds.code_task, p.messages[0]["content"].get<std::string>().size()));

  // The persistent run plan: the caller's path, else the workspace's own when it holds one.
  std::optional<fs::path> plan_path = p.in.run_plan_path;
  if (!plan_path && !p.in.worktree_root.empty()) {
    std::error_code ec;
    const fs::path own = p.in.worktree_root / ".sivo" / "plan.json";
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
      const std::string command =
          "PYTHONDONTWRITEBYTECODE=1 bash " +
          shell_single_quote(fs::relative(*runner, p.in.worktree_root).generic_string());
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

ExecutePorts node_execute_ports(server::AppState& state, std::shared_ptr<RunContext> run) {
  ExecutePorts ports;
  std::shared_ptr<OperatorServices> services = operator_services(state);
  ports.env = services->env;
  ports.database = state.database.get();
  ports.check_edit = node_edit_check_port(state, run);
  ports.benchmark_tests = node_benchmark_tests_port(state, run);
  if (services->store_learning)
    ports.remember = [&state, services](std::string category, std::string line) {
      services->store_learning(state, std::move(category), std::move(line));
    };
  ports.call_model = [&state, services, run](json body) -> asio::awaitable<Result<json>> {
    if (!services->call_model) co_return fail("the operator's model call is not installed");
    co_return co_await services->call_model(state, run, std::move(body));
  };
  ports.narrate_calls = ports.call_model;
  ports.step_back = ports.call_model;
  ports.execute_tool = [&state, run](std::string tool, json args,
                                     std::string role) -> asio::awaitable<std::string> {
    // The call is a named local: an aggregate made inside the awaited expression is destroyed twice
    // by this compiler's coroutine lowering.
    ToolCall call{std::move(tool), std::move(args)};
    co_return co_await await_operator_tool_call(state, ProcessEnv::instance(), SystemClock::instance(), run,
                                                std::move(call), std::move(role));
  };
  return ports;
}

}  // namespace sivo::operator_::execute
