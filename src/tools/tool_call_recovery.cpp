// Tool-call recovery from near-miss model text.
#include "tools/tool_call_recovery.h"

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "core/text_scan.h"
#include "providers/json_repair.h"
#include "tools/tool_registry.h"

namespace sivo::tools {

using providers::parse_strict_json;
using providers::repair_model_json;
namespace {

using nlohmann::json;

bool is_json_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

std::optional<std::string> first_non_blank(const std::vector<std::string>& values) {
  for (const auto& v : values) {
    if (!text::is_blank(v)) return v;
  }
  return std::nullopt;
}

bool present(const json& obj, const char* key) { return obj.contains(key) && !obj[key].is_null(); }
bool non_blank_string(const json& obj, const char* key) {
  return obj.contains(key) && obj[key].is_string() && !text::is_blank(obj[key].get_ref<const std::string&>());
}

}  // namespace

ParsedToolCall bash_call(std::string command) {
  return ParsedToolCall{"bash", json{{"command", std::move(command)}}};
}

std::optional<std::string> unescape_quoted_json(std::string_view text) {
  if (text.find("\\\"") == std::string_view::npos) return std::nullopt;
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '\\') {
      out += text[i++];
      continue;
    }
    size_t j = i;
    while (j < text.size() && text[j] == '\\') ++j;
    const size_t run = j - i;
    if (j < text.size() && text[j] == '"') {
      out.append(run - 1, '\\');
    } else {
      out.append(run, '\\');
    }
    i = j;
  }
  return out;
}

std::vector<std::string> string_values_of_key(std::string_view text, std::string_view key) {
  std::vector<std::string> values;
  const std::string needle = "\"" + std::string(key) + "\"";
  size_t pos = 0;
  while (true) {
    const size_t hit = text.find(needle, pos);
    if (hit == std::string_view::npos) break;
    size_t i = hit + needle.size();
    while (i < text.size() && is_json_space(text[i])) ++i;
    if (i >= text.size() || text[i] != ':') {
      pos = i + 1;
      continue;
    }
    ++i;
    while (i < text.size() && is_json_space(text[i])) ++i;
    if (i >= text.size() || text[i] != '"') {
      pos = i + 1;
      continue;
    }
    std::string value;
    bool closed = false;
    for (++i; i < text.size(); ++i) {
      const char c = text[i];
      if (c == '"') {
        closed = true;
        break;
      }
      if (c != '\\') {
        value += c;
        continue;
      }
      if (i + 1 >= text.size()) break;
      const char e = text[++i];
      switch (e) {
        case 'b':
          value += '\b';
          break;
        case 'f':
          value += '\f';
          break;
        case 'n':
          value += '\n';
          break;
        case 'r':
          value += '\r';
          break;
        case 't':
          value += '\t';
          break;
        case 'u': {
          int cp = -1;
          if (i + 4 < text.size()) {
            cp = 0;
            for (size_t k = 1; k <= 4; ++k) {
              const int h = text::hex_digit_value(text[i + k]);
              if (h < 0) {
                cp = -1;
                break;
              }
              cp = cp * 16 + h;
            }
          }
          if (cp >= 0 && !(cp >= 0xD800 && cp <= 0xDFFF)) {
            text::append_utf8(value, static_cast<char32_t>(cp));
            i += 4;
          }
          // Otherwise the "\u" is dropped and what follows is read as ordinary characters.
          break;
        }
        default:
          value += e;
          break;
      }
    }
    if (!closed) break;
    values.push_back(std::move(value));
    pos = i + 1;
  }
  return values;
}

std::optional<ParsedToolCall> key_pattern_tool_call(std::string_view text) {
  const std::string lower = text::ascii_lower(text);
  if (text::contains_quoted(lower, "bash(command") || text::contains_quoted(lower, "bash.command")) {
    auto value = first_non_blank(string_values_of_key(text, "bash(command"));
    if (!value) value = first_non_blank(string_values_of_key(text, "bash.command"));
    if (value) return bash_call(*value);
  }
  if (text::contains_quoted(lower, "write_file") && text::contains_quoted(lower, "path") &&
      text::contains_quoted(lower, "content")) {
    if (auto path = first_non_blank(string_values_of_key(text, "path"))) {
      const auto contents = string_values_of_key(text, "content");
      return ParsedToolCall{
          "write_file", json{{"path", *path}, {"content", contents.empty() ? std::string() : contents[0]}}};
    }
  }
  return std::nullopt;
}

std::vector<ParsedToolCall> recover_loose_tool_calls(std::string_view text) {
  if (auto call = key_pattern_tool_call(text)) return {*call};
  std::string loose = unescape_quoted_json(text).value_or(std::string(text));
  loose = text::replace_all(text::replace_all(loose, "\\n", "\n"), "\\t", "\t");
  if (auto call = key_pattern_tool_call(loose)) return {*call};

  const std::string lower = text::ascii_lower(loose);
  if (!text::contains(lower, "bash")) return {};
  std::vector<ParsedToolCall> calls;
  for (auto& value : string_values_of_key(loose, "command")) {
    if (!text::is_blank(value)) calls.push_back(bash_call(std::move(value)));
  }
  if (!calls.empty()) return calls;

  if (text::contains_quoted(lower, "name") && text::contains_quoted(lower, "bash") &&
      text::contains_quoted(lower, "args") && !text::contains_quoted(lower, "command")) {
    const size_t args_at = lower.find("\"args\"");
    const size_t colon = loose.find(':', args_at + 6);
    if (colon == std::string::npos) return {};
    const size_t open = text::skip_white_space(loose, colon + 1);
    if (open >= loose.size() || loose[open] != '{') return {};
    int depth = 0;
    for (size_t i = open; i < loose.size(); ++i) {
      if (loose[i] == '{') ++depth;
      if (loose[i] == '}' && --depth == 0) {
        std::string_view body = text::trim(std::string_view(loose).substr(open + 1, i - open - 1));
        body = text::trim(text::strip_chars(body, "\"',`"));
        if (!body.empty() && !text::contains(body, "{") && !text::contains(body, "}"))
          return {bash_call(std::string(body))};
        return {};
      }
    }
  }
  return {};
}

std::optional<std::string> infer_tool_name(const json& args) {
  if (!args.is_object()) return std::nullopt;
  std::optional<std::string> name;
  if (non_blank_string(args, "command")) {
    name = "bash";
  } else if (present(args, "path") && present(args, "content")) {
    name = "write_file";
  } else if (present(args, "path") && present(args, "old_string") && present(args, "new_string")) {
    name = "str_replace";
  } else if (present(args, "path") && (present(args, "insert_after") || present(args, "insert_before") ||
                                       present(args, "register_module") || present(args, "new_string"))) {
    name = "edit_file";
  } else if (non_blank_string(args, "pattern")) {
    name = "search_content";
  } else if (non_blank_string(args, "path")) {
    name = "read_file";
  }
  if (name && !is_registered_tool(*name)) return std::nullopt;
  return name;
}

json parse_parameter_tags(std::string_view text) {
  json out = json::object();
  size_t pos = 0;
  while (true) {
    const size_t open = text.find("<parameter", pos);
    if (open == std::string_view::npos) break;
    const size_t gt = text.find('>', open + 1);
    if (gt == std::string_view::npos) break;
    const std::string_view tag = text::trim(text.substr(open + 1, gt - open - 1));
    std::string key;
    if (tag.starts_with("parameter=")) {
      key = std::string(text::strip_chars(tag.substr(10), " \"'"));
    } else if (tag.starts_with("parameter name=")) {
      key = std::string(text::strip_chars(tag.substr(15), " \"'"));
    }
    const size_t value_start = gt + 1;
    const size_t close_param = text.find("</parameter>", value_start);
    size_t close_key = std::string_view::npos;
    if (!key.empty()) close_key = text.find("</" + key + ">", value_start);
    size_t close = close_param;
    size_t close_len = 12;
    if (close_key != std::string_view::npos && (close == std::string_view::npos || close_key < close)) {
      close = close_key;
      close_len = key.size() + 3;
    }
    if (close == std::string_view::npos) break;
    if (!key.empty()) out[key] = text::trimmed(text.substr(value_start, close - value_start));
    pos = close + close_len;
  }
  if (out.empty()) return json(nullptr);
  return out;
}

std::optional<std::string> extract_shell_command(std::string_view text) {
  const std::string_view t = text::trim(text);
  if (t.empty()) return std::nullopt;
  const size_t open = t.find("<command>");
  if (open != std::string_view::npos) {
    const size_t close = t.find("</command>", open + 9);
    if (close != std::string_view::npos) {
      const std::string inner = text::trimmed(t.substr(open + 9, close - open - 9));
      if (!inner.empty()) return inner;
    }
  }
  if (t.starts_with("{") || text::contains_quoted(t, "command")) {
    std::optional<json> value = parse_strict_json(t);
    if (!value) value = repair_model_json(t);
    if (value && value->is_object()) {
      for (const char* pointer : {"/command", "/args/command", "/arguments/command"}) {
        const json::json_pointer ptr(pointer);
        if (value->contains(ptr)) {
          const json& v = (*value)[ptr];
          if (v.is_string() && !text::is_blank(v.get_ref<const std::string&>()))
            return text::trimmed(v.get<std::string>());
        }
      }
    }
  }
  const std::string lower = text::ascii_lower(t);
  if (lower.starts_with("command:") || lower.starts_with("command =")) {
    size_t sep = t.find(':');
    if (sep == std::string_view::npos) sep = t.find('=');
    const std::string rest = text::trimmed(t.substr(sep + 1));
    if (!rest.empty()) return rest;
  }
  return std::string(t);
}

std::vector<std::string> backticked_pieces(std::string_view line) {
  std::vector<std::string> pieces;
  size_t index = 0;
  size_t start = 0;
  while (true) {
    const size_t tick = line.find('`', start);
    const std::string_view piece =
        line.substr(start, tick == std::string_view::npos ? line.npos : tick - start);
    if (index % 2 == 1 && !text::is_blank(piece)) pieces.push_back(text::trimmed(piece));
    if (tick == std::string_view::npos) break;
    start = tick + 1;
    ++index;
  }
  return pieces;
}

}  // namespace sivo::tools
