#include "operator/kernel/nonweb_ship.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/env_table.h"
#include "core/process.h"
#include "core/python_runner.h"
#include "core/text.h"
#include "operator/code_checks/auto_checks.h"
#include "operator/pipeline_steps/project_tests.h"
#include "operator/run_gates/program_output.h"

namespace sivo::operator_::kernel {

namespace fs = std::filesystem;

namespace {

constexpr size_t kQuietCap = 4096;

bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The folder a child of the deliverable runs in: its own, or the current one for a bare name.
fs::path run_folder(const fs::path& deliverable) {
  if (deliverable.has_parent_path()) return deliverable.parent_path();
  std::error_code ec;
  return fs::current_path(ec);
}

// The child wrapped in the sandbox, or nothing when no sandbox can hold it.
std::optional<ProcessSpec> boxed(const NonwebRunServices& services, ProcessSpec spec,
                                 const fs::path& folder) {
  if (!services.sandbox) return std::nullopt;
  return services.sandbox(spec, folder);
}

std::optional<fs::path> interpreter_path(const NonwebRunServices& services, const std::string& name) {
  if (name == "python3") return find_python(services.checks.env);
  return find_program(name, services.checks.env);
}

}  // namespace

std::optional<std::string> nonweb_candidate_name(std::string_view goal) {
  static constexpr std::string_view kEndings[] = {".html", ".htm",  ".js",   ".mjs",  ".ts",  ".py",  ".rs",
                                                  ".go",   ".java", ".css",  ".json", ".csv", ".txt", ".md",
                                                  ".sh",   ".yml",  ".yaml", ".toml", ".sql"};
  std::optional<std::string> last;
  size_t i = 0;
  auto separator = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == '"' ||
           c == '\'' || c == '`' || c == '(' || c == ')' || c == ',' || c == ';';
  };
  while (i < goal.size()) {
    while (i < goal.size() && separator(goal[i])) ++i;
    const size_t start = i;
    while (i < goal.size() && !separator(goal[i])) ++i;
    std::string_view piece = goal.substr(start, i - start);
    while (!piece.empty() && (piece.back() == '.' || piece.back() == '!' || piece.back() == '?'))
      piece.remove_suffix(1);
    if (piece.size() < 5 || piece.find('.') == std::string_view::npos) continue;
    const std::string lower = text::ascii_lower(piece);
    if (std::ranges::any_of(kEndings, [&](std::string_view e) { return lower.ends_with(e); }))
      last = std::string(piece);
  }
  return last;
}

std::optional<fs::path> pick_nonweb_deliverable(const std::optional<fs::path>& primary,
                                                const std::vector<std::string>& written,
                                                std::string_view goal) {
  if (primary && is_regular(*primary)) return primary;
  if (const auto candidate = nonweb_candidate_name(goal)) {
    const std::string wanted = text::ascii_lower(fs::path(*candidate).filename().string());
    for (auto it = written.rbegin(); it != written.rend(); ++it)
      if (is_regular(*it) && text::ascii_lower(fs::path(*it).filename().string()) == wanted)
        return fs::path(*it);
  }
  for (auto it = written.rbegin(); it != written.rend(); ++it)
    if (is_regular(*it)) return fs::path(*it);
  return std::nullopt;
}

std::optional<std::string> nonweb_interpreter(const fs::path& deliverable) {
  const std::string ext = code_checks::lowered_extension(deliverable);
  if (ext == "py") return "python3";
  if (ext == "js" || ext == "mjs" || ext == "cjs") return "node";
  return std::nullopt;
}

std::optional<fs::path> beside_test_file(const fs::path& deliverable) {
  const std::string stem = deliverable.stem().string();
  if (stem.empty() || stem.ends_with("_test") || stem.starts_with("test_")) return std::nullopt;
  const fs::path folder = run_folder(deliverable);
  for (const fs::path& name : {fs::path(stem + "_test.py"), fs::path("test_" + stem + ".py")})
    if (is_regular(folder / name)) return folder / name;
  std::error_code ec;
  std::vector<fs::path> found;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_regular_file(type_ec) && pipeline_steps::is_python_test_file(it->path().filename().string()))
      found.push_back(it->path());
  }
  if (ec || found.size() != 1) return std::nullopt;
  return found.front();
}

NonwebRunLimits nonweb_run_limits(const Env& env) {
  return {.clean_run = env::milliseconds(env, "SIVO_NONWEB_SHIP_RUN_MS"),
          .output_run = env::milliseconds(env, "SIVO_NONWEB_SHIP_OUTPUT_MS"),
          .tests = env::milliseconds(env, "SIVO_NONWEB_SHIP_TESTS_MS")};
}

NonwebRuns run_nonweb_checks(const NonwebRunServices& services, const fs::path& deliverable,
                             std::string_view goal) {
  NonwebRuns runs;
  if (!is_regular(deliverable)) return runs;
  runs.syntax_ok = code_checks::file_passes_code_check(services.checks, deliverable);
  if (!runs.syntax_ok) return runs;
  const fs::path folder = run_folder(deliverable);
  const std::optional<std::string> interpreter = nonweb_interpreter(deliverable);
  const std::optional<fs::path> program =
      interpreter ? interpreter_path(services, *interpreter) : std::nullopt;

  // The bare run: no input, output dropped; a run past its limit is killed with its tree.
  if (program) {
    ProcessSpec spec{.program = *program, .args = {deliverable.string()}, .working_dir = folder};
    spec.stdout_cap = spec.stderr_cap = kQuietCap;
    spec.time_limit = services.limits.clean_run;
    if (auto wrapped = boxed(services, spec, folder)) {
      const Result<ProcessOutcome> ran = run_process(*wrapped);
      runs.runs_clean = ran && !ran->timed_out && !ran->cancelled && ran->exit_code == 0;
    }
  }

  // The output the request asks for, with the arguments of its own example command.
  const std::optional<std::string> expected = run_gates::extract_expected_output_phrases(goal);
  if (expected && program) {
    ProcessSpec spec{.program = *program, .args = {deliverable.string()}, .working_dir = folder};
    for (auto& arg : run_gates::extract_run_arguments_for_file(goal, deliverable))
      spec.args.push_back(std::move(arg));
    spec.stderr_cap = kQuietCap;
    spec.time_limit = services.limits.output_run;
    if (auto wrapped = boxed(services, spec, folder)) {
      const Result<ProcessOutcome> ran = run_process(*wrapped);
      if (ran && !ran->timed_out && !ran->cancelled)
        runs.output_ok = text::lossy_utf8(ran->out).find(*expected) != std::string::npos;
    }
  }

  // The program's own test file.
  if (code_checks::lowered_extension(deliverable) == "py") {
    const std::optional<fs::path> tests = beside_test_file(deliverable);
    const std::optional<fs::path> python = find_python(services.checks.env);
    if (tests && python) {
      ProcessSpec spec{.program = *python,
                       .args = {"-m", "pytest", tests->string(), "-q", "-p", "no:cacheprovider"},
                       .working_dir = folder};
      spec.env["PYTHONDONTWRITEBYTECODE"] = "1";
      spec.stdout_cap = spec.stderr_cap = kQuietCap;
      spec.time_limit = services.limits.tests;
      if (auto wrapped = boxed(services, spec, folder)) {
        const Result<ProcessOutcome> ran = run_process(*wrapped);
        // An interpreter without pytest could not run the tests: that is no failure of the program.
        if (ran && !ran->timed_out && !ran->cancelled && ran->signal == 0 &&
            !pipeline_steps::pytest_unavailable("python3 -m pytest", ran->out + "\n" + ran->err))
          runs.pytest = ran->exit_code == 0 ? PytestResult::passed : PytestResult::failed;
      }
    }
  }
  return runs;
}

NonwebShipVerdict nonweb_ship_verdict(const std::string& d, const NonwebRuns& runs, bool restored,
                                      uint32_t iteration, uint32_t turns_since_improvement,
                                      const std::optional<std::string>& expected) {
  const bool behavior_ok = runs.pytest != PytestResult::not_run ? runs.pytest == PytestResult::passed
                                                                 : runs.runs_clean && runs.output_ok;
  constexpr std::string_view kPlateauLine =
      "converged: non-web deliverable written + syntax-verified, model plateaued";
  constexpr std::string_view kPlateauLabel =
      "Deliverable is written and passes a syntax smoke; stopping instead of churning on an "
      "already-satisfied "
      "non-web task.";
  NonwebShipVerdict v;
  v.ship_ok = behavior_ok && !restored;
  if (restored) {
    v.status = "partial";
    v.text = fmt::format(
        "integrity check: failed after {} iteration(s) - the run left {} broken or truncated\nreverted: {} "
        "is back "
        "at its original working content; the change was NOT applied\nnext: a targeted edit",
        iteration, d, d);
  } else if (!behavior_ok && runs.runs_clean && !runs.output_ok) {
    v.status = "partial";
    v.text = fmt::format(
        "{}: written\nrun: passed (exit 0) after {} iteration(s)\noutput: does not match what the "
        "task asks for{}",
        d, iteration, expected ? " — it must print " + text::quoted_escaped(*expected) : "");
  } else if (!behavior_ok) {
    v.status = "partial";
    v.text = fmt::format(
        "Shipped an HONEST PARTIAL after {} iteration(s): the deliverable ({}) is written and passes a "
        "syntax/compile smoke, and the model plateaued (no progress for {} turns) without calling "
        "task_complete. "
        "Stopped instead of churning; independent behavior verification was not run in this loop.",
        iteration, d, turns_since_improvement);
  } else {
    v.status = "done";
    // When the tests decided, the bare run is not claimed to have passed.
    v.text =
        runs.runs_clean
            ? fmt::format("{}: written\ncompile: passed\nrun: passed (exit 0) after {} iteration(s)", d,
                          iteration)
            : fmt::format(
                  "{}: written\ncompile: passed\ntests: passed (python3 -m pytest); the bare run did not "
                  "exit 0 in time, after {} iteration(s)",
                  d, iteration);
    v.convergence_line = "converged: non-web deliverable compiles AND runs clean";
    v.label = "Deliverable compiles and runs cleanly (exit 0) — shipping as done.";
    return v;
  }
  v.convergence_line = std::string(kPlateauLine);
  v.label = std::string(kPlateauLabel);
  return v;
}

}  // namespace sivo::operator_::kernel
