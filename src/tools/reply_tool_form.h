// Bringing model replies and message contents into the text tool-call form the operator reads
// ("<tool_call>" + {"args", "name"} + "</tool_call>"): native tool calls folded into the content
// (with the repair of a call whose arguments were split between the arguments and the content),
// a bare JSON call written as the whole reply in JSON mode, and block contents flattened to text.
// None of them fails: what cannot be read is left as it was.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

namespace sivo::tools {

// A copy of the reply with think blocks removed from a text content and its tool calls rendered
// as "<tool_call>" blocks in place of the content.
nlohmann::json normalize_reply_message(const nlohmann::json& message);
// As normalize_reply_message; a content that is a JSON object with a non-blank "name" (and an
// object or no "args") also becomes one "<tool_call>" block.
nlohmann::json json_schema_reply_to_message(const nlohmann::json& message);
// Text, tool_use and tool_result blocks as lines of text; a text content cleaned of channel
// tokens; any other value as compact JSON.
std::string flatten_message_content(const nlohmann::json& content);

}  // namespace sivo::tools
