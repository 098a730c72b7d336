// The streamed operator model call: for operator steps that want the reply's text while it is
// produced, or a local Ollama model answering through its native streaming interface. A request
// for an Ollama tag streams from the Ollama server that has it, hands each piece of text to the
// caller's sink and yields to an interactive chat turn; everything else, and every stream that
// gives no answer, goes through the traced call.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "core/env.h"
#include "core/result.h"
#include "core/time.h"
#include "operator/model/operator_model_activity.h"
#include "operator/model/traced_model_call.h"
#include "providers/model_call_priority.h"
#include "providers/ollama_ports.h"
#include "tools/native_tool_catalogue.h"

namespace sivo::operator_ {

// The only error this call makes itself.
inline constexpr std::string_view kPausedForChat = "model call paused for an interactive reply";

// Receives {"source": "operator", "text": ..., "type": "delta"} events in order; a closed sink
// just drops them.
using OperatorEventSink = std::function<void(const nlohmann::json& event)>;

struct StreamedOperatorCallServices {
  TracedCallServices& traced;     // the ordinary call and the fallback
  providers::OllamaReach ollama;  // the Ollama servers (the HTTP client runs on `clock`)
  const Env& env;
  const Clock& clock;
  OperatorModelActivity& activity;
  const providers::ModelCallPriorityRegistry* priority = nullptr;  // none: never paused
  std::string gpu_pin;  // the GPU lane the task is pinned to, if any
  // Which catalogue tools a streamed body may offer (the operator's rules); empty: every one.
  tools::ToolPermissionCheck permitted;
};

// Blocking. `sink` may be empty.
Result<nlohmann::json> stream_operator_model_call(StreamedOperatorCallServices& services,
                                                  const nlohmann::json& request, uint16_t lane_port,
                                                  const OperatorEventSink& sink = {});

}  // namespace sivo::operator_
