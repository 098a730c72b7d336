#include "tools/tool_arguments.h"

#include <array>
#include <map>
#include <vector>

#include "core/json_depth.h"
#include "core/text.h"
#include "providers/json_repair.h"
#include "tools/tool_registry.h"

namespace sivo::tools {
namespace {

using nlohmann::json;

struct ToolShape {
  std::string_view name;
  std::vector<std::string_view> required;
  std::vector<std::pair<std::string_view, ArgumentKind>> keys;
};

const std::vector<ToolShape>& shape_rows() {
  static const std::vector<ToolShape> rows = {
#include "tools/tool_argument_shapes.inc"
  };
  return rows;
}

struct ShapeIndex {
  std::map<std::string, const ToolShape*, std::less<>> by_name;
  // Tools without a fixed shape: the kinds their catalogue definition documents.
  std::map<std::string, std::map<std::string, ArgumentKind, std::less<>>, std::less<>> documented;
};

std::optional<ArgumentKind> kind_of_parameter_type(const json& type, const json& extra) {
  if (!type.is_string()) return std::nullopt;
  const auto& t = type.get_ref<const std::string&>();
  if (t == "string" || t == "nonempty") return ArgumentKind::string;
  if (t == "integer") return ArgumentKind::integer;
  if (t == "number") return ArgumentKind::number;
  if (t == "boolean") return ArgumentKind::boolean;
  if (t == "strings" || t == "array") return ArgumentKind::array;
  if (t == "object") return ArgumentKind::object;
  if (t == "schema" && extra.is_object()) return kind_of_parameter_type(extra.value("type", json()), json());
  return std::nullopt;
}

const ShapeIndex& shape_index() {
  static const ShapeIndex index = [] {
    ShapeIndex built;
    for (const auto& row : shape_rows()) built.by_name.emplace(std::string(row.name), &row);
    for (const auto& spec : builtin_tool_registry().tools()) {
      if (built.by_name.contains(spec.name) || !spec.schema.is_object()) continue;
      auto& kinds = built.documented[spec.name];
      for (const auto& param : spec.schema.value("parameters", json::array())) {
        if (!param.is_array() || param.size() < 2 || !param[0].is_string()) continue;
        const auto kind = kind_of_parameter_type(param[1], param.size() > 2 ? param[2] : json());
        if (kind) kinds.emplace(param[0].get<std::string>(), *kind);
      }
    }
    return built;
  }();
  return index;
}

bool always_accepted(std::string_view tool, std::string_view key) {
  if (key == "_i" || key == "name" || key == "tool" || key == "arguments") return true;
  if (tool == "bash") {
    // The shell tool takes its command from these keys when `command` is empty, and `background`
    // as a switch written several ways (true, "true", "1", a non-zero number).
    for (const auto other : {"background", "cmd", "text", "script", "input", "code", "shell"}) {
      if (key == other) return true;
    }
  }
  return key == "button" && (tool == "computer_click" || tool == "computer_double_click");
}

std::string_view found_word(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer";
    case json::value_t::number_float: return "number";
    case json::value_t::string: return "string";
    case json::value_t::array: return "array";
    default: return "object";
  }
}

bool value_is(const json& v, ArgumentKind kind) {
  switch (kind) {
    case ArgumentKind::string: return v.is_string();
    case ArgumentKind::number: return v.is_number();
    case ArgumentKind::integer: return v.is_number_integer();
    case ArgumentKind::boolean: return v.is_boolean();
    case ArgumentKind::array: return v.is_array();
    case ArgumentKind::object: return v.is_object();
  }
  return false;
}

bool blank_text(const json& v) { return v.is_string() && text::trim(v.get_ref<const std::string&>()).empty(); }

bool missing(const json& args, std::string_view key) {
  const auto it = args.find(key);
  return it == args.end() || it->is_null() || blank_text(*it);
}

// Keys that may stand beside `args` or `arguments` in an object that only wraps the arguments:
// the tool's name and call bookkeeping.
bool wrapper_companion(std::string_view key) {
  return key == "name" || key == "tool" || key == "_i" || key == "id" || key == "type";
}

// The unwrapping of an object: the object its `args`, `arguments` or `raw_arguments` holds, or nothing.
std::optional<json> unwrap_object(const json& o) {
  if (const auto raw = o.find("raw_arguments"); raw != o.end() && raw->is_string()) {
    return parse_tool_arguments_text(raw->get_ref<const std::string&>());
  }
  const char* wrapper = o.contains("args") ? "args" : (o.contains("arguments") ? "arguments" : nullptr);
  if (wrapper == nullptr) return std::nullopt;
  for (const auto& [key, value] : o.items()) {
    if (key != wrapper && !wrapper_companion(key)) return std::nullopt;
  }
  const json& w = o[wrapper];
  if (auto inner = unwrap_tool_arguments(w); inner && inner->is_object()) return inner;
  if (w.is_object()) return w;
  return std::nullopt;
}

}  // namespace

std::string_view argument_kind_word(ArgumentKind kind) {
  static constexpr std::array<std::string_view, 6> kWords = {"string", "number", "integer",
                                                              "boolean", "array", "object"};
  return kWords[static_cast<size_t>(kind)];
}

std::optional<json> parse_tool_arguments_text(std::string_view s) {
  const std::string_view t = text::trim(s);
  if (t.empty()) return std::nullopt;
  json value = parse_json_or_discarded(t);
  if (value.is_discarded()) {
    auto repaired = providers::repair_model_json(t);
    if (!repaired) return std::nullopt;
    value = std::move(*repaired);
  }
  if (!value.is_object()) return std::nullopt;
  if (auto inner = unwrap_object(value)) return inner;
  return value;
}

std::optional<json> unwrap_tool_arguments(const json& v) {
  if (v.is_string()) return parse_tool_arguments_text(v.get_ref<const std::string&>());
  if (v.is_object()) return unwrap_object(v);
  return std::nullopt;
}

std::optional<ArgumentKind> tool_argument_kind(std::string_view tool, std::string_view key) {
  const auto& index = shape_index();
  if (const auto it = index.by_name.find(tool); it != index.by_name.end()) {
    for (const auto& [k, kind] : it->second->keys) {
      if (k == key) return kind;
    }
    return std::nullopt;
  }
  if (const auto it = index.documented.find(tool); it != index.documented.end()) {
    if (const auto k = it->second.find(key); k != it->second.end()) return k->second;
  }
  return std::nullopt;
}

std::optional<std::string> path_argument_problem(std::string_view p) {
  const std::string_view t = text::trim(p);
  if (t.empty()) return "`path` is empty — supply the real relative file path (e.g. index.html)";
  std::string_view u = t;
  constexpr std::string_view kQuotes = "\"'<>`";
  for (bool changed = true; changed && !u.empty();) {
    changed = false;
    if (kQuotes.find(u.front()) != std::string_view::npos) u.remove_prefix(1), changed = true;
    if (!u.empty() && kQuotes.find(u.back()) != std::string_view::npos) u.remove_suffix(1), changed = true;
  }
  const std::string lowered = text::ascii_lower(text::trim(u));
  static constexpr std::array<std::string_view, 9> kPlaceholders = {
      "file", "path", "filename", "file_path", "filepath", "script", "your_file", "example", "path/to/file"};
  for (const auto placeholder : kPlaceholders) {
    if (lowered == placeholder) {
      return "`path` is a placeholder (`" + std::string(t) +
             "`), not a real file. Retry with the ACTUAL relative path to the file you mean.";
    }
  }
  return std::nullopt;
}

std::optional<std::string> validate_tool_args(std::string_view name, const json& args) {
  if (!is_operator_tool(name)) {
    return "unknown tool `" + std::string(name) + "`; choose one of the documented tool names";
  }
  if (!args.is_object()) return std::string("args must be a JSON object");
  const auto& index = shape_index();
  const auto shape = index.by_name.find(name);
  if (shape != index.by_name.end()) {
    for (const auto key : shape->second->required) {
      if (missing(args, key)) return "missing required argument `" + std::string(key) + "`";
    }
  }
  for (const char* key : {"path", "file_path"}) {
    if (const auto it = args.find(key); it != args.end() && it->is_string()) {
      if (auto problem = path_argument_problem(it->get_ref<const std::string&>())) return problem;
    }
  }
  if (name == "edit_file") {
    const auto non_blank = [&](const char* key) {
      const auto it = args.find(key);
      return it != args.end() && it->is_string() && !blank_text(*it);
    };
    if (!non_blank("new_string") && !non_blank("register_module")) {
      return std::string("edit_file needs `new_string` or `register_module`");
    }
    if (!args.contains("old_string") && !args.contains("insert_after") && !args.contains("insert_before") &&
        !non_blank("register_module") && !args.contains("anchor_start")) {
      return std::string(
          "edit_file needs `old_string`, `insert_after`, `insert_before`, `anchor_start`, or `register_module`");
    }
  }
  for (const auto& [key, value] : args.items()) {
    if (value.is_null()) continue;
    const auto kind = tool_argument_kind(name, key);
    if (!kind) {
      if (always_accepted(name, key)) continue;
      return "unknown argument `" + key + "` for tool `" + std::string(name) + "`; use only documented arguments";
    }
    if (!value_is(value, *kind)) {
      return "`" + key + "` must be a " + std::string(argument_kind_word(*kind)) + ", got " +
             std::string(found_word(value));
    }
  }
  if (name == "multi_edit") {
    size_t n = 0;
    for (const auto& edit : args.at("edits")) {
      const std::string at = " for multi_edit edit " + std::to_string(++n);
      if (!edit.is_object()) return "multi_edit edit " + std::to_string(n) + " must be an object";
      for (const auto& [key, value] : edit.items()) {
        if (key != "file_path" && key != "old_string" && key != "new_string") {
          return "unknown argument `" + key + "`" + at + "; use only file_path, old_string, and new_string";
        }
      }
      for (const char* key : {"file_path", "old_string", "new_string"}) {
        const auto it = edit.find(key);
        if (it == edit.end()) return "missing required argument `" + std::string(key) + "`" + at;
        if (!it->is_string() || blank_text(*it)) return "`" + std::string(key) + "` must be a non-empty string" + at;
      }
    }
  }
  return std::nullopt;
}

}  // namespace sivo::tools
