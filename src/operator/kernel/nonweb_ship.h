// The ship of a deliverable that is not a web page (a Python or JavaScript program, a script, a
// data file) once the model stops making progress on it: the deliverable is chosen from the
// goal's file names and the run's written files, checked for syntax, run once bare (a run that
// does not exit in time is killed), run again with the request's arguments to compare its output
// with what the request says it prints, and a Python program's own test file is run with pytest.
// Every run is a child in the shell sandbox (no network, only the deliverable's folder writable),
// killed with its whole tree on its time limit. The verdict is "done" only for a deliverable that
// compiles and behaves; otherwise an honest "partial" that says what was and was not verified.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"
#include "operator/code_checks/check_report.h"

namespace sivo::operator_::kernel {

// The goal's last file name with a deliverable's extension (.py, .js, .csv, .md, ...; at least
// five characters, trailing full stops, exclamation and question marks stripped); none.
std::optional<std::string> nonweb_candidate_name(std::string_view goal);
// The deliverable: the primary artifact when it exists; else the newest written file that exists
// and has the candidate's file name (any case); else the newest written file that exists.
std::optional<std::filesystem::path> pick_nonweb_deliverable(
    const std::optional<std::filesystem::path>& primary, const std::vector<std::string>& written,
    std::string_view goal);

// "python3" for .py, "node" for .js, .mjs and .cjs (any case); none for any other file.
std::optional<std::string> nonweb_interpreter(const std::filesystem::path& deliverable);
// The Python test file of a program: stem + "_test.py", else "test_" + stem + ".py" beside it,
// else the only Python test file of its folder; none for a program that is itself a test, or
// when the folder holds none or several.
std::optional<std::filesystem::path> beside_test_file(const std::filesystem::path& deliverable);

enum class PytestResult { passed, failed, not_run };

// The time limits of the three runs: SIVO_NONWEB_SHIP_RUN_MS (15000), SIVO_NONWEB_SHIP_OUTPUT_MS
// (5000) and SIVO_NONWEB_SHIP_TESTS_MS (30000), each 100..600000.
struct NonwebRunLimits {
  std::chrono::milliseconds clean_run{15'000};
  std::chrono::milliseconds output_run{5'000};
  std::chrono::milliseconds tests{30'000};
};
NonwebRunLimits nonweb_run_limits(const Env& env);

// What the runs found.
struct NonwebRuns {
  bool syntax_ok = false;  // the automatic code check of the file passed (nothing else ran when not)
  bool runs_clean = false;
  bool output_ok = true;
  PytestResult pytest = PytestResult::not_run;
};

struct NonwebRunServices {
  code_checks::CodeCheckServices checks;
  // Wraps each child in the sandbox with the deliverable's folder writable; none, or a wrap that
  // gives nothing: the children are not started (a program the model wrote never runs unboxed).
  code_checks::SandboxWrap sandbox;
  NonwebRunLimits limits;
};

// The syntax check and the three runs of the deliverable for the goal. Blocks the calling thread
// (call it from blocking work).
NonwebRuns run_nonweb_checks(const NonwebRunServices& services, const std::filesystem::path& deliverable,
                             std::string_view goal);

struct NonwebShipVerdict {
  bool ship_ok = false;
  std::string status;            // "done" or "partial"
  std::string text;              // the closing text
  std::string convergence_line;  // the run's last failure text
  std::string label;             // the op_thinking label
};
// The verdict of the runs (and whether the ship-gate restore put the deliverable back), in this
// order: restored, not behaving but running clean with the wrong output, any other not behaving,
// else done. `expected` is the request's expected output.
NonwebShipVerdict nonweb_ship_verdict(const std::string& deliverable, const NonwebRuns& runs, bool restored,
                                      uint32_t iteration, uint32_t turns_since_improvement,
                                      const std::optional<std::string>& expected);

}  // namespace sivo::operator_::kernel
