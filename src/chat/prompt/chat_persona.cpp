// The persona and the tools paragraph.
#include "chat/prompt/chat_persona.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/text.h"
#include "sivo_chat_prompt_embedded.h"

namespace sivo::chat {

std::vector<ChatToolDoc> default_chat_tool_docs() {
  std::vector<ChatToolDoc> out;
  const auto doc = parse_json(prompt_resources::chat_tools_json()).value();
  for (const auto& t : doc)
    out.push_back({t.at("name").get<std::string>(), t.at("description").get<std::string>()});
  return out;
}

std::vector<ChatToolDoc> tools_without(std::vector<ChatToolDoc> tools, std::string_view name) {
  std::erase_if(tools, [name](const ChatToolDoc& t) { return t.name == name; });
  return tools;
}

std::string chat_tools_paragraph(const std::vector<ChatToolDoc>& tools) {
  std::string out(prompt_resources::tools_paragraph_head_txt());
  // The example call names a tool the list offers: a model copies the example.
  const bool offers_web = std::any_of(tools.begin(), tools.end(), [](const ChatToolDoc& t) { return t.name == "web_search"; });
  constexpr std::string_view kWebExample = R"("name": "web_search", "arguments": {"query": "..."})";
  if (const size_t at = out.find(kWebExample); !offers_web && at != std::string::npos)
    out.replace(at, kWebExample.size(), R"("name": "calculate", "arguments": {"expression": "..."})");
  for (const auto& t : tools) {
    const std::string description = text::collapse_white_space(t.description);
    if (text::trim(t.name).empty() || description.empty()) continue;
    out += "- " + t.name + ": " + description + "\n";
  }
  out += prompt_resources::tools_paragraph_tail_txt();
  return out;
}

std::string build_chat_persona(std::string_view name, const std::vector<ChatToolDoc>& tools) {
  std::string persona(prompt_resources::persona_txt());
  if (const size_t at = persona.find("{}"); at != std::string::npos) persona.replace(at, 2, name);
  return persona + chat_tools_paragraph(tools);
}

}  // namespace sivo::chat
