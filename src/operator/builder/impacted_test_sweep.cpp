#include "operator/builder/impacted_test_sweep.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/text.h"
#include "operator/text/small_text.h"

namespace sivo::operator_::builder {

namespace fs = std::filesystem;

namespace {

bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool has_py_extension(const fs::path& p) { return text::ascii_lower(p.extension().string()) == ".py"; }

// The folder directly holds a Python test file.
bool holds_python_tests(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return false;
  for (const auto& entry : it) {
    std::error_code kind;
    if (!entry.is_regular_file(kind)) continue;
    if (has_py_extension(entry.path()) && is_python_test_name(entry.path().filename().string())) return true;
  }
  return false;
}

std::string relative_shown(const fs::path& file, const fs::path& root) {
  const fs::path rel = file.lexically_relative(root);
  std::string shown = (rel.empty() || rel.native().starts_with("..")) ? file.string() : rel.string();
  std::ranges::replace(shown, '\\', '/');
  return shown;
}

}  // namespace

bool is_python_test_name(std::string_view name) {
  const std::string lowered = text::ascii_lower(name);
  return lowered.starts_with("test_") || lowered.ends_with("_test.py");
}

bool pytest_output_aborted(std::string_view output) {
  for (std::string_view line : text::split_lines(output)) {
    const std::string_view t = text::trim(line);
    if ((t.starts_with("!") && t.find("Exit:") != std::string_view::npos) || t.starts_with("INTERNALERROR"))
      return true;
  }
  return false;
}

SweepOutcome classify_pytest_outcome(std::optional<int> exit_code, std::string_view output) {
  if (!exit_code) return {SweepVerdict::aborted, "pytest ended without an exit status"};
  if (*exit_code == 0) return {SweepVerdict::passed, ""};
  if (*exit_code == 5) return {SweepVerdict::no_tests, ""};
  if (*exit_code == 1) {
    if (output.find("No module named pytest") != std::string_view::npos ||
        output.find("No module named _pytest") != std::string_view::npos)
      return {SweepVerdict::unavailable, "pytest is not installed"};
    if (!pytest_output_aborted(output)) return {SweepVerdict::assertion_failed, ""};
  }
  return {SweepVerdict::aborted,
          fmt::format("pytest ended without an assertion verdict (exit code {})", *exit_code)};
}

std::optional<SweepPlan> plan_impacted_test_sweep(const fs::path& changed) {
  if (!has_py_extension(changed) || !is_regular(changed) || !changed.has_parent_path()) return std::nullopt;
  const fs::path folder = changed.parent_path();
  std::vector<fs::path> matched;
  fs::path root = folder;
  const std::string name = changed.filename().string();
  if (is_python_test_name(name)) {
    matched.push_back(changed);
    if (folder.filename() == "tests" && folder.has_parent_path()) root = folder.parent_path();
  } else {
    const std::string stem = changed.stem().string();
    for (const fs::path& candidate :
         {folder / ("test_" + stem + ".py"), folder / (stem + "_test.py"),
          folder / "tests" / ("test_" + stem + ".py"), folder / "tests" / (stem + "_test.py")})
      if (is_regular(candidate) && std::ranges::find(matched, candidate) == matched.end())
        matched.push_back(candidate);
  }
  SweepPlan plan{.args = {"-m", "pytest", "-q"}, .root = root};
  if (!matched.empty()) {
    std::vector<std::string> shown;
    for (const fs::path& file : matched) shown.push_back(relative_shown(file, root));
    plan.args.insert(plan.args.end(), shown.begin(), shown.end());
    plan.reason = "matched impacted pytest file(s): " + join_texts(shown, ", ");
  } else {
    if (!holds_python_tests(root) && !holds_python_tests(root / "tests")) return std::nullopt;
    plan.reason = fmt::format("no exact pytest counterpart found for {}; running the local pytest suite",
                              name.empty() ? std::string("changed file") : name);
  }
  plan.command = "python3 " + join_texts(plan.args, " ");
  return plan;
}

SweepResult judge_sweep_run(const PythonChildRun& run) {
  if (run.start_error)
    return {{SweepVerdict::unavailable, *run.start_error},
            "failed to start impacted test sweep: " + *run.start_error +
                "\n(no exit status: the sweep never started)"};
  if (run.timed_out)
    return {{SweepVerdict::timed_out, ""},
            fmt::format("impacted test sweep timed out after {}s\n(no exit status: the sweep was stopped)",
                        kSweepTimeLimit.count())};
  std::string output(text::trim(run.out));
  const std::string_view err = text::trim(run.err);
  if (!err.empty()) {
    if (!output.empty()) output += "\n--- stderr ---\n";
    output += err;
  }
  SweepOutcome outcome = classify_pytest_outcome(run.exit_code, output);
  output += run.exit_code ? fmt::format("\n(exit code {})", *run.exit_code)
                          : std::string("\n(no exit status: the sweep was interrupted)");
  return {std::move(outcome), std::move(output)};
}

std::string sweep_outcome_name(const SweepOutcome& outcome) {
  switch (outcome.verdict) {
    case SweepVerdict::passed:
      return "Passed";
    case SweepVerdict::assertion_failed:
      return "AssertionFailed";
    case SweepVerdict::no_tests:
      return "NoTests";
    case SweepVerdict::aborted:
      return "Aborted(\"" + outcome.reason + "\")";
    case SweepVerdict::unavailable:
      return "Unavailable(\"" + outcome.reason + "\")";
    case SweepVerdict::timed_out:
      return "TimedOut";
  }
  return "Aborted";
}

}  // namespace sivo::operator_::builder
