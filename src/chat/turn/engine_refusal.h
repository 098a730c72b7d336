// A local engine's refusal of a turn's request, as both chat transports settle it: the refusal is
// noted in the turn's failure note; one for size is asked once more with the older half of the
// conversation dropped, and a second one for size adds that the shorter request did not fit
// either.
#pragma once

#include <cstdint>
#include <string_view>

#include "chat/reply/failure_explanation.h"
#include "context/token_estimate.h"

namespace sivo::chat {

struct EngineRefusal {
  uint16_t status = 0;
  std::string_view body;   // the refusal's text, as the transport read it
  std::string_view model;  // the failure note's label
  // The transport's log tag ("[LocalStream]", "[LocalLlama]").
  std::string_view log_tag;
};

enum class RefusalStep {
  noted,           // the refusal is in the failure note; nothing more is asked
  ask_again,       // `messages` holds the shorter list, `retried` is set
  still_too_long,  // a refusal for size after the shorter list: the note says so
};

// `retried` says whether the turn asked again after a refusal for size already.
RefusalStep settle_engine_refusal(const EngineRefusal& refusal, FailureNote& failure, bool& retried,
                                  context::MessageList& messages);

}  // namespace sivo::chat
