#include "api/device/phone_policy.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/text.h"
#include "http/query_params.h"

namespace sivo::api::device {
namespace {

using nlohmann::json;

// A number the phone sent, in single precision. Text that is not a whole decimal number is
// missing; so is NaN or an infinity, which would otherwise pass every comparison below the wrong
// way and be written into the document as null.
std::optional<float> read_number(const http::QueryParams& q, std::string_view name) {
  const auto raw = q.get(name);
  if (!raw) return std::nullopt;
  const std::string t = text::ascii_lower(text::trim(*raw));
  if (t.empty() || t.find('x') != std::string::npos) return std::nullopt;
  char* end = nullptr;
  const float v = std::strtof(t.c_str(), &end);
  if (end != t.c_str() + t.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::optional<std::string> read_text(const http::QueryParams& q, std::string_view name) {
  const auto raw = q.get(name);
  if (!raw) return std::nullopt;
  return text::ascii_lower(text::trim(*raw));
}

bool read_flag(const http::QueryParams& q, std::string_view name) {
  const auto t = read_text(q, name);
  return t && (*t == "1" || *t == "true" || *t == "yes" || *t == "on");
}

bool is_hot(std::string_view thermal) {
  return thermal == "hot" || thermal == "critical" || thermal == "severe" || thermal == "throttling";
}

bool contains_any(std::string_view text, const std::vector<std::string_view>& words) {
  return std::ranges::any_of(words,
                             [&](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

struct Background {
  uint64_t poll_secs;
  uint64_t cpu_ms;
  uint64_t network_ms;
};

Background background_for(std::string_view mode) {
  if (mode == "deep_sleep") return {3600, 250, 0};
  if (mode == "ultra_low_power_presence") return {900, 900, 1500};
  if (mode == "foreground_low_power") return {300, 1500, 1500};
  if (mode == "background_user_task_throttled") return {120, 5000, 1500};
  if (mode == "background_user_task") return {60, 15000, 1500};
  return {180, 2500, 1500};
}

// What the policy reads of the phone's query.
struct PhoneFacts {
  float ram = 6.0f;
  float battery = 80.0f;
  bool plugged = false;
  std::string thermal;
  std::string intent;
  std::string visibility;
  bool visible = true;
  bool screen_on = true;
  bool battery_saver = false;
  std::string level;  // the presence permission: quiet, balanced or talk_first
  bool scheduled = false;
  bool user_task = false;  // a task the user started or scheduled
  bool voice_session = false;
  std::string speech;  // on_device, browser, none or unknown
  bool hot = false;
  bool low20 = false;
  bool low10 = false;
  bool constrained = false;
  bool chat_ok = false;
  bool media_ok = false;
  bool vision_ok = false;
};

// The presence permission the phone asked for, as one of its three levels.
std::string presence_level(std::string_view permission) {
  if (permission == "off" || permission == "quiet" || permission == "notifications_only" ||
      permission == "notifications-only")
    return "quiet";
  if (permission == "talk_first" || permission == "talk-first" || permission == "alive" ||
      permission == "full")
    return "talk_first";
  return "balanced";
}

PhoneFacts read_phone_facts(std::string_view query) {
  const http::QueryParams q(query);
  PhoneFacts f;
  f.ram = std::max(0.0f, read_number(q, "ram_gb").value_or(6.0f));
  f.battery = std::clamp(read_number(q, "battery_pct").value_or(80.0f), 0.0f, 100.0f);
  f.plugged = read_flag(q, "plugged");
  f.thermal = read_text(q, "thermal").value_or("normal");
  f.intent = read_text(q, "intent").value_or("voice");
  f.visibility = read_text(q, "visibility").value_or("foreground");
  f.visible = f.visibility != "hidden" && f.visibility != "background" && f.visibility != "screen_off" &&
              f.visibility != "locked";
  f.screen_on = q.has("screen_on") ? read_flag(q, "screen_on") : f.visible;
  f.battery_saver = read_flag(q, "battery_saver");
  f.level = presence_level(read_text(q, "presence_permission").value_or("balanced"));
  const bool user_started =
      read_flag(q, "user_started_task") || read_flag(q, "user_initiated_background_task");
  f.scheduled = read_flag(q, "user_scheduled_task") || read_flag(q, "scheduled_background_task");
  f.user_task = user_started || f.scheduled;
  f.voice_session = read_flag(q, "active_voice_session");
  f.speech = read_text(q, "speech_backend").value_or("unknown");
  if (f.speech != "on_device" && f.speech != "browser" && f.speech != "none") f.speech = "unknown";
  f.hot = is_hot(f.thermal);
  f.low20 = !f.plugged && f.battery < 20.0f;
  f.low10 = !f.plugged && f.battery < 10.0f;
  f.constrained = f.low10 || f.hot || f.battery_saver;
  f.chat_ok = !f.hot && f.ram >= 5.5f;
  f.media_ok = !f.hot && f.ram >= 6.0f && (f.plugged || f.battery >= 35.0f);
  f.vision_ok = !f.hot && f.ram >= 8.0f && !f.low20;
  return f;
}

// The tiers a request may reach, first match wins: the words of its intent and what the phone must
// afford for them. A phone that affords none of them answers at the reflex tier, or the chat tier
// when it can chat.
struct TierRow {
  const char* tier;
  std::vector<std::string_view> intent_words;
  bool PhoneFacts::*affords;
};

const std::array<TierRow, 3> kTierRows{{
    {"phone_micro_video", {"video", "animate", "motion", "clip"}, &PhoneFacts::media_ok},
    {"phone_creator", {"image", "sd", "creator"}, &PhoneFacts::media_ok},
    {"phone_multimodal", {"camera", "screen", "vision", "multimodal"}, &PhoneFacts::vision_ok},
}};

std::string active_tier(const PhoneFacts& f) {
  for (const TierRow& row : kTierRows)
    if (contains_any(f.intent, row.intent_words) && f.*row.affords) return row.tier;
  return f.chat_ok ? "phone_chat" : "phone_reflex";
}

// The local media the phone may make: the picture's edge, and for the micro-video tier its clip.
struct MediaLimits {
  uint64_t image_px = 0;
  uint64_t video_secs = 0;
  uint64_t video_px = 0;
  uint64_t video_fps = 0;
};

MediaLimits media_limits(const PhoneFacts& f, bool video_on) {
  MediaLimits m;
  if (!f.media_ok) return m;
  if (f.ram >= 10.0f && f.plugged)
    m = {768, 8, 512, 12};
  else if (f.ram >= 8.0f)
    m = {640, static_cast<uint64_t>((f.plugged || f.battery >= 60.0f) ? 6 : 5), 512, 8};
  else
    m = {512, 5, 384, 8};
  if (!video_on) m.video_secs = m.video_px = m.video_fps = 0;
  return m;
}

// The power modes, first match wins. A user's task keeps its heavy loop unless the battery is
// nearly empty, the phone is hot or the battery saver is on; only those task modes allow it.
struct PowerModeRow {
  const char* mode;
  bool task_allowance;
  bool (*applies)(const PhoneFacts&);
};

const std::array<PowerModeRow, 6> kPowerModeRows{{
    {"background_user_task", true,
     [](const PhoneFacts& f) {
       return !f.hot && !f.battery_saver && f.user_task && (f.plugged || f.battery >= 35.0f);
     }},
    {"background_user_task_throttled", true,
     [](const PhoneFacts& f) {
       return !f.hot && !f.battery_saver && f.user_task && !f.plugged && f.battery >= 10.0f;
     }},
    {"deep_sleep", false, [](const PhoneFacts& f) { return f.constrained; }},
    {"ultra_low_power_presence", false, [](const PhoneFacts& f) { return !(f.screen_on && f.visible); }},
    {"foreground_low_power", false, [](const PhoneFacts& f) { return !f.plugged && f.battery < 35.0f; }},
    {"active_when_plugged", false, [](const PhoneFacts& f) { return f.plugged; }},
}};

const PowerModeRow kForegroundReady{"foreground_ready", false, nullptr};

const PowerModeRow& power_mode(const PhoneFacts& f) {
  for (const PowerModeRow& row : kPowerModeRows)
    if (row.applies(f)) return row;
  return kForegroundReady;
}

constexpr const char* kPresenceStrategy =
    "Tiny deterministic signals, reminders, due tasks, and cached memory wake Sivo first. Spontaneous "
    "presence never starts a heavy model in the background. User-started or user-scheduled tasks may keep "
    "running with checkpoints and thermal/battery guardrails.";

constexpr std::array<const char*, 8> kWakeTriggers{"user_open",
                                                   "notification_tap",
                                                   "due_reminder",
                                                   "calendar_or_time_window",
                                                   "explicit_voice_call",
                                                   "user_started_background_task",
                                                   "user_scheduled_background_task",
                                                   "charging_wifi_maintenance"};

constexpr std::array<const char*, 7> kPolicyNotes{
    "Phone Sivo must work without cloud or paired devices.",
    "Mesh can accelerate heavy work but is not required.",
    "Only one heavyweight local model route may be loaded at once.",
    "Always-on presence uses tiny signal checks by default; it does not run random hidden LLM loops.",
    "If the user starts or schedules a task, Sivo may keep the heavy loop alive in the background with "
    "checkpoints, notifications, and thermal/battery guardrails.",
    "6GB phones make short local micro-videos with several identity-locked SD img2img anchors and local "
    "motion "
    "interpolation; photo motion remains a cheaper explicit draft, while dedicated video models are optional "
    "on "
    "larger devices.",
    "Quick speech acknowledgements come from cached per-user/per-language TTS, not hardcoded English."};

json text_list(std::span<const char* const> items) {
  json list = json::array();
  for (const char* item : items) list.push_back(item);
  return list;
}

}  // namespace

json build_phone_interaction_policy(std::string_view query) {
  const PhoneFacts f = read_phone_facts(query);
  const bool present = f.level != "quiet";
  const std::string tier = active_tier(f);
  const bool video_on = tier == "phone_micro_video";
  const MediaLimits media = media_limits(f, video_on);
  const std::string video_mode = video_on ? "mini_sd_video" : "none";
  const json video_engines = video_on ? json::array({"mini_sd_video", "sd_keyframe_motion"}) : json::array();
  const PowerModeRow& power = power_mode(f);
  const std::string mode = power.mode;
  const bool task_allowance = power.task_allowance;
  const Background bg = background_for(mode);

  const bool talk_first = f.ram >= 5.5f && present && !f.constrained;
  const bool background_talk_first = talk_first && !f.visible && f.battery >= 20.0f && !f.user_task;
  const bool skip_images = f.low20 || f.ram < 6.0f || f.hot;

  const json device{{"battery_pct", static_cast<double>(f.battery)},
                    {"battery_saver", f.battery_saver},
                    {"plugged", f.plugged},
                    {"ram_gb", static_cast<double>(f.ram)},
                    {"screen_on", f.screen_on},
                    {"thermal", f.thermal},
                    {"visibility", f.visibility}};
  const json always_on{{"active_voice_requires_user_started_session", true},
                       {"allow_background_microphone", task_allowance && f.voice_session},
                       {"allow_background_talk_first", background_talk_first},
                       {"allow_spontaneous_background_heavy_models", false},
                       {"allow_spontaneous_background_llm", false},
                       {"allow_talk_first", talk_first},
                       {"allow_user_scheduled_background_heavy_models", task_allowance && f.scheduled},
                       {"allow_user_scheduled_background_llm", task_allowance && f.scheduled},
                       {"allow_user_started_background_heavy_models", task_allowance},
                       {"allow_user_started_background_llm", task_allowance},
                       {"background_microphone_requires_native_foreground_service", true},
                       {"background_microphone_requires_visible_indicator", true},
                       {"background_poll_interval_seconds", bg.poll_secs},
                       {"battery_saver", f.battery_saver},
                       {"enabled", present},
                       {"foreground_idle_check_seconds", f.plugged ? 180 : 300},
                       {"max_background_cpu_ms_per_cycle", bg.cpu_ms},
                       {"max_background_network_ms_per_cycle", bg.network_ms},
                       {"permission_level", f.level},
                       {"power_mode", mode},
                       {"screen_on", f.screen_on},
                       {"strategy", kPresenceStrategy},
                       {"ttft_contract_ms", 3000},
                       {"visible", f.visible},
                       {"wake_triggers", text_list(kWakeTriggers)}};
  const json capabilities{{"always_on_presence", present},
                          {"cached_tts_acknowledgements", true},
                          {"camera_or_screen_understanding", f.vision_ok},
                          {"chat", f.chat_ok},
                          {"local_sd_images", f.media_ok},
                          {"offline_stt_tts", f.speech == "on_device"},
                          {"phone_micro_video", video_on},
                          {"speech_backend", f.speech},
                          {"spontaneous_background_heavy_models", false},
                          {"spontaneous_background_llm", false},
                          {"true_local_video_model", false},
                          {"user_started_background_tasks", task_allowance},
                          {"video_generation", video_on},
                          {"wake_vad", false},
                          {"wake_word_listening", true}};
  const json limits{{"creator_requires_single_route", true},
                    {"max_local_image_px", media.image_px},
                    {"max_local_video_fps", media.video_fps},
                    {"max_local_video_px", media.video_px},
                    {"max_local_video_seconds", media.video_secs},
                    {"older_phones_skip_images", skip_images},
                    {"presence_power_mode", mode},
                    {"spontaneous_background_heavy_models", false},
                    {"user_started_background_heavy_models", task_allowance},
                    {"video_generation_mode", video_mode}};
  return json{{"active_tier", tier},
              {"always_on", always_on},
              {"available_video_engines", video_engines},
              {"capabilities", capabilities},
              {"cloud_allowed", false},
              {"cloud_required", false},
              {"creator_requires_single_route", true},
              {"device", device},
              {"kind", "sivo_phone_native_interaction_policy"},
              {"limits", limits},
              {"local_only", true},
              {"max_loaded_heavy_models", 1},
              {"max_local_image_px", media.image_px},
              {"max_local_video_fps", media.video_fps},
              {"max_local_video_px", media.video_px},
              {"max_local_video_seconds", media.video_secs},
              {"mesh_optional_accelerator", true},
              {"must_unload_before_switch", true},
              {"notes", text_list(kPolicyNotes)},
              {"older_phones_skip_images", skip_images},
              {"runtime_order", json::array({"interaction_kernel", "memory_brain_packet", tier})},
              {"source", "phone_default_local_policy"},
              {"true_local_video_model", false},
              {"video_generation_mode", video_mode}};
}

server::PhonePresenceState presence_from_policy(const json& policy, uint64_t now_unix_secs) {
  const json& on = policy.at("always_on");
  const json& dev = policy.at("device");
  server::PhonePresenceState p;
  p.power_mode = on.value("power_mode", "");
  p.background_poll_secs = std::max<uint64_t>(20, on.value("background_poll_interval_seconds", uint64_t{0}));
  p.allow_talk_first = on.value("allow_talk_first", false);
  p.allow_background_talk_first = on.value("allow_background_talk_first", false);
  p.battery_saver = dev.value("battery_saver", false);
  p.backgrounded = !on.value("visible", true);
  p.plugged = dev.value("plugged", false);
  p.battery_pct = static_cast<float>(dev.value("battery_pct", 0.0));
  p.hot = is_hot(dev.value("thermal", ""));
  p.low_battery = !p.plugged && p.battery_pct < 10.0f;
  p.updated_at = now_unix_secs;
  return p;
}

}  // namespace sivo::api::device
