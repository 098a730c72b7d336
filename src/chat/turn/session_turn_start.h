// The start of a socket chat turn, right after admission: the background reads of the message (the
// pre-think read, and the desktop-route read unless the local tagger rules it out), a one-sentence
// thought shown when the reply will be slow to start, and the fact answer: a message that only
// states facts about the person is answered at once with a confirmation once the facts are saved.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/decide/local_tagger.h"
#include "chat/tools/facts_reply.h"

namespace sivo::chat {

// A turn-start thought is considered only for messages of this many characters or more.
inline constexpr size_t kTurnStartThoughtMinChars = 241;
// Routing's running average at or above which the machine counts as slow.
inline constexpr uint32_t kSlowMachineTriageMs = 1500;
// The lowest prompt speed the long-message test assumes (tokens per second).
inline constexpr uint32_t kTurnStartSpeedFloor = 40;
// At most this many saved facts are named in the fact answer.
inline constexpr size_t kFactAnswerMaxFacts = 4;

inline constexpr std::string_view kFactAnswerFallback =
    "Sivo has written this down and will still have it next time";
inline constexpr std::string_view kFactAnswerPurpose =
    "that what they just told Sivo about themselves is saved and will be remembered";
// The response source of a fact answer.
inline constexpr std::string_view kFactAnswerSource = "learned-facts";

// Whether the turn shows a thought before its reply, and the figures that decided it.
struct TurnStartThoughtGate {
  uint64_t token_estimate = 0;                  // characters / 4
  uint32_t speed_floor = kTurnStartSpeedFloor;  // max(40, the measured prompt speed)
  bool slow_machine = false;
  bool long_message = false;  // the estimate exceeds twice the floor
  bool wanted = false;        // not a command, not short, and slow or long
};
TurnStartThoughtGate turn_start_thought_gate(std::string_view message, uint32_t measured_prompt_speed,
                                             uint32_t triage_average_ms);

// The thought as shown: cut before the first "<tool_call" and the first "<function_call", trimmed.
std::string shown_thought(std::string_view thought);

// "[PreRead] turn start: <ms>ms (slow machine|long message, ~<n> new tokens at <speed> tok/s): <first
// 80 characters>"; the floor stands in for a speed of 0.
std::string turn_start_thought_line(uint64_t elapsed_ms, const TurnStartThoughtGate& gate, uint32_t speed,
                                    std::string_view thought);

// Whether the desktop-route read starts: unless the tagger answered and none of its labels (gating
// and advisory) is "control_desktop".
bool desktop_route_read_wanted(const std::optional<LocalTurnTags>& tags);

// The rows the fact answer is written from: what happened, each of the first four saved facts
// (trimmed, cut before its first "."), and how long it lasts; empty values are left out.
ChatFacts fact_answer_rows(const std::vector<std::string>& saved_facts);

}  // namespace sivo::chat
