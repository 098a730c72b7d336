// The model store's labels of one hub repository: parameter count and size read from its id,
// size hint, capability tags, speed class, fit on this device (GPU memory total T, largest single
// GPU B, system RAM R, all GiB), platform badge, and the query and packaging scores. Pure
// functions of the id, its tags, the search text and the device figures.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::api::models {

// Hub user names of individual publishers: A ranks with the large quantizers, B and C a step
// below.
inline constexpr std::string_view kPublisherHandleA = "bartowski";
inline constexpr std::string_view kPublisherHandleB = "mradermacher";
inline constexpr std::string_view kPublisherHandleC = "thebloke";

struct DeviceMemory {
  double total_vram_gb = 0;    // T
  double biggest_vram_gb = 0;  // B
  double total_ram_gb = 0;     // R
};

struct DeviceFit {
  std::string_view reason;  // device_fit_reason
  std::string_view colour;  // device_fit: green, orange, red, unknown
  std::string_view icon;
  std::string_view label;
  bool allowed() const { return colour == "green" || colour == "orange"; }
};

struct PlatformBadge {
  std::string_view tag;
  std::string_view icon;
};

// The largest "<number>b" token of the lower-cased text (tokens split at every character that is
// neither alphanumeric nor "."); 0 when none.
double param_b_from_text(std::string_view text);
// "?", "< 1B", "~1B" or "~<whole>B".
std::string size_hint_text(std::string_view id);
// max(round(param_b * 0.6), 0.3) GB for a known count, else 0.
double estimate_size_gb(double param_b);
std::vector<std::string> capability_tags(std::string_view id, const std::vector<std::string>& tags,
                                         std::string_view pipeline_tag);
std::string_view speed_tier(double param_b);
std::string_view gpu_fit_word(double estimated_gb, const DeviceMemory& device);
DeviceFit classify_device_fit(double estimated_gb, const DeviceMemory& device);
PlatformBadge platform_badge(double estimated_gb);
int64_t compute_query_score(std::string_view q, std::string_view name, std::string_view author);
int32_t compute_quality_score(std::string_view name, std::string_view author);

// The comparison key of a model reference: engine prefix and ".gguf" ending removed, only ASCII
// letters and digits kept, lower-cased.
std::string store_model_key(std::string_view reference);
// Two keys name the same model: equal, or one contains the other and the shorter has at least
// six characters (so a short key such as "qwen" does not match every Qwen model).
bool store_model_keys_match(std::string_view a, std::string_view b);
// The part of a repository id before its first "/" and after its last "/" (each the whole id
// when it has none).
std::string_view repo_author(std::string_view id);
std::string_view repo_name(std::string_view id);

}  // namespace sivo::api::models
