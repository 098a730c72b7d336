// What keeps a long execute phase honest and sharing the machine: the guards around each call
// (the phase's loop guard, the circuit breaker, the run's repeat detector and the count of refused
// calls), the run's git checkpoints in its isolated worktree (the pre-write snapshot, a step commit
// after each changing call, and the save_checkpoint and restore_checkpoint tools), the pause at a
// step boundary while a chat reply waits or the person's chat has priority, and the fold of a
// transcript grown past its budget through the one compaction engine.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/env.h"
#include "operator/kernel/transcript_compaction.h"
#include "operator/pipeline_steps/step_callables.h"
#include "operator/run/run_context.h"
#include "operator/run_gates/loop_guards.h"
#include "operator/run_gates/step_checkpoints.h"
#include "operator/tools/tool_executor.h"

namespace sivo::db {
class Database;
}

namespace sivo::operator_::execute {

// Runs one blocking work off the loop's thread (the steps' interface, shared with the checks
// the phase hands it to).
using pipeline_steps::BlockingWork;

// The phase's record of failing calls: the ten newest failures and each tool's failures in a row
// (which the circuit breaker reads).
struct ErrorRecoveryState {
  std::vector<std::pair<std::string, std::string>> recent;
  std::map<std::string, uint32_t> consecutive;
};

// Counts the failure and returns the reflexion that goes under the failed result: what failed and
// the advice to try another way; from the third failure in a row of the tool, a warning with the
// count and the tool's own suggestion. The failure is quoted clipped to 400 characters (the whole
// result is right above it).
std::string record_tool_failure(ErrorRecoveryState& state, std::string_view tool, std::string_view failure);
// The tool's run of failures ends.
void reset_tool_failures(ErrorRecoveryState& state, std::string_view tool);

// The screens one call passes before it runs.
class CallGuards {
 public:
  // `write_tools`: the file-write tools the phase offers (the circuit breaker's alternatives).
  CallGuards(RunContext& run, std::vector<std::string> write_tools);

  // A call that runs on its own meets the loop guard first, as soon as it is proposed; its refusals
  // are not blocked calls of the count.
  run_gates::GuardScreen screen_loop(std::string_view tool, const nlohmann::json& args, uint64_t mutations,
                                     uint32_t iteration);
  // Then, once the hooks and the phase's own screens let it through, the circuit breaker and the
  // run's repeat detector (its counts are the run's, kept across phases). A refused call of the
  // repeat detector adds one to the blocked count; the breaker's does not. In a desktop task the
  // screen's own looks and clicks skip the repeat detector: pressing the same button again is how
  // such a task goes on.
  run_gates::GuardScreen screen_before_run(std::string_view tool, const nlohmann::json& args, uint64_t mutations,
                                           bool desktop_task = false);
  // A call of a batch of read-only calls: the repeat detector only.
  run_gates::GuardScreen screen_batched(std::string_view tool, const nlohmann::json& args, uint64_t mutations);
  // After the call ran: a failing result adds to the tool's failures in a row and gets its
  // reflexion (returned, to go under the result); any other result ends the run of failures,
  // unless `checks_follow` (an edit whose checks decide: record_check_failure or
  // record_check_pass).
  std::optional<std::string> record_result(std::string_view tool, std::string_view result,
                                           bool checks_follow = false);
  const ErrorRecoveryState& failures() const { return failures_; }
  // A check after the tool's edit failed: a failure of that tool (its reflexion is not shown; the
  // check's report already is).
  void record_check_failure(std::string_view tool, std::string_view report);
  // The checks after the tool's edit found nothing failing: its run of failures ends.
  void record_check_pass(std::string_view tool);

  uint32_t blocked() const { return blocked_; }
  // A screen of the phase refused a call: it counts toward the blocked-call limit too.
  void add_blocked() {
    if (blocked_ < UINT32_MAX) ++blocked_;
  }
  void clear_blocked() { blocked_ = 0; }

 private:
  run_gates::GuardScreen repeat(std::string_view tool, const nlohmann::json& args, uint64_t mutations);

  RunContext& run_;
  std::vector<std::string> write_tools_;
  run_gates::LoopGuard loop_;
  ErrorRecoveryState failures_;
  uint32_t blocked_ = 0;
};

// The result a screened call gets: the refusal lines of a blocked call in place of running it,
// or the result after the warning lines.
std::string screened_result(const run_gates::GuardScreen& screen, std::string_view result);

// The run's git checkpoints. Every git command runs as blocking work on `blocking`, which outlives
// them.
class RunCheckpoints {
 public:
  RunCheckpoints(run_gates::GitCheckpointState state, BlockingWork& blocking);

  // The two checkpoint tools are answered here, never by the tool executor.
  static bool is_checkpoint_tool(std::string_view tool);
  boost::asio::awaitable<std::string> run_tool(std::string tool, nlohmann::json args, uint32_t iteration);
  // Before a call: the pre-write snapshot's text, once per run, for a changing call.
  boost::asio::awaitable<std::optional<std::string>> before_call(std::string tool);
  // After a call that did not fail, in an isolated worktree: the step commit's text.
  boost::asio::awaitable<std::optional<std::string>> after_call(std::string tool, uint32_t iteration);
  // A step commit with the label (a chat pause keeps the run's work this way); none outside an
  // isolated worktree or when nothing changed.
  boost::asio::awaitable<std::optional<std::string>> record_step(std::string label);

  bool isolated() const { return state_.isolated; }
  // The checkpoint state (the latest step diff a failing check appends reads it).
  const run_gates::GitCheckpointState& state() const { return state_; }
  // The text with the latest committed step's diff after it (unchanged before the first step).
  boost::asio::awaitable<std::string> with_latest_step_diff(std::string text);
  // The pre-write snapshot was taken (or tried) in this run.
  bool pre_write_taken() const { return state_.pre_write_taken; }
  // The commit the run's checkpoints started from (none before the first checkpoint query).
  const std::optional<std::string>& base_commit() const { return state_.base_commit; }

 private:
  // One checkpoint operation as blocking work, and its result.
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&>> on_git(F operation) {
    std::invoke_result_t<F&> out{};
    auto running = blocking_.run_blocking([&out, &operation] { out = operation(); });
    co_await std::move(running);
    co_return out;
  }

  run_gates::GitCheckpointState state_;
  BlockingWork& blocking_;
};

// What the step-boundary pause reads and tells. The plain answers: never asked to yield, the
// panel not told, no resume row kept, blocking work inline.
class PausePorts : public BlockingWork {
 public:
  virtual ~PausePorts() = default;
  // True while the work broker asks the run to yield to a chat reply.
  virtual bool should_yield();
  virtual void emit(nlohmann::json event);
  // Keeps the run's resume row with the status, before a chat pause waits; blocking work.
  virtual void keep_resume(std::string status);

  // The chat-priority window rows of the run's account; none: no window is read.
  db::Database* database = nullptr;
  const Env* env = nullptr;
};

// At the top of an iteration, before its cancel check: while the broker asks the run to yield to
// a chat reply, wait in slices (SIVO_BROKER_PAUSE_SLICE_MS, 250; at most 120). The waited time is
// added to the run's paused time, so no clock of the run counts it. Returns the milliseconds waited.
boost::asio::awaitable<uint64_t> broker_pause(PausePorts& ports, RunContext& run);

// Within the iteration, once its recap is asked: while the account's chat has a priority window
// ahead, keep the work in its resume row ("paused_for_chat") and a step commit, say so and wait
// until its deadline, clearing the window unless a newer one was asked for; the iteration then
// goes on. The waited time is added to the run's paused time. Returns the milliseconds waited.
boost::asio::awaitable<uint64_t> chat_priority_yield(PausePorts& ports, RunContext& run, uint32_t iteration,
                                                     RunCheckpoints* checkpoints);

// The phase's answer to a call the person's approval stopped, from how the executor says consent
// stopped it (denied, unanswered, or taken over): what the model is told, the run's note, and
// whether the call counts as a refused one (a hand-back does not: the run stops at the next
// iteration's top, the executor has cancelled it). An approved call has no answer here.
struct ApprovalAnswer {
  std::string result;
  std::string note;
  bool counts_blocked = false;
  bool handed_back = false;
};
std::optional<ApprovalAnswer> approval_answer(std::string_view tool, const ConsentStop& stop);

// Folds the working messages when they are past the budget (the head, the recent tail and every
// call with its result stay; the goal is pinned), with the run's one compaction memory, and logs
// it: the op_context_compaction event to emit when it folded, nothing when it did not. The
// estimate is the token estimate of the messages for the run's `model`.
std::optional<nlohmann::json> fold_long_transcript(nlohmann::json& messages, std::string_view model,
                                                   std::string_view goal,
                                                   const std::vector<std::string>& files, const Env& env,
                                                   const kernel::CompactionBudgetSource& source,
                                                   RunContext& run, uint32_t iteration);

// The token limit of the working messages: the character budget / 4, at least 4096.
uint64_t context_token_limit(const Env& env, const kernel::CompactionBudgetSource& source);

// While the messages' estimate is still above the limit (at most three passes, with tails of 6, 5
// and 4 messages, only with more than 8 messages): the system prompt and the task stay, the middle
// becomes one structured summary (goal, progress, decisions, files, blockers, next steps) and the
// recent tail stays verbatim. The tail never starts with a tool result, so no call is parted from
// its result. True when it compressed. Estimates are for the run's `model`.
bool compress_middle_turns(nlohmann::json& messages, std::string_view model, uint64_t token_limit);

// The panel's context gauge: {"type": "op_context", "used", "limit", "pct", "iteration"}, the
// transcript's token estimate for the run's `model` against the limit (the character budget / 4, at
// least 4096).
nlohmann::json context_usage_event(const nlohmann::json& messages, std::string_view model, const Env& env,
                                   const kernel::CompactionBudgetSource& source, uint32_t iteration);

}  // namespace sivo::operator_::execute
