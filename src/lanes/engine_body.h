// The one builder of an engine request's body. Every road that asks a llama-server lane, or the
// run's model (whose request form takes the same names before the provider layer turns it into a
// provider's wire), writes the answer allowance, the sampling temperature, the stream switch, the
// model and the messages through here, so those fields have one spelling and one form everywhere;
// what only one road asks (a reply schema, tools, a slot) it adds to the body it gets back.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace sivo::lanes {

// What a request asks. A field left unset is left out of the body, so the engine (or the road that
// forwards the request) keeps its own default. The numbers are JSON values kept as the road wrote
// them: a whole temperature stays whole on the wire and a signed allowance stays signed, so a body
// built here has the bytes the road sent before it was built here.
struct EngineChatFields {
  std::optional<std::string> model;
  std::optional<nlohmann::json> messages;  // the chat's messages; none for a prompt completion
  std::optional<std::string> prompt; // llama-server's raw prompt completion
  std::optional<bool> stream;
  nlohmann::json temperature;        // null: the engine's own
  nlohmann::json max_tokens;         // the answer's allowance in tokens; null: the engine's own
  nlohmann::json n_predict;          // llama-server's own name for an allowance; null: left out
  std::optional<bool> cache_prompt;
  bool thinking_off = false;         // chat_template_kwargs.enable_thinking false
};

// The body, its fields written in one order (model, messages, prompt, stream, temperature,
// max_tokens, n_predict, cache_prompt, chat_template_kwargs), which an insertion-ordered body keeps.
nlohmann::json engine_chat_body(const EngineChatFields& fields);
nlohmann::ordered_json engine_chat_body_ordered(const EngineChatFields& fields);

// Sets (or replaces) the answer allowance on a body built elsewhere: a request the node forwards,
// or one a road shapes for the lane after it was asked. A body that is no object is left alone.
void set_engine_max_tokens(nlohmann::json& body, nlohmann::json tokens);

// A raw prompt prefilled into the engine's cache alone: nothing is generated (no prediction, one
// token allowed, greedy, not streamed).
nlohmann::json engine_prefill_body(std::string prompt);

}  // namespace sivo::lanes
