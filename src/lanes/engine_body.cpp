#include "lanes/engine_body.h"

#include <utility>

namespace sivo::lanes {

namespace {

template <class Json>
Json build(const EngineChatFields& f) {
  Json body = Json::object();
  if (f.model) body["model"] = *f.model;
  if (f.messages) body["messages"] = Json(*f.messages);
  if (f.prompt) body["prompt"] = *f.prompt;
  if (f.stream) body["stream"] = *f.stream;
  if (!f.temperature.is_null()) body["temperature"] = Json(f.temperature);
  if (!f.max_tokens.is_null()) body["max_tokens"] = Json(f.max_tokens);
  if (!f.n_predict.is_null()) body["n_predict"] = Json(f.n_predict);
  if (f.cache_prompt) body["cache_prompt"] = *f.cache_prompt;
  if (f.thinking_off) body["chat_template_kwargs"] = Json{{"enable_thinking", false}};
  return body;
}

}  // namespace

nlohmann::json engine_chat_body(const EngineChatFields& fields) { return build<nlohmann::json>(fields); }

nlohmann::ordered_json engine_chat_body_ordered(const EngineChatFields& fields) {
  return build<nlohmann::ordered_json>(fields);
}

void set_engine_max_tokens(nlohmann::json& body, nlohmann::json tokens) {
  if (body.is_object()) body["max_tokens"] = std::move(tokens);
}

nlohmann::json engine_prefill_body(std::string prompt) {
  return engine_chat_body(
      {.prompt = std::move(prompt), .stream = false, .temperature = 0.0, .max_tokens = 1, .n_predict = 0});
}

}  // namespace sivo::lanes
