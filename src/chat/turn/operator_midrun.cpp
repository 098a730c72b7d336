#include "chat/turn/operator_midrun.h"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "core/text.h"

namespace sivo::chat {
namespace {

constexpr std::string_view kRouteInstruction =
    "You are Sivo-Prethink. Given the operator state and the user's message, output ONLY the route name: "
    "status_question | amendment | followup_edit | new_build | plain_chat.";

}  // namespace

std::string mid_run_busy_text(std::string_view title) {
  return fmt::format("running (building: {})", text::utf8_prefix_chars(title, 60));
}

std::string mid_run_route_prompt(std::string_view operator_state, std::string_view message) {
  return fmt::format("{}\n\nOPERATOR: {}\nUSER: {}\n", kRouteInstruction, operator_state, message);
}

std::optional<MidRunRoute> mid_run_route_of(std::string_view answer) {
  static constexpr std::array<std::pair<std::string_view, MidRunRoute>, 5> kLabels{{
      {"status_question", MidRunRoute::status_question},
      {"amendment", MidRunRoute::amendment},
      {"followup_edit", MidRunRoute::followup_edit},
      {"new_build", MidRunRoute::new_build},
      {"plain_chat", MidRunRoute::plain_chat},
  }};
  const std::string_view trimmed = text::trim(answer);
  for (const auto& [label, route] : kLabels)
    if (trimmed.starts_with(label)) return route;
  return std::nullopt;
}

MidRunAction mid_run_action(std::optional<MidRunRoute> route, int64_t conversation_id,
                            const RunningOperatorTask& running) {
  if (route == MidRunRoute::status_question) return MidRunAction::answer_status;
  const bool a_change = !route || route == MidRunRoute::amendment;
  if (a_change && conversation_id >= 1 && running.conversation_id == conversation_id)
    return MidRunAction::steer;
  return MidRunAction::queue;
}

std::string mid_run_progress_line(const std::optional<std::string>& note, std::optional<uint64_t> age_secs) {
  if (!note || !age_secs || *age_secs >= 300) return {};
  return fmt::format(" Right now: \u201c{}\u201d ({}s ago).", text::utf8_prefix_chars(*note, 160), *age_secs);
}

std::string mid_run_status_system(std::string_view description, std::string_view progress_line) {
  return fmt::format(
      "A job the person started is still running.\nWhat it is: {}\n{}\nThey can send changes at any time and "
      "those fold into the running job.\nTell them where it is up to. One or two sentences, in their "
      "language.",
      text::utf8_prefix_chars(description, 120), progress_line);
}

std::string mid_run_steer_system(std::string_view message) {
  return fmt::format(
      "The person sent a change while a job of theirs was still running. Their change was handed straight to "
      "the running job and will be folded into it; nothing new was queued. Their words: {}\nTell them, in "
      "one "
      "short sentence, in their language.",
      text::utf8_prefix_chars(message, 120));
}

std::string mid_run_queue_system(std::string_view description, std::string_view link) {
  return fmt::format(
      "Another job of the person's is running, so this one was queued behind it: {}. It can be watched at "
      "this "
      "link, which must appear in the reply exactly as written: {}\nTell them, in one or two sentences, in "
      "their "
      "language.",
      text::utf8_prefix_chars(description, 120), link);
}

std::string mid_run_status_reply(const std::optional<std::string>& answer, std::string_view description,
                                 std::string_view progress_line) {
  if (answer && !text::trim(*answer).empty()) return std::string(text::trim(*answer));
  const std::string_view progress = text::trim(progress_line);
  if (progress.empty()) return std::string(description);
  return fmt::format("{}\n{}", description, progress);
}

std::string mid_run_steer_reply(const std::optional<std::string>& answer) {
  if (answer && !text::trim(*answer).empty()) return std::string(text::trim(*answer));
  return "Your change went to the running job; it will be folded in.";
}

std::string mid_run_running_label(std::string_view description) {
  return "a build (" + text::utf8_prefix_chars(text::trim(description), 40) + ")";
}

std::string mid_run_queue_reply(const std::optional<std::string>& answer, std::string_view queue_text,
                                std::string_view link) {
  const bool carries_link = answer && answer->find(link) != std::string::npos;
  return fmt::format("{}\n{}", queue_text, carries_link ? text::trim(*answer) : link);
}

}  // namespace sivo::chat
