// The tool-call parser. Each stage below reads one accepted form; a stage runs only while no call
// has been found. Only these explicit forms count: a command in backticks is read only on an
// instruction line ("run `ls`"), never from ordinary prose.
#include "tools/tool_parse.h"

#include <array>
#include <map>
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
using Calls = std::vector<ParsedToolCall>;

// Lines at line feeds, one carriage return before each line feed dropped.
std::vector<std::string_view> lines_of(std::string_view s) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (true) {
    const size_t nl = s.find('\n', start);
    std::string_view line = s.substr(start, nl == std::string_view::npos ? s.npos : nl - start);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

std::optional<json> decode(std::string_view text) {
  if (auto v = parse_strict_json(text)) return v;
  if (auto v = repair_model_json(text)) return v;
  if (auto unescaped = unescape_quoted_json(text)) {
    if (auto v = parse_strict_json(*unescaped)) return v;
    return repair_model_json(*unescaped);
  }
  return std::nullopt;
}

// The value under the first of `keys` that is present.
const json* first_key(const json& obj, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    auto it = obj.find(k);
    if (it != obj.end()) return &*it;
  }
  return nullptr;
}

// Stages 1 and 2: name (inferred when missing) and args, with the "command" fallback.
std::optional<ParsedToolCall> read_call(const json& value, std::initializer_list<const char*> name_keys,
                                        std::initializer_list<const char*> args_keys) {
  if (!value.is_object()) return std::nullopt;
  const json* name_value = first_key(value, name_keys);
  std::string name = name_value && name_value->is_string() ? name_value->get<std::string>() : std::string();
  json args;
  if (const json* a = first_key(value, args_keys)) {
    args = *a;
  } else if (value.contains("command")) {
    args = json{{"command", value["command"]}};
  } else {
    args = json::object();
  }
  if (name.empty()) {
    auto inferred = infer_tool_name(args);
    if (!inferred) return std::nullopt;
    name = *inferred;
  }
  return ParsedToolCall{std::move(name), std::move(args)};
}

// Stages 3 and 4: strict JSON only, no inference, no "command" fallback.
std::optional<ParsedToolCall> read_strict_call(const json& value) {
  if (!value.is_object()) return std::nullopt;
  const json* name_value = first_key(value, {"name", "tool"});
  if (!name_value || !name_value->is_string() || name_value->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  const json* a = first_key(value, {"args", "arguments"});
  return ParsedToolCall{name_value->get<std::string>(), a ? *a : json::object()};
}

void append(Calls& into, Calls more) {
  for (auto& c : more) into.push_back(std::move(c));
}

// The bodies between each `opener` and the next `closer` after it, in order; an opener without a
// closer ends the list.
std::vector<std::string_view> delimited_bodies(std::string_view text, std::string_view opener,
                                               std::string_view closer) {
  std::vector<std::string_view> bodies;
  size_t pos = 0;
  while (true) {
    const size_t open = text.find(opener, pos);
    if (open == std::string_view::npos) break;
    const size_t body = open + opener.size();
    const size_t close = text.find(closer, body);
    if (close == std::string_view::npos) break;
    bodies.push_back(text.substr(body, close - body));
    pos = close + closer.size();
  }
  return bodies;
}

// The bodies between "```<tag>" and the next "```"; an unclosed fence ends the list.
std::vector<std::string_view> fence_bodies(std::string_view text, std::string_view opener) {
  return delimited_bodies(text, opener, "```");
}

Calls closed_blocks(std::string_view text) {
  Calls calls;
  for (std::string_view body : delimited_bodies(text, "<tool_call>", "</tool_call>")) {
    const std::string inner = text::trimmed(body);
    if (auto value = decode(inner)) {
      Calls loose = recover_loose_tool_calls(inner);
      if (loose.size() >= 2) {
        append(calls, std::move(loose));
      } else if (auto call = read_call(*value, {"name"}, {"args"})) {
        calls.push_back(std::move(*call));
      }
    } else {
      append(calls, recover_loose_tool_calls(inner));
    }
  }
  return calls;
}

std::optional<ParsedToolCall> parameter_tag_call(std::string_view segment) {
  const size_t param = segment.find("<parameter");
  const std::string_view head = segment.substr(0, param);
  std::string_view first_line = text::trim(head.substr(0, head.find('\n')));
  first_line = text::strip_chars(first_line, "<>/");
  const std::string_view stripped = text::trim(first_line);
  const size_t ws = text::find_white_space(stripped, 0);
  std::string_view word = stripped.substr(0, ws);
  while (word.starts_with("function=")) word.remove_prefix(9);
  word = text::strip_chars(word, "\"'");
  if (!is_registered_tool(word)) return std::nullopt;
  json args = parse_parameter_tags(segment);
  if (!args.is_object()) return std::nullopt;
  return ParsedToolCall{std::string(word), std::move(args)};
}

Calls open_segments(std::string_view text) {
  Calls calls;
  size_t open = text.find("<tool_call>");
  while (open != std::string_view::npos) {
    const size_t next = text.find("<tool_call>", open + 11);
    const std::string segment =
        text::trimmed(text.substr(open + 11, next == std::string_view::npos ? text.npos : next - open - 11));
    open = next;
    if (auto value = decode(segment)) {
      if (auto call = read_call(*value, {"name", "tool"}, {"args", "arguments"});
          call && is_registered_tool(call->name)) {
        calls.push_back(std::move(*call));
        continue;
      }
    }
    if (auto call = key_pattern_tool_call(segment)) {
      calls.push_back(std::move(*call));
    } else if (Calls loose = recover_loose_tool_calls(segment); !loose.empty()) {
      append(calls, std::move(loose));
    } else if (auto tagged = parameter_tag_call(segment)) {
      calls.push_back(std::move(*tagged));
    }
  }
  return calls;
}

Calls json_fences(std::string_view text) {
  Calls calls;
  for (std::string_view body : fence_bodies(text, "```json")) {
    if (auto value = parse_strict_json(text::trim(body))) {
      if (auto call = read_strict_call(*value)) calls.push_back(std::move(*call));
    }
  }
  return calls;
}

Calls outer_braces(std::string_view text) {
  const size_t first = text.find('{');
  const size_t last = text.rfind('}');
  if (first == std::string_view::npos || last == std::string_view::npos || last < first) return {};
  if (auto value = parse_strict_json(text.substr(first, last - first + 1))) {
    if (auto call = read_strict_call(*value); call && is_registered_tool(call->name))
      return {std::move(*call)};
  }
  return {};
}

Calls bash_fences(std::string_view text) {
  Calls calls;
  for (std::string_view body : fence_bodies(text, "```bash")) {
    if (auto command = extract_shell_command(body); command && !command->empty() && command->size() < 2000) {
      calls.push_back(bash_call(std::move(*command)));
    }
  }
  return calls;
}

Calls bash_tags(std::string_view text) {
  Calls calls;
  for (std::string_view body : delimited_bodies(text, "<bash>", "</bash>")) {
    if (auto command = extract_shell_command(text::trim(body));
        command && !command->empty() && command->size() < 4000) {
      calls.push_back(bash_call(std::move(*command)));
    }
  }
  return calls;
}

bool is_key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Keyword arguments of a call expression: key=value pairs, values quoted, triple-quoted or bare.
json keyword_arguments(std::string_view s) {
  json args = json::object();
  size_t i = 0;
  while (true) {
    while (i < s.size() && (text::white_space_len(s, i) > 0 || s[i] == ',')) {
      i += s[i] == ',' ? 1 : text::white_space_len(s, i);
    }
    const size_t key_start = i;
    while (i < s.size() && is_key_char(s[i])) ++i;
    const std::string key(s.substr(key_start, i - key_start));
    i = text::skip_white_space(s, i);
    if (key.empty() || i >= s.size() || s[i] != '=') break;
    i = text::skip_white_space(s, i + 1);
    std::string value;
    const std::string_view rest = s.substr(i);
    if (rest.starts_with("\"\"\"") || rest.starts_with("'''")) {
      const std::string_view triple = rest.substr(0, 3);
      const size_t close = s.find(triple, i + 3);
      const size_t end = close == std::string_view::npos ? s.size() : close;
      value = std::string(s.substr(i + 3, end - i - 3));
      i = close == std::string_view::npos ? s.size() : close + 3;
    } else if (i < s.size() && (s[i] == '"' || s[i] == '\'')) {
      const char quote = s[i];
      size_t j = i + 1;
      while (j < s.size() && s[j] != quote) j += s[j] == '\\' ? 2 : 1;
      const size_t end = std::min(j, s.size());
      value = std::string(s.substr(i + 1, end - i - 1));
      i = end < s.size() ? end + 1 : s.size();
    } else {
      const size_t comma = s.find(',', i);
      const size_t end = comma == std::string_view::npos ? s.size() : comma;
      value = text::trimmed(s.substr(i, end - i));
      i = end;
    }
    args[key] = value;
  }
  return args;
}

bool starts_with_any(std::string_view s, std::initializer_list<std::string_view> prefixes) {
  for (auto p : prefixes) {
    if (s.starts_with(p)) return true;
  }
  return false;
}

// Stage 7. Returns the calls and whether the parse ends here.
Calls line_forms(std::string_view text) {
  const auto lines = lines_of(text);
  size_t non_blank = 0;
  for (auto line : lines) non_blank += text::is_blank(line) ? 0 : 1;
  for (auto raw : lines) {
    const std::string_view line = text::trim(raw);
    const size_t open = line.find('(');
    const size_t close = line.rfind(')');
    if (open != std::string_view::npos && close != std::string_view::npos && close > open) {
      const std::string_view name = text::trim(line.substr(0, open));
      if (is_registered_tool(name)) {
        json args = keyword_arguments(line.substr(open + 1, close - open - 1));
        if (!args.empty()) return {ParsedToolCall{std::string(name), std::move(args)}};
      }
    }
    if (non_blank == 1 && !line.empty()) {
      const bool shell_start =
          starts_with_any(line, {"echo ", "cat ", "mkdir ", "bash ", "python ", "python3 ", "pytest "}) ||
          (line.starts_with("cd ") && text::contains(line, " && "));
      const bool touches_files =
          text::contains(line, ">") || text::contains(line, "/tmp/") || text::contains(line, "/home/");
      if (shell_start && touches_files && line.size() <= 499) return {bash_call(std::string(line))};
    }
  }
  return {};
}

constexpr std::array<std::string_view, 31> kInspectionCommands = {
    "which", "command", "whereis",    "find",      "ls",     "pwd",      "uname",     "df",
    "du",    "stat",    "file",       "sha256sum", "md5sum", "dpkg",     "apt-cache", "apt",
    "sudo",  "wine",    "winetricks", "curl",      "wget",   "python",   "python3",   "bash",
    "sh",    "mkdir",   "test",       "flatpak",   "snap",   "xvfb-run", "xdg-open"};

bool is_instruction_line(std::string_view line) {
  const std::string rest =
      text::ascii_lower(line.substr(std::min(line.find_first_not_of(" \t\n\f\r*-:;"), line.size())));
  for (std::string_view verb : {"run ", "check ", "try ", "attempt ", "execute ", "use ", "look ", "search ",
                                "verify ", "inspect "}) {
    if (rest.starts_with(verb)) return true;
  }
  for (std::string_view verb : {" run ", " check ", " try ", " attempt ", " execute ", " use ", " search ",
                                " verify ", " inspect "}) {
    if (text::contains(rest, verb)) return true;
  }
  return false;
}

Calls backticked_commands(std::string_view text) {
  Calls calls;
  for (auto line : lines_of(text)) {
    if (!is_instruction_line(line)) continue;
    for (auto& piece : backticked_pieces(line)) {
      if (piece.empty() || piece.size() > 2000 || text::contains(piece, "\n") || piece.starts_with("/") ||
          piece.starts_with("~/")) {
        continue;
      }
      const std::string_view first =
          text::trim(std::string_view(piece).substr(0, piece.find_first_of(" \t;&|")));
      bool known = false;
      for (auto cmd : kInspectionCommands) known = known || first == cmd;
      if (known || text::ascii_lower(piece).starts_with("command -v ")) {
        calls.push_back(bash_call(piece));
        if (calls.size() == 4) return calls;
      }
    }
  }
  return calls;
}

Calls tool_code_blocks(std::string_view text) {
  Calls calls;
  for (std::string_view block : delimited_bodies(text, "<tool_code>", "</tool_code>")) {
    const std::string_view body = text::trim(block);
    const size_t ws = text::find_white_space(body, 0);
    const std::string_view name = text::trim(body.substr(0, ws));
    const std::string_view rest =
        ws == std::string_view::npos ? std::string_view() : text::trim(body.substr(ws));
    if (is_registered_tool(name)) {
      json args = json::object();
      size_t i = 0;
      while (true) {
        i = text::skip_white_space(rest, i);
        if (i >= rest.size()) break;
        const size_t eq = rest.find('=', i);
        if (eq == std::string_view::npos) break;
        const std::string key = text::trimmed(rest.substr(i, eq - i));
        std::string value;
        bool stop = false;
        if (eq + 1 < rest.size() && rest[eq + 1] == '"') {
          const size_t q = rest.find('"', eq + 2);
          if (q == std::string_view::npos) {
            value = std::string(rest.substr(eq + 2));
            stop = true;
          } else {
            value = std::string(rest.substr(eq + 2, q - eq - 2));
            i = q + 1;
          }
        } else {
          const size_t end = text::find_white_space(rest, eq + 1);
          value = std::string(rest.substr(eq + 1, end == std::string_view::npos ? rest.npos : end - eq - 1));
          i = end == std::string_view::npos ? rest.size() : end;
        }
        if (!key.empty()) args[key] = value;
        if (stop) break;
      }
      calls.push_back(ParsedToolCall{std::string(name), std::move(args)});
    } else if (body.starts_with("<parameter")) {
      json args = parse_parameter_tags(body);
      if (!args.is_object()) continue;
      const json tool = args.contains("name") ? args["name"] : json();
      args.erase("name");
      if (tool.is_string() && is_registered_tool(tool.get<std::string>()) && !args.empty()) {
        calls.push_back(ParsedToolCall{tool.get<std::string>(), std::move(args)});
      }
    }
  }
  return calls;
}

const std::map<std::string_view, std::vector<std::string_view>>& bracket_keys() {
  static const std::map<std::string_view, std::vector<std::string_view>> kKeys = {
      {"edit_file", {"path", "old_string", "new_string", "anchor_start", "anchor_end"}},
      {"write_file", {"path", "content"}},
      {"read_file", {"path", "lines", "offset"}},
      {"count_lines", {"path", "lines", "offset"}},
      {"bash", {"command"}},
      {"compute", {"code", "stdin", "timeout_sec", "network"}},
      {"python", {"code", "stdin", "timeout_sec", "network"}},
      {"list_files", {"path"}},
      {"delete_file", {"path"}},
      {"search_content", {"query", "path"}},
      {"apply_patch", {"path", "patch"}},
      {"multi_edit", {"path", "edits"}},
  };
  return kKeys;
}

std::optional<json> bracket_body_args(std::string_view tag, std::string_view body) {
  const auto it = bracket_keys().find(tag);
  if (it == bracket_keys().end()) return std::nullopt;
  json args = json::object();
  std::string key;
  std::vector<std::string_view> value_lines;
  auto flush = [&] {
    if (key.empty()) return;
    while (!value_lines.empty() && text::is_blank(value_lines.back())) value_lines.pop_back();
    std::string value;
    for (size_t i = 0; i < value_lines.size(); ++i) {
      if (i > 0) value += '\n';
      value.append(value_lines[i]);
    }
    args[key] = value;
  };
  for (auto line : lines_of(body)) {
    std::optional<std::string_view> opened;
    for (auto k : it->second) {
      if (line.starts_with(k) && line.substr(k.size()).starts_with(": ")) {
        opened = k;
        break;
      }
    }
    if (opened) {
      flush();
      key = std::string(*opened);
      value_lines = {line.substr(opened->size() + 2)};
    } else if (!key.empty()) {
      value_lines.push_back(line);
    }
  }
  flush();
  if (args.empty()) return std::nullopt;
  return args;
}

Calls bracket_blocks(std::string_view text) {
  Calls calls;
  size_t pos = 0;
  while (true) {
    const size_t open = text.find('[', pos);
    if (open == std::string_view::npos) break;
    pos = open + 1;
    const size_t close = text.find(']', open + 1);
    if (close == std::string_view::npos || close - (open + 1) > 32) continue;
    const std::string tag = text::trimmed(text.substr(open + 1, close - open - 1));
    if (tag.starts_with("/") || text::contains(tag, "\n") || !is_registered_tool(tag)) continue;
    size_t body_start = close + 1;
    if (body_start < text.size() && text[body_start] == '\n') ++body_start;
    const std::string closing = "[/" + tag + "]";
    const size_t end = text.find(closing, body_start);
    if (end == std::string_view::npos) continue;
    if (auto args = bracket_body_args(tag, text.substr(body_start, end - body_start))) {
      calls.push_back(ParsedToolCall{tag, std::move(*args)});
    }
    pos = end + closing.size();
  }
  return calls;
}

// The tag text after "<" at `open` up to a ">" within 32 bytes, trimmed; nothing otherwise.
std::optional<std::pair<std::string, size_t>> short_tag(std::string_view text, size_t open) {
  const size_t gt = text.find('>', open + 1);
  if (gt == std::string_view::npos || gt - (open + 1) > 32) return std::nullopt;
  return std::make_pair(text::trimmed(text.substr(open + 1, gt - open - 1)), gt + 1);
}

Calls tag_blocks(std::string_view text) {
  Calls calls;
  size_t pos = 0;
  while (true) {
    const size_t open = text.find('<', pos);
    if (open == std::string_view::npos) break;
    pos = open + 1;
    if (open + 1 < text.size() && (text[open + 1] == '/' || text[open + 1] == '!' || text[open + 1] == '?'))
      continue;
    const auto tag = short_tag(text, open);
    if (!tag || tag->first.empty() || text::contains(tag->first, " ") || text::contains(tag->first, "\n") ||
        !is_registered_tool(tag->first)) {
      continue;
    }
    const std::string closing = "</" + tag->first + ">";
    const size_t end = text.find(closing, tag->second);
    if (end == std::string_view::npos) continue;
    const std::string_view body = text.substr(tag->second, end - tag->second);
    json args = json::object();
    size_t i = 0;
    while (true) {
      const size_t inner = body.find('<', i);
      if (inner == std::string_view::npos) break;
      i = inner + 1;
      if (inner + 1 < body.size() && body[inner + 1] == '/') continue;
      const auto key = short_tag(body, inner);
      if (!key) continue;
      const std::string key_close = "</" + key->first + ">";
      const size_t value_end = body.find(key_close, key->second);
      if (value_end == std::string_view::npos) continue;
      if (!key->first.empty())
        args[key->first] = text::trimmed(body.substr(key->second, value_end - key->second));
      i = value_end + key_close.size();
    }
    if (!args.empty()) calls.push_back(ParsedToolCall{tag->first, std::move(args)});
    pos = end + closing.size();
  }
  return calls;
}

}  // namespace

std::vector<ParsedToolCall> parse_tool_calls(std::string_view reply) {
  using Stage = Calls (*)(std::string_view);
  static constexpr std::array<Stage, 11> kStages = {
      closed_blocks, open_segments,       json_fences,      outer_braces,   bash_fences, bash_tags,
      line_forms,    backticked_commands, tool_code_blocks, bracket_blocks, tag_blocks};
  if (text::is_blank(reply)) return {};
  for (Stage stage : kStages) {
    Calls calls = stage(reply);
    if (!calls.empty()) return calls;
  }
  return {};
}

}  // namespace sivo::tools
