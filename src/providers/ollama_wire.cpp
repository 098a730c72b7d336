// The Ollama tool wire.
#include <map>

#include "providers/provider_wire.h"

namespace sivo::providers {

using nlohmann::json;

json ollama_wire_messages(const json& messages) {
  json out = json::array();
  std::map<std::string, std::string> names;  // call id -> the tool it called
  for (const WireTurn& turn : read_wire_turns(messages)) {
    for (const auto& r : turn.results) {
      json message = {{"role", "tool"}, {"content", r.text}};
      if (auto it = names.find(r.call_id); it != names.end()) message["tool_name"] = it->second;
      out.push_back(std::move(message));
    }
    if (!turn.results.empty() && turn.text.empty()) continue;
    json message = {{"role", turn.role}, {"content", turn.text}};
    if (turn.role == "assistant" && !turn.calls.empty()) {
      json calls = json::array();
      for (const auto& c : turn.calls) {
        names[c.id] = c.name;
        calls.push_back({{"function", {{"name", c.name}, {"arguments", c.input}}}});
      }
      message["tool_calls"] = std::move(calls);
    }
    out.push_back(std::move(message));
  }
  return out;
}

json ollama_reply_blocks(const json& answer) {
  if (!answer.is_object() || !answer.contains("message") || !answer["message"].is_object()) return json();
  return message_reply_blocks(answer["message"]);
}

}  // namespace sivo::providers
