#include "operator/run_gates/loop_guards.h"

#include <gtest/gtest.h>

namespace sivo::operator_::run_gates {
namespace {

using nlohmann::json;

TEST(RepeatFingerprint, IgnoresTimeoutsAndTrimsCommands) {
  struct Case {
    const char* tool;
    json a, b;
    bool same;
  };
  const Case cases[] = {
      {"bash", {{"command", "ls -la"}, {"timeout", 5}}, {{"command", " ls -la "}, {"timeout", 50}}, true},
      {"read_file", {{"path", "a.py"}, {"timeout_sec", 3}}, {{"path", "a.py"}, {"_i", 2}}, true},
      {"read_file", {{"path", "a.py"}}, {{"path", "b.py"}}, false},
      {"bash", {{"command", "ls"}}, {{"command", "ls -a"}}, false},
      {"bash", {{"command", "ls"}}, {{"command", "ls"}}, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(repeat_fingerprint(c.tool, c.a, 0) == repeat_fingerprint(c.tool, c.b, 0), c.same) << c.a << c.b;
  EXPECT_NE(repeat_fingerprint("bash", {{"command", "pytest"}}, 1),
            repeat_fingerprint("bash", {{"command", "pytest"}}, 2));
  EXPECT_EQ(repeat_fingerprint("bash", {{"command", "ls"}}, 1),
            repeat_fingerprint("bash", {{"command", "ls"}}, 2));
}

TEST(VerificationCommand, BuildAndTestForms) {
  struct Case {
    const char* command;
    bool verification;
  };
  const Case cases[] = {
      {"cargo test --lib", true},   {"python -m pytest -q", true}, {"python3 -m unittest", true},
      {"npm run test", true},       {"go test ./...", true},       {"python3 t.py", true},
      {"node a.mjs", true},         {"python3 t.py; rm x", false}, {"ls -la", false},
      {"python3 a.py b.py", false}, {"cat test.py", false}};
  for (const auto& c : cases) EXPECT_EQ(is_verification_command(c.command), c.verification) << c.command;
}

TEST(LoopGuard, DedupInARowLoopGuardAnywhereWarningOnce) {
  {
    LoopGuard guard;
    const json args = {{"path", "a.py"}};
    EXPECT_EQ(guard.screen("read_file", args, 1).verdict, GuardVerdict::run);
    EXPECT_EQ(guard.screen("read_file", args, 1).verdict, GuardVerdict::run);
    const GuardScreen third = guard.screen("read_file", args, 2);
    EXPECT_EQ(third.verdict, GuardVerdict::block);
    ASSERT_TRUE(third.event);
    EXPECT_EQ((*third.event)["result"], "[dedup] Repeated call blocked");
    EXPECT_FALSE(third.counts_as_blocked);
  }
  {
    // Build and test commands in a row run; the sixth identical call anywhere is blocked.
    LoopGuard guard;
    const json cargo = {{"command", "cargo test"}};
    std::vector<GuardVerdict> seen;
    for (int i = 0; i < 6; ++i) seen.push_back(guard.screen("bash", cargo, 1).verdict);
    EXPECT_EQ(seen, (std::vector<GuardVerdict>{GuardVerdict::run, GuardVerdict::run, GuardVerdict::warn,
                                               GuardVerdict::run, GuardVerdict::run, GuardVerdict::block}));
  }
  {
    // Interleaved calls: the warning comes once, at the third.
    LoopGuard guard;
    size_t warnings = 0;
    for (int i = 0; i < 5; ++i) {
      warnings += guard.screen("read_file", {{"path", "a.py"}}, 1).verdict == GuardVerdict::warn;
      guard.screen("read_file", {{"path", "b" + std::to_string(i)}}, 1);
    }
    EXPECT_EQ(warnings, 1u);
    const GuardScreen sixth = guard.screen("read_file", {{"path", "a.py"}}, 1);
    EXPECT_EQ(sixth.verdict, GuardVerdict::block);
    EXPECT_EQ((*sixth.event)["result"], "[loop-guard] Repeated-fingerprint call blocked");
  }
  {
    // A test run after an edit is a new call: edit-and-retest never reaches the sixth count, while
    // the same command with no edit between does.
    LoopGuard guard;
    const json pytest = {{"command", "python3 -m pytest -q"}};
    for (uint64_t edits = 0; edits < 8; ++edits)
      EXPECT_EQ(guard.screen("bash", pytest, 1, edits).verdict, GuardVerdict::run) << edits;
    for (int i = 0; i < 5; ++i) guard.screen("bash", pytest, 1, 8);
    EXPECT_EQ(guard.screen("bash", pytest, 1, 8).verdict, GuardVerdict::block);
  }
}

TEST(CircuitBreaker, BrokenToolsBlockOrKeepTheLastWritePath) {
  const std::vector<std::string> all = {"write_file", "edit_file", "apply_patch"};
  EXPECT_EQ(circuit_breaker("edit_file", {{"edit_file", 4}}, all).verdict, GuardVerdict::run);
  const GuardScreen blocked = circuit_breaker("edit_file", {{"edit_file", 5}, {"apply_patch", 6}}, all);
  EXPECT_EQ(blocked.verdict, GuardVerdict::block);
  EXPECT_EQ(
      blocked.result_lines[0],
      "[edit_file] BLOCKED: This tool has failed 5+ consecutive times. Use a different tool or approach. "
      "Tools that still work for this: write_file.");
  const GuardScreen last = circuit_breaker("edit_file", {{"edit_file", 5}}, {"edit_file"});
  EXPECT_EQ(last.verdict, GuardVerdict::warn);
  EXPECT_TRUE(last.result_lines[0].starts_with("[edit_file] LAST WRITE PATH:"));
  EXPECT_EQ(circuit_breaker("bash", {{"bash", 7}}, {}).result_lines[0],
            "[bash] BLOCKED: This tool has failed 5+ consecutive times. Use a different tool or approach.");
}

TEST(BlockedCalls, LimitAndEndings) {
  EXPECT_EQ(blocked_call_limit(30), 20u);
  EXPECT_EQ(blocked_call_limit(8), 8u);
  EXPECT_EQ(blocked_call_check(19, 20, 3, {"a.py"}, true, true).end, BlockedCallEnd::go_on);
  const auto missing = blocked_call_check(20, 20, 3, {"a.py", "b.py"}, true, true);
  EXPECT_EQ(missing.end, BlockedCallEnd::failed);
  EXPECT_EQ(missing.stall_reason, "blocked_calls_missing_outputs");
  EXPECT_NE(missing.text.find("never created: a.py, b.py."), std::string::npos);
  EXPECT_EQ(*missing.log_line, "[CodeTaskEnd] iter=3 reason=blocked_missing_outputs total_blocks=20");
  EXPECT_EQ(blocked_call_check(20, 20, 3, {}, true, true).end, BlockedCallEnd::ask_ship_gate);
  const auto code = blocked_call_check(20, 20, 3, {}, true, false);
  EXPECT_EQ(code.end, BlockedCallEnd::failed);
  EXPECT_EQ(code.stall_reason, "blocked_calls_loop_exit");
  const auto other = blocked_call_check(21, 20, 3, {}, false, true);
  EXPECT_EQ(other.end, BlockedCallEnd::completed);
  EXPECT_EQ(other.stall_reason, "blocked_calls_loop_exit_non_code");
}

TEST(MutationProgressGuard, NudgeForOwnSourceEscalationForAllImplementationTasks) {
  MutationProgressInputs reading{
      .iteration = 1, .calls = 2, .all_read_only = true, .applies = true, .last_evidence = "[read_file] ..."};
  {
    MutationProgressGuard guard;
    MutationProgressStep step;
    for (int i = 0; i < 3; ++i) step = guard.step(reading);
    EXPECT_FALSE(step.pending_text) << "a plain code task gets no nudge at 3";
    for (int i = 0; i < 3; ++i) step = guard.step(reading);
    EXPECT_EQ(guard.streak(), 6u);
    ASSERT_EQ(step.events.size(), 1u);
    EXPECT_TRUE(
        step.events[0]["label"].get<std::string>().starts_with("MUTATION PROGRESS ESCALATION: after 6"));
    EXPECT_EQ(step.run_notes,
              std::vector<std::string>{
                  "Mutation progress guard escalated after repeated read-only execute iterations."});
    // The first touched file resets the streak and clears the text.
    MutationProgressInputs wrote = reading;
    wrote.touched_files_empty = false;
    EXPECT_FALSE(guard.step(wrote).pending_text);
    EXPECT_EQ(guard.streak(), 0u);
  }
  {
    MutationProgressGuard guard;
    MutationProgressInputs own = reading;
    own.own_source = true;
    MutationProgressStep step;
    for (int i = 0; i < 3; ++i) step = guard.step(own);
    ASSERT_TRUE(step.pending_text);
    EXPECT_TRUE(
        step.pending_text->starts_with("MUTATION PROGRESS REQUIRED: this task asks for implementation, but "
                                       "after 3 execute iterations"));
    EXPECT_EQ(step.log_lines[0].rfind("[OperatorMutationGuard] iteration 1: MUTATION PROGRESS REQUIRED", 0),
              0u);
  }
}

}  // namespace
}  // namespace sivo::operator_::run_gates
