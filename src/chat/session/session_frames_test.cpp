#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "chat/session/compact_device.h"
#include "chat/session/idle_suggestions.h"
#include "chat/session/parse_ws_in.h"
#include "chat/session/session_end.h"
#include "chat/session/session_setup.h"

namespace sivo::chat {
namespace {

using nlohmann::json;

TEST(ParseWsIn, ReadsTheRecordsMembers) {
  auto in = parse_ws_in(
      R"({"type":"set_autonomy","text":"  hi ","cid":12,"client_message_id":"m-1","web":"yes","model":"m",
          "mode":"voice_call","attachments":[{"path":"/a"}],"level":3,"data":"AAA","mime":"audio/webm",
          "reason":"barge","interaction_turn":{"n":1},"client_device":{"phone":true},"extra":1})");
  ASSERT_TRUE(in) << in.error().message;
  EXPECT_EQ(in->type, "set_autonomy");
  EXPECT_EQ(in->text, "  hi ");
  EXPECT_EQ(in->cid, 12);
  EXPECT_EQ(in->client_message_id, "m-1");
  EXPECT_EQ(in->web, json("yes"));
  EXPECT_EQ(in->mode, "voice_call");
  EXPECT_EQ(in->attachments, json::parse(R"([{"path":"/a"}])"));
  EXPECT_EQ(in->level, 3);
  EXPECT_EQ(in->data, "AAA");
  EXPECT_EQ(in->reason, "barge");
  EXPECT_EQ(in->interaction_turn, json::parse(R"({"n":1})"));
  EXPECT_EQ(in->client_device, json::parse(R"({"phone":true})"));
  EXPECT_EQ(in->raw["extra"], 1);

  auto empty = parse_ws_in("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->text, "");
  EXPECT_FALSE(empty->cid);
  EXPECT_FALSE(empty->type);
  EXPECT_TRUE(empty->attachments.is_null());

  // Null stands for absent in every member but `text`.
  auto nulls = parse_ws_in(R"({"cid":null,"type":null,"level":null,"web":null,"attachments":null,"model":null})");
  ASSERT_TRUE(nulls) << nulls.error().message;
  EXPECT_FALSE(nulls->cid);
  EXPECT_FALSE(nulls->web);
}

TEST(ParseWsIn, RefusesFramesThatBreakTheRecordAndSaysWhy) {
  const struct {
    const char* frame;
    const char* why;
  } cases[] = {
      {R"({"text":"a","text":"b"})", "duplicate field `text`"},
      {R"({"attachments":[{"path":"a","path":"b"}]})", "duplicate field `path`"},
      {R"({"text":null})", "`text`"},
      {R"({"text":["x"]})", "`text`"},
      {R"({"level":256})", "`level`"},
      {R"({"level":-1})", "`level`"},
      {R"({"cid":"12"})", "`cid`"},
      {R"({"cid":1.5})", "`cid`"},
      {R"({"type":5})", "`type`"},
      {R"({"attachments":"no"})", "`attachments`"},
      {R"({"attachments":[{"path":null}]})", "`path`"},
      {R"({"auto_accept":"yes"})", "`auto_accept`"},
      {"", "not JSON"},
      {"{oops", "not JSON"},
      {"[1]", "not a JSON object"},
      {"42", "not a JSON object"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_ws_in(c.frame);
    ASSERT_FALSE(parsed) << c.frame;
    EXPECT_NE(parsed.error().message.find(c.why), std::string::npos) << c.frame << ": " << parsed.error().message;
  }
}

TEST(ParseWsIn, OnlyTheControlWordsAreControlFrames) {
  for (const char* word :
       {"warmup", "view", "prewarm", "set_autonomy", "op_cancel", "voice_end", "voice_interrupt"})
    EXPECT_TRUE(is_control_frame_type(word)) << word;
  for (const char* word : {"", "message", "voice_audio", "Warmup", "view "})
    EXPECT_FALSE(is_control_frame_type(word));
}

struct CompactCase {
  const char* name;
  std::optional<std::string> profile;
  const char* device;  // JSON, or "" for none
  bool compact;
};

TEST(CompactDevice, TheMachineProfileWinsThenTheFrameDescribesItself) {
  const std::vector<CompactCase> cases = {
      {"no profile, no device", std::nullopt, "", false},
      {"tablet profile with a blank", "Tablet ", R"({"platform":"Windows"})", true},
      {"desktop profile", "desktop", R"({"phone":true})", false},
      {"unlisted profile defers", "kiosk", R"({"platform":"Android 14"})", true},
      {"platform contains android", std::nullopt, R"({"platform":"Android 14"})", true},
      {"phone false alone", std::nullopt, R"({"phone":false})", false},
      {"phone true", std::nullopt, R"({"phone":true})", true},
      {"phone as text is no flag", std::nullopt, R"({"phone":"true"})", false},
      {"nested os", std::nullopt, R"({"device":{"os":" iOS 17 "}})", true},
      {"a later description", std::nullopt, R"({"device_profile":"desktop","profile":"smartphone"})", true},
      {"desktop description", std::nullopt, R"({"platform":"Linux x86_64","device":{"os":"Windows"}})",
       false},
      {"not text", std::nullopt, R"({"platform":7})", false},
  };
  for (const CompactCase& c : cases) {
    SCOPED_TRACE(c.name);
    MapEnv env;
    if (c.profile) env.set("SIVO_CHAT_DEVICE_PROFILE", *c.profile);
    const json device = *c.device ? json::parse(c.device) : json();
    EXPECT_EQ(is_compact_device(env, device), c.compact);
  }
}

TEST(SessionSetup, CoordinatesReadOnlyWhenFiniteAndInRange) {
  EXPECT_EQ(parse_coordinate(" 52.5 ", 90), 52.5);
  EXPECT_EQ(parse_coordinate("-90", 90), -90.0);
  EXPECT_EQ(parse_coordinate("180", 180), 180.0);
  for (const char* bad : {"", "91", "-180.01", "nan", "inf", "12abc", "abc"})
    EXPECT_FALSE(parse_coordinate(bad, bad[0] == '-' ? 180 : 90)) << bad;
}

TEST(IdleSuggestions, PendingTasksAndTodoMemoriesInOrder) {
  const json tasks =
      json::parse(R"([{"status":"done"},{"status":"queued"},{"name":"no status"},{"status":"done"}])");
  EXPECT_EQ(proactive_event_text(build_idle_suggestions(tasks, 3)),
            R"({"type":"proactive","suggestions":[)"
            R"({"text":"You have 2 pending tasks that could be started","action":"show_todos","priority":2},)"
            R"({"text":"Found 3 memory items related to todos","action":"show_memory","priority":3}]})");
  EXPECT_EQ(build_idle_suggestions(json::parse(R"([{"status":"done"}])"), 0).size(), 0u);
  EXPECT_EQ(build_idle_suggestions(std::nullopt, std::nullopt).size(), 0u);
  EXPECT_EQ(build_idle_suggestions(json::parse(R"([{}])"), std::nullopt)[0]["text"],
            "You have 1 pending tasks that could be started");
}

TEST(IdleSuggestions, OnlyAQuietFreshSessionWithTheSwitchOnAndTheGapPassed) {
  const IdleSuggestionGate open{true, 0, std::chrono::seconds(600), 100'000, 100'000 - 14'400};
  EXPECT_TRUE(idle_suggestion_allowed(open));
  IdleSuggestionGate g = open;
  g.proactive_enabled = false;
  EXPECT_FALSE(idle_suggestion_allowed(g));
  g = open;
  g.session_turns = 1;
  EXPECT_FALSE(idle_suggestion_allowed(g));
  g = open;
  g.quiet_for = std::chrono::seconds(599);
  EXPECT_FALSE(idle_suggestion_allowed(g));
  g = open;
  g.last_suggestion_unix += 1;
  EXPECT_FALSE(idle_suggestion_allowed(g));
}

TEST(SessionEnd, CompanionGainsFromFiveTurnsAndItsLevelFollowsTheXp) {
  server::CompanionState c;
  c.xp = 96;
  add_companion_progress(c, 4);
  EXPECT_EQ(c.xp, 96u);
  EXPECT_EQ(c.level, 1u);
  add_companion_progress(c, 5);
  EXPECT_EQ(c.xp, 101u);
  EXPECT_EQ(c.level, 2u);
  c.xp = 50'000;
  add_companion_progress(c, 9);
  EXPECT_EQ(c.level, 100u);
}

}  // namespace
}  // namespace sivo::chat
