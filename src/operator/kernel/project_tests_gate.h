// The project's own tests around a run's change: the before-picture taken once, before the first
// write, and the after-run at each claim of completion made after a change, compared test by test.
// Only a test the run broke holds completion back; tests that already failed before, a runner
// that collected nothing, or a picture that cannot be compared never do. The same broken tests
// four times in a row end the repair turns, and the run reports a failed verification.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "operator/kernel/kernel_text.h"
#include "operator/pipeline_steps/project_tests.h"

namespace sivo::operator_::kernel {

enum class TestsVerdictKind {
  passed,
  still_failing,
  regression,
  failing_without_baseline,
  no_tests,
  inconclusive,
  could_not_run
};

struct TestsVerdict {
  TestsVerdictKind kind = TestsVerdictKind::inconclusive;
  std::string command;
  std::vector<std::string> new_failing;  // a regression's newly failing tests (may be empty)
  std::string output;
  uint64_t failing = 0;
  std::string reason;
  bool blocks() const { return kind == TestsVerdictKind::regression; }
};

// Why the two pictures cannot be compared (the test files, the folder, the command or the test
// configuration changed between them); none when they can.
std::optional<std::string> tests_setup_change(const pipeline_steps::ProjectTestRun& before,
                                              const pipeline_steps::ProjectTestRun& after);
// The after-run judged against the before-picture (none: there is none to compare with).
TestsVerdict judge_after_run(const std::optional<pipeline_steps::ProjectTestRun>& before,
                             const pipeline_steps::ProjectTestRun& after);
// The verdict as the project-tests outcome the person's sentences are made from.
ProjectTestsOutcome tests_outcome_of(const TestsVerdict& verdict);
// One line for the person.
std::string describe_tests_verdict(const TestsVerdict& verdict);
// The closing text's tests sentence (with its leading blank): the verdict's line, or, when the
// repair turns gave up on a regression, the failed verification of a partial delivery.
std::string tests_closing_sentence(const TestsVerdict& verdict, bool gave_up, uint32_t repair_attempts);
// "NOT DONE YET - I ran the project's own tests (...)": the refusal of a regression.
std::string regression_refusal(const TestsVerdict& verdict);

// The touched files that are sources of the project's kind (its test runner's languages).
std::vector<std::string> test_request_candidates(const pipeline_steps::ProjectTestCommand& plan,
                                                 const std::vector<std::string>& touched);
// The file is a test of the kind: by its name or folder, or (Rust, Python) by what it holds.
bool counts_as_test(pipeline_steps::TestKind kind, const std::string& path);
// The lines the change added to the candidates: the first column of `git diff --numstat` output
// for the files it lists, all the lines of those it does not (new files); none when neither the
// output nor any candidate could be read.
std::optional<uint64_t> added_lines(std::string_view numstat, bool numstat_usable,
                                    const std::vector<std::string>& candidates);
// The one request for a test to go with the change.
std::string test_request_text(const pipeline_steps::ProjectTestCommand& plan,
                              const std::vector<std::string>& candidates);

// The gate's memory of one run.
struct ProjectTestsGate {
  bool prepared = false;
  std::optional<pipeline_steps::ProjectTestCommand> plan;
  std::optional<pipeline_steps::ProjectTestRun> baseline;
  bool after_run_done = false;
  uint64_t mutations_at_after_run = 0;
  std::optional<TestsVerdict> verdict;
  std::string regression_signature;
  uint32_t regression_count = 0;
  bool gave_up = false;
  bool test_request_considered = false;
};

// The accepted closing's sentence on the project's tests (it begins with a blank): after repair
// turns that gave up on a regression, the failed verification and what still fails; otherwise what
// the last after-run found. Empty when the tests never ran after the change.
std::string accepted_tests_sentence(const ProjectTestsGate& gate);
// Why an accepted run is only partial on the tests' account: only a regression gives a reason.
std::optional<std::string> tests_partial_reason(const ProjectTestsGate& gate);

}  // namespace sivo::operator_::kernel
