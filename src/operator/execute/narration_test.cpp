#include "operator/execute/narration.h"

#include <gtest/gtest.h>

#include "core/log.h"

namespace sivo::operator_::execute {
namespace {

TEST(Narration, TheProseBeforeACallIsTheStepsLine) {
  struct Case {
    const char* reply;
    std::optional<std::string> narration;
  };
  const Case cases[] = {
      {"<tool_call>{\"name\":\"bash\"}</tool_call>", std::nullopt},
      {"Reading the parser first.", std::nullopt},           // no call in the text
      {"  Ok go. <tool_call>{}</tool_call>", std::nullopt},  // 7 characters
      {"  Reading the parser first.\n<tool_call>{}</tool_call> more", "Reading the parser first."},
      {"Next I will look at the <tool_call>{}</tool_call>", std::nullopt},  // a fragment
  };
  for (const auto& c : cases) EXPECT_EQ(extract_narration(c.reply), c.narration) << c.reply;
  const std::string long_prose = std::string(900, 'a') + " <tool_call>{}</tool_call>";
  const auto cut = extract_narration(long_prose);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->size(), 700u);
}

TEST(Narration, PromisesOfTimeBecomeHonestWords) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"ALMOST DONE with the tests, then the docs.", "still in progress with the tests, then the docs."},
      {"About 5 more minutes left on the parser.", "About an unmeasured amount of work on the parser."},
      {"Fixing step 3 of 5 now.", "Fixing step 3 of 5 now."},
      {"Nearly there; 2 mins to go and 10 minutes remaining.",
       "still in progress; an unmeasured amount of work and an unmeasured amount of work."},
  };
  for (const auto& c : cases) EXPECT_EQ(soften_narration(c.in), c.out) << c.in;
}

TEST(Narration, FragmentsAreHeldBack) {
  for (const char* text : {"Checking the config:", "Looking at (the parser", "Then I will move to the",
                           "Running the the", "", "Reading files,"})
    EXPECT_TRUE(is_incoherent_narration(text)) << text;
  for (const char* text : {"Reading the parser (and its tests).", "The tests pass now."})
    EXPECT_FALSE(is_incoherent_narration(text)) << text;
  log::Capture quiet;
  EXPECT_EQ(narration_event("almost done"),
            (nlohmann::json{{"type", "op_narration"}, {"text", "still in progress"}}));
  EXPECT_FALSE(narration_event("   "));
  EXPECT_FALSE(narration_event("Now moving on to"));
}

TEST(Narration, HeartbeatEveryTenthAndRecapEveryFourthIteration) {
  EXPECT_FALSE(heartbeat_event(12, 5));
  const auto beat = heartbeat_event(20, 125);
  ASSERT_TRUE(beat);
  EXPECT_EQ((*beat)["label"], "Still working — 20 iterations, 2m5s elapsed");
  EXPECT_EQ((*beat)["elapsed_secs"], 125);
  EXPECT_TRUE(heartbeat_event(10, 0));
  EXPECT_FALSE(section_summary_request(10));
  EXPECT_TRUE(section_summary_request(12));
  ASSERT_TRUE(section_summary_request(20));
  EXPECT_TRUE(
      section_summary_request(20)->starts_with("SECTION SUMMARY CHECKPOINT: In 2–3 natural sentences"));
  EXPECT_FALSE(section_summary_request(0));
}

}  // namespace
}  // namespace sivo::operator_::execute
