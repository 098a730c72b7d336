// The Anthropic tool wire.
#include <algorithm>

#include "core/text.h"
#include "providers/provider_wire.h"

namespace sivo::providers {

using nlohmann::json;

json anthropic_wire_tools(const json& tools) {
  json out = json::array();
  if (!tools.is_array()) return out;
  for (const auto& tool : tools) {
    // An entry of this wire's own form (a server tool among them) passes as it is.
    if (tool.is_object() && !tool.contains("function") && !tool.contains("parameters")) {
      out.push_back(tool);
      continue;
    }
    const std::optional<WireTool> t = read_wire_tool(tool);
    if (!t) {
      out.push_back(tool);
      continue;
    }
    out.push_back({{"name", t->name}, {"description", t->description}, {"input_schema", t->schema}});
  }
  return out;
}

json anthropic_wire_tool_choice(const json& choice) {
  const WireToolChoice read = read_wire_tool_choice(choice);
  switch (read.kind) {
    case WireToolChoice::Kind::automatic:
      return {{"type", "auto"}};
    case WireToolChoice::Kind::none:
      return {{"type", "none"}};
    case WireToolChoice::Kind::required:
      return {{"type", "any"}};
    case WireToolChoice::Kind::named:
      return {{"type", "tool"}, {"name", read.name}};
    default:
      return choice;
  }
}

json anthropic_wire_messages(const json& messages) {
  json out = json::array();
  auto as_blocks = [](json content) {
    if (content.is_array()) return content;
    return json::array({{{"type", "text"}, {"text", content}}});
  };
  for (const WireTurn& turn : read_wire_turns(messages)) {
    if (turn.role == "system") continue;
    json blocks = json::array();
    for (const auto& r : turn.results) {
      json block = {{"type", "tool_result"}, {"tool_use_id", r.call_id}, {"content", r.text}};
      if (r.is_error) block["is_error"] = true;
      blocks.push_back(std::move(block));
    }
    if (turn.role == "assistant")
      for (const auto& b : turn.reasoning) blocks.push_back(b);
    // The wire refuses an empty text block, and a message with nothing in it.
    if (!text::trim(turn.text).empty()) blocks.push_back({{"type", "text"}, {"text", turn.text}});
    if (turn.role == "assistant")
      for (const auto& c : turn.calls)
        blocks.push_back({{"type", "tool_use"}, {"id", c.id}, {"name", c.name}, {"input", c.input}});
    if (blocks.empty()) continue;
    json content =
        blocks.size() == 1 && blocks[0].value("type", json()) == "text" ? blocks[0]["text"] : blocks;
    // Turns of one role in a row are one message, answers first as the wire wants them.
    if (!out.empty() && out.back()["role"] == turn.role) {
      json merged = as_blocks(out.back()["content"]);
      for (auto& b : as_blocks(std::move(content))) merged.push_back(std::move(b));
      std::stable_partition(merged.begin(), merged.end(),
                            [](const json& b) { return b.value("type", json()) == "tool_result"; });
      out.back()["content"] = std::move(merged);
      continue;
    }
    out.push_back({{"role", turn.role}, {"content", std::move(content)}});
  }
  return out;
}

json anthropic_reply_blocks(const json& answer) {
  if (!answer.is_object() || !answer.contains("content") || !answer["content"].is_array()) return json();
  return answer["content"];
}

}  // namespace sivo::providers
