// The proactive step's rules without a node: which candidates apply, which one passes the owner's
// level, quiet hours and cool-downs, how replies are cleaned, and which scheduled tasks count as
// pending.
#include "background/proactive_step.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace sivo::background {
namespace {

constexpr int64_t kNow = 1'800'000'000;

ProactiveFacts morning_facts() {
  ProactiveFacts f;
  f.now = kNow;
  f.away = 60;
  f.hour = 9;
  f.today = "2027-01-15";
  return f;
}

std::vector<std::string> kinds_of(const std::vector<ProactiveCandidate>& candidates) {
  std::vector<std::string> out;
  for (const auto& c : candidates) out.emplace_back(proactive_kind_name(c.kind));
  return out;
}

TEST(ProactiveLevels, WordsMapToLevelsAndTheirLimits) {
  const struct {
    const char* word;
    uint8_t level;
    uint32_t per_day;
    int64_t gap;
  } cases[] = {
      {"off", 0, 0, 0},          {" Gentle ", 1, 3, 10'800}, {"", 2, 8, 2'700},
      {"balanced", 2, 8, 2'700}, {"whatever", 2, 8, 2'700},  {"COMPANION", 3, 24, 600},
      {"auto", 4, 10, 1'800},    {"disabled", 0, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_proactivity_level(c.word), c.level) << c.word;
    EXPECT_EQ(proactivity_limits(c.level).per_day, c.per_day) << c.word;
    EXPECT_EQ(proactivity_limits(c.level).gap_secs, c.gap) << c.word;
  }
}

TEST(ProactiveCandidates, AReturnAfterALongAbsenceIsSeenFromTheActivityBeforeTheLatest) {
  ProactiveFacts f = morning_facts();
  ProactiveState s;
  // Only the latest activity known: the user is active, so no absence can be read from it.
  EXPECT_EQ(kinds_of(collect_proactive_candidates(f, s)), (std::vector<std::string>{"greeting"}));
  // Seven hours passed between the previous activity and the latest one.
  f.gap_before_latest = 7 * 3600;
  const auto back = collect_proactive_candidates(f, s);
  EXPECT_EQ(kinds_of(back), (std::vector<std::string>{"return_hello", "greeting"}));
  EXPECT_EQ(back[0].text, "the user is back after about 7 hours away");
  // A quiet half hour during the day is a check-in, not a return.
  f.gap_before_latest = 1800;
  f.hour = 14;
  EXPECT_EQ(kinds_of(collect_proactive_candidates(f, s)), (std::vector<std::string>{"check_in"}));
  // Following the activity: the gap is the one between the two latest activities seen.
  ActivityTrack track;
  observe_activity(track, 1000);
  EXPECT_FALSE(track.gap);
  observe_activity(track, 1000);
  EXPECT_FALSE(track.gap);
  observe_activity(track, 1000 + 25'000);
  EXPECT_EQ(track.gap, 25'000);
}

TEST(ProactiveCandidates, TheRulesPickOrHoldBack) {
  const ProactiveCandidate greeting{"g", "", "greet-2027-01-15", ProactiveKind::greeting, 1};
  const ProactiveCandidate help{"h", "", "help-1", ProactiveKind::help, 2};
  const struct {
    const char* name;
    std::function<void(ProactiveFacts&, ProactiveState&)> set;
    std::vector<ProactiveCandidate> candidates;
    const char* chosen;  // nullptr: none
  } cases[] = {
      {"a morning greeting passes", [](auto&, auto&) {}, {greeting}, "greeting"},
      {"help outranks the greeting", [](auto&, auto&) {}, {greeting, help}, "help"},
      {"the day's cap holds back", [](auto&, auto& s) { s.count_today = 8; }, {greeting}, nullptr},
      {"the level's gap holds back",
       [](auto&, auto& s) { s.last_spoke_ts = kNow - 100; },
       {greeting},
       nullptr},
      {"help ignores the gap", [](auto&, auto& s) { s.last_spoke_ts = kNow - 100; }, {help}, "help"},
      {"a cool-down holds the key",
       [](auto&, auto& s) { s.recent["greet-2027-01-15"] = kNow - 3600; },
       {greeting},
       nullptr},
      {"quiet hours hold a greeting", [](auto& f, auto&) { f.hour = 23; }, {greeting}, nullptr},
      {"quiet hours let help through", [](auto& f, auto&) { f.hour = 23; }, {help}, "help"},
      {"a busy device holds back", [](auto& f, auto&) { f.holds_back = true; }, {greeting}, nullptr},
      {"unasked talk waits for the user to settle", [](auto& f, auto&) { f.away = 5; }, {greeting}, nullptr},
  };
  for (const auto& c : cases) {
    ProactiveFacts f = morning_facts();
    ProactiveState s;
    c.set(f, s);
    const auto chosen = choose_proactive_candidate(c.candidates, f, s);
    if (!c.chosen) {
      EXPECT_FALSE(chosen) << c.name;
    } else {
      ASSERT_TRUE(chosen) << c.name;
      EXPECT_EQ(proactive_kind_name(chosen->kind), c.chosen) << c.name;
    }
  }
}

TEST(ProactiveReplies, AreCleanedOrRefused) {
  EXPECT_EQ(clean_proactive_reply("  \"Good morning!\"  "), "Good morning!");
  EXPECT_FALSE(clean_proactive_reply("As an AI, I hope you slept well."));
  EXPECT_FALSE(clean_proactive_reply("I'M ALL GOOD, thanks"));
  EXPECT_FALSE(clean_proactive_reply(" a b "));
  EXPECT_FALSE(clean_proactive_reply(std::string(601, 'x')));
  EXPECT_TRUE(clean_proactive_reply(std::string(600, 'x')));
  EXPECT_EQ(fallback_proactive_message({"stretch", "", "r", ProactiveKind::reminder, 3}),
            "\xE2\x8F\xB0 stretch");
  EXPECT_EQ(fallback_proactive_message({"x", "", "c", ProactiveKind::check_in, 0}), "");
}

TEST(ProactiveState, SurvivesItsOwnTextAndReadsGarbageAsFresh) {
  ProactiveState s;
  s.day = "2027-01-15";
  s.count_today = 2;
  s.last_spoke_ts = 77;
  s.greeted_day = "2027-01-15";
  s.recent["todos"] = 5;
  const ProactiveState back = parse_proactive_state(dump_proactive_state(s));
  EXPECT_EQ(back.count_today, 2u);
  EXPECT_EQ(back.last_spoke_ts, 77u);
  EXPECT_EQ(back.greeted_day, "2027-01-15");
  EXPECT_EQ(back.recent.at("todos"), 5);
  EXPECT_EQ(parse_proactive_state("not json").count_today, 0u);
}

TEST(PendingTasks, CountOnlyScheduledWorkStillAhead) {
  const nlohmann::json listed = nlohmann::json::array({
      {{"enabled", true}, {"schedule", "*/5 * * * *"}},   // every few minutes: not pending
      {{"enabled", true}, {"schedule", "*/90 * * * *"}},  // pending
      {{"enabled", true}, {"schedule", "0 9 * * *"}},     // pending
      {{"enabled", true}, {"schedule", "once:not a date"}},
      {{"enabled", true}, {"schedule", "manual"}},
      {{"enabled", false}, {"schedule", "0 9 * * *"}},
      {{"enabled", true}, {"schedule", "* * * * *"}},
      // One-off times as the task routes store them, with their zone: pending only while ahead.
      {{"enabled", true}, {"schedule", "once:2027-01-15T06:00:00Z"}},
      {{"enabled", true}, {"schedule", "once:2027-01-15T12:00:00+02:00"}},  // 10:00 UTC: pending
  });
  EXPECT_EQ(count_pending_tasks(listed, kNow), 4u);
}

}  // namespace
}  // namespace sivo::background
