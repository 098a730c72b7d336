#include "chat/turn/turn_usage.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

namespace sivo::chat {
namespace {

uint32_t minus(uint32_t a, uint32_t b) { return a > b ? a - b : 0; }

void add_window(nlohmann::json& event, const TurnWindowFigures& figures) {
  const lanes::ContextWindowResolution& w = figures.window;
  event["context_window"] = w.context_window;
  event["desired_context_window"] = w.desired_context_window;
  event["theoretical_context_window"] = w.theoretical_context_window;
  event["backend_context_window"] =
      w.backend_context_window ? nlohmann::json(*w.backend_context_window) : nlohmann::json(nullptr);
  event["backend_context_source"] = w.backend_context_source;
  event["prompt_tokens"] = figures.prompt_tokens;
}

}  // namespace

uint32_t reply_token_allowance(uint32_t window, uint32_t prompt_tokens, uint32_t reserve) {
  const double share_rate = window < 65'536 ? 0.15 : 0.12;
  const auto share = static_cast<uint32_t>(static_cast<double>(window) * share_rate);
  return std::max(minus(minus(window, prompt_tokens), share), reserve);
}

std::string speed_tps_text(uint64_t tokens, std::optional<uint64_t> ttft_ms, uint64_t time_ms) {
  uint64_t generation_ms = time_ms;
  if (ttft_ms && time_ms >= *ttft_ms && time_ms - *ttft_ms >= 250) generation_ms = time_ms - *ttft_ms;
  if (generation_ms == 0) generation_ms = 1;
  double tps = static_cast<double>(tokens) / (static_cast<double>(generation_ms) / 1000.0);
  if (tps <= 0.1) tps = 0.1;
  return fmt::format("{:.1f}", tps);
}

nlohmann::json local_usage_event(const TurnWindowFigures& figures, const std::string& model,
                                 std::optional<uint64_t> ttft_ms, uint64_t time_ms,
                                 std::optional<uint64_t> engine_prompt_n) {
  nlohmann::json event = {
      {"type", "usage"}, {"ttft_ms", ttft_ms.value_or(time_ms)}, {"time_ms", time_ms}, {"model", model}};
  add_window(event, figures);
  event["engine_prompt_n"] = engine_prompt_n ? nlohmann::json(*engine_prompt_n) : nlohmann::json(nullptr);
  return event;
}

nlohmann::json provider_usage_event(const TurnWindowFigures& figures, const std::string& model,
                                    uint64_t tokens, std::optional<uint64_t> ttft_ms, uint64_t time_ms,
                                    bool streamed) {
  const uint64_t counted = std::max<uint64_t>(tokens, 1);
  nlohmann::json event = {{"type", "usage"}, {"tokens", counted}, {"time_ms", time_ms}, {"model", model}};
  event["ttft_ms"] = streamed ? ttft_ms.value_or(time_ms) : time_ms;
  event["speed_tps"] =
      streamed ? nlohmann::json(speed_tps_text(counted, ttft_ms, time_ms)) : nlohmann::json(nullptr);
  add_window(event, figures);
  return event;
}

std::optional<std::pair<uint64_t, uint64_t>> prompt_progress_of(const nlohmann::json& record) {
  const auto it = record.find("prompt_progress");
  if (it == record.end() || !it->is_object()) return std::nullopt;
  const auto processed = it->find("processed");
  const auto total = it->find("total");
  if (processed == it->end() || total == it->end() || !processed->is_number_unsigned() ||
      !total->is_number_unsigned())
    return std::nullopt;
  return std::pair{processed->get<uint64_t>(), total->get<uint64_t>()};
}

std::optional<std::string> PromptProgress::update(uint64_t processed, uint64_t total) {
  if (total == 0) return std::nullopt;
  const uint64_t percent = std::min(processed, total) * 100 / total;
  if (percent >= last_sent_ + 5 || (percent == 100 && last_sent_ < 100)) {
    last_sent_ = percent;
    return fmt::format("Reading the conversation… {}% of {} tokens", percent, total);
  }
  return std::nullopt;
}

}  // namespace sivo::chat
