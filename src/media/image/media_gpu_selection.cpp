#include "media/image/media_gpu_selection.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <charconv>

#include "core/text.h"
#include "media/image/media_models.h"

namespace sivo::media {
namespace {

uint64_t usable_mb(const lanes::GpuInfo& g) { return g.free_vram_mb != 0 ? g.free_vram_mb : g.vram_mb; }

bool is_video_model(std::string_view name) { return is_wan_model(name) || is_ltx_model(name); }

// The smallest card (total, then usable memory; the earlier wins a full tie) among `candidates`
// whose usable memory covers `need`.
std::optional<uint32_t> smallest_fitting(const std::vector<lanes::GpuInfo>& gpus,
                                         const std::vector<uint32_t>& candidates, uint64_t need) {
  std::optional<uint32_t> best;
  for (uint32_t i : candidates) {
    if (i >= gpus.size() || usable_mb(gpus[i]) < need) continue;
    if (!best) {
      best = i;
      continue;
    }
    const lanes::GpuInfo& a = gpus[i];
    const lanes::GpuInfo& b = gpus[*best];
    if (a.vram_mb < b.vram_mb || (a.vram_mb == b.vram_mb && usable_mb(a) < usable_mb(b))) best = i;
  }
  return best;
}

std::vector<uint32_t> every_index(const std::vector<lanes::GpuInfo>& gpus) {
  std::vector<uint32_t> all;
  for (uint32_t i = 0; i < gpus.size(); ++i) all.push_back(i);
  return all;
}

std::optional<std::string> automatic_single_gpu(const std::vector<lanes::GpuInfo>& gpus, uint64_t need) {
  if (auto fits = smallest_fitting(gpus, every_index(gpus), need)) return std::to_string(*fits);
  std::optional<uint32_t> roomiest;
  for (uint32_t i = 0; i < gpus.size(); ++i)
    if (usable_mb(gpus[i]) >= 2048 && (!roomiest || usable_mb(gpus[i]) >= usable_mb(gpus[*roomiest])))
      roomiest = i;
  if (roomiest) return std::to_string(*roomiest);
  return std::nullopt;
}

}  // namespace

std::vector<uint32_t> parse_gpu_index_list(std::string_view text) {
  std::vector<uint32_t> out;
  for (size_t start = 0; start <= text.size();) {
    const size_t comma = text.find(',', start);
    const std::string_view item =
        text::trim(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    uint32_t value = 0;
    const auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), value);
    if (!item.empty() && ec == std::errc() && end == item.data() + item.size()) out.push_back(value);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

std::optional<std::string> normalize_gpu_index_setting(std::string_view value) {
  const std::string_view trimmed = text::trim(value);
  if (trimmed.empty()) return std::nullopt;
  const std::string lower = text::ascii_lower(trimmed);
  for (const char* automatic : {"auto", "automatic", "best", "default", "all"})
    if (lower == automatic) return std::nullopt;
  std::vector<uint32_t> kept;
  for (uint32_t i : parse_gpu_index_list(trimmed))
    if (kept.empty() || kept.back() != i) kept.push_back(i);
  if (kept.empty()) return std::nullopt;
  return fmt::format("{}", fmt::join(kept, ","));
}

std::optional<std::string> media_runtime_cuda_devices(const Env& env, const lanes::SettingReader& settings,
                                                      std::string_view model_name,
                                                      const std::vector<lanes::GpuInfo>& gpus) {
  const bool video = is_video_model(model_name);
  auto from_env = [&](std::string_view name) -> std::optional<std::string> {
    const auto v = env.get(name);
    return v ? normalize_gpu_index_setting(*v) : std::nullopt;
  };
  auto from_setting = [&](std::string_view key) -> std::optional<std::string> {
    const auto v = settings ? settings(key) : std::nullopt;
    return v ? normalize_gpu_index_setting(*v) : std::nullopt;
  };
  if (video) {
    if (auto l = from_env("SIVO_VIDEO_CUDA_VISIBLE_DEVICES")) return l;
    if (auto l = from_setting("video_cuda_visible_devices")) return l;
  }
  if (auto l = from_env("SIVO_MEDIA_CUDA_VISIBLE_DEVICES")) return l;
  const uint64_t need = media_vram_need_mb(model_name);
  if (auto l = from_setting("media_cuda_visible_devices")) {
    const std::vector<uint32_t> listed = parse_gpu_index_list(*l);
    if (video || listed.size() == 1) return l;
    if (auto fits = smallest_fitting(gpus, listed, need)) return std::to_string(*fits);
  } else if (video) {
    std::vector<uint32_t> roomy;
    for (uint32_t i = 0; i < gpus.size(); ++i)
      if (usable_mb(gpus[i]) >= 4096) roomy.push_back(i);
    if (!roomy.empty()) return fmt::format("{}", fmt::join(roomy, ","));
  }
  return automatic_single_gpu(gpus, need);
}

}  // namespace sivo::media
