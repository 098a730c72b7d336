#include "operator/verify/deterministic_2d.h"

#include <tree_sitter/api.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <memory>
#include <set>

#include "core/code_literal.h"
#include "core/text.h"
#include "operator/text/small_text.h"
#include "operator/verify/page_scripts.h"
#include "operator/verify/page_text.h"
#include "operator/verify/script_syntax.h"
#include "operator/verify/verified_2d.h"

extern "C" const TSLanguage* tree_sitter_javascript(void);

namespace sivo::operator_::verify {
namespace {

using nlohmann::json;

constexpr std::string_view kLabelA = "A strip top-level helper redefinitions";
constexpr std::string_view kLabelB = "B dedupe duplicate top-level plumbing declarations";
constexpr std::string_view kLabelC = "C raw canvas acquire -> getCanvas2D";
constexpr std::string_view kLabelD = "D full-surface clearRect -> clearCanvas";
constexpr std::string_view kLabelE = "E thin RAF bootstrap -> startLoop";
constexpr std::string_view kLabelF = "F raw key listeners -> makeInput";
constexpr std::string_view kLabelG = "G synthesize minimal canonical glue";
constexpr std::string_view kLabelH = "H convert non-canvas getCanvas2D target div -> canvas";

constexpr std::array<std::string_view, 5> kHelpers{"makeInput", "getCanvas2D", "clearCanvas", "startLoop",
                                                   "resetState"};

bool is_helper(std::string_view name) { return std::ranges::find(kHelpers, name) != kHelpers.end(); }

void add_label(std::vector<std::string>& labels, std::string_view label) {
  if (std::ranges::find(labels, label) == labels.end()) labels.emplace_back(label);
}

// ---- the syntax tree -------------------------------------------------------------------------

struct ParserDeleter {
  void operator()(TSParser* p) const { ts_parser_delete(p); }
};
struct TreeDeleter {
  void operator()(TSTree* t) const { ts_tree_delete(t); }
};

// A script parsed without any error; the source is owned so the nodes stay readable.
class Parsed {
 public:
  static std::optional<Parsed> clean(std::string_view source) {
    Parsed p;
    p.source_ = std::string(source);
    p.parser_.reset(ts_parser_new());
    if (!p.parser_ || !ts_parser_set_language(p.parser_.get(), tree_sitter_javascript())) return std::nullopt;
    ts_parser_set_timeout_micros(p.parser_.get(), kScriptParseTimeLimitMicros);
    p.tree_.reset(ts_parser_parse_string(p.parser_.get(), nullptr, p.source_.data(),
                                         static_cast<uint32_t>(p.source_.size())));
    if (!p.tree_ || ts_node_has_error(ts_tree_root_node(p.tree_.get()))) return std::nullopt;
    return p;
  }
  TSNode root() const { return ts_tree_root_node(tree_.get()); }
  std::string_view text(TSNode n) const {
    if (ts_node_is_null(n)) return {};
    const uint32_t a = ts_node_start_byte(n);
    const uint32_t b = ts_node_end_byte(n);
    return std::string_view(source_).substr(a, b - a);
  }
  const std::string& source() const { return source_; }

 private:
  std::string source_;
  std::unique_ptr<TSParser, ParserDeleter> parser_;
  std::unique_ptr<TSTree, TreeDeleter> tree_;
};

std::string_view kind(TSNode n) { return ts_node_is_null(n) ? std::string_view{} : ts_node_type(n); }

TSNode field(TSNode n, const char* name) {
  return ts_node_child_by_field_name(n, name, static_cast<uint32_t>(std::strlen(name)));
}

// Named children without comments.
std::vector<TSNode> named(TSNode n) {
  std::vector<TSNode> out;
  if (ts_node_is_null(n)) return out;
  const uint32_t count = ts_node_named_child_count(n);
  for (uint32_t i = 0; i < count; ++i) {
    const TSNode c = ts_node_named_child(n, i);
    if (kind(c) != "comment") out.push_back(c);
  }
  return out;
}

size_t start_of(TSNode n) { return ts_node_start_byte(n); }
size_t end_of(TSNode n) { return ts_node_end_byte(n); }

bool is_declaration(TSNode n) {
  return kind(n) == "lexical_declaration" || kind(n) == "variable_declaration";
}

std::string declaration_keyword(const Parsed& p, TSNode n) {
  if (kind(n) == "variable_declaration") return "var";
  return std::string(p.text(ts_node_child(n, 0)));
}

std::vector<TSNode> declarators(TSNode n) {
  std::vector<TSNode> out;
  for (TSNode c : named(n))
    if (kind(c) == "variable_declarator") out.push_back(c);
  return out;
}

// The one declarator of a declaration that has exactly one; null otherwise.
std::optional<TSNode> single_declarator(TSNode n) {
  if (!is_declaration(n)) return std::nullopt;
  const auto ds = declarators(n);
  if (ds.size() != 1) return std::nullopt;
  return ds[0];
}

std::string_view bound_identifier(const Parsed& p, TSNode declarator) {
  const TSNode name = field(declarator, "name");
  return kind(name) == "identifier" ? p.text(name) : std::string_view{};
}

bool is_identifier(const Parsed& p, TSNode n, std::string_view name) {
  return kind(n) == "identifier" && p.text(n) == name;
}

// The value of a plain string literal. Only escaped quotes and backslashes are read; a literal
// with any other escape is not taken, so a rewrite never changes what a string says.
std::optional<std::string> string_value(const Parsed& p, TSNode n) {
  if (kind(n) != "string") return std::nullopt;
  const std::string_view t = p.text(n);
  if (t.size() < 2) return std::nullopt;
  std::string out;
  for (size_t i = 1; i + 1 < t.size(); ++i) {
    if (t[i] == '\\') {
      if (i + 2 >= t.size() || std::string_view("'\"\\").find(t[i + 1]) == std::string_view::npos)
        return std::nullopt;
      ++i;
    }
    out += t[i];
  }
  return out;
}

std::vector<TSNode> call_arguments(TSNode call) { return named(field(call, "arguments")); }

// A call of `object.property(...)`.
bool is_member_call(const Parsed& p, TSNode call, std::string_view object, std::string_view property) {
  if (kind(call) != "call_expression") return false;
  const TSNode callee = field(call, "function");
  if (kind(callee) != "member_expression") return false;
  return is_identifier(p, field(callee, "object"), object) && p.text(field(callee, "property")) == property;
}

bool is_plain_call(const Parsed& p, TSNode call, std::string_view name) {
  return kind(call) == "call_expression" && is_identifier(p, field(call, "function"), name);
}

TSNode unparenthesized(TSNode n) {
  while (kind(n) == "parenthesized_expression") {
    const auto inner = named(n);
    if (inner.size() != 1) break;
    n = inner[0];
  }
  return n;
}

std::optional<std::string> canvas_lookup_target(const Parsed& p, TSNode init) {
  if (kind(init) != "call_expression") return std::nullopt;
  const auto args = call_arguments(init);
  if (args.empty()) return std::nullopt;
  const auto value = string_value(p, args[0]);
  if (!value) return std::nullopt;
  if (is_member_call(p, init, "document", "getElementById")) return "#" + *value;
  if (is_member_call(p, init, "document", "querySelector") && value->starts_with("#")) return *value;
  return std::nullopt;
}

bool is_canvas_2d_context_call(const Parsed& p, TSNode init) {
  if (!is_member_call(p, init, "canvas", "getContext")) return false;
  const auto args = call_arguments(init);
  return !args.empty() && string_value(p, args[0]) == "2d";
}

std::string quote_js_string(std::string_view s) { return text::code_string_literal(s, '\''); }

// The expression an expression statement holds, null for any other statement.
TSNode expression_of(TSNode statement) {
  if (kind(statement) != "expression_statement") return TSNode{};
  const auto inner = named(statement);
  return inner.size() == 1 ? inner[0] : TSNode{};
}

bool declares_top_level_name(const Parsed& p, const std::vector<TSNode>& statements, std::string_view name) {
  for (TSNode s : statements) {
    if (kind(s) == "function_declaration" && p.text(field(s, "name")) == name) return true;
    if (is_declaration(s))
      for (TSNode d : declarators(s))
        if (bound_identifier(p, d) == name) return true;
  }
  return false;
}

// requestAnimationFrame(name) as a whole statement; the argument may stand in parentheses.
bool is_frame_request_of(const Parsed& p, TSNode statement, std::string_view name) {
  const TSNode call = expression_of(statement);
  if (!is_plain_call(p, call, "requestAnimationFrame")) return false;
  const auto args = call_arguments(call);
  return args.size() == 1 && is_identifier(p, unparenthesized(args[0]), name);
}

// ---- text edits ------------------------------------------------------------------------------

struct Edit {
  size_t start = 0;
  size_t end = 0;
  std::string text;
  std::string_view label;
};

// Edits in order of their start; one that begins inside the last applied one or reaches past the
// text is dropped.
std::string apply_edits(std::string_view text, std::vector<Edit> edits, std::vector<std::string>& labels) {
  std::stable_sort(edits.begin(), edits.end(),
                   [](const Edit& a, const Edit& b) { return a.start < b.start; });
  std::string out;
  size_t last = 0;
  for (const Edit& e : edits) {
    if (e.start < last || e.end > text.size() || e.end < e.start) continue;
    out.append(text.substr(last, e.start - last));
    out += e.text;
    last = e.end;
    add_label(labels, e.label);
  }
  out.append(text.substr(last));
  return out;
}

// ---- phase 1: helper redefinitions, canvas lookups, thin frame loops, key listeners ---------

bool strip_helper_redefinition(const Parsed& p, TSNode s, std::vector<Edit>& edits) {
  if (kind(s) == "function_declaration") {
    if (!is_helper(p.text(field(s, "name")))) return false;
    edits.push_back({start_of(s), end_of(s), "", kLabelA});
    return true;
  }
  if (is_declaration(s)) {
    std::vector<std::string> kept;
    bool dropped = false;
    for (TSNode d : declarators(s)) {
      if (is_helper(bound_identifier(p, d)))
        dropped = true;
      else
        kept.emplace_back(text::trim(p.text(d)));
    }
    if (!dropped) return false;
    edits.push_back({start_of(s), end_of(s),
                     kept.empty() ? "" : declaration_keyword(p, s) + " " + joined(kept, ", ") + ";",
                     kLabelA});
    return true;
  }
  const TSNode e = expression_of(s);
  if (kind(e) != "assignment_expression") return false;
  const TSNode left = field(e, "left");
  if (kind(left) != "member_expression") return false;
  const TSNode object = field(left, "object");
  if (!(is_identifier(p, object, "window") || is_identifier(p, object, "globalThis"))) return false;
  if (!is_helper(p.text(field(left, "property")))) return false;
  edits.push_back({start_of(s), end_of(s), "", kLabelA});
  return true;
}

// `let canvas = <lookup>` alone: the target; `ctx = canvas.getContext('2d')` alone: "".
std::optional<std::string> single_canvas_lookup(const Parsed& p, TSNode s) {
  const auto d = single_declarator(s);
  if (!d || bound_identifier(p, *d) != "canvas") return std::nullopt;
  return canvas_lookup_target(p, field(*d, "value"));
}
bool single_context_lookup(const Parsed& p, TSNode s) {
  const auto d = single_declarator(s);
  return d && bound_identifier(p, *d) == "ctx" && is_canvas_2d_context_call(p, field(*d, "value"));
}

std::string canvas_pair_line(std::string_view keyword, std::string_view target) {
  return std::string(keyword) + " { canvas, ctx } = getCanvas2D(" + quote_js_string(target) + ");";
}

// A function the statement declares, by name with its body block.
std::optional<std::pair<std::string, TSNode>> declared_function(const Parsed& p, TSNode s) {
  if (kind(s) == "function_declaration")
    return std::pair{std::string(p.text(field(s, "name"))), field(s, "body")};
  const auto d = single_declarator(s);
  if (!d) return std::nullopt;
  const TSNode value = field(*d, "value");
  if (kind(value) != "arrow_function" && kind(value) != "function_expression") return std::nullopt;
  const std::string_view name = bound_identifier(p, *d);
  if (name.empty()) return std::nullopt;
  return std::pair{std::string(name), field(value, "body")};
}

// The identifiers a thin frame loop's body assigns, when the body is one: three to five
// statements that call update(...) and draw(...), hold at most one declaration of dt and
// otherwise only assignments to plain identifiers, ending with requestAnimationFrame(name).
std::optional<std::vector<std::string>> thin_frame_loop(const Parsed& p, TSNode body, std::string_view name) {
  if (kind(body) != "statement_block") return std::nullopt;
  const auto statements = named(body);
  if (statements.size() < 3 || statements.size() > 5) return std::nullopt;
  if (!is_frame_request_of(p, statements.back(), name)) return std::nullopt;
  bool update = false, draw = false;
  int dt = 0;
  std::vector<std::string> assigned;
  for (size_t i = 0; i + 1 < statements.size(); ++i) {
    const TSNode s = statements[i];
    if (const auto d = single_declarator(s); d && bound_identifier(p, *d) == "dt") {
      if (++dt > 1) return std::nullopt;
      continue;
    }
    const TSNode e = expression_of(s);
    if (is_plain_call(p, e, "update")) {
      update = true;
    } else if (is_plain_call(p, e, "draw")) {
      draw = true;
    } else if (kind(e) == "assignment_expression" && kind(field(e, "left")) == "identifier") {
      assigned.emplace_back(p.text(field(e, "left")));
    } else {
      return std::nullopt;
    }
  }
  if (!update || !draw) return std::nullopt;
  return assigned;
}

// The handler of `X.addEventListener(event, handler)` as a whole statement.
std::optional<TSNode> listener_handler(const Parsed& p, TSNode statement, std::string_view event) {
  const TSNode call = expression_of(statement);
  if (kind(call) != "call_expression") return std::nullopt;
  const TSNode callee = field(call, "function");
  if (kind(callee) != "member_expression" || p.text(field(callee, "property")) != "addEventListener")
    return std::nullopt;
  const auto args = call_arguments(call);
  if (args.size() < 2 || string_value(p, args[0]) != event) return std::nullopt;
  return args[1];
}

bool reads_event_code(const Parsed& p, TSNode n) {
  if (kind(n) == "member_expression")
    return kind(field(n, "object")) == "identifier" && p.text(field(n, "property")) == "code";
  if (kind(n) == "binary_expression") {
    const TSNode l = field(n, "left");
    const TSNode r = field(n, "right");
    return reads_event_code(p, l) && kind(r) == "member_expression" &&
           p.text(field(r, "property")) == "key" && p.text(field(n, "operator")) == "||";
  }
  return false;
}

// A handler of one or two statements, each preventDefault() or KEYS[e.code] = down, with at
// least one assignment.
bool is_key_state_handler(const Parsed& p, TSNode handler, std::string_view keys, bool down) {
  if (kind(handler) != "arrow_function" && kind(handler) != "function_expression") return false;
  const TSNode body = field(handler, "body");
  if (kind(body) != "statement_block") return false;
  const auto statements = named(body);
  if (statements.empty() || statements.size() > 2) return false;
  bool assigns = false;
  for (TSNode s : statements) {
    const TSNode e = expression_of(s);
    if (kind(e) == "call_expression") {
      const TSNode callee = field(e, "function");
      if (kind(callee) != "member_expression" || p.text(field(callee, "property")) != "preventDefault" ||
          !call_arguments(e).empty())
        return false;
      continue;
    }
    if (kind(e) != "assignment_expression") return false;
    const TSNode left = field(e, "left");
    if (kind(left) != "subscript_expression" || !is_identifier(p, field(left, "object"), keys) ||
        !reads_event_code(p, field(left, "index")))
      return false;
    if (kind(field(e, "right")) != (down ? "true" : "false")) return false;
    assigns = true;
  }
  return assigns;
}

bool is_empty_keys_object(const Parsed& p, TSNode value) {
  if (kind(value) == "object") return named(value).empty();
  if (!is_member_call(p, value, "Object", "create")) return false;
  const auto args = call_arguments(value);
  return args.size() == 1 && kind(args[0]) == "null";
}

void phase_helpers_and_plumbing(const Parsed& p, std::vector<Edit>& edits) {
  const auto statements = named(p.root());
  const size_t n = statements.size();
  std::vector<bool> consumed(n, false);
  for (size_t i = 0; i < n; ++i) consumed[i] = strip_helper_redefinition(p, statements[i], edits);

  const bool has_update_and_draw =
      declares_top_level_name(p, statements, "update") && declares_top_level_name(p, statements, "draw");
  const bool declares_input = declares_top_level_name(p, statements, "input");
  const bool calls_make_input = contains(p.source(), "makeInput(");

  for (size_t i = 0; i < n; ++i) {
    if (consumed[i]) continue;
    const TSNode s = statements[i];
    // One declaration of both: `const canvas = document.getElementById(...), ctx = canvas.getContext('2d');`
    if (is_declaration(s)) {
      const auto ds = declarators(s);
      if (ds.size() == 2 && bound_identifier(p, ds[0]) == "canvas" && bound_identifier(p, ds[1]) == "ctx") {
        const auto target = canvas_lookup_target(p, field(ds[0], "value"));
        if (target && is_canvas_2d_context_call(p, field(ds[1], "value"))) {
          edits.push_back(
              {start_of(s), end_of(s), canvas_pair_line(declaration_keyword(p, s), *target), kLabelC});
          consumed[i] = true;
          continue;
        }
      }
    }
    // Two declarations in a row, the canvas then its 2D context.
    if (i + 1 < n && !consumed[i + 1]) {
      if (const auto target = single_canvas_lookup(p, s);
          target && single_context_lookup(p, statements[i + 1])) {
        const std::string a = declaration_keyword(p, s);
        const std::string b = declaration_keyword(p, statements[i + 1]);
        const std::string keyword = (a == "let" || b == "let")       ? "let"
                                    : (a == "const" && b == "const") ? "const"
                                                                     : "var";
        edits.push_back(
            {start_of(s), end_of(statements[i + 1]), canvas_pair_line(keyword, *target), kLabelC});
        consumed[i] = consumed[i + 1] = true;
        continue;
      }
    }
    // A thin frame loop and its first frame request.
    if (has_update_and_draw && i + 1 < n && !consumed[i + 1]) {
      if (const auto fn = declared_function(p, s);
          fn && is_frame_request_of(p, statements[i + 1], fn->first)) {
        if (const auto assigned = thin_frame_loop(p, fn->second, fn->first)) {
          size_t first = i;
          if (i > 0 && !consumed[i - 1]) {
            const auto d = single_declarator(statements[i - 1]);
            if (d && std::ranges::find(*assigned, bound_identifier(p, *d)) != assigned->end() &&
                kind(field(*d, "value")) == "number" && p.text(field(*d, "value")) == "0")
              first = i - 1;
          }
          edits.push_back({start_of(statements[first]), end_of(statements[i + 1]),
                           "const loop = startLoop({ ctx, update, draw });", kLabelE});
          for (size_t k = first; k <= i + 1; ++k) consumed[k] = true;
          continue;
        }
      }
    }
    // A keys object filled by its own keydown and keyup listeners.
    if (declares_input == calls_make_input) {
      const auto d = single_declarator(s);
      const std::string_view keys = d ? bound_identifier(p, *d) : std::string_view{};
      if (!keys.empty() && is_empty_keys_object(p, field(*d, "value"))) {
        std::optional<size_t> down, up;
        for (size_t k = i + 1; k < n && (!down || !up); ++k) {
          if (!down && listener_handler(p, statements[k], "keydown")) down = k;
          if (!up && listener_handler(p, statements[k], "keyup")) up = k;
        }
        if (down && up &&
            is_key_state_handler(p, *listener_handler(p, statements[*down], "keydown"), keys, true) &&
            is_key_state_handler(p, *listener_handler(p, statements[*up], "keyup"), keys, false)) {
          // The keys object becomes the helper's map and its two listeners go; whatever stands
          // between them is the game's own code and stays.
          const std::string alias = "const " + std::string(keys) + " = input.keys;";
          edits.push_back(
              {start_of(s), end_of(s),
               declares_input && calls_make_input ? alias : "const input = makeInput();\n" + alias, kLabelF});
          for (const size_t k : {*down, *up}) {
            if (consumed[k]) continue;
            edits.push_back({start_of(statements[k]), end_of(statements[k]), "", kLabelF});
            consumed[k] = true;
          }
          consumed[i] = true;
        }
      }
    }
  }
}

// ---- phase 2: plumbing declared twice across the page ----------------------------------------

bool binds_canvas_ctx_pattern(const Parsed& p, TSNode name) {
  if (kind(name) != "object_pattern") return false;
  const auto parts = named(name);
  if (parts.size() != 2) return false;
  std::set<std::string_view> names;
  for (TSNode part : parts) {
    if (kind(part) != "shorthand_property_identifier_pattern") return false;
    names.insert(p.text(part));
  }
  return names == std::set<std::string_view>{"canvas", "ctx"};
}

void phase_dedupe(const Parsed& p, PlumbingDeclarationsSeen& seen, std::vector<Edit>& edits) {
  for (TSNode s : named(p.root())) {
    const auto d = single_declarator(s);
    if (!d) continue;
    const TSNode name = field(*d, "name");
    const TSNode value = field(*d, "value");
    const std::string_view id = bound_identifier(p, *d);
    bool* flag = nullptr;
    bool also_covered_by_pair = false;
    if (binds_canvas_ctx_pattern(p, name) && is_plain_call(p, value, "getCanvas2D")) {
      flag = &seen.canvas_ctx_pair;
    } else if (id == "input" && is_plain_call(p, value, "makeInput")) {
      flag = &seen.input;
    } else if (id == "loop" && is_plain_call(p, value, "startLoop")) {
      flag = &seen.loop;
    } else if (id == "restartBtn" && (is_member_call(p, value, "document", "getElementById") ||
                                      is_member_call(p, value, "document", "querySelector"))) {
      const auto args = call_arguments(value);
      const auto s0 = args.empty() ? std::nullopt : string_value(p, args[0]);
      if (s0 && contains(text::ascii_lower(*s0), "restart")) flag = &seen.restart_btn;
    } else if (id == "canvas" && canvas_lookup_target(p, value)) {
      flag = &seen.canvas;
      also_covered_by_pair = true;
    } else if (id == "ctx" && is_canvas_2d_context_call(p, value)) {
      flag = &seen.ctx;
      also_covered_by_pair = true;
    }
    if (!flag) continue;
    if (*flag || (also_covered_by_pair && seen.canvas_ctx_pair))
      edits.push_back({start_of(s), end_of(s), "", kLabelB});
    else
      *flag = true;
  }
}

// ---- phase 3: full-surface clearing ----------------------------------------------------------

bool reads_dimension(const Parsed& p, TSNode n, std::string_view name, std::string_view short_name) {
  if (kind(n) == "member_expression") return p.text(field(n, "property")) == name;
  if (kind(n) == "identifier") {
    const std::string lower = text::ascii_lower(p.text(n));
    return lower == short_name || contains(lower, name);
  }
  return false;
}

void collect_full_clears(const Parsed& p, TSNode n, std::vector<Edit>& edits) {
  if (kind(n) == "expression_statement") {
    const TSNode call = expression_of(n);
    if (is_member_call(p, call, "ctx", "clearRect")) {
      const auto args = call_arguments(call);
      if (args.size() == 4 && kind(args[0]) == "number" && p.text(args[0]) == "0" &&
          kind(args[1]) == "number" && p.text(args[1]) == "0" && reads_dimension(p, args[2], "width", "w") &&
          reads_dimension(p, args[3], "height", "h")) {
        edits.push_back({start_of(call), end_of(call), "clearCanvas(ctx, canvas)", kLabelD});
        return;
      }
    }
  }
  for (TSNode c : named(n)) collect_full_clears(p, c, edits);
}

// ---- phase 4: the glue a game of its own state functions lacks -------------------------------

std::optional<std::string> first_canvas_target_in(const Parsed& p, TSNode n) {
  if (is_plain_call(p, n, "getCanvas2D")) {
    const auto args = call_arguments(n);
    if (!args.empty())
      if (auto v = string_value(p, args[0])) return v;
  }
  for (TSNode c : named(n))
    if (auto v = first_canvas_target_in(p, c)) return v;
  return std::nullopt;
}

std::string synthesize_glue(const Parsed& p, const PageElementIds& ids, std::vector<std::string>& labels) {
  const auto statements = named(p.root());
  std::set<std::string> functions;
  std::set<std::string> declared;
  for (TSNode s : statements) {
    if (kind(s) == "function_declaration") {
      functions.emplace(p.text(field(s, "name")));
      declared.emplace(p.text(field(s, "name")));
    }
    if (is_declaration(s))
      for (TSNode d : declarators(s)) {
        const TSNode name = field(d, "name");
        if (kind(name) == "identifier") declared.emplace(p.text(name));
        if (kind(name) == "object_pattern")
          for (TSNode part : named(name))
            if (kind(part) == "shorthand_property_identifier_pattern") declared.emplace(p.text(part));
      }
  }
  const std::string& text = p.source();
  for (std::string_view f : {"createState", "assignState", "update", "draw"})
    if (!functions.contains(std::string(f))) return text;

  const bool uses_input = contains(text, "makeInput(");
  const bool uses_canvas = contains(text, "getCanvas2D(");
  const bool uses_loop = contains(text, "startLoop(");
  const bool uses_reset = contains(text, "resetState(");
  const bool restart_wired =
      contains(text, "restart") && (contains(text, "onclick") || contains(text, "addEventListener('click'") ||
                                    contains(text, "addEventListener(\"click\""));
  std::optional<std::string> target;
  for (TSNode s : statements)
    if ((target = first_canvas_target_in(p, s))) break;

  std::vector<std::string> lines;
  if (!uses_input && !declared.contains("input")) lines.emplace_back("const input = makeInput();");
  if (!target) {
    if (ids.canvas_ids.size() == 1)
      target = "#" + ids.canvas_ids[0];
    else if (ids.canvas_ids.empty() && ids.div_ids.size() == 1)
      target = "#" + ids.div_ids[0];
  }
  if (!uses_canvas && !declared.contains("canvas") && !declared.contains("ctx") && target) {
    lines.push_back(canvas_pair_line("const", *target));
    declared.insert({"canvas", "ctx"});
  }
  if (declared.contains("ctx") && !uses_loop && !declared.contains("loop")) {
    lines.emplace_back("const loop = startLoop({ ctx, update, draw });");
    declared.insert("loop");
  }
  if (!uses_reset && !restart_wired && declared.contains("loop") && !declared.contains("restartBtn")) {
    std::optional<std::string> restart;
    for (const auto& id : ids.restart_ids) {
      const std::string lower = text::ascii_lower(id);
      if (lower == "restart" || lower == "restartbtn") {
        restart = id;
        break;
      }
    }
    if (!restart && !ids.restart_ids.empty()) restart = ids.restart_ids[0];
    if (restart) {
      lines.push_back("const restartBtn = document.getElementById(" + quote_js_string(*restart) + ");");
      lines.emplace_back(
          "if (restartBtn) restartBtn.onclick = () => resetState(createState, assignState, loop);");
    }
  }
  if (lines.empty()) return text;
  std::string out = text;
  if (!out.ends_with('\n')) out += '\n';
  for (const auto& l : lines) out += l + "\n";
  add_label(labels, kLabelG);
  return out;
}

// ---- tags ------------------------------------------------------------------------------------

std::string read_tag_name(std::string_view tag) {
  std::string name;
  for (size_t i = 1; i < tag.size(); ++i) {
    const char c = tag[i];
    if (std::isspace(static_cast<unsigned char>(c)) || c == '/' || c == '>') break;
    name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return name;
}

// The value after the first ` name=` of the tag (case as written).
std::optional<std::string> read_attribute_value(std::string_view tag, std::string_view name) {
  const std::string lower = text::ascii_lower(tag);
  size_t at = std::string::npos;
  for (size_t from = 0; (at = lower.find(std::string(name) + "=", from)) != std::string::npos; from = at + 1)
    if (at > 0 && std::isspace(static_cast<unsigned char>(lower[at - 1]))) break;
  if (at == std::string::npos) return std::nullopt;
  size_t i = at + name.size() + 1;
  if (i >= tag.size()) return std::nullopt;
  if (tag[i] == '"' || tag[i] == '\'') {
    const size_t close = tag.find(tag[i], i + 1);
    if (close == std::string_view::npos) return std::nullopt;
    return std::string(tag.substr(i + 1, close - i - 1));
  }
  size_t e = i;
  while (e < tag.size() && !std::isspace(static_cast<unsigned char>(tag[e])) && tag[e] != '>') ++e;
  return std::string(tag.substr(i, e - i));
}

// The digits after `name:` in the style attribute (a property of that exact name, so "max-width"
// is not a width).
std::optional<std::string> read_style_length(std::string_view tag, std::string_view name) {
  const auto style = read_attribute_value(tag, "style");
  if (!style) return std::nullopt;
  const std::string lower = text::ascii_lower(*style);
  for (size_t at = lower.find(std::string(name) + ":"); at != std::string::npos;
       at = lower.find(std::string(name) + ":", at + 1)) {
    if (at > 0 && lower[at - 1] != ';' && !std::isspace(static_cast<unsigned char>(lower[at - 1]))) continue;
    size_t i = at + name.size() + 1;
    while (i < lower.size() && std::isspace(static_cast<unsigned char>(lower[i]))) ++i;
    size_t e = i;
    while (e < lower.size() && std::isdigit(static_cast<unsigned char>(lower[e]))) ++e;
    if (e > i) return lower.substr(i, e - i);
  }
  return std::nullopt;
}

void insert_sorted_unique(std::vector<std::string>& list, std::string value) {
  const auto at = std::ranges::lower_bound(list, value);
  if (at == list.end() || *at != value) list.insert(at, std::move(value));
}

bool is_plain_id(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == ':' || c == '_';
  });
}

// The div of this id turned into a canvas with the div's attributes, its size and its content.
std::optional<std::string> div_to_canvas(std::string_view page, std::string_view id) {
  const std::string lower = text::ascii_lower(page);
  for (size_t open = lower.find("<div"); open != std::string::npos; open = lower.find("<div", open + 1)) {
    const auto end = find_tag_end(page, open);
    if (!end) return std::nullopt;
    const std::string_view tag = page.substr(open, *end + 1 - open);
    if (read_tag_name(tag) != "div" || read_attribute_value(tag, "id") != id) continue;
    int depth = 1;
    size_t pos = *end + 1;
    size_t close = std::string::npos;
    while (depth > 0) {
      const size_t next_open = lower.find("<div", pos);
      const size_t next_close = lower.find("</div>", pos);
      if (next_close == std::string::npos) return std::nullopt;
      if (next_open != std::string::npos && next_open < next_close) {
        ++depth;
        pos = next_open + 4;
      } else {
        if (--depth == 0) close = next_close;
        pos = next_close + 6;
      }
    }
    std::string attributes(tag.substr(4, tag.size() - 5));
    while (!attributes.empty() && attributes.back() == '/') attributes.pop_back();
    const std::string tag_lower = text::ascii_lower(tag);
    std::string element = "<canvas" + attributes;
    const auto width = read_attribute_value(tag, "width") ? read_attribute_value(tag, "width")
                                                          : read_style_length(tag, "width");
    if (width && !contains(tag_lower, " width=")) element += " width=\"" + *width + "\"";
    const auto height = read_attribute_value(tag, "height") ? read_attribute_value(tag, "height")
                                                            : read_style_length(tag, "height");
    if (height && !contains(tag_lower, " height=")) element += " height=\"" + *height + "\"";
    element += ">" + std::string(page.substr(*end + 1, close - *end - 1)) + "</canvas>";
    std::string out(page.substr(0, open));
    out += element;
    out.append(page.substr(close + 6));
    return out;
  }
  return std::nullopt;
}

std::string canvas_divs_to_canvases(std::string page, std::vector<std::string>& labels) {
  std::vector<std::string> wanted;
  for (const auto& script : collect_page_scripts(page)) {
    const auto parsed = Parsed::clean(script.body);
    if (!parsed) continue;
    for (TSNode s : named(parsed->root())) {
      auto target = first_canvas_target_in(*parsed, s);
      if (!target) continue;
      std::string id = target->starts_with("#") ? target->substr(1) : *target;
      if (!is_plain_id(id)) continue;
      if (std::ranges::find(wanted, id) == wanted.end()) wanted.push_back(std::move(id));
    }
  }
  for (const auto& id : wanted) {
    if (auto converted = div_to_canvas(page, id)) {
      page = std::move(*converted);
      add_label(labels, kLabelH);
    }
  }
  return page;
}

}  // namespace

std::vector<PageScript> collect_page_scripts(std::string_view page) {
  // Only code is read: a data block (JSON, an import map) would never parse as a script, and
  // every repair of its page would be reverted.
  std::vector<PageScript> out;
  for (const auto& element : read_page_scripts(page, ScriptElements::inline_code)) {
    PageScript script;
    script.open_tag = std::string(element.open_tag);
    script.body = std::string(element.body);
    script.tag_start = element.tag_start;
    script.body_start = element.body_start;
    script.body_end = element.body_end;
    script.line = element.line;
    script.module = element.module;
    script.repairable = text::ascii_lower(script_tag_attribute(element.open_tag, "id").value_or("")) !=
                        "sivoverified2dgameprimitives";
    out.push_back(std::move(script));
  }
  return out;
}

std::optional<std::string> first_inline_script_parse_failure(std::string_view page) {
  for (const auto& script : collect_page_scripts(page)) {
    const auto error = first_script_syntax_error(script.body, script.module ? "inline.mjs" : "inline.js");
    if (!error) continue;
    return "inline script near artifact line " + std::to_string(script.line) +
           " failed tree-sitter parse: " + error->message;
  }
  return std::nullopt;
}

PageElementIds collect_page_element_ids(std::string_view page) {
  PageElementIds ids;
  size_t pos = page.find('<');
  while (pos != std::string_view::npos) {
    if (page.substr(pos).starts_with("<!--")) {
      const size_t end = page.find("-->", pos + 4);
      if (end == std::string_view::npos) break;
      pos = page.find('<', end + 3);
      continue;
    }
    if (page.substr(pos).starts_with("<!") || page.substr(pos).starts_with("</")) {
      pos = page.find('<', pos + 2);
      continue;
    }
    const auto end = find_tag_end(page, pos);
    if (!end) break;
    const std::string_view tag = page.substr(pos, *end + 1 - pos);
    const std::string name = read_tag_name(tag);
    if (auto id = read_attribute_value(tag, "id"); id && !id->empty()) {
      const std::string lower = text::ascii_lower(*id);
      if (name == "canvas") insert_sorted_unique(ids.canvas_ids, *id);
      if (name == "div") insert_sorted_unique(ids.div_ids, *id);
      if (((name == "button" || name == "a" || name == "input") && contains(lower, "restart")) ||
          lower == "restart" || lower == "restartbtn")
        insert_sorted_unique(ids.restart_ids, *id);
    }
    pos = page.find('<', *end + 1);
  }
  return ids;
}

ScriptRepairOutcome repair_2d_script(std::string_view script, bool /*module*/, const PageElementIds& ids,
                                     PlumbingDeclarationsSeen& seen) {
  // One grammar reads classic scripts and modules alike; each phase reads the text the earlier
  // phases left and is skipped when that text does not parse.
  ScriptRepairOutcome out{std::string(script), {}};
  if (const auto p = Parsed::clean(out.text)) {
    std::vector<Edit> edits;
    phase_helpers_and_plumbing(*p, edits);
    out.text = apply_edits(p->source(), std::move(edits), out.labels);
  }
  if (const auto p = Parsed::clean(out.text)) {
    std::vector<Edit> edits;
    phase_dedupe(*p, seen, edits);
    out.text = apply_edits(p->source(), std::move(edits), out.labels);
  }
  if (const auto p = Parsed::clean(out.text)) {
    std::vector<Edit> edits;
    collect_full_clears(*p, p->root(), edits);
    out.text = apply_edits(p->source(), std::move(edits), out.labels);
  }
  if (const auto p = Parsed::clean(out.text)) out.text = synthesize_glue(*p, ids, out.labels);
  return out;
}

Deterministic2DRepair deterministic_2d_repair(std::string_view page,
                                              const std::optional<std::string>& issue_before) {
  const PageElementIds ids = collect_page_element_ids(page);
  PlumbingDeclarationsSeen seen;
  std::vector<std::string> labels;
  std::string rebuilt;
  size_t copied = 0;
  bool scripts_changed = false;
  for (const auto& script : collect_page_scripts(page)) {
    if (!script.repairable) continue;
    ScriptRepairOutcome repaired = repair_2d_script(script.body, script.module, ids, seen);
    for (const auto& l : repaired.labels) add_label(labels, l);
    if (repaired.text == script.body) continue;
    scripts_changed = true;
    rebuilt.append(page.substr(copied, script.body_start - copied));
    rebuilt += repaired.text;
    copied = script.body_end;
  }
  rebuilt.append(page.substr(copied));
  const std::string before_h = rebuilt;
  rebuilt = canvas_divs_to_canvases(std::move(rebuilt), labels);
  Deterministic2DRepair out;
  if (!scripts_changed && rebuilt == before_h) return out;

  std::optional<std::string> reason;
  if (const auto parse = first_inline_script_parse_failure(rebuilt)) {
    reason = "reverted deterministic 2D repair because post-repair tree-sitter parsing failed: " + *parse;
  } else if (const auto issue = verified_2d_composition_issue(rebuilt)) {
    reason = issue_before
                 ? "reverted deterministic 2D repair because composition still failed after repair; "
                   "keeping original failure: " +
                       *issue_before + " (post-repair: " + *issue + ")"
                 : "reverted deterministic 2D repair because composition failed after repair: " + *issue;
  }
  out.trace = {{"type", "op_trace"},
               {"scope", "verified_2d_detrepair"},
               {"changed", !reason},
               {"reverted", reason.has_value()},
               {"transforms", labels}};
  if (!reason) {
    out.text = std::move(rebuilt);
    out.note = "verified 2D deterministic repair (" + joined(labels, ", ") + ")";
    return out;
  }
  out.note = "verified 2D deterministic repair reverted";
  out.trace["reason"] = *reason;
  out.trace["original_issue"] = issue_before ? json(*issue_before) : json(nullptr);
  return out;
}

}  // namespace sivo::operator_::verify
