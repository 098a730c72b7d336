#include "operator/builder/single_file_fix.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "core/log.h"
#include "core/python_runner.h"
#include "core/text.h"
#include "operator/builder/artifact_build.h"
#include "operator/builder/browser_verifier.h"
#include "operator/builder/completion_note.h"
#include "operator/builder/placement.h"
#include "operator/builder/undo_snapshot.h"
#include "operator/code_checks/edit_intent.h"
#include "operator/kernel/file_change.h"
#include "operator/model/operator_state.h"
#include "operator/pipeline_steps/project_context.h"
#include "operator/run/learning_store.h"
#include "operator/run/lesson_feed.h"
#include "operator/run/operator_services.h"
#include "operator/run/run_context.h"
#include "operator/run_gates/git_checkpoint.h"
#include "operator/tools/edit_text.h"
#include "sandbox/sandbox.h"
#include "server/app_state.h"
#include "server/blocking_work.h"

namespace sivo::operator_::builder {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kSystemPrompt =
    "You fix or modify ONE existing source file. You are given its CURRENT complete contents and an "
    "instruction. Return the COMPLETE corrected contents of the file - the WHOLE file, not a diff, not a "
    "patch, not a snippet, not an explanation. Make the SMALLEST change that satisfies the instruction and "
    "keep every other line identical. Preserve imports, signatures, and formatting. No markdown fences, no "
    "commentary, no tool calls.";

// Compiles the file in memory: py_compile would leave bytecode beside it in the person's folder.
constexpr std::string_view kCompileInMemory =
    "import sys\nsrc = open(sys.argv[1], 'rb').read()\ncompile(src, sys.argv[1], 'exec')\n";

constexpr std::string_view kNoModel =
    "No Operator model is configured right now. Open Models: dashboard.html?tab=models or Agents: "
    "dashboard.html?tab=agents to choose a healthy model.";

constexpr std::chrono::milliseconds kCompileLimit{20000};
constexpr std::chrono::milliseconds kProjectTestLimit{60000};
constexpr std::chrono::milliseconds kScriptLimit{15000};

std::optional<std::string> read_text(const fs::path& path, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::error_code ec;
    error = fs::exists(path, ec) ? "the file cannot be opened" : "No such file or directory";
    return std::nullopt;
  }
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

bool write_text(const fs::path& path, std::string_view body, std::string& error) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) {
    error = "the file cannot be opened for writing";
    return false;
  }
  out.write(body.data(), static_cast<std::streamsize>(body.size()));
  out.close();
  if (!out) {
    error = "the write did not complete";
    return false;
  }
  return true;
}

std::optional<timespec> modification_time(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_mtim;
}

void restore_file_mtime(const fs::path& path, const timespec& when) {
  const timespec times[2] = {{0, UTIME_OMIT}, when};
  (void)::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::ranges::any_of(words,
                             [&](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

std::string head_chars(std::string_view text, size_t n) { return text::utf8_prefix_chars(text, n); }

bool asks_to_run(std::string_view lowered) {
  return contains_any(lowered,
                      {"run it", "run the", "and run", "verify", "show the output", "report the result"});
}

// The summary of a kept fix: whether it ran (and what it printed), the sweep that passed, and the
// checkpoint's sentence.
std::string fix_closing(const std::string& file_name, bool is_python, const std::optional<std::string>& sweep_command,
                        const std::optional<std::pair<bool, std::string>>& run, const std::string& checkpoint) {
  const std::string sweep =
      sweep_command ? "Impacted test sweep passed: `" + *sweep_command + "`." : std::string();
  if (run && run->first)
    return "Fixed " + file_name + " and ran it successfully." + (sweep.empty() ? "" : "\n" + sweep) + checkpoint +
           "\n\nProgram output:\n" + run->second;
  if (run)
    return "Fixed " + file_name + " (compiles; no runnable entry point to execute)." +
           (sweep.empty() ? "" : " " + sweep) + checkpoint;
  return "Fixed " + file_name + "." + (is_python ? " Syntax OK." : "") + (sweep.empty() ? "" : " " + sweep) +
         checkpoint;
}

std::vector<std::string> without_cache(std::vector<std::string> args);
// The whole local suite.
std::vector<std::string> suite_args() { return without_cache({"-m", "pytest", "-q"}); }

bool asks_for_tests(std::string_view lowered) { return contains_any(lowered, {"test", "pytest", " pass"}); }

std::vector<std::string> compile_args(const std::string& path) {
  return {"-I", "-c", std::string(kCompileInMemory), fs::absolute(path).string()};
}

// pytest's arguments with its cache plugin off: its cache folder would be left in the person's
// folder.
std::vector<std::string> without_cache(std::vector<std::string> args) {
  const auto at = args.begin() + std::min<std::ptrdiff_t>(3, static_cast<std::ptrdiff_t>(args.size()));
  args.insert(at, {"-p", "no:cacheprovider"});
  return args;
}

std::string child_output(const PythonChildRun& run) {
  std::string out(text::trim(run.out));
  const std::string_view err = text::trim(run.err);
  if (!err.empty()) {
    if (!out.empty()) out += "\n";
    out += err;
  }
  return out;
}

// The fix's state for one call: the baseline it always starts from, the one way back to it, what
// the request asks for, and what the attempts carry from one to the next.
struct FixState {
  FixRequest request;
  FixPorts& ports;
  std::string file_name;
  std::string baseline;
  std::optional<timespec> baseline_mtime;
  bool written = false;
  std::vector<std::string> changed;
  std::string lowered_instruction;
  bool is_python = false;
  bool run_requested = false;
  // The file's folder, where its children run.
  fs::path folder;
  // The system prompt of every attempt, and the repo placement the candidates are checked against.
  std::string system;
  std::optional<PlacementSetup> placement;
  std::optional<std::string> expected;
  // The last attempt's failure, fed back into the next.
  std::string last_failure;
  FailureSignatures signatures;
  int symbol_refinements = 0;
  std::optional<std::string> sweep_command;
  bool snapshot_taken = false;

  boost::asio::awaitable<void> off_thread(std::function<void()> work) const {
    auto running = ports.run_blocking(std::move(work));
    co_await std::move(running);
  }
  void notice(std::string label) const {
    ports.emit(json{{"type", "op_thinking"}, {"label", std::move(label)}});
  }
  // The baseline bytes and modification time back in place; the path no longer changed.
  void revert() {
    if (written) {
      std::string ignored;
      (void)write_text(request.path, baseline, ignored);
      if (baseline_mtime) restore_file_mtime(request.path, *baseline_mtime);
    }
    std::erase(changed, request.path);
  }
  FixOutcome fail(std::string message) {
    revert();
    log::out("[single_file_fix] reverted " + request.path + ": " + head_chars(message, 200));
    return {false, std::move(message), {}};
  }
  FixOutcome succeed(std::string message) const { return {true, std::move(message), changed}; }
};

// The sweep's outcome for the fix: passed (the command kept for the summary), another attempt
// with the failure as feedback, or the end of the fix.
struct SweepStep {
  enum Kind { passed, retry, stop } kind = passed;
  std::string text;
};
SweepStep judge_sweep_step(const FixState& s, const SweepPlan& plan, const PythonChildRun& ran, int attempt) {
  const SweepResult judged = judge_sweep_run(ran);
  s.notice("Running impacted test sweep: " + plan.command + " (" + plan.reason + ")...");
  const std::string output700 = head_chars(judged.output, 700);
  if (judged.outcome.verdict == SweepVerdict::passed) {
    log::out(fmt::format("[impacted_test_sweep] PASS command={} cwd={} reason={}", plan.command,
                         plan.root.string(), plan.reason));
    s.notice("✓ impacted test sweep passed: " + plan.command);
    if (VerifiedCommands* verified = s.ports.verified_commands()) verified->record(plan.command);
    return {};
  }
  log::out(fmt::format("[impacted_test_sweep] NOT GREEN command={} cwd={} outcome={} reason={} head={}",
                       plan.command, plan.root.string(), sweep_outcome_name(judged.outcome), plan.reason,
                       head_chars(judged.output, 240)));
  if (judged.outcome.verdict != SweepVerdict::assertion_failed)
    return {SweepStep::stop,
            fmt::format(
                "the impacted test sweep could not reach a verdict for {} ({}):\n{}\nReverted the unverified "
                "edit and escalating to the full tool loop.",
                s.file_name, plan.command, output700)};
  if (attempt == kFixAttempts)
    return {SweepStep::stop, fmt::format("{}: edited\nimpacted test sweep: still RED after {} tries ({})\n{}",
                                         s.file_name, attempt, plan.command, output700)};
  s.notice("⚠ impacted test sweep failed: " + plan.command + " - revising...");
  return {
      SweepStep::retry,
      fmt::format(
          "the impacted test sweep FAILED after your edit. Fix {} so this command passes: `{}`. Output:\n{}",
          s.file_name, plan.command, output700)};
}

std::string system_prompt_for(const FixState& s, const std::string& lessons,
                              const std::optional<PlacementSetup>& placement) {
  std::string prompt(kSystemPrompt);
  const fs::path parent = fs::path(s.request.path).parent_path();
  if (!parent.empty()) {
    if (auto block = pipeline_steps::load_project_context_files(parent, s.request.instruction)) {
      prompt +=
          "\n\nProject instructions for this file's workspace:\n" + *block +
          "\nApply these project instructions when they match the task, but NEVER copy this instruction "
          "block verbatim unless the task explicitly asks for that exact project-specified file content. "
          "Output contract unchanged: return ONLY the complete file contents.";
    }
  }
  if (!lessons.empty()) {
    prompt +=
        "\n\n" + lessons +
        "\nThe notes above are advisory context from previous runs. Apply their lessons when they fit this "
        "instruction, but NEVER copy their text into the file. Your output contract is unchanged: return "
        "ONLY "
        "the complete corrected file contents.";
  }
  if (placement && placement->brief) {
    prompt += "\n\n" + *placement->brief +
              "\nThis placement brief is advisory context about the repo's conventions; apply it when adding "
              "code, but NEVER copy this text into the file. Output contract unchanged: return ONLY the "
              "complete corrected file contents.";
    log::out(fmt::format("[repo_placement] injected brief for {} ({} chars, {} siblings scanned)",
                         s.file_name, placement->brief->size(), placement->siblings));
    s.notice("Applied repo placement brief (conventions + location).");
  }
  return prompt;
}

json request_body(const FixState& s, const std::string& system, int attempt, const std::string& feedback) {
  const std::string user =
      "Instruction: " + s.request.instruction + "\n\nCurrent complete contents of " + s.file_name + ":\n" +
      s.baseline + "\n\nReturn the complete corrected contents of " + s.file_name + " now." + feedback;
  return json{{"model", s.ports.model()},
              {"messages", json::array({{{"role", "system"}, {"content", system}},
                                        {{"role", "user"}, {"content", user}}})},
              {"stream", false},
              {"think", false},
              {"tools", json::array()},
              {"tool_choice", "none"},
              {"options", {{"temperature", attempt == 1 ? 0.1 : 0.25}, {"num_predict", 2048}}}};
}

std::optional<std::string> answer_gate(std::string_view candidate, std::string_view baseline) {
  const std::string_view trimmed = text::trim(candidate);
  if (trimmed.empty()) return "model returned empty source";
  if (candidate.find("<tool_call>") != std::string_view::npos || trimmed.starts_with("{"))
    return "model returned tool-call text instead of source";
  if (trimmed == text::trim(baseline)) return "the file was returned unchanged - apply the actual fix";
  return std::nullopt;
}

}  // namespace

std::optional<std::pair<std::string, int>> FailureSignatures::track(std::string_view failure) {
  const std::string_view first = text::trim(failure.substr(0, failure.find('\n')));
  if (first.empty()) return std::nullopt;
  std::string signature;
  for (char c : first) {
    const bool digit = c >= '0' && c <= '9';
    if (digit && !signature.empty() && signature.back() == '#') continue;
    signature += digit ? '#' : c;
  }
  for (auto& [seen, count] : seen_)
    if (seen == signature) return std::pair{signature, ++count};
  seen_.emplace_back(signature, 1);
  return std::pair{signature, 1};
}

std::string escalation_directive(std::string_view kind, int repeats) {
  if (repeats < 2) return {};
  return fmt::format(
      "ESCALATION: the same {} failure has now happened {} times. Do not repeat the previous approach: "
      "re-read the failure output, change the part of the file it points to, and make sure the whole "
      "file still holds every existing function.\n\n",
      kind, repeats);
}

namespace {

// The file read as found and what the request asks for; the fix's ending when it cannot start
// (no model, or the file cannot be read).
std::optional<FixOutcome> open_fix(FixState& s) {
  const std::string& path = s.request.path;
  if (text::trim(s.ports.model()).empty()) return FixOutcome{false, std::string(kNoModel), {}};
  std::string error;
  auto baseline = read_text(path, error);
  if (!baseline) return FixOutcome{false, "could not read " + path + ": " + error, {}};
  s.baseline = std::move(*baseline);
  s.baseline_mtime = modification_time(path);
  const size_t slash = path.find_last_of('/');
  s.file_name = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::string lowered_path = text::ascii_lower(path);
  s.lowered_instruction = text::ascii_lower(s.request.instruction);
  s.is_python = lowered_path.ends_with(".py");
  s.run_requested = s.is_python && asks_to_run(s.lowered_instruction);
  s.notice("Reading " + s.file_name + " and rewriting the fix...");
  return std::nullopt;
}

// The repo placement and the lessons of earlier runs, off the caller's thread, made into the
// system prompt every attempt is asked with.
boost::asio::awaitable<void> prepare_prompt(FixState& s) {
  const std::string& path = s.request.path;
  if (repo_placement_engine_on(s.ports.env())) {
    std::function<void()> setup = [&s, &path] {
      s.placement = repo_placement_setup(path, s.file_name, s.baseline, s.request.instruction);
    };
    auto setting_up = s.off_thread(std::move(setup));
    co_await std::move(setting_up);
  }
  std::string lessons;
  std::function<void()> recalling = [&lessons, &s] {
    lessons = s.ports.prior_experience(s.request.instruction);
  };
  auto recalled = s.off_thread(std::move(recalling));
  co_await std::move(recalled);
  s.system = system_prompt_for(s, lessons, s.placement);
  s.expected = s.placement ? s.placement->expected_symbol : std::nullopt;
  s.folder = fs::path(path).parent_path().empty() ? fs::path(".") : fs::path(path).parent_path();
}

// What the attempt adds to the request: the last failure, led by an escalation when the same kind
// of failure came back.
std::string attempt_feedback(FixState& s) {
  if (s.last_failure.empty()) return {};
  std::string escalation;
  if (auto seen = s.signatures.track(s.last_failure); seen && seen->second >= 2) {
    s.notice("Same single-file fix failure repeated (" + head_chars(seen->first, 160) +
             "). Escalating the rewrite instead of stopping.");
    escalation = escalation_directive("single-file fix", seen->second);
  }
  return "\n\n" + escalation + "Your previous attempt still failed verification:\n" + s.last_failure +
         "\nReturn a corrected COMPLETE file.";
}

std::string reply_content(const json& reply) {
  const json* content = reply.is_object() ? &reply : nullptr;
  if (content && content->contains("message") && (*content)["message"].is_object() &&
      (*content)["message"].contains("content") && (*content)["message"]["content"].is_string())
    return (*content)["message"]["content"].get<std::string>();
  return {};
}

// How one check of an attempt came out: passed, another attempt (its feedback in last_failure), or
// the fix's end with its outcome.
struct Check {
  bool passed = true;
  std::optional<FixOutcome> ending;
};
Check retry_with(FixState& s, std::string failure) {
  s.last_failure = std::move(failure);
  return {false, std::nullopt};
}
Check ended(FixOutcome outcome) { return {false, std::move(outcome)}; }

// The reply's file through the answer gates, the placement checks, the shrink guard and the syntax
// check, all before anything is written: the candidate, or none (another attempt).
boost::asio::awaitable<std::optional<std::string>> gated_candidate(FixState& s,
                                                                   const std::string& reply_text) {
  const std::string& path = s.request.path;
  // The file's text before the fix is the baseline: only assertion lines the model added are
  // read as its usual broken forms and rewritten.
  std::string candidate = file_body_from_reply(reply_text, path, s.baseline);
  if (auto gate = answer_gate(candidate, s.baseline)) {
    s.last_failure = *gate;
    co_return std::nullopt;
  }
  if (s.placement) {
    PlacementCheck checked =
        run_placement_checks(path, s.request.instruction, s.baseline, std::move(candidate), s.expected,
                             [&s](std::string label) { s.notice(label); });
    if (checked.failure) {
      s.last_failure = *checked.failure;
      co_return std::nullopt;
    }
    candidate = std::move(checked.candidate);
  }
  if (!candidate.ends_with('\n')) candidate += '\n';
  if (auto shrink = refuse_shrinking_rewrite(path, s.baseline.size(), candidate.size())) {
    s.last_failure = *shrink;
    s.notice("⚠ rewrite dropped most of the existing file - retrying with existing content preserved...");
    co_return std::nullopt;
  }
  std::optional<std::string> broken;
  std::function<void()> checking = [&broken, &s, &path, &candidate] {
    broken = check_edit_syntax_regression(path, s.baseline, candidate);
  };
  auto checked_syntax = s.off_thread(std::move(checking));
  co_await std::move(checked_syntax);
  if (broken) {
    s.last_failure = *broken;
    s.notice("⚠ rewrite would break the file's syntax - retrying...");
    co_return std::nullopt;
  }
  co_return candidate;
}

// The candidate written behind the fix's one undo snapshot and told to the panel: the fix's
// ending when the snapshot or the write failed.
boost::asio::awaitable<std::optional<FixOutcome>> write_candidate(FixState& s, const std::string& candidate) {
  const std::string& path = s.request.path;
  // One snapshot for the whole fix: every attempt starts from the same baseline, which is what
  // an undo must bring back.
  if (!s.snapshot_taken) {
    std::error_code ec;
    const bool existed = fs::exists(path, ec);
    std::vector<std::string> paths(1, path);
    auto snapshotting = s.ports.undo_snapshot(std::move(paths));
    std::optional<std::string> line = co_await std::move(snapshotting);
    if (line && is_undo_snapshot_warning(*line, existed))
      co_return s.fail(*line + ". Refusing to edit the file without a recoverable undo snapshot.");
    s.snapshot_taken = true;
  }
  std::string error;
  if (!write_text(path, candidate, error)) co_return s.fail("could not write " + path + ": " + error);
  s.written = true;
  s.ports.emit(kernel::file_change_event(path, s.baseline, candidate));
  if (std::ranges::find(s.changed, path) == s.changed.end()) s.changed.push_back(path);
  co_return std::nullopt;
}

// A Python file compiled in memory, then its impacted test sweep when it has one.
boost::asio::awaitable<Check> compile_and_sweep(FixState& s, int attempt) {
  const std::string& path = s.request.path;
  std::vector<std::string> args = compile_args(path);
  auto compiling = s.ports.run_python(s.folder, std::move(args), kCompileLimit);
  PythonChildRun compiled = co_await std::move(compiling);
  const bool ok = !compiled.start_error && !compiled.timed_out && compiled.exit_code == 0;
  if (!ok) {
    Check retry = retry_with(
        s, compiled.start_error ? "python: ERROR: could not run py_compile: " + *compiled.start_error
           : compiled.timed_out ? std::string("python: TIMEOUT - py_compile did not finish.")
                                : "python: SYNTAX ERROR - fix before proceeding:\n" + child_output(compiled));
    s.notice("⚠ " + s.file_name + " has a syntax error - retrying...");
    co_return retry;
  }
  if (auto plan = plan_impacted_test_sweep(path)) {
    std::vector<std::string> sweep_args = without_cache(plan->args);
    auto sweeping = s.ports.run_python(plan->root, std::move(sweep_args), kSweepTimeLimit);
    PythonChildRun ran = co_await std::move(sweeping);
    SweepStep step = judge_sweep_step(s, *plan, ran, attempt);
    if (step.kind == SweepStep::stop) co_return ended(s.fail(std::move(step.text)));
    if (step.kind == SweepStep::retry) co_return retry_with(s, std::move(step.text));
    s.sweep_command = plan->command;
  }
  co_return Check{};
}

// The folder's local pytest suite when the instruction asks for tests and the folder (or its
// tests/ folder) holds one: a red suite is another attempt while attempts last.
boost::asio::awaitable<Check> run_project_suite(FixState& s, int attempt) {
  if (!s.is_python || !asks_for_tests(s.lowered_instruction)) co_return Check{};
  std::optional<fs::path> suite;
  const std::vector<fs::path> places = {s.folder, s.folder / "tests"};
  for (const fs::path& where : places) {
    std::error_code ec;
    for (fs::directory_iterator it(where, ec), end; !ec && it != end; it.increment(ec))
      if (is_python_test_name(it->path().filename().string()) && it->path().extension() == ".py") {
        suite = s.folder;
        break;
      }
    if (suite) break;
  }
  if (!suite) co_return Check{};
  s.notice("Running pytest to verify the fix...");
  std::vector<std::string> args = suite_args();
  auto testing = s.ports.run_python(*suite, std::move(args), kProjectTestLimit);
  PythonChildRun ran = co_await std::move(testing);
  const SweepOutcome verdict = classify_pytest_outcome(ran.exit_code, child_output(ran));
  const std::string output = head_chars(child_output(ran), 400);
  if (ran.start_error || ran.timed_out || verdict.verdict == SweepVerdict::unavailable) {
    // Without a verdict the fix goes on as it stands.
  } else if (verdict.verdict == SweepVerdict::passed) {
    s.notice("✓ all tests pass");
    if (VerifiedCommands* verified = s.ports.verified_commands()) verified->record("python3 -m pytest -q");
  } else if (pytest_output_aborted(child_output(ran))) {
    co_return ended(s.fail("the project's test suite ABORTS before running any test (not a test failure):\n" +
                           output + "\nThis needs project setup steps beyond editing " + s.file_name +
                           " - reverted the unverified edit and escalating to the full tool loop."));
  } else if (attempt < kFixAttempts) {
    Check retry = retry_with(
        s, "the project's pytest is STILL failing - revise " + s.file_name +
               " so ALL tests pass. The tests may need a function you must ADD or a different behavior:\n" +
               output);
    s.notice("⚠ tests still red - revising the fix...");
    co_return retry;
  } else {
    co_return ended(s.fail(s.file_name + ": edited\nsuite: still RED after " + std::to_string(attempt) +
                           " tries\n" + output));
  }
  co_return Check{};
}

// The file itself run when the instruction asks: whether it passed and what it printed, or none
// (another attempt: it failed at run time with output).
struct ScriptRun {
  bool retry = false;
  std::optional<std::pair<bool, std::string>> run;  // passed, and what it printed
};
boost::asio::awaitable<ScriptRun> run_the_file(FixState& s) {
  if (!s.run_requested) co_return ScriptRun{};
  s.notice("Running it to verify...");
  std::vector<std::string> args(1, fs::absolute(s.request.path).string());
  auto running = s.ports.run_python(s.folder, std::move(args), kScriptLimit);
  PythonChildRun ran = co_await std::move(running);
  std::string output = child_output(ran);
  const bool passed = !ran.start_error && !ran.timed_out && ran.exit_code == 0;
  if (!passed && !output.empty()) {
    s.last_failure = "the file still fails at runtime:\n" + output;
    s.notice("⚠ runtime error - retrying...");
    co_return ScriptRun{.retry = true};
  }
  co_return ScriptRun{.run = std::pair{passed, std::move(output)}};
}

// The model's own short note on the change, asked once the edit stands on its checks; none when
// it gives none.
boost::asio::awaitable<std::optional<std::string>> change_note(FixState& s, const std::string& candidate) {
  NoteModelCall call = [&s](json body) { return s.ports.call_model(std::move(body)); };
  auto noting = compose_completion_note(std::move(call), s.ports.model(), s.request.instruction,
                                        "edited: " + s.file_name + "\nthe change:\n" +
                                            kernel::file_change_diff(s.request.path, s.baseline, candidate));
  co_return co_await std::move(noting);
}

// The kept fix checkpointed in git when the folder asks for it, its summary led by the model's
// note when it gave one.
boost::asio::awaitable<FixOutcome> keep_fix(FixState& s, const std::optional<std::string>& note,
                                            const std::optional<std::pair<bool, std::string>>& run) {
  std::string checkpoint;
  std::function<void(json)> emit = [&s](json event) { s.ports.emit(std::move(event)); };
  std::function<void()> committing = [&checkpoint, &s, &emit] {
    checkpoint = run_gates::git_auto_checkpoint(s.ports.env(), "edited: " + s.file_name, s.changed, emit);
  };
  auto checkpointing = s.off_thread(std::move(committing));
  co_await std::move(checkpointing);
  const std::string closing = fix_closing(s.file_name, s.is_python, s.sweep_command, run, checkpoint);
  co_return s.succeed((note ? *note + "\n\n" : std::string()) + closing);
}

// One attempt: the model asked for the whole file, the answer checked, written, compiled, swept,
// tested and run as asked, then kept. None: another attempt, its feedback in last_failure.
boost::asio::awaitable<std::optional<FixOutcome>> fix_attempt(FixState& s, int attempt) {
  const std::string& path = s.request.path;
  const std::string feedback = attempt_feedback(s);
  // Named arguments and awaitables throughout: g++ 12 destroys temporaries of a co_await
  // expression twice.
  json body = request_body(s, s.system, attempt, feedback);
  auto calling = s.ports.call_model(std::move(body));
  Result<json> reply = co_await std::move(calling);
  if (!reply) co_return s.fail("single-file fix model call failed: " + reply.error().message);
  const std::string reply_text = reply_content(*reply);
  auto gating = gated_candidate(s, reply_text);
  const std::optional<std::string> candidate = co_await std::move(gating);
  if (!candidate) co_return std::nullopt;
  auto writing = write_candidate(s, *candidate);
  std::optional<FixOutcome> unwritten = co_await std::move(writing);
  if (unwritten) co_return unwritten;
  if (s.is_python) {
    auto compiling = compile_and_sweep(s, attempt);
    Check compiled = co_await std::move(compiling);
    if (!compiled.passed) co_return std::move(compiled.ending);
  }
  s.notice("✓ " + s.file_name + " edited and compiles");
  if (s.symbol_refinements < 2 && attempt < kFixAttempts) {
    if (auto missing = code_checks::parse_edit_intent(s.request.instruction, path, *candidate, *candidate)) {
      ++s.symbol_refinements;
      s.last_failure = *missing;
      s.notice("⚠ the named symbol isn't defined in " + s.file_name + " yet - refining...");
      co_return std::nullopt;
    }
  }
  auto testing = run_project_suite(s, attempt);
  Check tested = co_await std::move(testing);
  if (!tested.passed) co_return std::move(tested.ending);
  auto noting = change_note(s, *candidate);
  const std::optional<std::string> note = co_await std::move(noting);
  // The program is run before anything is committed: a candidate that fails at run time is
  // retried, never checkpointed.
  auto running = run_the_file(s);
  const ScriptRun ran = co_await std::move(running);
  if (ran.retry) co_return std::nullopt;
  auto keeping = keep_fix(s, note, ran.run);
  co_return co_await std::move(keeping);
}

}  // namespace

boost::asio::awaitable<FixOutcome> fix_single_file(FixRequest request, FixPorts& ports) {
  FixState s{.request = std::move(request), .ports = ports};
  if (std::optional<FixOutcome> refused = open_fix(s)) co_return std::move(*refused);
  auto preparing = prepare_prompt(s);
  co_await std::move(preparing);
  for (int attempt = 1; attempt <= kFixAttempts; ++attempt) {
    auto attempting = fix_attempt(s, attempt);
    std::optional<FixOutcome> ending = co_await std::move(attempting);
    if (ending) co_return std::move(*ending);
  }
  co_return s.fail(s.last_failure.empty()
                       ? "still converging on a working fix for " + s.file_name +
                             ", but this run hit its iteration ceiling before verification passed"
                       : "still converging on a working fix for " + s.file_name +
                             "; current blocker after the bounded attempts: " + s.last_failure);
}

boost::asio::awaitable<std::optional<std::string>> FixPorts::undo_snapshot(std::vector<std::string>) {
  co_return std::nullopt;
}

void FixPorts::emit(json) {}

std::string FixPorts::prior_experience(std::string_view) { return {}; }

VerifiedCommands* FixPorts::verified_commands() { return nullptr; }

boost::asio::awaitable<void> FixPorts::run_blocking(std::function<void()> work) {
  work();
  co_return;
}

PythonChildRun run_python_in_sandbox(sandbox::ShellSandbox& sandbox, const Env& env, int64_t account_id,
                                     const fs::path& folder, const std::vector<std::string>& args,
                                     std::chrono::milliseconds limit, std::shared_ptr<CancelToken> cancel) {
  const auto python = find_python(env);
  if (!python) return {.start_error = python_unavailable_error()};
  sandbox::SandboxedProgram program{.folder = fs::absolute(folder),
                                    .account_id = account_id,
                                    .program = python->string(),
                                    .args = args,
                                    .limit = limit,
                                    .cancel = std::move(cancel)};
  auto ran = sandbox::run_sandboxed_program(sandbox, program);
  if (!ran) {
    const std::string why = sandbox.unavailable_reason();
    return {.start_error =
                "the sandbox could not run the interpreter" + (why.empty() ? std::string() : ": " + why)};
  }
  PythonChildRun out{
      .timed_out = ran->timed_out, .out = text::lossy_utf8(ran->out), .err = text::lossy_utf8(ran->err)};
  if (ran->exit_code >= 0 && !ran->timed_out) out.exit_code = ran->exit_code;
  return out;
}

namespace {

// The node's ports of one fix: the run's model call, its Python children in the node's shell
// sandbox on the blocking pool, the node's undo snapshot, the run's events, and the owner's lessons.
class NodeFixPorts final : public FixPorts {
 public:
  NodeFixPorts(std::shared_ptr<OperatorServices> services, std::shared_ptr<RunContext> run, std::string model,
               UndoSnapshot undo)
      : services_(std::move(services)),
        env_(services_->environment()),
        run_(std::move(run)),
        model_(std::move(model)),
        account_(run_ ? run_->account_id : kOwnerAccountId),
        cancel_(run_ ? run_->cancel_token() : nullptr),
        undo_(std::move(undo)) {}

  const Env& env() const override { return env_; }
  std::string model() const override { return model_; }

  boost::asio::awaitable<Result<json>> call_model(json body) override {
    auto calling = call_model_through(services_->calls, run_, std::move(body));
    co_return co_await std::move(calling);
  }

  boost::asio::awaitable<PythonChildRun> run_python(fs::path folder, std::vector<std::string> args,
                                                    std::chrono::milliseconds limit) override {
    auto work = [node = services_->node, &env = env_, account = account_, cancel = cancel_, folder, args,
                 limit]() -> PythonChildRun {
      sandbox::ShellSandbox* sandbox = node_shell_sandbox(node);
      if (!sandbox) return {.start_error = std::string("the node's sandbox is not available")};
      return run_python_in_sandbox(*sandbox, env, account, folder, args, limit, cancel);
    };
    auto running = run_blocking_work(services_->node, std::move(work));
    co_return co_await std::move(running);
  }

  boost::asio::awaitable<std::optional<std::string>> undo_snapshot(std::vector<std::string> paths) override {
    if (!undo_) co_return std::nullopt;
    auto snapshotting = undo_(std::move(paths));
    co_return co_await std::move(snapshotting);
  }

  void emit(json event) override { emit_operator_event(run_.get(), std::move(event)); }

  VerifiedCommands* verified_commands() override { return run_ ? run_->verified_commands.get() : nullptr; }

  std::string prior_experience(std::string_view instruction) override {
    // The learning store is the device owner's: only the owner's runs are given its lessons.
    db::Database* database = services_->node.database();
    if (!database || !run_ || run_->account_id != kOwnerAccountId) return {};
    const uint64_t now =
        static_cast<uint64_t>(std::max<int64_t>(0, unix_seconds(services_->node.clock().system_now())));
    return inject_prior_experience(load_learning_store(*database).learnings, instruction, run_.get(),
                                   "single_file_fix", now);
  }

  boost::asio::awaitable<void> run_blocking(std::function<void()> work) override {
    auto running = run_blocking_work(services_->node, [work = std::move(work)] {
      work();
      return true;
    });
    (void)co_await std::move(running);
  }

 private:
  std::shared_ptr<OperatorServices> services_;
  const Env& env_;
  std::shared_ptr<RunContext> run_;
  std::string model_;
  int64_t account_;
  std::shared_ptr<CancelToken> cancel_;
  UndoSnapshot undo_;
};

}  // namespace

boost::asio::awaitable<SingleFileFixOutcome> NodeSingleFileFixer::fix_single_file(
    std::shared_ptr<OperatorServices> services, SingleFileFixRequest request) {
  std::shared_ptr<RunContext> run = request.run;
  std::string model = !request.model.empty()                ? request.model
                      : run && !run->model_override.empty() ? run->model_override
                      : run                                 ? resolve_operator_model(*services, *run)
                                                            : std::string();
  UndoSnapshot undo = node_undo_snapshot(services->node, run, request.server_port);
  NodeFixPorts ports(std::move(services), std::move(run), std::move(model), std::move(undo));
  FixRequest fix{request.instruction, request.path};
  auto fixing = builder::fix_single_file(std::move(fix), ports);
  FixOutcome outcome = co_await std::move(fixing);
  co_return SingleFileFixOutcome{outcome.ok, std::move(outcome.message), std::move(outcome.changed)};
}

}  // namespace sivo::operator_::builder
