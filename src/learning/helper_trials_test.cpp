// Judging and recording helper trials: the verdict table, the readers' refusals, the ledger's
// replacement and age rules, and a written ledger read back by the node's strict reader.
#include "learning/helper_trials.h"

#include <gtest/gtest.h>

namespace sivo::learning {
namespace {

using nlohmann::json;

HelperTrial trial_of(TrialArm with, TrialArm without) {
  HelperTrial t;
  t.helper = "memory";
  t.work_class = "memory judge";
  t.held_out_set_id = "set-a";
  t.with_helper = with;
  t.without_helper = without;
  return t;
}

TEST(HelperTrials, TheVerdictNeedsMatchedArmsAtAMatchedBudget) {
  const struct {
    TrialArm with, without;
    db::TrialVerdict verdict;
    const char* reason;
  } kCases[] = {
      {{4, 4, 0, 100, 0},
       {4, 1, 0, 100, 0},
       db::TrialVerdict::Inconclusive,
       "each arm needs at least 5 runs"},
      {{10, 5, 0, 100, 0},
       {12, 5, 0, 100, 0},
       db::TrialVerdict::Inconclusive,
       "the arms ran a different number of tasks"},
      {{10, 11, 0, 100, 0},
       {10, 5, 0, 100, 0},
       db::TrialVerdict::Inconclusive,
       "an arm reported more successes than runs"},
      {{10, 8, 0, 0, 50},
       {10, 5, 0, 0, 50},
       db::TrialVerdict::Inconclusive,
       "neither arm reported what it cost, so the cost was not matched"},
      {{10, 8, 0, 1000, 0},
       {10, 7, 0, 1100, 0},
       db::TrialVerdict::EarnsItsPlace,
       "whole-task success 8 against 7 of 10 at a matched budget"},
      {{10, 8, 0, 1000, 0},
       {10, 7, 0, 1101, 0},
       db::TrialVerdict::Inconclusive,
       "the arms did not run at a matched budget: 1000 ms against 1101 ms"},
      {{10, 8, 0, 1000, 100},
       {10, 7, 0, 1000, 200},
       db::TrialVerdict::Inconclusive,
       "the arms did not run at a matched budget: 100 tokens against 200 tokens"},
      {{10, 7, 3, 1000, 0},
       {10, 7, 0, 1000, 0},
       db::TrialVerdict::DoesNotEarnItsPlace,
       "whole-task success 7 against 7 of 10 at a matched budget"},
  };
  for (const auto& c : kCases) {
    const TrialJudgement judged = judge_helper_trial(trial_of(c.with, c.without));
    EXPECT_EQ(judged.verdict, c.verdict) << c.reason;
    EXPECT_EQ(judged.reason, c.reason);
  }
  EXPECT_TRUE(costs_match(0, 0));
  EXPECT_FALSE(costs_match(0, 1));
}

TEST(HelperTrials, ReadersTakeObjectsOrPositionsAndRefuseWrongTypes) {
  auto positional = read_helper_trial(json::array({"tools", "coding", "s1", "fp", {{"runs", 5}}}));
  ASSERT_TRUE(std::holds_alternative<HelperTrial>(positional));
  EXPECT_EQ(std::get<HelperTrial>(positional).with_helper.runs, 5u);
  // The refusal's text is what the trial route answers with, so each case pins it.
  const struct {
    json bad;
    std::string error;
  } kRefused[] = {
      {json("text"), "trial must be an object or an array"},
      {json{{"helper", 3}}, "trial.helper must be a string"},
      {json{{"with_helper", {{"runs", -1}}}}, "with_helper.runs must be a non-negative whole number in range"},
      {json{{"with_helper", 4}}, "with_helper must be an object or an array"},
      {json{{"recorded_at", 1.5}}, "trial.recorded_at must be a non-negative whole number in range"},
      {json{{"without_helper", {{"total_ms", "9"}}}},
       "without_helper.total_ms must be a non-negative whole number in range"},
  };
  for (const auto& c : kRefused) {
    const auto read = read_helper_trial(c.bad);
    ASSERT_TRUE(std::holds_alternative<std::string>(read)) << c.bad;
    EXPECT_EQ(std::get<std::string>(read), c.error) << c.bad;
  }
  const auto pilot = read_language_pilot(json{{"languages", {"de", 4}}});
  ASSERT_TRUE(std::holds_alternative<std::string>(pilot));
  EXPECT_EQ(std::get<std::string>(pilot), "pilot.languages must be an array of strings");
  EXPECT_TRUE(std::holds_alternative<db::LanguagePilot>(read_language_pilot(json{{"helper", "router"}})));
}

TEST(HelperTrials, TheLedgerKeepsOneEntryAHelperAndClassAndTheNewest64) {
  db::HelperLedger ledger;
  HelperTrial first = trial_of({10, 7, 0, 1000, 0}, {10, 7, 0, 1000, 0});
  first.helper = " memory ";
  auto kept = record_helper_trial(ledger, first, 1700000000);
  ASSERT_TRUE(std::holds_alternative<db::LedgerEntry>(kept));
  EXPECT_EQ(std::get<db::LedgerEntry>(kept).helper, "memory");
  EXPECT_EQ(std::get<db::LedgerEntry>(kept).work_class, "memory_judge");
  EXPECT_EQ(std::get<db::LedgerEntry>(kept).recorded_at, 1700000000u);
  HelperTrial capital = first;
  capital.helper = "Tools";
  EXPECT_EQ(std::get<std::string>(record_helper_trial(ledger, capital, 1)),
            "'Tools' is not one of the four helpers: router, tools, agentic, memory");
  (void)record_helper_trial(ledger, first, 1700000001);
  ASSERT_EQ(ledger.entries.size(), 1u);
  EXPECT_EQ(ledger.entries[0].recorded_at, 1700000001u);
  for (int i = 0; i < 70; ++i) {
    HelperTrial t = first;
    t.work_class = "class " + std::to_string(i);
    (void)record_helper_trial(ledger, t, 5);
  }
  ASSERT_EQ(ledger.entries.size(), kLedgerMaxEntries);
  EXPECT_EQ(ledger.entries.front().work_class, "class_6");

  // What is written reads back through the node's strict reader, trials and pilots included.
  db::LanguagePilot pilot;
  pilot.helper = "router";
  pilot.languages = {"de"};
  ASSERT_TRUE(std::holds_alternative<db::LanguagePilot>(record_language_pilot(ledger, pilot, 9)));
  ASSERT_TRUE(std::holds_alternative<db::LanguagePilot>(record_language_pilot(ledger, pilot, 10)));
  EXPECT_EQ(ledger.pilots.size(), 1u);
  const std::string text = ledger_to_json(ledger).dump();
  EXPECT_LT(text.find("\"schema_version\""), text.find("\"entries\"")) << "fields in their order";
  const auto reread = db::parse_helper_trial_ledger(text);
  ASSERT_TRUE(reread);
  ASSERT_EQ(reread->entries.size(), kLedgerMaxEntries);
  EXPECT_EQ(reread->entries.back().held_out_set_id, "set-a");
  EXPECT_EQ(ledger_to_json(*reread).dump(), text) << "a rewrite loses nothing";
  const json view = json(helper_trials_view(*reread));
  ASSERT_EQ(view["helpers"].size(), 4u);
  EXPECT_EQ(view["helpers"][0]["pilot"]["helper"], "router");
  EXPECT_EQ(view["helpers"][3]["measured"].size(), kLedgerMaxEntries);
  EXPECT_EQ(view["helpers"][3]["measured"][0]["verdict"], "does_not_earn_its_place");
}

}  // namespace
}  // namespace sivo::learning
