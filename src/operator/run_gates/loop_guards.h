// The guards that keep a long tool loop from grinding on the same actions: the repeat detector
// (the run's counts of identical calls), the loop guard with its dedup rule (the phase's counts of
// exact calls and of calls in a row), the tool circuit breaker (a tool that keeps failing), the
// blocked-call exit and the mutation-progress guard (an implementation task that only reads).
// A build or test command is fingerprinted with the run's mutation count, so running the tests
// again after an edit is a new call; only identical runs with no edit between them are repeats.
// Guards never fail a call with an error: a refused call has its refusal line as its result.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::operator_::run_gates {

// A shell command that builds or runs tests (cargo check/test/build, pytest, unittest, the npm,
// pnpm, yarn and node test forms, go test, or a single script run such as "python3 t.py").
bool is_verification_command(std::string_view command);

enum class GuardVerdict { run, warn, block };

// What a guard says about one call: whether it runs, the lines that go with the iteration's
// results, the run notes, and (loop guard) the tool_result event of a refused call.
struct GuardScreen {
  GuardVerdict verdict = GuardVerdict::run;
  std::vector<std::string> result_lines;
  std::vector<std::string> run_notes;
  std::optional<nlohmann::json> event;
  bool counts_as_blocked = false;  // adds one to the blocked-call count
};

// The fingerprint of a call for the repeat detector: the tool and, for the shell tools, the
// trimmed command (for other object arguments, the object without "_i", "timeout_sec" and
// "timeout"). A build or test command also carries the mutation count.
uint64_t repeat_fingerprint(std::string_view tool, const nlohmann::json& args, uint64_t mutation_count);

// What the repeat detector says about a call seen `count` times: 3 or 4 warn and run; from 5 on
// the call is blocked (and counts as blocked).
GuardScreen repeat_screen(std::string_view tool, uint32_t count);

// The phase's loop guard for calls that run one by one.
class LoopGuard {
 public:
  // Three identical calls in a row (not a build or test command) are blocked by the dedup rule;
  // the sixth identical call anywhere is blocked; the third to fifth warn once per call. A build
  // or test command counts with the run's mutation count, as in the repeat fingerprint: running
  // the tests again after an edit is a new call, or a long task that edits and re-tests would
  // have its sixth test run refused whatever it changed.
  GuardScreen screen(std::string_view tool, const nlohmann::json& args, uint32_t iteration,
                     uint64_t mutation_count = 0);

 private:
  std::map<std::string, uint32_t> counts_;
  std::set<std::string> warned_;
  std::optional<std::string> last_;
  uint32_t consecutive_ = 0;
};

// The circuit breaker: a tool with 5 or more failures in a row is blocked, with the write tools
// still working named; the only write tool left still runs, with advice.
GuardScreen circuit_breaker(std::string_view tool,
                            const std::map<std::string, uint32_t>& consecutive_failures,
                            const std::vector<std::string>& role_write_tools);

// The blocked-call limit: the stall budget, at most 20.
uint32_t blocked_call_limit(uint32_t stall_budget);

enum class BlockedCallEnd { go_on, failed, completed, ask_ship_gate };

// What the blocked-call check decides after an iteration's calls.
struct BlockedCallDecision {
  BlockedCallEnd end = BlockedCallEnd::go_on;
  std::string text;          // the ending's text
  std::string stall_reason;  // recorded with the ending
  std::optional<std::string> log_line;
};

// Below the limit: go on. Requested files still missing: failed. A code task that changed files:
// ask the ship gate (its message clears the count and the loop goes on; without one, call
// `blocked_calls_without_ship_gate`). A code task without changes: failed. Other tasks: completed.
BlockedCallDecision blocked_call_check(uint32_t blocked, uint32_t limit, uint32_t iteration,
                                       const std::vector<std::string>& missing_outputs, bool code_task,
                                       bool mutated_files);
// The code-task ending when the ship gate had nothing to say.
BlockedCallDecision blocked_calls_without_ship_gate(uint32_t blocked, uint32_t iteration);

// What the mutation-progress guard produced for an iteration.
struct MutationProgressStep {
  std::optional<std::string> pending_text;  // joins the iteration's guidance notes
  std::vector<nlohmann::json> events;       // op_thinking events
  std::vector<std::string> log_lines;
  std::vector<std::string> run_notes;
};

struct MutationProgressInputs {
  uint32_t iteration = 0;
  size_t calls = 0;            // tool calls made in the iteration
  bool all_read_only = false;  // every call's tool only reads
  bool touched_files_empty = true;
  bool applies = false;     // a code task, or a change to the app's own source
  bool own_source = false;  // the request changes the app's own source
  bool aims_at_own_checkout = false;
  std::string source_map_block;  // the verified edit targets (own checkout only)
  std::string last_evidence;     // the iteration's result text, already cut
};

// The read-only streak of an implementation task, and its nudge and escalation.
class MutationProgressGuard {
 public:
  MutationProgressStep step(const MutationProgressInputs& in);
  uint32_t streak() const { return streak_; }

 private:
  uint32_t streak_ = 0;
};

}  // namespace sivo::operator_::run_gates
