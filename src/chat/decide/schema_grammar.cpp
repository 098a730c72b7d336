#include "chat/decide/schema_grammar.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "core/env_table.h"
#include "core/log.h"
#include "core/text.h"

namespace sivo::chat {

using nlohmann::json;

namespace {

// Printable ASCII but the space, the double quote and the backslash: such a name can sit inside a
// GBNF string literal without escaping.
bool grammar_safe_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c >= 33 && c <= 126 && c != '"' && c != '\\';
  });
}

std::string quoted_literal(std::string_view name) { return fmt::format(R"("\"{}\"")", name); }

std::optional<std::string> array_rule(const json& property, GrammarRules& rules, bool nested_allowed) {
  uint64_t max_items = 0;
  if (auto it = property.find("maxItems");
      it != property.end() && it->is_number_integer() && it->get<int64_t>() >= 0)
    max_items = it->get<uint64_t>();
  if (max_items < 1 || max_items > 9) return std::nullopt;
  const json::json_pointer item_type("/items/type");
  if (!property.contains(item_type) || !property.at(item_type).is_string()) return std::nullopt;
  const std::string type = property.at(item_type).get<std::string>();
  std::string item;
  if (type == "string") {
    item = "jstr";
  } else if (type == "object" && nested_allowed) {
    std::optional<std::string> nested = object_rule_from_schema(property.at("items"), rules, false);
    if (!nested) return std::nullopt;
    item = fmt::format("o{}", rules.lines.size() + 1);
    rules.lines.push_back(fmt::format("{} ::= {}", item, *nested));
  } else {
    return std::nullopt;
  }
  return fmt::format(R"(("[]" | "[" {} (", " {}){{0,{}}} "]"))", item, item, max_items - 1);
}

std::optional<std::string> value_rule(const json& property, GrammarRules& rules, bool nested_allowed) {
  if (!property.is_object()) return std::nullopt;
  if (auto it = property.find("enum"); it != property.end() && it->is_array()) {
    std::vector<std::string> alternatives;
    for (const json& member : *it) {
      if (!member.is_string() || !grammar_safe_name(member.get_ref<const std::string&>()))
        return std::nullopt;
      alternatives.push_back(quoted_literal(member.get_ref<const std::string&>()));
    }
    return fmt::format("({})", fmt::join(alternatives, " | "));
  }
  auto type = property.find("type");
  if (type == property.end()) return std::nullopt;
  if (type->is_string()) {
    const std::string& t = type->get_ref<const std::string&>();
    if (t == "boolean") return "b";
    if (t == "string") return "jstr";
    if (t == "integer") {
      rules.uses_int = true;
      return "int";
    }
    if (t == "array") return array_rule(property, rules, nested_allowed);
    return std::nullopt;
  }
  if (type->is_array()) {
    std::vector<std::string> names;
    for (const json& member : *type)
      if (member.is_string()) names.push_back(member.get<std::string>());
    std::sort(names.begin(), names.end());
    if (names == std::vector<std::string>{"null", "string"}) return "sn";
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> object_rule_from_schema(const json& schema, GrammarRules& rules,
                                                   bool nested_allowed) {
  if (!schema.is_object()) return std::nullopt;
  auto type = schema.find("type");
  auto required = schema.find("required");
  auto properties = schema.find("properties");
  if (type == schema.end() || *type != "object" || required == schema.end() || !required->is_array() ||
      properties == schema.end() || !properties->is_object())
    return std::nullopt;
  if (required->empty() || required->size() != properties->size()) return std::nullopt;

  std::string rule;
  bool first = true;
  for (const json& name : *required) {
    if (!name.is_string()) return std::nullopt;
    const std::string& key = name.get_ref<const std::string&>();
    if (!grammar_safe_name(key)) return std::nullopt;
    auto property = properties->find(key);
    if (property == properties->end()) return std::nullopt;
    std::optional<std::string> value = value_rule(*property, rules, nested_allowed);
    if (!value) return std::nullopt;
    if (first)
      rule += fmt::format(R"("{{\"{}\": " {})", key, *value);
    else
      rule += fmt::format(R"( ", \"{}\": " {})", key, *value);
    first = false;
  }
  rule += R"( "}")";
  return rule;
}

std::optional<std::string> grammar_from_json_schema(const json& schema) {
  GrammarRules rules;
  std::optional<std::string> root = object_rule_from_schema(schema, rules, true);
  if (!root) return std::nullopt;
  std::string grammar = "root ::= " + *root + "\n";
  for (const std::string& line : rules.lines) grammar += line + "\n";
  grammar += "b ::= \"true\" | \"false\"\n";
  grammar += "sn ::= \"null\" | jstr\n";
  if (rules.uses_int) grammar += "int ::= \"0\" | [1-9] [0-9]{0,5}\n";
  grammar += R"(jstr ::= "\"" jchar* "\"")"
             "\n";
  grammar += R"(jchar ::= [^"\\\x7F\x00-\x1F] | "\\" (["\\/bfnrt] | "u" [0-9a-fA-F]{4}))"
             "\n";
  return grammar;
}

std::string_view constraint_mode_label(const json& body) {
  if (body.is_object() && body.contains("grammar")) return "compact-grammar";
  if (body.is_object() && body.contains("response_format")) return "response_format";
  return "free-form";
}

double timing_value(const json& reply, std::string_view name) {
  const json::json_pointer at("/timings/" + std::string(name));
  if (!reply.is_object() || !reply.contains(at)) return -1;
  const json& value = reply.at(at);
  return value.is_number() ? value.get<double>() : -1;
}

std::string semantic_lane_timings_line(std::string_view label, uint16_t port, uint64_t wall_ms,
                                       const json& reply) {
  const auto prompt_n = static_cast<int64_t>(timing_value(reply, "prompt_n"));
  const auto predicted_n = static_cast<int64_t>(timing_value(reply, "predicted_n"));
  return fmt::format(
      "[SemanticLane] path={} port={} wall_ms={} prompt_n={} prompt_ms={:.0f} predicted_n={} "
      "predicted_ms={:.0f}",
      label, port, wall_ms, prompt_n, timing_value(reply, "prompt_ms"), predicted_n,
      timing_value(reply, "predicted_ms"));
}

void log_semantic_lane_timings(std::string_view label, uint16_t port, uint64_t wall_ms, const json& reply) {
  log::out(semantic_lane_timings_line(label, port, wall_ms, reply));
}

double ollama_duration_ms(const json& reply, std::string_view key) {
  if (!reply.is_object()) return -1;
  auto it = reply.find(std::string(key));
  if (it == reply.end() || !it->is_number()) return -1;
  return it->get<double>() / 1000000.0;
}

bool decision_lane_enabled(const Env& env) { return env::on(env, "SIVO_DECISION_LANE"); }

}  // namespace sivo::chat
