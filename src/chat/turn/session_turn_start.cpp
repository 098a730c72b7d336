#include "chat/turn/session_turn_start.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "core/text.h"

namespace sivo::chat {

namespace {

constexpr size_t kThoughtLogChars = 80;

bool is_command_message(std::string_view message) {
  const size_t first = message.find_first_not_of(" \t\r\n");
  return first == std::string_view::npos || message[first] == '/';
}

bool names_control_desktop(const std::vector<std::string>& labels) {
  return std::find(labels.begin(), labels.end(), "control_desktop") != labels.end();
}

}  // namespace

TurnStartThoughtGate turn_start_thought_gate(std::string_view message, uint32_t measured_prompt_speed,
                                             uint32_t triage_average_ms) {
  TurnStartThoughtGate gate;
  const size_t chars = text::char_count(message);
  gate.token_estimate = chars / 4;
  gate.speed_floor = std::max(kTurnStartSpeedFloor, measured_prompt_speed);
  gate.slow_machine = triage_average_ms >= kSlowMachineTriageMs;
  gate.long_message = gate.token_estimate > 2 * static_cast<uint64_t>(gate.speed_floor);
  const bool is_short = chars < kTurnStartThoughtMinChars;
  gate.wanted = !is_command_message(message) && !is_short && (gate.slow_machine || gate.long_message);
  return gate;
}

std::string shown_thought(std::string_view thought) {
  for (std::string_view tag : {"<tool_call", "<function_call"})
    if (const size_t at = thought.find(tag); at != std::string_view::npos) thought = thought.substr(0, at);
  return std::string(text::trim(thought));
}

std::string turn_start_thought_line(uint64_t elapsed_ms, const TurnStartThoughtGate& gate, uint32_t speed,
                                    std::string_view thought) {
  return fmt::format("[PreRead] turn start: {}ms ({}, ~{} new tokens at {} tok/s): {}", elapsed_ms,
                     gate.slow_machine ? "slow machine" : "long message", gate.token_estimate,
                     speed == 0 ? gate.speed_floor : speed,
                     text::utf8_prefix_chars(thought, kThoughtLogChars));
}

bool desktop_route_read_wanted(const std::optional<LocalTurnTags>& tags) {
  if (!tags) return true;
  return names_control_desktop(tags->gating) || names_control_desktop(tags->advisory_class_a);
}

ChatFacts fact_answer_rows(const std::vector<std::string>& saved_facts) {
  ChatFacts rows;
  rows.emplace_back("what Sivo just saved to memory", "yes");
  size_t named = 0;
  for (const std::string& fact : saved_facts) {
    if (named == kFactAnswerMaxFacts) break;
    std::string_view value = text::trim(fact);
    if (const size_t dot = value.find('.'); dot != std::string_view::npos)
      value = text::trim(value.substr(0, dot));
    ++named;
    if (!value.empty()) rows.emplace_back("saved", std::string(value));
  }
  rows.emplace_back("how long it lasts", "on this device, across restarts and future conversations");
  return rows;
}

}  // namespace sivo::chat
