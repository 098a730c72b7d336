#include "operator/kernel/contract_ledger.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/log.h"
#include "core/testing/temp_dir.h"

namespace sivo::operator_::kernel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(ContractLedger, VerifierCommandsOfCheckLines) {
  EXPECT_EQ(verifier_commands_of("Required check: run `pytest -q` and `npm test`\nother `x` line"),
            (std::vector<std::string>{"npm test", "pytest", "pytest -q"}));
  EXPECT_EQ(verifier_commands_of("the verifier must pass with npm test"),
            (std::vector<std::string>{"npm test"}));
  EXPECT_TRUE(verifier_commands_of("run `npm test` please").empty());
}

// The second ledger takes the request's acceptance criteria; a criterion alone makes it active,
// shows in the CONTRACT STATE block and in the summary, and blocks nothing by itself.
TEST(ContractLedger, AcceptanceCriteriaComeFromTheRequestsLines) {
  struct Case {
    const char* request;
    std::vector<std::string> criteria;
  };
  const Case cases[] = {
      {"Build a timer.\nAcceptance:   it counts down from 25 minutes  \n\nthe page MUST beep at zero\nno more",
       {"it counts down from 25 minutes", "the page MUST beep at zero"}},
      {"Acceptance criteria follow\n- starts at once", {"Acceptance criteria follow"}},
      {"mustard yellow page", {}},
      {"Make it nice.", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(acceptance_criteria_of(c.request), c.criteria) << c.request;
  std::string many;
  for (int i = 0; i < 10; ++i) many += "it must do thing " + std::to_string(i) + "\n";
  const auto eight = acceptance_criteria_of(many);
  ASSERT_EQ(eight.size(), 8u);
  EXPECT_EQ(eight.back(), "it must do thing 7");

  sivo::testing::TempDir dir;
  const MapEnv v2{};  // the second ledger is on unless switched off
  log::Capture quiet;
  ContractLedger ledger = build_contract_ledger(v2, "Make a page.\nIt must show the time.", {}, dir.path());
  ASSERT_TRUE(contract_ledger_active(ledger));
  EXPECT_FALSE(quiet.contains("strict contract ledger active")) << "the strict form is not in force";
  const MapEnv strict{{"SIVO_STRICT_ARTIFACT_GATE", "1"}};
  (void)build_contract_ledger(strict, "Make a page.", {"index.html"}, dir.path());
  EXPECT_TRUE(quiet.contains("[agent_kernel] strict contract ledger active with 1 required artifact(s)"));
  EXPECT_EQ(ledger.acceptance_criteria, std::vector<std::string>{"It must show the time."});
  EXPECT_NE(contract_state_block(ledger).find("Acceptance criteria:\n- It must show the time.\n"),
            std::string::npos);
  EXPECT_FALSE(first_completion_blocker(ledger));
  const auto summary = contract_ledger_summary(ledger);
  ASSERT_TRUE(summary);
  EXPECT_EQ((*summary)["acceptance_criteria"], json::array({"It must show the time."}));
  // With the second ledger off the criteria are not read and the ledger stays inactive.
  const MapEnv off{{"SIVO_CONTRACT_LEDGER_V2", "0"}};
  EXPECT_FALSE(contract_ledger_active(build_contract_ledger(off, "It must show the time.", {}, dir.path())));
}

TEST(ContractLedger, ArtifactsMustExistHaveContentAndBeReadBack) {
  sivo::testing::TempDir dir;
  const MapEnv env{{"SIVO_STRICT_ARTIFACT_GATE", "1"}};
  ContractLedger ledger = build_contract_ledger(env, "write out.txt", {"out.txt"}, dir.path());
  ASSERT_TRUE(contract_ledger_active(ledger));
  const std::string path = (dir.path() / "out.txt").string();
  auto step = ledger_completion_step(ledger);
  ASSERT_TRUE(step);
  EXPECT_EQ(step->second, BlockerKind::missing);
  EXPECT_TRUE(step->first.starts_with("Completion rejected. Missing required artifact: " + path));
  EXPECT_NE(step->first.find("- write_file path=\"" + path + "\" (create missing required artifact)"),
            std::string::npos);
  std::ofstream(path).close();
  refresh_contract_ledger(ledger);
  EXPECT_EQ(first_completion_blocker(ledger)->kind, BlockerKind::empty);
  std::ofstream(path) << "hello";
  refresh_contract_ledger(ledger);
  EXPECT_EQ(first_completion_blocker(ledger)->kind, BlockerKind::unverified);
  note_tool_result(ledger, "read_file", {{"path", "./out.txt"}}, "hello", ToolOutcomeKind::success);
  EXPECT_FALSE(first_completion_blocker(ledger));
  EXPECT_NE(contract_state_block(ledger).find("- [ok] " + path), std::string::npos);
  // A write after the read makes it unverified; the completion step reads it back itself.
  std::ofstream(path) << "hello again, longer";
  refresh_contract_ledger(ledger);
  EXPECT_EQ(first_completion_blocker(ledger)->kind, BlockerKind::unverified);
  EXPECT_FALSE(ledger_completion_step(ledger));
  const auto summary = contract_ledger_summary(ledger);
  ASSERT_TRUE(summary);
  EXPECT_EQ((*summary)["artifacts"][0]["verified"], true);
}

// A rewrite is told by the file's bytes: one of the same size whose modification time is put back
// (as a rewrite within the file system's time granularity leaves it) is still a change.
TEST(ContractLedger, ARewriteOfTheSameSizeAndTimeIsAChange) {
  sivo::testing::TempDir dir;
  const MapEnv env{{"SIVO_STRICT_ARTIFACT_GATE", "1"}};
  const auto page = dir.write("index.html", "<p>hello</p>");
  ContractLedger ledger = build_contract_ledger(env, "write index.html", {"index.html"}, dir.path());
  note_tool_result(ledger, "read_file", {{"path", "index.html"}}, "<p>hello</p>", ToolOutcomeKind::success);
  ASSERT_FALSE(first_completion_blocker(ledger));
  const fs::file_time_type written = fs::last_write_time(page);
  dir.write("index.html", "<p>jello</p>");
  fs::last_write_time(page, written);
  ASSERT_EQ(fs::file_size(page), 12u);
  refresh_contract_ledger(ledger);
  const auto blocker = first_completion_blocker(ledger);
  ASSERT_TRUE(blocker);
  EXPECT_EQ(blocker->kind, BlockerKind::unverified);
  EXPECT_NE(contract_state_block(ledger).find("- [unverified] " + page.string()), std::string::npos);
  // Writing the old bytes back is no change from what was read.
  dir.write("index.html", "<p>hello</p>");
  refresh_contract_ledger(ledger);
  EXPECT_FALSE(first_completion_blocker(ledger));
}

TEST(ContractLedger, ChecksNeedARealPass) {
  const MapEnv env;  // the second ledger is on by default
  const std::string goal = "Required check: `npm test`";
  EXPECT_FALSE(contract_ledger_active(
      build_contract_ledger(MapEnv{{"SIVO_CONTRACT_LEDGER_V2", "false"}}, goal, {}, {})));
  struct Case {
    const char* name;
    const char* command;
    const char* output;
    ToolOutcomeKind outcome;
    bool satisfied;
  };
  const Case cases[] = {
      {"success with collapsed blanks", "cd web &&   npm   test", "", ToolOutcomeKind::success, true},
      {"another command", "npm test --watch", "", ToolOutcomeKind::success, false},
      {"a failure saying ok", "npm test", "ok", ToolOutcomeKind::failure, false},
      // An undecided result is not satisfied by a stray "ok" (as in "token"), only by exit 0 or
      // a JSON success.
      {"undecided with a stray ok", "npm test", "broken token", ToolOutcomeKind::legacy_unknown, false},
      {"undecided with exit 0", "npm test", "done, exit code: 0", ToolOutcomeKind::legacy_unknown, true},
      {"undecided with exit 0 then more digits", "npm test", "exit code: 02", ToolOutcomeKind::legacy_unknown,
       false},
      {"undecided JSON success", "npm test", R"({"ok": true})", ToolOutcomeKind::legacy_unknown, true},
  };
  for (const auto& c : cases) {
    ContractLedger ledger = build_contract_ledger(env, goal, {}, {});
    note_tool_result(ledger, "bash", {{"command", c.command}}, c.output, c.outcome);
    EXPECT_EQ(ledger.required_checks.at(0).satisfied, c.satisfied) << c.name;
  }
}

}  // namespace
}  // namespace sivo::operator_::kernel
