#include "operator/jobs/run_verdict.h"

#include <gtest/gtest.h>

#include "operator/testing/case_rows.h"

namespace sivo::operator_ {
namespace {

using nlohmann::json;

TEST(RunVerdict, StatusWordsFromWhatTheRunSays) {
  const testing::Row<json, std::optional<std::string>> cases[] = {
      {{{"status", "done"}, {"summary", "The build hit the 60-turn bound."}}, "incomplete"},
      {{{"status", "Needs_Input"}}, "error"},
      {{{"status", "Completed"}}, "done"},
      {{{"status", "stopped"}}, "interrupted"},
      {{{"result", {{"status", "TIMEOUT"}}}}, "timeout"},
      {{{"summary", "run_and_verify PASS: model-directed page built"}}, "done"},
      {{{"summary", "run_and_verify PASS: model-directed page"}}, std::nullopt},
      {{{"summary", "stopped before completion"}}, std::nullopt},
      {{{"summary", "stopped before completion, still converging"}}, "incomplete"},
      {{{"error", "model-directed build provider error: 500"}}, "error"},
      {{{"status", "  "}, {"message", "did not converge after 4 attempts"}}, "incomplete"},
      {{{"status", "thinking"}}, std::nullopt},
      {json::array(), std::nullopt},
  };
  testing::expect_rows(cases, [](const json& payload) { return build_loop_outcome_status(payload); });
  EXPECT_EQ(normalize_run_status_word("pass"), "done");
  EXPECT_EQ(normalize_run_status_word("canceled"), "cancelled");
  EXPECT_EQ(text_at_pointer(json{{"a", "  x "}}, "/a"), "x");
  EXPECT_FALSE(text_at_pointer(json{{"a", 3}}, "/a"));
}

TEST(RunVerdict, ReadFromAnObjectOrAnArrayOfSix) {
  const auto six = read_run_verdict(json::array({"x", true, "turn limit", 3, false, nullptr}));
  ASSERT_TRUE(six);
  EXPECT_EQ(six->failing_check, "x");
  EXPECT_EQ(six->behaviour_verified, true);
  EXPECT_EQ(six->stopped_at, "turn limit");
  EXPECT_EQ(six->attempts, 3u);
  EXPECT_FALSE(six->reverted);
  EXPECT_FALSE(six->tests);
  const auto partial = read_run_verdict(json{{"failing_check", "render"}, {"other", 1}});
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->attempts, 0u);
  EXPECT_FALSE(partial->reverted);
  EXPECT_EQ(partial->stopped_at, "");
  for (const json& bad : {json("text"), json::array({1, 2}), json{{"attempts", "3"}}, json{{"reverted", 1}},
                          json{{"attempts", -1}}})
    EXPECT_FALSE(read_run_verdict(bad)) << bad;
}

}  // namespace
}  // namespace sivo::operator_
