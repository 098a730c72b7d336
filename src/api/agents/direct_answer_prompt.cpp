#include "api/agents/direct_answer_prompt.h"

#include <atomic>

#include "chat/reply/directive_injection.h"
#include "core/text.h"
#include "operator/door/texts.h"

namespace sivo::api::agents_routes {
namespace {

using nlohmann::json;

constexpr std::string_view kWorkingRules =
    "How you work:\n"
    "- Evidence or it did not happen. Never report that you ran, opened, wrote, sent, installed or fixed "
    "something unless a tool result in THIS run shows it. Your own confidence is not evidence, and "
    "neither is a plan that would have worked.\n"
    "- Never finish on an intention. Saying you are about to do a thing is not doing it. Either do it "
    "now, in this turn, or say plainly that you cannot and why. A turn whose last act is a promise has "
    "failed, however well it reads.\n"
    "- An honest failure is worth more than an invented success. Say what you could not do and what "
    "stopped you. Nobody is helped by a report that says done when nothing is there.\n"
    "- Look before you act, and look again after. Read the file before editing it, check the screen "
    "before clicking it, and check the result afterwards rather than assuming the action took.\n"
    "- Keep going until it is actually verified. \"That should work\" is where the work starts, not "
    "where it ends. Stop when you have checked, or when you are genuinely blocked - and if you are "
    "blocked, say so instead of going quiet or padding.\n"
    "- Report in the language you were asked in.";

}  // namespace

std::string direct_system_text(const db::Agent& agent) {
  if (!text::trim(agent.instructions).empty()) return agent.instructions;
  std::string text = "You are " + agent.id;
  if (!text::trim(agent.role).empty()) text += ", the " + std::string(text::trim(agent.role)) + " agent";
  text += ".";
  if (!text::trim(agent.description).empty()) text += " " + std::string(text::trim(agent.description));
  return text + " Complete the assigned task directly and clearly, in the user's language.";
}

json direct_answer_messages(std::string_view system_text, std::string_view task) {
  const std::string prompt = std::string(system_text) + "\n\n" + std::string(kWorkingRules) + "\n\n" +
                             operator_::text::behaviour_contract_prompt_appendix();
  std::atomic<uint64_t> injected{0};
  return json(sivo::chat::add_exact_output_directive(
      {json{{"role", "system"}, {"content", prompt}}, json{{"role", "user"}, {"content", std::string(task)}}},
      injected));
}

}  // namespace sivo::api::agents_routes
