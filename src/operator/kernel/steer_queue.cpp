#include "operator/kernel/steer_queue.h"

#include <fmt/format.h>

#include "core/json_depth.h"
#include "core/log.h"
#include "core/text.h"

namespace sivo::operator_::kernel {

using nlohmann::json;

std::string steer_queue_key(int64_t conversation_id) {
  return "operator_steer_conv_" + std::to_string(conversation_id);
}

std::vector<std::string> parse_steer_queue(const std::optional<std::string>& value) {
  if (!value) return {};
  const json parsed = parse_json_or_discarded(*value);
  if (!parsed.is_array()) return {};
  std::vector<std::string> out;
  for (const auto& item : parsed) {
    if (!item.is_string()) return {};
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::string user_update_message(std::string_view text) {
  return "[User directive] USER UPDATE while you work - fold this into the CURRENT build before finishing: " +
         std::string(text);
}

size_t fold_inbox_updates(json& transcript, const std::vector<std::string>& texts, const EmitEvent& emit) {
  for (const auto& text : texts) {
    // The panel label: white space collapsed, clipped to 80 characters.
    const std::string collapsed = text::collapse_white_space(text);
    std::string label(text::utf8_prefix_chars(collapsed, 80));
    if (label.size() < collapsed.size()) label += "...";
    if (emit)
      emit({{"type", "op_thinking"}, {"label", "new instruction from the person; adapting: " + label}});
    transcript.push_back({{"role", "user"}, {"content", user_update_message(text)}});
  }
  return texts.size();
}

size_t fold_steer_queue(json& transcript, const std::vector<std::string>& texts, uint32_t iteration,
                        const EmitEvent& emit) {
  if (texts.empty()) return 0;
  for (const auto& text : texts)
    transcript.push_back({{"role", "user"}, {"content", user_update_message(text)}});
  log::out(fmt::format("[agent_kernel] iter={} folded {} mid-run steer message(s) into the build", iteration,
                       texts.size()));
  if (emit)
    emit({{"type", "op_thinking"},
          {"label", fmt::format("📨 Folding {} live user update(s) into the current build.", texts.size())}});
  return texts.size();
}

}  // namespace sivo::operator_::kernel
