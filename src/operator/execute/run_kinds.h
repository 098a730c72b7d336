// What the execute phase reads from its request once, at its start: the run's kind (a code task,
// one that forbids the shell, one that only looks at the screen, one that needs screen or browser
// control), its size class and the limits it runs under, the test-runner script the request
// names, and the pass and fail lines of a test run's output.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/env.h"
#include "operator/run/run_context.h"

namespace sivo::operator_::execute {

// The request asks not to use the shell (plain phrase search on the lower-cased request).
bool request_forbids_bash(std::string_view request);
// The request asks only for one look at the screen.
bool request_is_screen_look_only(std::string_view request);
// The request names screen, browser or input words. "ui" counts only as a word of its own, so a
// request to write a guide or fix a build does not read as screen work.
bool request_has_visual_words(std::string_view request);

// 1 small, 2 no answer, 4 feature, 5 whole project; a class below 5 is 4 for a desktop task.
uint32_t task_size_class(const RequestRead& read, bool desktop_task);

struct RunKinds {
  bool code_task = false;
  bool desktop_task = false;
  bool visual_words = false;
  bool forbids_bash = false;
  bool screen_look_only = false;
  bool names_application = false;
  bool named_tool_blocker = false;  // a desktop task naming its tool whose plan only reports a blocker
  uint32_t size_class = 2;
};

// The plan asks only for read-only evidence and a blocker report.
bool plan_asks_blocker_report(std::string_view plan);

// The kinds of the pass's task: `request` the task as the phase was handed it, `core` the person's
// words of it as the phase cut them once (code and desktop work are read from those).
RunKinds classify_run(std::string_view request, std::string_view core, const RequestRead& read,
                      std::string_view plan = {});

struct ExecuteLimits {
  uint32_t max_iterations = 100000;
  uint32_t stall_limit = 25;
  uint32_t blocked_call_limit = 20;
  uint64_t wall_secs = 2592000;
  uint32_t verified_idle_max = 3;
};

// OPERATOR_MAX_ITERATIONS (else SIVO_OPERATOR_MAX_ITER; at least 1000), SIVO_OPERATOR_STALL_BUDGET
// (at least 5; else 45 for class 4, 60 for class 5, 25 otherwise), OPERATOR_MAX_WALL_SECS (else
// SIVO_OPERATOR_MAX_WALL_SECS; at least 3600, or the floor SIVO_OPERATOR_LIMIT_FLOOR_SECS gives),
// SIVO_CODE_TASK_VERIFIED_IDLE_MAX (1 to 20, 3).
// A value that does not parse or lies below its floor gives the default.
ExecuteLimits read_execute_limits(const Env& env, uint32_t size_class);

// The test-runner script the core request names: a token with a "/" (or a drive prefix) ending in
// ".sh" whose file name holds "test" or starts with "run", that exists as a regular file inside
// the workspace. Relative tokens are read against the workspace; anything that resolves outside
// it is never a runner.
std::optional<std::filesystem::path> find_test_runner(std::string_view core_request,
                                                      const std::filesystem::path& workspace);

// The shell command that runs that runner in its own folder (a runner may name its tests relative
// to where it lies), with no bytecode written: "cd '<folder>' && " when it lies below the
// workspace's top, then "PYTHONDONTWRITEBYTECODE=1 bash '<file name>'".
std::string test_runner_command(const std::filesystem::path& runner, const std::filesystem::path& workspace);

struct TestLines {
  std::set<std::string> passed;
  std::set<std::string> failed;
};
// "PASSED"/"XPASS" and "FAILED"/"ERROR"/"XFAIL" lines whose identifier (before " - ") holds "::".
TestLines classify_test_output(std::string_view output);

}  // namespace sivo::operator_::execute
