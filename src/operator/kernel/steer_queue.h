// What the person sends while a run works, folded into the next turn: the operator inbox's
// entries for the run and the conversation's mid-run steer queue (a settings value holding a JSON
// array of texts). Each text joins the transcript as a user directive before the model is asked.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "operator/pipeline_steps/step_callables.h"

namespace sivo::operator_::kernel {

// The settings key of a conversation's steer queue.
std::string steer_queue_key(int64_t conversation_id);

// The texts of a steer queue value: a JSON array of texts; anything else (or a non-text entry)
// gives nothing.
std::vector<std::string> parse_steer_queue(const std::optional<std::string>& value);

// The user message a directive becomes.
std::string user_update_message(std::string_view text);

using EmitEvent = pipeline_steps::EventSink;

// Appends the inbox's texts, each told to the panel; the number appended.
size_t fold_inbox_updates(nlohmann::json& transcript, const std::vector<std::string>& texts,
                          const EmitEvent& emit);
// Appends the steer queue's texts with one notice and a log line; the number appended.
size_t fold_steer_queue(nlohmann::json& transcript, const std::vector<std::string>& texts, uint32_t iteration,
                        const EmitEvent& emit);

}  // namespace sivo::operator_::kernel
