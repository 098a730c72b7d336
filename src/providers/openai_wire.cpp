// The OpenAI-compatible tool wire.
#include "core/json.h"
#include "providers/provider_wire.h"

namespace sivo::providers {

using nlohmann::json;

namespace {

bool is_wire_tool(const json& tool) {
  return tool.is_object() && tool.contains("type") && tool.contains("function") &&
         tool["function"].is_object();
}

// A block other than text: a call, an answer, reasoning, a picture.
bool holds_other_blocks(const json& content) {
  if (!content.is_array()) return false;
  for (const auto& b : content)
    if (b.is_object() && b.value("type", json()) != "text") return true;
  return false;
}

// A call already on this wire: typed, with its arguments as text.
bool is_wire_call(const json& call) {
  return call.is_object() && call.value("type", json()) == "function" && call.contains("function") &&
         call["function"].is_object() && call["function"].value("arguments", json()).is_string();
}

bool calls_on_wire(const json& message) {
  auto it = message.find("tool_calls");
  if (it == message.end()) return true;
  if (!it->is_array()) return false;
  for (const auto& c : *it)
    if (!is_wire_call(c)) return false;
  return true;
}

json wire_calls(const std::vector<WireCall>& calls) {
  json out = json::array();
  for (const auto& c : calls)
    out.push_back({{"id", c.id},
                   {"type", "function"},
                   {"function", {{"name", c.name}, {"arguments", c.input.dump()}}}});
  return out;
}

}  // namespace

json openai_wire_tools(const json& tools) {
  json out = json::array();
  if (!tools.is_array()) return out;
  for (const auto& tool : tools) {
    if (is_wire_tool(tool)) {
      out.push_back(tool);
      continue;
    }
    WireTool t = read_wire_tool(tool).value_or(
        WireTool{"", "", json{{"type", "object"}, {"properties", json::object()}}});
    out.push_back(
        {{"type", "function"},
         {"function", {{"name", t.name}, {"description", t.description}, {"parameters", t.schema}}}});
  }
  return out;
}

json openai_wire_tool_choice(const json& choice) {
  // The words of this wire, and its own object form, pass as they are.
  if (choice.is_string() && choice != "any") return choice;
  if (choice.is_object() && choice.value("type", json()) == "function") return choice;
  const WireToolChoice read = read_wire_tool_choice(choice);
  switch (read.kind) {
    case WireToolChoice::Kind::automatic:
      return "auto";
    case WireToolChoice::Kind::none:
      return "none";
    case WireToolChoice::Kind::required:
      return "required";
    case WireToolChoice::Kind::named:
      return json{{"type", "function"}, {"function", {{"name", read.name}}}};
    default:
      return choice;
  }
}

json openai_wire_messages(const json& messages) {
  if (!messages.is_array()) return messages;
  json out = json::array();
  for (const auto& m : messages) {
    if (!m.is_object() || (!holds_other_blocks(m.value("content", json())) && calls_on_wire(m))) {
      out.push_back(m);
      continue;
    }
    const std::vector<WireTurn> read = read_wire_turns(json::array({m}));
    if (read.empty()) continue;
    const WireTurn& turn = read.front();
    const std::string role = m.value("role", json()).is_string() ? m["role"].get<std::string>() : turn.role;
    if (turn.role == "assistant") {
      json message = m;
      message["content"] = turn.text;
      if (turn.calls.empty()) {
        message.erase("tool_calls");
      } else {
        message["tool_calls"] = wire_calls(turn.calls);
      }
      out.push_back(std::move(message));
      continue;
    }
    for (const auto& r : turn.results)
      out.push_back({{"role", "tool"}, {"tool_call_id", r.call_id}, {"content", r.text}});
    if (!turn.text.empty() || turn.results.empty()) out.push_back({{"role", role}, {"content", turn.text}});
  }
  return out;
}

json openai_reply_blocks(const json& answer) {
  const json::json_pointer at("/choices/0/message");
  if (!answer.is_object() || !answer.contains(at) || !answer.at(at).is_object()) return json();
  return message_reply_blocks(answer.at(at));
}

}  // namespace sivo::providers
