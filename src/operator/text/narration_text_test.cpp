#include "operator/text/narration_text.h"

#include <gtest/gtest.h>

#include "core/log.h"
#include "operator/testing/case_rows.h"

namespace sivo::operator_ {
namespace {

TEST(Narration, TheProseBeforeACallIsTheStepsLine) {
  const testing::Row<const char*, std::optional<std::string>> cases[] = {
      {"<tool_call>{\"name\":\"bash\"}</tool_call>", std::nullopt},
      {"Reading the parser first.", std::nullopt},           // no call in the text
      {"  Ok go. <tool_call>{}</tool_call>", std::nullopt},  // 7 characters
      {"  Reading the parser first.\n<tool_call>{}</tool_call> more", "Reading the parser first."},
      {"Next I will look at the <tool_call>{}</tool_call>", std::nullopt},  // a fragment
  };
  testing::expect_rows(cases, [](const char* reply) { return extract_narration(reply); });
  const std::string long_prose = std::string(900, 'a') + " <tool_call>{}</tool_call>";
  const auto cut = extract_narration(long_prose);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->size(), 700u);
}

TEST(Narration, PromisesOfTimeBecomeHonestWords) {
  const testing::Row<const char*, const char*> cases[] = {
      {"ALMOST DONE with the tests, then the docs.", "still in progress with the tests, then the docs."},
      {"About 5 more minutes left on the parser.", "About an unmeasured amount of work on the parser."},
      {"Fixing step 3 of 5 now.", "Fixing step 3 of 5 now."},
      {"Nearly there; 2 mins to go and 10 minutes remaining.",
       "still in progress; an unmeasured amount of work and an unmeasured amount of work."},
  };
  testing::expect_rows(cases, [](const char* in) { return soften_narration(in); });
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

}  // namespace
}  // namespace sivo::operator_
