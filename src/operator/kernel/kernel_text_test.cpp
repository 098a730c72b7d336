// The kernel's small text readers and wordings.
#include "operator/kernel/kernel_text.h"

#include <gtest/gtest.h>

#include "operator/kernel/transcript_compaction.h"
#include "operator/testing/case_rows.h"

namespace sivo::operator_::kernel {
namespace {

using nlohmann::json;

json use(const std::string& id, const std::string& name) {
  return {
      {"role", "assistant"},
      {"content", json::array({{{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", {{"n", id}}}}})}};
}
json result(const std::string& id, json content, bool error = false) {
  return {{"role", "user"},
          {"content",
           json::array(
               {{{"type", "tool_result"}, {"tool_use_id", id}, {"content", content}, {"is_error", error}}})}};
}

TEST(RecentToolCallDigest, TheLastSixUsesWithTheirResults) {
  json messages = json::array();
  for (int i = 1; i <= 9; ++i) {
    messages.push_back(use("u" + std::to_string(i), "read_file"));
    if (i != 8) messages.push_back(result("u" + std::to_string(i), "text " + std::to_string(i)));
  }
  // A later result for the same call replaces the earlier one; block lists are joined.
  messages.push_back(
      result("u9", json::array({{{"type", "text"}, {"text", "a"}}, {{"type", "text"}, {"text", "b"}}})));
  const auto lines = recent_tool_call_digest(messages);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], compact_json_args_text("read_file", {{"n", "u4"}}, "text 4"));
  EXPECT_EQ(lines[4], compact_json_args_text("read_file", {{"n", "u8"}}, "(no result)"));
  EXPECT_EQ(lines[5], compact_json_args_text("read_file", {{"n", "u9"}}, "a b"));

  const json errors = json::array({use("e1", "bash"), result("e1", "  ERROR: exit 1", true),
                                   use("e2", "bash"), result("e2", "exit 2", true)});
  const auto flagged = recent_tool_call_digest(errors);
  ASSERT_EQ(flagged.size(), 2u);
  EXPECT_EQ(flagged[0], compact_json_args_text("bash", {{"n", "e1"}}, "  ERROR: exit 1"));
  EXPECT_EQ(flagged[1], compact_json_args_text("bash", {{"n", "e2"}}, "ERROR: exit 2"));
  // A use without a name or an id.
  const auto bare = recent_tool_call_digest(
      json::array({{{"role", "assistant"}, {"content", json::array({{{"type", "tool_use"}}})}}}));
  ASSERT_EQ(bare.size(), 1u);
  EXPECT_EQ(bare[0], compact_json_args_text("?", nullptr, "(no result)"));
}

TEST(StalePageFeedback, OnlyUserMessagesWithTheFeedbackWords) {
  const testing::Row<json, bool> cases[] = {
      {{{"role", "user"}, {"content", "The render check FAILED above - fix the reported error now"}}, true},
      {{{"role", "user"}, {"content", "x STOP - the same error has persisted y"}}, true},
      {{{"role", "user"}, {"content", "It has repeated; retrying the same fix will NOT work."}}, true},
      {{{"role", "user"}, {"content", "It has repeated."}}, false},
      {{{"role", "user"}, {"content", "Backend developer check FAILED: server crashed on startup"}}, true},
      {{{"role", "user"}, {"content", "Backend developer check: backend boots + answers"}}, true},
      {{{"role", "user"}, {"content", "Please run the Backend developer check again"}}, false},
      {{{"role", "assistant"}, {"content", "STOP - the same error has persisted"}}, false},
      {{{"role", "user"}, {"content", json::array({"STOP - the same error has persisted"})}}, false},
  };
  testing::expect_rows(cases, [](const json& message) { return is_stale_page_feedback(message); });
}

TEST(ProjectTestsSentence, EveryCaseHasItsWords) {
  using Kind = ProjectTestsOutcome::Kind;
  struct Case {
    ProjectTestsOutcome outcome;
    std::string sentence;
  };
  const std::vector<std::string> seven = {"a", "b", "c", "d", "e", "f", "g"};
  const Case cases[] = {
      {{.kind = Kind::passed, .command = "pytest", .count = 12},
       "I ran the project's tests with `pytest`: 12 tests passing, none failing."},
      {{.kind = Kind::passed, .command = "pytest", .count = 1},
       "I ran the project's tests with `pytest`: 1 test passing, none failing."},
      {{.kind = Kind::passed, .command = "npm test"},
       "I ran the project's tests with `npm test` and they all pass."},
      {{.kind = Kind::failing_as_before, .command = "go test", .count = 1},
       "I ran the project's tests with `go test`. 1 test is still failing - the same ones that were failing "
       "before "
       "I started, so none of them are from my change."},
      {{.kind = Kind::regressed, .command = "cargo test", .names = seven},
       "I ran the project's tests with `cargo test`. 7 tests were passing before my change and failing now: "
       "a, b, c, "
       "d, e, and 2 more. I am fixing that before I finish."},
      {{.kind = Kind::regressed, .command = "t"},
       "I ran the project's tests with `t` and my change made the suite worse than it was before I started. "
       "I am "
       "fixing that before I finish."},
      {{.kind = Kind::red_without_before, .command = "t", .count = 3},
       "I ran the project's tests with `t` and 3 tests are failing. I did not get a picture of the suite "
       "before I "
       "started, so I cannot tell you whether my change caused them."},
      {{.kind = Kind::red_without_before, .command = "t"},
       "I ran the project's tests with `t` and the suite is red. I did not get a picture of it before I "
       "started, so I "
       "cannot tell you whether my change caused that."},
      {{.kind = Kind::no_tests, .command = "pytest"},
       "I ran `pytest` and it collected no tests. Nothing was checked, so I am not going to tell you the "
       "tests pass."},
      {{.kind = Kind::undetermined, .command = "t", .reason = "the output was cut"},
       "I ran the project's tests with `t`, and I cannot tell you what that means for my change: the output "
       "was cut."},
      {{.kind = Kind::could_not_run, .command = "t", .reason = "pytest is not installed"},
       "I could not run the project's tests here (`t`): pytest is not installed."},
  };
  for (const auto& c : cases) EXPECT_EQ(summarize_project_tests(c.outcome), c.sentence);
  EXPECT_EQ(count_with_noun(0, "file", "files"), "0 files");
}

TEST(MarkerToken, ReadsTheTokenAfterMarker) {
  const testing::Row<const char*, std::optional<std::string>> cases[] = {
      {"Write a note with the Marker: `ZX-42` in it", "ZX-42"},
      {"use marker='blue sky' please", "blue sky"},
      {"add marker BRAVO.", "BRAVO"},
      {"ends with the word marker", std::nullopt},
      {"marker \"unclosed", std::nullopt},
  };
  testing::expect_rows(cases, [](const char* request) { return extract_marker_token(request); });
}

TEST(TextHelpers, NonblankLines) {
  LineIterator lines("\n  \nfirst\r\n\t\n second \n");
  EXPECT_EQ(next_filled_line(lines), "first");
  EXPECT_EQ(next_filled_line(lines), " second ");
  EXPECT_EQ(next_filled_line(lines), std::nullopt);
}

TEST(PlaytestPhrase, OneShortPhraseForAReport) {
  const testing::Row<const char*, const char*> cases[] = {
      {"", "the check did not pass"},
      {R"({"ok": false, "failures": ["score never rises", "  lives stay at 3 "]})",
       "its own self-test says: score never rises; lives stay at 3"},
      {R"({"failures": []} jump: the bird never jumps)", "[]} jump: the bird never jumps"},
      // The list is the brackets after "failures": a closing bracket before them does not end it.
      {R"("failures" (see notes]): ["pipes never move"])", "its own self-test says: pipes never move"},
      {"control_unclickable", "one of its controls could not be clicked"},
      {"visible_control_no_effect", "pressing one of its controls changed nothing on the page"},
      {"verifier_error", "the play-test could not finish"},
      {"score_frozen", "score frozen"},
      {"start_button (index.html): the start button does nothing; severity=hard probe=click",
       "the start button does nothing"},
      {"gameplay (index.html): severity=hard observed=0", "the check did not pass"},
      {"a check name of twenty-six: the rest stays", "a check name of twenty-six: the rest stays"},
      {"short: the rest", "the rest"},
  };
  testing::expect_rows(cases, [](const char* report) { return describe_playtest_failures(report); });
}

}  // namespace
}  // namespace sivo::operator_::kernel
