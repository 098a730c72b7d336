// The persona and tools paragraph at the front of every chat system prompt: who the assistant is
// for this user, its truth rules, and the chat tools it may call with their one-line purposes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sivo::chat {

struct ChatToolDoc {
  std::string name;
  std::string description;
};

// The chat tools in their fixed order, with the descriptions the tools paragraph shows.
std::vector<ChatToolDoc> default_chat_tool_docs();

// The list without the tool of that name.
std::vector<ChatToolDoc> tools_without(std::vector<ChatToolDoc> tools, std::string_view name);

// The tools paragraph: the opening (its example call names web_search only when the list offers
// it, calculate otherwise), one "- name: description" line per tool that has both (the
// description trimmed, white-space runs made single spaces), then the closing lines.
std::string chat_tools_paragraph(const std::vector<ChatToolDoc>& tools);

// The persona for `name` followed directly by the tools paragraph.
std::string build_chat_persona(std::string_view name,
                               const std::vector<ChatToolDoc>& tools = default_chat_tool_docs());

}  // namespace sivo::chat
