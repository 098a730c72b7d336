// Turn window and answer allowance.
#include "chat/context/turn_context_window.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace sivo::chat {

TurnWindowRecord turn_window_record(const lanes::ContextWindowResolution& r) {
  TurnWindowRecord t;
  t.source = r.backend_context_source;
  t.backend_known = r.backend_context_window.has_value();
  t.backend_window = r.backend_context_window.value_or(0);
  t.desired = r.desired_context_window;
  t.theoretical = r.theoretical_context_window;
  t.planned = r.desired_context_window;
  t.in_force = r.context_window;
  return t;
}

TurnWindowRecord merge_turn_windows(const TurnWindowRecord& a, const TurnWindowRecord& b) {
  const uint32_t cap = b.backend_known ? b.backend_window : std::numeric_limits<uint32_t>::max();
  TurnWindowRecord out = a;
  const uint32_t window = std::max(std::min(b.in_force, cap), a.in_force);
  out.in_force = out.desired = out.planned = window;
  out.theoretical = std::max(std::min(b.theoretical, cap), a.theoretical);
  out.source = b.source;
  out.backend_known = b.backend_known;
  out.backend_window = b.backend_window;
  out.merged = true;
  return out;
}

TurnWindowRecord resolve_turn_context_window(std::string_view model,
                                             std::optional<std::string_view> second_model,
                                             const ContextWindowResolver& resolve) {
  const TurnWindowRecord a = turn_window_record(resolve(model));
  if (!second_model) return a;
  return merge_turn_windows(a, turn_window_record(resolve(*second_model)));
}

AnswerAllowance plan_answer_allowance(uint32_t p, uint32_t requested, uint8_t size_level, float ratio) {
  const uint32_t size_cap = p > 239999 ? 128 : p > 119999 ? 192 : p > 31999 ? 384 : p < 8192 ? 1536 : 768;
  const uint32_t base = std::min(std::max<uint32_t>(requested, 256), size_cap);
  static constexpr double kFactors[] = {0.25, 0.5, 0.75, 1.0};
  const double factor = kFactors[std::min<uint8_t>(size_level, 3)];
  double scaled = std::ceil(static_cast<double>(base) * factor);
  scaled = std::clamp(scaled, 0.0, 4294967295.0);
  auto s = static_cast<uint32_t>(scaled);
  s = std::min(std::max<uint32_t>(s, 128), base);
  const float r = std::clamp(ratio, 0.1f, 1.0f);
  const auto allowance = static_cast<uint32_t>(static_cast<float>(s) * r);
  AnswerAllowance out;
  out.allowance = std::max<uint32_t>(allowance, 96);
  out.requested = requested;
  return out;
}

}  // namespace sivo::chat
