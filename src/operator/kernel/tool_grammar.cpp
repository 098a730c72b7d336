#include "operator/kernel/tool_grammar.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/text.h"

namespace sivo::operator_::kernel {

using nlohmann::json;

namespace {

// The tool's name and parameters, from its function object or the kernel's own form.
struct GrammarTool {
  std::string name;
  json parameters;
};
std::optional<GrammarTool> grammar_tool(const json& def) {
  if (!def.is_object()) return std::nullopt;
  const json* fn = def.contains("function") && def["function"].is_object() ? &def["function"] : &def;
  if (!fn->contains("name") || !(*fn)["name"].is_string()) return std::nullopt;
  const char* key = fn == &def ? "input_schema" : "parameters";
  json parameters = fn->contains(key) ? (*fn)[key] : json{{"type", "object"}};
  return GrammarTool{(*fn)["name"].get<std::string>(), std::move(parameters)};
}

}  // namespace

uint32_t grammar_tool_rank(const json& def, GrammarArtifactState state) {
  const std::optional<GrammarTool> tool = grammar_tool(def);
  if (!tool) return 10;
  static constexpr std::string_view kExisting[] = {"replace_lines",     "str_replace",  "read_file",
                                                   "insert_after_line", "delete_lines", "write_file",
                                                   "task_complete"};
  static constexpr std::string_view kFresh[] = {"write_file", "str_replace", "replace_lines", "read_file",
                                                "task_complete"};
  auto rank_in = [&](auto& order) {
    const auto at = std::ranges::find(order, std::string_view(tool->name));
    return at == std::end(order) ? 10u : static_cast<uint32_t>(at - std::begin(order));
  };
  return state == GrammarArtifactState::exists ? rank_in(kExisting) : rank_in(kFresh);
}

std::optional<json> tool_grammar_response_format(const json& tools, GrammarArtifactState state) {
  if (!tools.is_array()) return std::nullopt;
  std::vector<const json*> ordered;
  for (const auto& def : tools) ordered.push_back(&def);
  std::ranges::stable_sort(ordered, {}, [state](const json* d) { return grammar_tool_rank(*d, state); });
  json alternatives = json::array();
  for (const json* def : ordered) {
    const std::optional<GrammarTool> tool = grammar_tool(*def);
    if (!tool) continue;
    alternatives.push_back(
        {{"type", "object"},
         {"properties",
          {{"reason", {{"type", "string"}}}, {"name", {{"const", tool->name}}}, {"args", tool->parameters}}},
         {"required", json::array({"reason", "name", "args"})},
         {"additionalProperties", false}});
  }
  if (alternatives.empty()) return std::nullopt;
  return json{
      {"type", "json_schema"},
      {"json_schema",
       {{"name", "sivo_tool_call"}, {"strict", true}, {"schema", {{"oneOf", std::move(alternatives)}}}}}};
}

std::optional<ReplyToolCall> grammar_fallback_call(const json& reply) {
  if (!reply.is_object() || !reply.contains("message") || !reply["message"].is_object()) return std::nullopt;
  const json& message = reply["message"];
  std::string text;
  if (message.contains("content") && message["content"].is_string()) {
    text = message["content"].get<std::string>();
  } else if (message.contains("content") && message["content"].is_array()) {
    for (const auto& block : message["content"]) {
      if (block.is_string())
        text += block.get<std::string>();
      else if (block.is_object() && block.contains("text") && block["text"].is_string())
        text += block["text"].get<std::string>();
    }
  }
  const std::string_view trimmed = text::trim(text);
  const size_t open = trimmed.find('{');
  const size_t close = trimmed.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  Result<json> parsed = parse_json(trimmed.substr(open, close - open + 1));
  if (!parsed || !parsed->is_object() || !parsed->contains("name") || !(*parsed)["name"].is_string())
    return std::nullopt;
  const std::string name = (*parsed)["name"].get<std::string>();
  json args = parsed->contains("args") ? (*parsed)["args"] : json::object();
  return ReplyToolCall{.id = "grammar_" + name, .name = name, .arguments = std::move(args)};
}

}  // namespace sivo::operator_::kernel
