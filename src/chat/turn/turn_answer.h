// TurnAnswer: the answer record of one session chat turn, written by the model call and read by
// the finishing steps and the accounting: the text, whether a backend answered, which road gave
// it (the response source label), the turn's highest-ranked failure and what the stream showed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "chat/reply/failure_explanation.h"

namespace sivo::chat {

// The label of a turn before any road answered.
inline constexpr std::string_view kSourceUnavailable = "unavailable";
inline constexpr std::string_view kSourceLaneLoadingTimeout = "local-lane-loading-timeout";

struct TurnAnswer {
  std::string text;
  std::string reasoning;
  bool answered = false;                  // some backend completed an answer
  std::optional<uint64_t> first_text_ms;  // since the turn started
  std::string response_model;             // the model that answered
  std::string source = std::string(kSourceUnavailable);
  FailureNote failure;                    // the turn's failure note
  bool streamed = false;                  // a "token" event of this answer reached the client
  bool shown_differs = false;             // the text was cut after the client was shown more of it
  bool ended = false;                     // the call already ended the turn with its own events
  bool cancelled = false;                 // the client stopped the reply
  std::optional<uint64_t> prompt_tokens;  // the engine's count of the prompt it read
  bool finish_was_length = false;
  bool finish_reason_known = false;  // the engine said why the answer ended
  bool repetition_stopped = false;   // the repeat stop cut the answer and no recovery replaced it
  uint16_t port = 0;  // the port that answered
};

}  // namespace sivo::chat
