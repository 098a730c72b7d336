#include "operator/verify/script_syntax.h"

#include <tree_sitter/api.h>

#include <memory>
#include <vector>

#include "core/text.h"

extern "C" {
const TSLanguage* tree_sitter_javascript(void);
const TSLanguage* tree_sitter_typescript(void);
const TSLanguage* tree_sitter_tsx(void);
}

namespace sivo::operator_::verify {
namespace {

const TSLanguage* language_for(std::string_view file_name) {
  const std::string lower = text::ascii_lower(file_name);
  if (lower.ends_with(".tsx")) return tree_sitter_tsx();
  if (lower.ends_with(".ts") || lower.ends_with(".mts") || lower.ends_with(".cts"))
    return tree_sitter_typescript();
  return tree_sitter_javascript();
}

struct ParserDeleter {
  void operator()(TSParser* p) const { ts_parser_delete(p); }
};
struct TreeDeleter {
  void operator()(TSTree* t) const { ts_tree_delete(t); }
};

// The library's error symbol (the highest symbol number).
bool is_error_node(TSNode node) { return ts_node_symbol(node) == static_cast<TSSymbol>(-1); }

// The nodes that are errors or that the parser had to invent, in document order, at most `most`
// of them; the inside of an error node is not searched.
std::vector<TSNode> error_nodes(TSNode root, size_t most) {
  TSTreeCursor cursor = ts_tree_cursor_new(root);
  std::vector<TSNode> found;
  bool descend = true;
  while (found.size() < most) {
    const TSNode node = ts_tree_cursor_current_node(&cursor);
    if (descend) {
      if (is_error_node(node) || ts_node_is_missing(node)) {
        found.push_back(node);
      } else if (ts_node_has_error(node) && ts_tree_cursor_goto_first_child(&cursor)) {
        continue;
      }
    }
    if (ts_tree_cursor_goto_next_sibling(&cursor)) {
      descend = true;
      continue;
    }
    if (!ts_tree_cursor_goto_parent(&cursor)) break;
    descend = false;
  }
  ts_tree_cursor_delete(&cursor);
  return found;
}

std::string error_message(TSNode node, std::string_view source) {
  if (ts_node_is_missing(node)) return "missing " + std::string(ts_node_type(node));
  const uint32_t start = ts_node_start_byte(node);
  const uint32_t end = std::min<uint32_t>(ts_node_end_byte(node), static_cast<uint32_t>(source.size()));
  std::string_view span = start < end ? source.substr(start, end - start) : std::string_view{};
  const size_t eol = span.find('\n');
  if (eol != std::string_view::npos) span = span.substr(0, eol);
  span = text::trim(span);
  if (span.empty()) return "unexpected end of input";
  return "unexpected " + text::quoted_escaped(text::utf8_prefix_chars(span, 40));
}

// The error at `offset`: its line and that line's text, trailing white space removed.
ScriptSyntaxError error_at(std::string_view source, uint32_t offset, std::string message) {
  ScriptSyntaxError error;
  error.message = std::move(message);
  const std::string_view before = source.substr(0, offset);
  uint64_t line = 1;
  for (const char c : before) line += c == '\n' ? 1 : 0;
  error.line = line;
  const size_t line_start = before.rfind('\n') == std::string_view::npos ? 0 : before.rfind('\n') + 1;
  size_t line_end = source.find('\n', line_start);
  if (line_end == std::string_view::npos) line_end = source.size();
  std::string_view line_text = source.substr(line_start, line_end - line_start);
  while (!line_text.empty() &&
         (line_text.back() == ' ' || line_text.back() == '\t' || line_text.back() == '\r')) {
    line_text.remove_suffix(1);
  }
  error.line_text = std::string(line_text);
  return error;
}

// The first `most` errors of the text; nothing when the parser gave up (its time limit passed,
// or it could not start).
std::optional<std::vector<ScriptSyntaxError>> parse_errors(std::string_view source, std::string_view file_name,
                                                           uint64_t time_limit_micros, size_t most) {
  std::unique_ptr<TSParser, ParserDeleter> parser(ts_parser_new());
  if (!parser || !ts_parser_set_language(parser.get(), language_for(file_name))) return std::nullopt;
  ts_parser_set_timeout_micros(parser.get(), time_limit_micros);
  std::unique_ptr<TSTree, TreeDeleter> tree(
      ts_parser_parse_string(parser.get(), nullptr, source.data(), static_cast<uint32_t>(source.size())));
  if (!tree) return std::nullopt;
  std::vector<ScriptSyntaxError> errors;
  const TSNode root = ts_tree_root_node(tree.get());
  if (!ts_node_has_error(root) || most == 0) return errors;
  for (const TSNode node : error_nodes(root, most)) {
    const uint32_t offset = std::min<uint32_t>(ts_node_start_byte(node), static_cast<uint32_t>(source.size()));
    errors.push_back(error_at(source, offset, error_message(node, source)));
  }
  if (errors.empty()) errors.push_back(error_at(source, 0, "syntax error"));
  return errors;
}

}  // namespace

std::optional<ScriptSyntaxError> first_script_syntax_error(std::string_view source,
                                                           std::string_view file_name,
                                                           uint64_t time_limit_micros) {
  auto errors = parse_errors(source, file_name, time_limit_micros, 1);
  if (!errors || errors->empty()) return std::nullopt;
  return std::move(errors->front());
}

std::vector<ScriptSyntaxError> script_syntax_errors(std::string_view source, std::string_view file_name,
                                                    uint64_t time_limit_micros, size_t most) {
  auto errors = parse_errors(source, file_name, time_limit_micros, most);
  if (!errors) return {ScriptSyntaxError{std::string(kScriptParseGaveUpMessage), 1, ""}};
  return std::move(*errors);
}

}  // namespace sivo::operator_::verify
