// The closing note of a coding task: one or two warm, specific sentences from a model about what
// was done and why, kept only when they read as plain prose. A caller that gets none keeps its own
// closing wording.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "operator/pipeline_steps/step_callables.h"

namespace sivo::operator_::builder {

// The model call's body: the fixed system prompt, the task whole and the first 600 characters of
// the result details, temperature 0.4, at most 140 tokens.
nlohmann::json completion_note_request(const std::string& model, std::string_view task,
                                       std::string_view details);
// The note in a reply: its trimmed content, unless it is empty, longer than 600 characters, holds
// "<tool_call>" or begins with "{".
std::optional<std::string> read_completion_note(const Result<nlohmann::json>& reply);
// One model call of the run that asks: the reply as JSON, or the failure.
using NoteModelCall = pipeline_steps::ModelCall;
// Asks the run's model for the note through `call`; none for a blank model name (no call) or an
// unusable reply.
boost::asio::awaitable<std::optional<std::string>> compose_completion_note(NoteModelCall call, std::string model,
                                                                           std::string task, std::string details);

}  // namespace sivo::operator_::builder
