// The live line the person sees for every tool call: one short first-person sentence of what the
// assistant is about to do. When a reply brings calls without its own narration, a small separate
// model call writes one sentence per call (at most two attempts); without an event channel the
// sentence a call carries itself in its "_i" argument is used, each sentence once among the recent
// ones of the process.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "operator/model/operator_state.h"
#include "operator/pipeline_steps/step_callables.h"

namespace sivo::operator_::execute {

// A text that reads as a sentence, not as a path, a tag, a command line or an assignment.
bool looks_like_sentence(std::string_view text, size_t min_chars);
// Blanks collapsed, the ASCII punctuation at both ends removed, ASCII letters lower-cased.
std::string normalize_sentence(std::string_view text);

// The request body of one attempt (0 or 1) of the narration call.
nlohmann::json intent_request_body(std::string_view model, std::string_view request,
                                   const std::vector<std::pair<std::string, nlohmann::json>>& calls,
                                   int attempt);
// Puts the sentences of a narration reply's text into the slots (a JSON array in order, else one
// answer per line); answers that are no sentence of 12 characters leave their slot as it was.
void fill_intent_slots(std::string_view reply_text, std::vector<std::optional<std::string>>& slots);

using ModelCall = pipeline_steps::ModelCall;

// The sentences for a reply's calls by the model path: filled slots in call order.
boost::asio::awaitable<std::vector<std::string>> model_intent_sentences(
    ModelCall call_model, std::string model, std::string request,
    std::vector<std::pair<std::string, nlohmann::json>> calls);

// The argument path: each call's own "_i" sentence (at most 200 bytes, a sentence of 8 characters),
// once per reply and once among the 128 most recent of `shown` (the node's), which it joins.
std::vector<std::string> argument_intent_sentences(
    const std::vector<std::pair<std::string, nlohmann::json>>& calls, RecentIntentSentences& shown);

}  // namespace sivo::operator_::execute
