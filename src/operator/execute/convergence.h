// Keeps a code task converging: a small model that inspects the same source again and again, or
// stops after an edit no test has checked, has its next turn narrowed. No edit after many
// read-only turns: an edit-only turn with the source it already focused on. An edit no test has
// checked, followed by read-only turns: the phase runs a test it chooses itself, without asking the
// model. A test after the latest edit that failed: a repair-only turn with the test's evidence. A
// project whose tests cannot run here: a review of the exact patch against the task, at most three
// times, with the objective source sanity gate. It only ever narrows what the model may do; it
// never edits a file itself.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::operator_::execute {

// The source the run last looked at closely (a read with both an offset and a limit), and the
// whole file as it was before the run's first change, when it was read then.
struct FocusedSource {
  std::string path;
  std::string evidence;  // the read's result, cut to 10000 characters
  std::optional<std::string> baseline_path;
  std::optional<std::string> baseline_content;
};

struct ConvergenceState {
  // Iterations of read-only calls since the latest change while it stays unverified.
  uint32_t unverified_read_only = 0;
  // The mutation count at the latest test run after a change, and what it printed (cut to 12000).
  std::optional<uint64_t> tested_at_mutations;
  std::string last_test_output;
  // The latest test run did not reach the project (a tool or module missing on this machine), and
  // the mutation count when that was first seen.
  bool test_environment_unavailable = false;
  std::optional<uint64_t> unavailable_since;
  FocusedSource focused;
  uint32_t review_attempts = 0;
};

inline constexpr uint32_t kMaxSemanticReviews = 3;

// What the verification state says about the next turn. All false outside a code task.
struct TurnModes {
  bool mutation_only = false;
  bool repair_only = false;
  bool tested_after_last_change = false;
  bool post_verification_repair = false;
  bool semantic_review = false;
};

struct VerificationView {
  bool code_task = false;
  uint32_t read_only_streak = 0;  // iterations of only read-only calls with nothing written
  bool saw_mutation = false;
  bool verified_after_mutation = false;
  bool verification_unavailable = false;
  uint64_t mutations = 0;
};

TurnModes convergence_turn_modes(const ConvergenceState& state, const VerificationView& view);

// Once per iteration, after its calls: a read-only iteration (at least one call, all of them
// reading) adds one while the latest change is unverified; a verified change sets it back to 0.
void count_unverified_read_only(ConvergenceState& state, const VerificationView& view,
                                bool read_only_iteration);
// A change landed (the count is the new mutation count): the count of unverified read-only turns
// starts again and the last test's output no longer stands. True when the test environment was
// found unavailable before this change: the change cannot be verified here.
bool note_change_landed(ConvergenceState& state, uint64_t mutations);
// A project test ran: after a change (`after_change`) its count, its output and whether the
// runner could run here are kept; a run before any change keeps nothing.
void note_test_run(ConvergenceState& state, bool after_change, uint64_t mutations, std::string_view output,
                   bool environment_unavailable);
// A focused read of a code task: the path and its evidence, and, while nothing changed yet, the
// whole file as the baseline (none when it could not be read).
void note_focused_read(ConvergenceState& state, std::string_view path, std::string_view result,
                       bool before_first_change, std::optional<std::string> whole_file);
// A read_file call whose "offset" and "limit" are both numbers of at least 1.
bool is_focused_read(std::string_view tool, const nlohmann::json& args);

// Whether a project test setup is found for a changed file (and not vetoed): the Rust rule's
// last step asks it.
using FindsProjectTests = std::function<bool(const std::string& changed_file)>;
// The project's own look-up from the changed file's folder (a relative file lies in `worktree`): a
// setup found that carries the veto (it tests another language) counts as none.
FindsProjectTests finds_unvetoed_project_tests(std::filesystem::path worktree);

// The Rust command for the lower-cased request and the changed files.
std::string select_rust_convergence_command(std::string_view request, const std::vector<std::string>& changed,
                                            bool baseline_passing, const FindsProjectTests& finds_tests);

// The test the harness runs itself, chosen from the changed files: pytest for a Python change
// (`pytest_command`), the Rust command, "npm test" or "node --check" for a script, "go test ./..."
// for Go; none when no language is recognised.
std::optional<std::string> convergence_test_command(const std::vector<std::string>& changed,
                                                    std::string_view request,
                                                    const std::filesystem::path& worktree,
                                                    const std::string& pytest_command, bool baseline_passing,
                                                    const FindsProjectTests& finds_tests);

std::string mutation_turn_message(uint32_t read_only_streak, const FocusedSource& focused);
std::string repair_turn_message(bool environment_unavailable, const FocusedSource& focused,
                                std::string_view test_evidence);
// The diff text of the review: the baseline against the current file (cut to 14000), or why none.
std::string semantic_review_diff(const FocusedSource& focused, const std::optional<std::string>& current,
                                 std::string_view read_error);
std::string semantic_review_message(uint32_t attempt, const std::optional<std::string>& sanity_findings,
                                    std::string_view focused_path, std::string_view diff);
std::string semantic_review_gave_up_text();

// The tools a narrowed turn keeps, by the first mode that applies; the full list otherwise.
nlohmann::json narrow_turn_tools(const nlohmann::json& tools, const TurnModes& modes);

}  // namespace sivo::operator_::execute
