// A project's own tests: finding how the project tests itself (Cargo, npm, pytest or Go, by its
// marker files, preferring the kind whose sources changed), a fingerprint of its test inventory,
// reading a finished run into counts, failing names and a verdict, the judgements made of commands
// the model ran itself, and running the discovered command (through the operator's bash tool, in
// its sandbox) for the before-picture and the closing check.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "operator/pipeline_steps/shell_result.h"

namespace sivo::operator_::pipeline_steps {

enum class TestKind { cargo = 0, npm = 1, pytest = 2, go = 3 };

struct ProjectTestCommand {
  std::filesystem::path project_dir;
  std::vector<std::string> args;
  std::string display;
  std::string evidence;
  TestKind kind = TestKind::pytest;
  // The setup tests none of the languages it was looked up for (a Python test configuration found
  // for a Rust source): a test command of the changed files' own kind must not lean on it.
  bool vetoed = false;
};

// The sorted, lower-cased extensions of the paths.
std::set<std::string> collect_file_extensions(const std::vector<std::string>& paths);
const std::vector<std::string>& test_kind_extensions(TestKind kind);
// A ".py" file named "test_*" or "*_test.py" (any case).
bool is_python_test_file(std::string_view name);
std::optional<std::string> first_python_test_file(const std::filesystem::path& folder);
// The text of a regular file of at most `max_bytes` that is valid UTF-8; nothing otherwise.
std::optional<std::string> read_text_file(const std::filesystem::path& path,
                                          uintmax_t max_bytes = UINTMAX_MAX);
// read_text_file with at most 4 MiB.
std::optional<std::string> read_small_text_file(const std::filesystem::path& path);
std::optional<ProjectTestCommand> discover_project_tests(const std::filesystem::path& start,
                                                         const std::set<std::string>& extensions);

struct TestInventoryFingerprint {
  std::string project_path;
  std::string head;
  std::string display;
  std::vector<std::string> test_files;
  std::string evidence_file;
  bool operator==(const TestInventoryFingerprint&) const = default;
};
TestInventoryFingerprint measure_test_inventory(const ProjectTestCommand& command);

enum class TestVerdict {
  passed = 0,
  failed = 1,
  no_tests = 2,
  inconclusive = 3,
  unavailable = 4,
  timed_out = 5
};
std::string_view test_verdict_name(TestVerdict verdict);

struct ProjectTestRun {
  bool counted = false;
  uint64_t passed = 0;
  uint64_t failed = 0;
  TestVerdict verdict = TestVerdict::inconclusive;
  std::string message;
  std::string display;
  std::string output_tail;
  TestInventoryFingerprint fingerprint;
  std::set<std::string> failing_tests;
  TestKind kind = TestKind::pytest;
};

std::optional<uint64_t> count_before_marker(std::string_view text, std::string_view marker);
bool pytest_internal_error(std::string_view output);
std::pair<TestVerdict, std::string> pytest_exit_verdict(std::optional<int> exit_code,
                                                        std::string_view output);
// A run that named failing tests or counted failures fails, whatever its exit status.
ProjectTestRun parse_test_run_output(const ProjectTestCommand& command, std::optional<int> exit_code,
                                     std::string_view output);
ProjectTestRun runner_unavailable_run(const ProjectTestCommand& command, std::string message);

bool is_verification_command(std::string_view command);
bool test_command_passed(std::string_view command, std::string_view output);
// `cargo_environment_failure` judges the output of the other runners (none: never).
bool pytest_unavailable(std::string_view command, std::string_view output,
                        const std::function<bool(std::string_view)>& cargo_environment_failure = {});
std::optional<std::string> first_changed_script_file(const std::vector<std::string>& changed,
                                                     const std::optional<std::filesystem::path>& root);

// The setup search of one run: made once, kept for the run.
class ProjectTestSetupCache {
 public:
  // Searches on the first call only.
  void find(const std::vector<std::string>& touched, const std::optional<std::filesystem::path>& root);
  std::optional<ProjectTestCommand> setup() const { return setup_; }
  bool searched() const { return searched_; }

 private:
  bool searched_ = false;
  std::optional<ProjectTestCommand> setup_;
};

// The shell command line of a discovered command ("PYTHONDONTWRITEBYTECODE=1 python3 -m pytest -q
// --no-header", "cargo test …", "npm test", "go test ./...").
std::string project_test_shell_command(const ProjectTestCommand& command);
// Runs the command through the bash runner in its folder under the limit. A failed cargo, npm or
// go run whose output `environment_failure` reads as the machine's problem (none: never) is no
// verdict: unavailable, "the machine could not complete the run: " and the output's last 200
// characters.
boost::asio::awaitable<ProjectTestRun> run_project_tests(const ProjectTestCommand& command,
                                                         std::chrono::seconds limit, BashRunner bash,
                                                         bool (*environment_failure)(std::string_view) = nullptr);
// The before-picture of the project's tests as one sentence for the panel.
std::string describe_tests_before_picture(const ProjectTestRun& run);

}  // namespace sivo::operator_::pipeline_steps
