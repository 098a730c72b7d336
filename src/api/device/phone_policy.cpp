#include "api/device/phone_policy.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>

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

bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::ranges::any_of(words, [&](std::string_view w) { return text.find(w) != std::string_view::npos; });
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

}  // namespace

json build_phone_interaction_policy(std::string_view query) {
  const http::QueryParams q(query);
  const float ram = std::max(0.0f, read_number(q, "ram_gb").value_or(6.0f));
  const float battery = std::clamp(read_number(q, "battery_pct").value_or(80.0f), 0.0f, 100.0f);
  const bool plugged = read_flag(q, "plugged");
  const std::string thermal = read_text(q, "thermal").value_or("normal");
  const std::string intent = read_text(q, "intent").value_or("voice");
  const std::string visibility = read_text(q, "visibility").value_or("foreground");
  const bool visible =
      visibility != "hidden" && visibility != "background" && visibility != "screen_off" && visibility != "locked";
  const bool screen_on = q.has("screen_on") ? read_flag(q, "screen_on") : visible;
  const bool battery_saver = read_flag(q, "battery_saver");
  const std::string permission = read_text(q, "presence_permission").value_or("balanced");
  const bool user_started = read_flag(q, "user_started_task") || read_flag(q, "user_initiated_background_task");
  const bool scheduled = read_flag(q, "user_scheduled_task") || read_flag(q, "scheduled_background_task");
  const bool voice_session = read_flag(q, "active_voice_session");
  std::string speech = read_text(q, "speech_backend").value_or("unknown");
  if (speech != "on_device" && speech != "browser" && speech != "none") speech = "unknown";

  const bool hot = is_hot(thermal);
  std::string level = "balanced";
  if (permission == "off" || permission == "quiet" || permission == "notifications_only" ||
      permission == "notifications-only")
    level = "quiet";
  else if (permission == "talk_first" || permission == "talk-first" || permission == "alive" || permission == "full")
    level = "talk_first";
  const bool present = level != "quiet";
  const bool user_task = user_started || scheduled;
  const bool low20 = !plugged && battery < 20.0f;
  const bool low10 = !plugged && battery < 10.0f;
  const bool constrained = low10 || hot || battery_saver;
  const bool chat_ok = !hot && ram >= 5.5f;
  const bool media_ok = !hot && ram >= 6.0f && (plugged || battery >= 35.0f);
  const bool vision_ok = !hot && ram >= 8.0f && !low20;

  std::string tier = "phone_reflex";
  if (contains_any(intent, {"video", "animate", "motion", "clip"}) && media_ok)
    tier = "phone_micro_video";
  else if (contains_any(intent, {"image", "sd", "creator"}) && media_ok)
    tier = "phone_creator";
  else if (contains_any(intent, {"camera", "screen", "vision", "multimodal"}) && vision_ok)
    tier = "phone_multimodal";
  else if (chat_ok)
    tier = "phone_chat";
  const bool video_on = tier == "phone_micro_video";

  uint64_t image_px = 0, video_secs = 0, video_px = 0, video_fps = 0;
  if (media_ok) {
    const bool big = ram >= 10.0f && plugged;
    if (big) {
      image_px = 768, video_secs = 8, video_px = 512, video_fps = 12;
    } else if (ram >= 8.0f) {
      image_px = 640, video_secs = (plugged || battery >= 60.0f) ? 6 : 5, video_px = 512, video_fps = 8;
    } else {
      image_px = 512, video_secs = 5, video_px = 384, video_fps = 8;
    }
    if (!video_on) video_secs = video_px = video_fps = 0;
  }
  const std::string video_mode = video_on ? "mini_sd_video" : "none";
  const json video_engines = video_on ? json::array({"mini_sd_video", "sd_keyframe_motion"}) : json::array();

  // A user's task keeps its heavy loop unless the battery is nearly empty, the phone is hot or
  // the battery saver is on.
  std::string mode;
  bool task_allowance = false;
  if (!hot && !battery_saver && user_task && (plugged || battery >= 35.0f)) {
    mode = "background_user_task", task_allowance = true;
  } else if (!hot && !battery_saver && user_task && !plugged && battery >= 10.0f) {
    mode = "background_user_task_throttled", task_allowance = true;
  } else if (constrained) {
    mode = "deep_sleep";
  } else if (!(screen_on && visible)) {
    mode = "ultra_low_power_presence";
  } else if (!plugged && battery < 35.0f) {
    mode = "foreground_low_power";
  } else if (plugged) {
    mode = "active_when_plugged";
  } else {
    mode = "foreground_ready";
  }
  const Background bg = background_for(mode);

  const bool talk_first = ram >= 5.5f && present && !constrained;
  const bool background_talk_first = talk_first && !visible && battery >= 20.0f && !user_task;
  const bool skip_images = low20 || ram < 6.0f || hot;

  const json device{{"battery_pct", static_cast<double>(battery)},
                    {"battery_saver", battery_saver},
                    {"plugged", plugged},
                    {"ram_gb", static_cast<double>(ram)},
                    {"screen_on", screen_on},
                    {"thermal", thermal},
                    {"visibility", visibility}};
  const json always_on{
      {"active_voice_requires_user_started_session", true},
      {"allow_background_microphone", task_allowance && voice_session},
      {"allow_background_talk_first", background_talk_first},
      {"allow_spontaneous_background_heavy_models", false},
      {"allow_spontaneous_background_llm", false},
      {"allow_talk_first", talk_first},
      {"allow_user_scheduled_background_heavy_models", task_allowance && scheduled},
      {"allow_user_scheduled_background_llm", task_allowance && scheduled},
      {"allow_user_started_background_heavy_models", task_allowance},
      {"allow_user_started_background_llm", task_allowance},
      {"background_microphone_requires_native_foreground_service", true},
      {"background_microphone_requires_visible_indicator", true},
      {"background_poll_interval_seconds", bg.poll_secs},
      {"battery_saver", battery_saver},
      {"enabled", present},
      {"foreground_idle_check_seconds", plugged ? 180 : 300},
      {"max_background_cpu_ms_per_cycle", bg.cpu_ms},
      {"max_background_network_ms_per_cycle", bg.network_ms},
      {"permission_level", level},
      {"power_mode", mode},
      {"screen_on", screen_on},
      {"strategy",
       "Tiny deterministic signals, reminders, due tasks, and cached memory wake Sivo first. Spontaneous "
       "presence never starts a heavy model in the background. User-started or user-scheduled tasks may keep "
       "running with checkpoints and thermal/battery guardrails."},
      {"ttft_contract_ms", 3000},
      {"visible", visible},
      {"wake_triggers", json::array({"user_open", "notification_tap", "due_reminder", "calendar_or_time_window",
                                     "explicit_voice_call", "user_started_background_task",
                                     "user_scheduled_background_task", "charging_wifi_maintenance"})}};
  const json capabilities{{"always_on_presence", present},
                          {"cached_tts_acknowledgements", true},
                          {"camera_or_screen_understanding", vision_ok},
                          {"chat", chat_ok},
                          {"local_sd_images", media_ok},
                          {"offline_stt_tts", speech == "on_device"},
                          {"phone_micro_video", video_on},
                          {"speech_backend", speech},
                          {"spontaneous_background_heavy_models", false},
                          {"spontaneous_background_llm", false},
                          {"true_local_video_model", false},
                          {"user_started_background_tasks", task_allowance},
                          {"video_generation", video_on},
                          {"wake_vad", false},
                          {"wake_word_listening", true}};
  const json limits{{"creator_requires_single_route", true},
                    {"max_local_image_px", image_px},
                    {"max_local_video_fps", video_fps},
                    {"max_local_video_px", video_px},
                    {"max_local_video_seconds", video_secs},
                    {"older_phones_skip_images", skip_images},
                    {"presence_power_mode", mode},
                    {"spontaneous_background_heavy_models", false},
                    {"user_started_background_heavy_models", task_allowance},
                    {"video_generation_mode", video_mode}};
  const json notes = json::array(
      {"Phone Sivo must work without cloud or paired devices.", "Mesh can accelerate heavy work but is not required.",
       "Only one heavyweight local model route may be loaded at once.",
       "Always-on presence uses tiny signal checks by default; it does not run random hidden LLM loops.",
       "If the user starts or schedules a task, Sivo may keep the heavy loop alive in the background with "
       "checkpoints, notifications, and thermal/battery guardrails.",
       "6GB phones make short local micro-videos with several identity-locked SD img2img anchors and local motion "
       "interpolation; photo motion remains a cheaper explicit draft, while dedicated video models are optional on "
       "larger devices.",
       "Quick speech acknowledgements come from cached per-user/per-language TTS, not hardcoded English."});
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
              {"max_local_image_px", image_px},
              {"max_local_video_fps", video_fps},
              {"max_local_video_px", video_px},
              {"max_local_video_seconds", video_secs},
              {"mesh_optional_accelerator", true},
              {"must_unload_before_switch", true},
              {"notes", notes},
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
