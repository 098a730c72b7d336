// Replies in the text tool-call form.
#include "tools/reply_tool_form.h"

#include <nlohmann/json.hpp>
#include <string_view>

#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "providers/json_repair.h"
#include "providers/msg_sanitize.h"
#include "providers/reply_readers.h"

namespace sivo::tools {

using providers::clean_channel_tokens;
using providers::ollama_tool_calls_as_text;
using providers::parse_strict_json;
using providers::remove_think_blocks;
using providers::repair_model_json;
namespace {

using nlohmann::json;

std::string tool_call_block(const json& args, std::string_view name) {
  return "<tool_call>" + dump_json(json{{"args", args}, {"name", name}}) + "</tool_call>";
}

std::optional<json> parse_object(std::string_view text) {
  auto parsed = parse_strict_json(text);
  if (!parsed) parsed = repair_model_json(text);
  if (parsed && parsed->is_object()) return parsed;
  return std::nullopt;
}

// Some models write the first half of a call's arguments into the call and the rest into the
// content; joining the two recovers the call. Only the first call that needs it is mended.
void rejoin_split_arguments(json& message) {
  if (!message.contains("content") || !message["content"].is_string()) return;
  const std::string content = message["content"].get<std::string>();
  if (text::trim(content).empty()) return;
  if (!message.contains("tool_calls") || !message["tool_calls"].is_array()) return;
  for (auto& call : message["tool_calls"]) {
    if (!call.is_object() || !call.contains("function") || !call["function"].is_object()) continue;
    json& function = call["function"];
    if (!function.contains("arguments") || !function["arguments"].is_string()) continue;
    const std::string arguments = function["arguments"].get<std::string>();
    if (text::trim(arguments).empty() || parse_strict_json(arguments)) continue;
    const auto joined = parse_object(text::trim(arguments + content));
    if (!joined) continue;
    const std::string name =
        function.contains("name") && function["name"].is_string() ? function["name"].get<std::string>() : "?";
    log::out("[OperatorNative] tool call '" + name + "' arrived split: " + std::to_string(arguments.size()) +
             " bytes as arguments + " + std::to_string(content.size()) + " bytes as content; rejoined");
    function["arguments"] = dump_json(*joined);
    message["content"] = "";
    return;
  }
}

}  // namespace

json normalize_reply_message(const json& message) {
  json out = message;
  if (!out.is_object()) return out;
  if (out.contains("content") && out["content"].is_string()) {
    out["content"] = std::string(text::trim(remove_think_blocks(out["content"].get<std::string>())));
  }
  rejoin_split_arguments(out);
  const std::string calls = ollama_tool_calls_as_text(out);
  if (!calls.empty()) out["content"] = calls;
  return out;
}

json json_schema_reply_to_message(const json& message) {
  json out = normalize_reply_message(message);
  if (!out.is_object() || !out.contains("content") || !out["content"].is_string()) return out;
  const std::string& content = out["content"].get_ref<const std::string&>();
  if (content.find("<tool_call>") != std::string::npos) return out;
  const auto value = parse_strict_json(text::trim(content));
  if (!value || !value->is_object()) return out;
  const auto name_it = value->find("name");
  if (name_it == value->end() || !name_it->is_string()) return out;
  const std::string name(text::trim(name_it->get_ref<const std::string&>()));
  if (name.empty()) return out;
  json args = json::object();
  if (const auto args_it = value->find("args"); args_it != value->end()) {
    if (!args_it->is_object()) return out;
    args = *args_it;
  }
  out["content"] = tool_call_block(args, name);
  return out;
}

std::string flatten_message_content(const json& content) {
  if (content.is_null()) return "";
  if (content.is_string()) return clean_channel_tokens(content.get_ref<const std::string&>());
  if (!content.is_array()) return dump_json(content);
  std::string joined;
  bool first = true;
  auto add = [&](const std::string& piece) {
    if (!first) joined += "\n";
    joined += piece;
    first = false;
  };
  for (const auto& element : content) {
    if (!element.is_object() || !element.contains("type") || !element["type"].is_string()) {
      if (element.is_string()) add(clean_channel_tokens(element.get_ref<const std::string&>()));
      continue;
    }
    const std::string& type = element["type"].get_ref<const std::string&>();
    if (type == "text") {
      if (element.contains("text") && element["text"].is_string()) {
        add(clean_channel_tokens(element["text"].get_ref<const std::string&>()));
      }
    } else if (type == "tool_use") {
      if (!element.contains("name") || !element["name"].is_string()) continue;
      const std::string name(text::trim(element["name"].get_ref<const std::string&>()));
      if (name.empty()) continue;
      add(tool_call_block(element.contains("input") ? element["input"] : json::object(), name));
    } else if (type == "tool_result") {
      if (!element.contains("content")) continue;
      const bool is_error = element.contains("is_error") && element["is_error"] == true;
      const json& inner = element["content"];
      add(std::string(is_error ? "[tool error] " : "[tool result] ") +
          (inner.is_string() ? clean_channel_tokens(inner.get_ref<const std::string&>())
                             : flatten_message_content(inner)));
    }
  }
  return std::string(text::trim(joined));
}

}  // namespace sivo::tools
