// A scripted model that answers by turn index: the turn of a request is the number of assistant
// messages it already carries, so a test's script lists the model's replies in the order the run
// asks for them.
#pragma once

#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sivo::operator_::testing {

// A tool call on the OpenAI wire: its id, the tool's name and its arguments as JSON text.
inline nlohmann::json tool_call(const std::string& id, const std::string& name, const nlohmann::json& args) {
  return {{"id", id}, {"type", "function"}, {"function", {{"name", name}, {"arguments", args.dump()}}}};
}

// A model reply as the kernel's model port hands it over: an assistant message with no text and
// these tool calls (an empty list too).
inline nlohmann::json kernel_turn(std::vector<nlohmann::json> calls) {
  return {{"message", {{"role", "assistant"}, {"content", ""}, {"tool_calls", std::move(calls)}}}};
}

// The number of assistant messages in the request's "messages".
inline size_t assistant_turns(const nlohmann::json& body) {
  size_t turns = 0;
  for (const auto& m : body["messages"])
    if (m.value("role", "") == "assistant") ++turns;
  return turns;
}

// Records the request in `bodies`, tells `on_turn` (when set) its turn, and answers the script's
// reply for that turn; past the script there is no reply and the caller says what the model does.
inline std::optional<nlohmann::json> scripted_turn(const nlohmann::json& body, const std::vector<nlohmann::json>& script,
                                                   std::vector<nlohmann::json>& bodies,
                                                   const std::function<void(size_t)>& on_turn) {
  const size_t index = assistant_turns(body);
  bodies.push_back(body);
  if (on_turn) on_turn(index);
  if (index < script.size()) return script[index];
  return std::nullopt;
}

}  // namespace sivo::operator_::testing
