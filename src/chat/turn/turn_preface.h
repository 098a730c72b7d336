// The turn preface: when an answer will be slow to start, one small request to the chat lane asks
// the model for a single sentence saying what it is about to do, so the window shows a thought
// within a second or two. Skipped on a lane slower than 80 prompt tokens per second; every failure
// ends in no sentence and one "[PreRead]" line. Blocking (run it on the blocking pool).
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "chat/state/chat_turn_state.h"
#include "core/http_client.h"
#include "lanes/engine_turn_gate.h"

namespace sivo::chat {

inline constexpr uint32_t kPrefaceMinPromptSpeed = 80;

struct TurnPreface {
  std::optional<std::string> sentence;  // at most 240 characters
  uint32_t prompt_speed = 0;            // prompt tokens per second the lane reported; 0 when absent
};

struct PrefaceRequest {
  std::string completions_url;               // the chat lane's chat-completions address
  HttpHeaders
      lane_headers;  // the lane's key as the engine client puts it; empty for a lane that demands none
  const nlohmann::json* messages = nullptr;  // the turn's message list
  std::string model;
  int64_t conversation_id = 0;
  uint32_t slot_count = 0;
  // The lane port's engine gate; the request takes its slot's turn there first. None: no gate.
  std::shared_ptr<lanes::EngineTurnGate> gate;
};

TurnPreface generate_turn_preface(const ChatTurnState& turns, HttpClient& client,
                                  const PrefaceRequest& request);

// The last user message's content in a preface request: its first 480 characters, " …" when that
// cut anything, then the one-sentence instruction.
std::string preface_instruction(std::string_view user_text);

// Keeps a measured prompt speed for later turns (0 leaves the measurement as it was).
void note_preface_prompt_speed(ChatTurnState& turns, uint32_t prompt_speed);

}  // namespace sivo::chat
