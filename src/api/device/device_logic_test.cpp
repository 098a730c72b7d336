#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/device/device_texts.h"
#include "api/device/phone_policy.h"

namespace sivo::api::device {
namespace {

using nlohmann::json;

struct PolicyCase {
  const char* query;
  const char* tier;
  const char* mode;
  int image_px, video_secs, video_px, video_fps;
  int poll_secs, cpu_ms, network_ms;
  bool talk_first, background_talk_first, skip_images;
};

TEST(PhonePolicy, TierLimitsAndPowerModeFollowTheReportedCondition) {
  const PolicyCase cases[] = {
      {"", "phone_chat", "foreground_ready", 512, 0, 0, 0, 180, 2500, 1500, true, false, false},
      {"intent=make+a+video&ram_gb=12&plugged=1&battery_pct=50", "phone_micro_video", "active_when_plugged", 768, 8,
       512, 12, 180, 2500, 1500, true, false, false},
      {"intent=video&ram_gb=8&battery_pct=70", "phone_micro_video", "foreground_ready", 640, 6, 512, 8, 180, 2500,
       1500, true, false, false},
      {"intent=video&ram_gb=8&battery_pct=40", "phone_micro_video", "foreground_ready", 640, 5, 512, 8, 180, 2500,
       1500, true, false, false},
      {"intent=video&ram_gb=12&plugged=1&thermal=ThRoTtLiNg", "phone_reflex", "deep_sleep", 0, 0, 0, 0, 3600, 250, 0,
       false, false, true},
      {"ram_gb=5", "phone_reflex", "foreground_ready", 0, 0, 0, 0, 180, 2500, 1500, false, false, true},
      {"intent=screen&ram_gb=8&battery_pct=15", "phone_chat", "foreground_low_power", 0, 0, 0, 0, 300, 1500, 1500,
       true, false, true},
      {"user_started_task=1&battery_pct=25", "phone_chat", "background_user_task_throttled", 0, 0, 0, 0, 120, 5000,
       1500, true, false, false},
      {"user_started_task=1&battery_pct=5", "phone_chat", "deep_sleep", 0, 0, 0, 0, 3600, 250, 0, false, false,
       true},
      {"visibility=hidden&battery_pct=50", "phone_chat", "ultra_low_power_presence", 512, 0, 0, 0, 900, 900, 1500,
       true, true, false},
      // A number that is not one (NaN included) takes its default, as if it were missing.
      {"ram_gb=nan&battery_pct=NaN", "phone_chat", "foreground_ready", 512, 0, 0, 0, 180, 2500, 1500, true, false,
       false},
      {"ram_gb=lots&battery_pct=inf", "phone_chat", "foreground_ready", 512, 0, 0, 0, 180, 2500, 1500, true, false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const json p = build_phone_interaction_policy(c.query);
    EXPECT_EQ(p["active_tier"], c.tier);
    EXPECT_EQ(p["always_on"]["power_mode"], c.mode);
    EXPECT_EQ(p["limits"]["presence_power_mode"], c.mode);
    EXPECT_EQ(p["max_local_image_px"], c.image_px);
    EXPECT_EQ(p["max_local_video_seconds"], c.video_secs);
    EXPECT_EQ(p["max_local_video_px"], c.video_px);
    EXPECT_EQ(p["max_local_video_fps"], c.video_fps);
    EXPECT_EQ(p["always_on"]["background_poll_interval_seconds"], c.poll_secs);
    EXPECT_EQ(p["always_on"]["max_background_cpu_ms_per_cycle"], c.cpu_ms);
    EXPECT_EQ(p["always_on"]["max_background_network_ms_per_cycle"], c.network_ms);
    EXPECT_EQ(p["always_on"]["allow_talk_first"], c.talk_first);
    EXPECT_EQ(p["always_on"]["allow_background_talk_first"], c.background_talk_first);
    EXPECT_EQ(p["older_phones_skip_images"], c.skip_images);
    EXPECT_EQ(p["runtime_order"].back(), c.tier);
    EXPECT_TRUE(p["device"]["ram_gb"].is_number());
    EXPECT_TRUE(p["device"]["battery_pct"].is_number());
    EXPECT_EQ(p["cloud_allowed"], false);
    EXPECT_EQ(p["max_loaded_heavy_models"], 1);
    EXPECT_EQ(p["notes"].size(), 7u);
  }
}

TEST(PhonePolicy, ValuesAreClampedNormalisedAndAllowancesFollowTheUserTask) {
  const json clamped = build_phone_interaction_policy("battery_pct=150&ram_gb=-3&speech_backend=Whisper");
  EXPECT_EQ(clamped["device"]["battery_pct"], 100.0);
  EXPECT_EQ(clamped["device"]["ram_gb"], 0.0);
  EXPECT_EQ(clamped["capabilities"]["speech_backend"], "unknown");
  EXPECT_EQ(clamped["capabilities"]["offline_stt_tts"], false);
  EXPECT_EQ(build_phone_interaction_policy("speech_backend=on_device")["capabilities"]["offline_stt_tts"], true);

  const json full = build_phone_interaction_policy("presence_permission=full");
  EXPECT_EQ(full["always_on"]["permission_level"], "talk_first");
  EXPECT_EQ(full["always_on"]["enabled"], true);
  const json quiet = build_phone_interaction_policy("presence_permission=notifications-only");
  EXPECT_EQ(quiet["always_on"]["permission_level"], "quiet");
  EXPECT_EQ(quiet["always_on"]["enabled"], false);
  EXPECT_EQ(quiet["always_on"]["allow_talk_first"], false);

  const json task = build_phone_interaction_policy(
      "scheduled_background_task=yes&active_voice_session=on&plugged=true");
  EXPECT_EQ(task["always_on"]["power_mode"], "background_user_task");
  EXPECT_EQ(task["always_on"]["allow_user_scheduled_background_llm"], true);
  EXPECT_EQ(task["always_on"]["allow_background_microphone"], true);
  EXPECT_EQ(task["capabilities"]["user_started_background_tasks"], true);
  EXPECT_EQ(task["always_on"]["allow_spontaneous_background_llm"], false);

  const server::PhonePresenceState p =
      presence_from_policy(build_phone_interaction_policy("battery_pct=5&visibility=locked&thermal=hot"), 77);
  EXPECT_EQ(p.power_mode, "deep_sleep");
  EXPECT_EQ(p.background_poll_secs, 3600u);
  EXPECT_TRUE(p.backgrounded);
  EXPECT_TRUE(p.low_battery);
  EXPECT_TRUE(p.hot);
  EXPECT_FLOAT_EQ(p.battery_pct, 5.0f);
  EXPECT_EQ(p.updated_at, 77u);
}

TEST(DeviceTexts, LinksPicksAndClosingSentences) {
  const std::pair<const char*, bool> links[] = {
      {"open notes and read https://example.org", true}, {"www.example.org please", true},
      {"see awww.thing", false},                         {"set a timer for five minutes", false}};
  for (const auto& [text, link] : links) EXPECT_EQ(message_carries_link(text), link) << text;

  const std::vector<std::string> offered = {"open_app", "take_note", "none"};
  EXPECT_EQ(pick_offered_action(R"(sure: {"action":"take_note"} done)", offered), "take_note");
  EXPECT_EQ(pick_offered_action(R"({"action":"none"})", offered), std::nullopt);
  EXPECT_EQ(pick_offered_action(R"({"action":"Take_Note"})", offered), std::nullopt);
  EXPECT_EQ(pick_offered_action(R"({"action":"set_timer"})", offered), std::nullopt);
  EXPECT_EQ(pick_offered_action(R"({"action":3})", offered), std::nullopt);
  EXPECT_EQ(pick_offered_action("no braces", offered), std::nullopt);
  EXPECT_EQ(intent_schema({"open_app"})["properties"]["action"]["enum"], json::array({"open_app", "none"}));

  EXPECT_EQ(closing_sentence(R"(  {"said":"  The timer is set.  "} )"), "The timer is set.");
  EXPECT_EQ(closing_sentence(R"({"said":"   "})"), std::nullopt);
  EXPECT_EQ(closing_sentence("The timer is set."), std::nullopt);
  const json rows = json::array({json{{"role", "user"}, {"content", "first"}},
                                 json{{"role", "user"}, {"content", "set a timer"}},
                                 json{{"role", "assistant"}, {"content", "ok"}}});
  EXPECT_EQ(newest_user_content(rows), "set a timer");
  EXPECT_EQ(newest_user_content(json::array({json{{"role", "assistant"}, {"content", "x"}}})), "");
}

// The phone step is asked as one user message under a strict schema, cool and short, with thinking
// off both ways: every member of the body counts, since the engine reads each one.
TEST(PhoneDecision, TheRequestForcesOneSchemaBoundActionWithThinkingOff) {
  const json text{{"type", "string"}};
  const json schema{
      {"additionalProperties", false},
      {"properties",
       {{"dir", {{"type", "string"}, {"enum", {"up", "down"}}}},
        {"do", {{"type", "string"}, {"enum", {"tap", "type", "enter", "swipe", "back", "finished", "stuck"}}}},
        {"index", {{"type", "integer"}}},
        {"text", text},
        {"then_type", text},
        {"why", text}}},
      {"required", {"do"}},
      {"type", "object"}};
  EXPECT_EQ(phone_action_request("screen: 1 OK"),
            (json{{"chat_template_kwargs", {{"enable_thinking", false}}},
                  {"max_tokens", 160},
                  {"messages", json::array({json{{"content", "screen: 1 OK"}, {"role", "user"}}})},
                  {"model", "local"},
                  {"response_format",
                   {{"json_schema", {{"name", "phone_action"}, {"schema", schema}, {"strict", true}}},
                    {"type", "json_schema"}}},
                  {"temperature", 0.2},
                  {"thinking_budget_tokens", 0}}));
}

}  // namespace
}  // namespace sivo::api::device
