#include "operator/execute/strategist.h"

#include <fmt/format.h>

#include "context/text_clip.h"
#include "core/text.h"

namespace sivo::operator_::execute {

using nlohmann::json;

uint32_t replan_limit(bool has_required_outputs) { return has_required_outputs ? 4 : 2; }

json strategist_request(std::string_view model, std::string_view request,
                        const std::vector<std::string>& run_notes) {
  std::string attempts;
  size_t shown = 0;
  for (auto it = run_notes.rbegin(); it != run_notes.rend() && shown < 6; ++it, ++shown)
    attempts += (shown ? "\n- " : "") + *it;
  const std::string prompt = fmt::format(
      "You are an autonomous coding/automation agent that is STUCK. Take a real step back — do not just "
      "retry. Task:\n{}\n\nYour recent failed or blocked attempts:\n- {}\n\nReflect in 3-5 sentences and "
      "adapt: (1) WHY are these attempts failing — what assumption is wrong? (2) Do you need MORE "
      "INFORMATION first? If so, say which research step to take now (web_search/web_fetch for external "
      "facts, read_file/list_files/search_content to re-inspect the codebase, or re-observe the current "
      "screen/page state for desktop/web work) — gathering facts beats guessing. (3) Re-think the approach "
      "from the base: name ONE concrete, genuinely DIFFERENT route (a different tool, surface, or strategy) "
      "you have NOT already tried. Never propose repeating any attempt above. Be specific and actionable.",
      context::clip_text_collapsed(request, 400), attempts);
  return json{
      {"model", model},
      {"messages", json::array({{{"role", "system"},
                                 {"content",
                                  "You are a sharp debugging strategist for an autonomous agent. Be concise, "
                                  "concrete, and never repeat a failed approach."}},
                                {{"role", "user"}, {"content", prompt}}})},
      {"stream", false},
      {"options", {{"temperature", 0.4}, {"num_predict", 256}}}};
}

std::optional<std::string> reflection_note(const json& reply) {
  const json* content = nullptr;
  if (reply.is_object() && reply.contains("message") && reply["message"].is_object() &&
      reply["message"].contains("content") && reply["message"]["content"].is_string())
    content = &reply["message"]["content"];
  if (!content) return std::nullopt;
  const std::string_view said = text::trim(content->get_ref<const std::string&>());
  if (said.empty()) return std::nullopt;
  return fmt::format("SIVO reflection (you are stuck — act on this, do NOT repeat prior attempts): {}", said);
}

}  // namespace sivo::operator_::execute
