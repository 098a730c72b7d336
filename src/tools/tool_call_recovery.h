// Recovery of tool calls from text that is almost, but not quite, a tool call: over-escaped JSON,
// keys and values written into prose, args without a tool name, XML-like parameter tags and shell
// commands wrapped in tags or JSON. Pure functions; each gives nothing when it finds nothing.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::tools {

// One tool call found in model text: a non-empty name and its arguments.
struct ParsedToolCall {
  std::string name;
  nlohmann::json args;

  bool operator==(const ParsedToolCall&) const = default;
};

// The call named `bash` whose args hold only "command".
ParsedToolCall bash_call(std::string command);

// Every run of n backslashes before a double quote shortened by one; nothing when the text has
// no backslash directly before a double quote.
std::optional<std::string> unescape_quoted_json(std::string_view text);
// The JSON string values that follow `"key":` anywhere in the text, decoded, in order.
std::vector<std::string> string_values_of_key(std::string_view text, std::string_view key);
// A `bash` call from a "bash(command"/"bash.command" key, else a `write_file` call from loose
// "path"/"content" keys.
std::optional<ParsedToolCall> key_pattern_tool_call(std::string_view text);
// Calls recovered from loose, over-escaped or prose-wrapped JSON.
std::vector<ParsedToolCall> recover_loose_tool_calls(std::string_view text);
// The registered tool that an args object most likely belongs to.
std::optional<std::string> infer_tool_name(const nlohmann::json& args);
// {key: value} from "<parameter=key>value</parameter>" tags; JSON null when none is usable.
nlohmann::json parse_parameter_tags(std::string_view text);
// The shell command inside "<command>" tags, a JSON object or a "command:" prefix, else the
// trimmed text; nothing for a blank text.
std::optional<std::string> extract_shell_command(std::string_view text);
// The non-blank texts between backticks, trimmed, in order.
std::vector<std::string> backticked_pieces(std::string_view line);

}  // namespace sivo::tools
