#include "operator/kernel/project_tests_gate.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/text.h"
#include "core/whole_file.h"
#include "operator/kernel/kernel_text.h"
#include "operator/run_gates/reply_text_helpers.h"

namespace sivo::operator_::kernel {

namespace br = pipeline_steps;

namespace {

bool unmeasured(const std::vector<std::string>& files) {
  return std::ranges::any_of(files, [](const std::string& f) { return f.ends_with(":unmeasured"); });
}

std::string path_of(const std::string& entry) { return entry.substr(0, entry.rfind(':')); }

}  // namespace

std::optional<std::string> tests_setup_change(const br::ProjectTestRun& before,
                                              const br::ProjectTestRun& after) {
  const br::TestInventoryFingerprint& a = before.fingerprint;
  const br::TestInventoryFingerprint& b = after.fingerprint;
  if (unmeasured(a.test_files) || unmeasured(b.test_files))
    return "test files could not be completely fingerprinted";
  if (a.project_path != b.project_path) return "the project directory";
  if (a.display != b.display) return "the test command";
  if (a.evidence_file != b.evidence_file) return "the file that decides how this project tests itself";
  for (const auto& file : a.test_files)
    if (std::ranges::find(b.test_files, file) == b.test_files.end())
      return "a test file this project had (" + path_of(file) + ")";
  return std::nullopt;
}

TestsVerdict judge_after_run(const std::optional<br::ProjectTestRun>& before,
                             const br::ProjectTestRun& after) {
  TestsVerdict v{.command = after.display, .output = after.output_tail};
  const bool comparable =
      before && (before->verdict == br::TestVerdict::passed || before->verdict == br::TestVerdict::failed) &&
      before->display == after.display;
  const std::optional<std::string> change = comparable ? tests_setup_change(*before, after) : std::nullopt;
  const bool usable = comparable && !change;
  const std::vector<std::string> failing(after.failing_tests.begin(), after.failing_tests.end());
  switch (after.verdict) {
    case br::TestVerdict::passed:
      v.kind = TestsVerdictKind::passed;
      return v;
    case br::TestVerdict::no_tests:
      v.kind = TestsVerdictKind::no_tests;
      return v;
    case br::TestVerdict::inconclusive:
      if (usable && before->verdict == br::TestVerdict::passed) {
        v.kind = TestsVerdictKind::regression;
        return v;
      }
      v.kind = TestsVerdictKind::inconclusive;
      v.reason = after.message;
      return v;
    case br::TestVerdict::unavailable:
      v.kind = TestsVerdictKind::could_not_run;
      v.reason = after.message;
      return v;
    case br::TestVerdict::timed_out:
      v.kind = TestsVerdictKind::could_not_run;
      v.reason = "the run took too long and was stopped";
      return v;
    case br::TestVerdict::failed:
      break;
  }
  if (change) {
    v.kind = TestsVerdictKind::inconclusive;
    v.reason =
        *change + " changed between the two readings, so what fails now cannot be attributed to this run";
    return v;
  }
  if (!usable) {
    v.kind = TestsVerdictKind::failing_without_baseline;
    v.failing = after.failed > 0 ? after.failed : failing.size();
    return v;
  }
  if (before->verdict == br::TestVerdict::passed) {
    v.kind = TestsVerdictKind::regression;
    v.new_failing = failing;
    return v;
  }
  for (const auto& name : failing)
    if (!before->failing_tests.contains(name)) v.new_failing.push_back(name);
  if (!v.new_failing.empty()) {
    v.kind = TestsVerdictKind::regression;
    return v;
  }
  if (!after.failing_tests.empty() || !before->failing_tests.empty()) {
    v.kind = TestsVerdictKind::still_failing;
    v.failing = after.counted && after.failed != 0 ? after.failed : failing.size();
    return v;
  }
  if (before->counted && after.counted) {
    v.kind = after.failed <= before->failed ? TestsVerdictKind::still_failing : TestsVerdictKind::regression;
    v.failing = after.failed;
    return v;
  }
  v.kind = TestsVerdictKind::inconclusive;
  v.reason =
      "the runner named no failing test and printed no counts, so there is nothing to subtract from the "
      "before-picture";
  return v;
}

ProjectTestsOutcome tests_outcome_of(const TestsVerdict& v) {
  ProjectTestsOutcome out{.command = v.command, .reason = v.reason};
  switch (v.kind) {
    case TestsVerdictKind::passed:
      out.kind = ProjectTestsOutcome::Kind::passed;
      break;
    case TestsVerdictKind::still_failing:
      out.kind = ProjectTestsOutcome::Kind::failing_as_before;
      out.count = v.failing;
      break;
    case TestsVerdictKind::regression:
      out.kind = ProjectTestsOutcome::Kind::regressed;
      out.names = v.new_failing;
      break;
    case TestsVerdictKind::failing_without_baseline:
      out.kind = ProjectTestsOutcome::Kind::red_without_before;
      if (v.failing > 0) out.count = v.failing;
      break;
    case TestsVerdictKind::no_tests:
      out.kind = ProjectTestsOutcome::Kind::no_tests;
      break;
    case TestsVerdictKind::inconclusive:
      out.kind = ProjectTestsOutcome::Kind::undetermined;
      break;
    case TestsVerdictKind::could_not_run:
      out.kind = ProjectTestsOutcome::Kind::could_not_run;
      break;
  }
  return out;
}

std::string describe_tests_verdict(const TestsVerdict& v) {
  return summarize_project_tests(tests_outcome_of(v));
}

std::string tests_closing_sentence(const TestsVerdict& v, bool gave_up, uint32_t repair_attempts) {
  if (!(gave_up && v.kind == TestsVerdictKind::regression)) return " " + describe_tests_verdict(v);
  const std::string what = v.new_failing.empty()
                               ? "`" + v.command + "` is worse than it was before my change"
                               : count_with_noun(v.new_failing.size(), "test was", "tests were") +
                                     " passing before my change and still failing now under `" + v.command +
                                     "`: " + run_gates::join_with_more(v.new_failing, 5);
  return " VERIFICATION FAILED and this is a PARTIAL delivery: " + what + ". I tried " +
         count_with_noun(repair_attempts, "time", "times") +
         " to put that right and could not, so I stopped trying and am telling you rather than leaving it "
         "for "
         "you to find.";
}

std::string accepted_tests_sentence(const ProjectTestsGate& gate) {
  if (!gate.verdict) return {};
  return tests_closing_sentence(*gate.verdict, gate.gave_up, gate.regression_count);
}

std::optional<std::string> tests_partial_reason(const ProjectTestsGate& gate) {
  if (!gate.verdict || gate.verdict->kind != TestsVerdictKind::regression) return std::nullopt;
  std::string reason = "`" + gate.verdict->command + "` fails on a test that passed before";
  if (gate.gave_up) reason += fmt::format(", and {} attempts to repair it did not", gate.regression_count);
  return reason;
}

std::string regression_refusal(const TestsVerdict& v) {
  const std::string detail =
      v.new_failing.empty()
          ? std::string("more tests fail now than before your change")
          : "these tests passed before your change and fail now: " + run_gates::join_with_more(v.new_failing, 12);
  return "NOT DONE YET - I ran the project's own tests (" + v.command + ") and " + detail +
         ".\nThis is the real output, not a guess:\n" + v.output +
         "\n\nFix the code you changed so those tests pass again, then call task_complete again. Do not edit "
         "or "
         "delete the tests to make them pass.";
}

namespace {

namespace fs = std::filesystem;

bool has_component(const std::string& path, std::initializer_list<std::string_view> names) {
  for (const auto& part : fs::path(path))
    if (std::ranges::find(names, part.string()) != names.end()) return true;
  return false;
}

}  // namespace

std::vector<std::string> test_request_candidates(const br::ProjectTestCommand& plan,
                                                 const std::vector<std::string>& touched) {
  const std::vector<std::string>& extensions = br::test_kind_extensions(plan.kind);
  std::vector<std::string> out;
  for (const auto& path : touched) {
    std::string ext = text::ascii_lower(fs::path(path).extension().string());
    if (ext.starts_with('.')) ext.erase(0, 1);
    if (std::ranges::find(extensions, ext) != extensions.end()) out.push_back(path);
  }
  return out;
}

bool counts_as_test(br::TestKind kind, const std::string& path) {
  const std::string name = fs::path(path).filename().string();
  switch (kind) {
    case br::TestKind::cargo: {
      if (has_component(path, {"tests"})) return true;
      const auto body = read_whole_file(path);
      return body && (body->find("#[test]") != std::string::npos ||
                      body->find("#[tokio::test]") != std::string::npos);
    }
    case br::TestKind::npm:
      return name.find(".test.") != std::string::npos || name.find(".spec.") != std::string::npos ||
             has_component(path, {"__tests__", "test", "tests"});
    case br::TestKind::pytest: {
      if (name.starts_with("test_") || name.ends_with("_test.py") || has_component(path, {"tests"}))
        return true;
      const auto body = read_whole_file(path);
      return body && body->find("def test_") != std::string::npos;
    }
    case br::TestKind::go:
      return name.ends_with("_test.go");
  }
  return false;
}

std::optional<uint64_t> added_lines(std::string_view numstat, bool numstat_usable,
                                    const std::vector<std::string>& candidates) {
  uint64_t total = 0;
  bool measured = false;
  std::vector<std::string> listed;
  if (numstat_usable) {
    for (const auto line : text::split_lines(numstat)) {
      const size_t tab = line.find('\t');
      if (tab == std::string_view::npos) continue;
      uint64_t added = 0;
      const auto [end, ec] = std::from_chars(line.data(), line.data() + tab, added);
      if (ec == std::errc() && end == line.data() + tab) total += added;
      const size_t second = line.find('\t', tab + 1);
      if (second != std::string_view::npos) listed.emplace_back(line.substr(second + 1));
      measured = true;
    }
  }
  for (const auto& path : candidates) {
    const bool in_diff = std::ranges::any_of(
        listed, [&](const std::string& l) { return !l.empty() && (path == l || path.ends_with("/" + l)); });
    if (in_diff) continue;
    if (const auto body = read_whole_file(path)) {
      total +=
          static_cast<uint64_t>(std::ranges::count(*body, '\n')) + (!body->empty() && body->back() != '\n');
      measured = true;
    }
  }
  if (!measured) return std::nullopt;
  return total;
}

std::string test_request_text(const br::ProjectTestCommand& plan,
                              const std::vector<std::string>& candidates) {
  std::vector<std::string> names;
  for (const auto& c : candidates) names.push_back(fs::path(c).filename().string());
  std::error_code ec;
  const bool tests_folder = fs::is_directory(plan.project_dir / "tests", ec);
  std::string place;
  switch (plan.kind) {
    case br::TestKind::cargo:
      place =
          tests_folder
              ? "either a `#[cfg(test)] mod tests` block at the bottom of the file you changed, or a file "
                "in this crate's tests directory - whichever matches the code you touched"
              : "a `#[cfg(test)] mod tests` block at the bottom of the file you changed, which is where "
                "this crate already keeps its tests";
      break;
    case br::TestKind::npm:
      place = "a .test file beside the source you changed, matching the naming this project already uses";
      break;
    case br::TestKind::pytest:
      place = tests_folder
                  ? "this project's tests directory, in a file named after the module you changed"
                  : "a test_<module>.py file beside the module you changed, which is where this project "
                    "already keeps its tests";
      break;
    case br::TestKind::go:
      place = "a <name>_test.go file in the same package as the code you changed";
      break;
  }
  const std::string c = "`" + plan.display + "`";
  return "This project tests itself with " + c + ", and your change to " + run_gates::join_with_more(names, 4) +
         " added no test of its own. Write one test that would have failed before your change and passes "
         "now, in " +
         place + ". Then run " + c +
         " and call task_complete again. If the change genuinely does not warrant one - a rename, a comment, "
         "a copy "
         "tweak - say so in your summary and call task_complete again; I will take your word for it once.";
}

}  // namespace sivo::operator_::kernel
