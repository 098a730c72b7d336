#include "operator/verify/region_edit.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <set>

#include "core/json.h"
#include "core/text.h"
#include "operator/text/small_text.h"
#include "operator/verify/page_scripts.h"

namespace sivo::operator_::verify {

using nlohmann::json;

namespace {

bool is_boundary(std::string_view text, size_t pos) {
  if (pos == 0 || pos >= text.size()) return true;
  return (static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80;
}

bool is_ident(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

size_t line_start_of(std::string_view text, size_t line) {
  if (line <= 1) return 0;
  size_t seen = 1;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && ++seen == line) return i + 1;
  }
  return text.size();
}

// The normalised line endings of a model's text.
std::string normalize_newlines(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < in.size() && in[i + 1] == '\n') ++i;
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

// The closing brace that matches the first "{" at or after `from`, skipping strings, template
// texts and comments; npos when unmatched.
size_t matching_brace_end(std::string_view text, size_t from) {
  return closing_bracket_end(text, from, '{', '}', true);
}

bool starts_declaration(std::string_view line) {
  for (std::string_view w : {"function ", "async function ", "class ", "const ", "let ", "var "})
    if (line.starts_with(w)) return true;
  return false;
}

}  // namespace

size_t line_number_at_offset(std::string_view text, size_t offset) {
  offset = std::min(offset, text.size());
  return 1 +
         static_cast<size_t>(std::count(text.begin(), text.begin() + static_cast<ptrdiff_t>(offset), '\n'));
}

std::pair<size_t, size_t> line_window(std::string_view text, size_t line, size_t n) {
  const size_t first = line > n ? line - n : 1;
  return {line_start_of(text, first), line_start_of(text, line + n)};
}

std::optional<std::pair<size_t, size_t>> top_level_declaration_at(std::string_view text, size_t offset) {
  // Declarations start a line at the script's own indentation: the least indentation of a
  // declaration line before the offset.
  std::optional<std::pair<size_t, size_t>> found;
  size_t pos = 0;
  size_t best_indent = std::string_view::npos;
  while (pos < text.size() && pos <= offset) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    const std::string_view line = text.substr(pos, eol - pos);
    size_t indent = 0;
    while (indent < line.size() && (line[indent] == ' ' || line[indent] == '\t')) ++indent;
    if (starts_declaration(line.substr(indent)) && indent <= best_indent) {
      size_t end = std::string_view::npos;
      const std::string_view rest = line.substr(indent);
      const size_t brace = rest.find('{');
      const size_t semi = rest.find(';');
      if (brace != std::string_view::npos && (semi == std::string_view::npos || brace < semi))
        end = matching_brace_end(text, pos + indent);
      else
        end = eol;
      if (end != std::string_view::npos) {
        size_t stop = text.find('\n', end);
        stop = stop == std::string_view::npos ? text.size() : stop + 1;
        if (offset >= pos && offset < stop) {
          found = std::pair{pos, stop};
          best_indent = indent;
        }
      }
    }
    pos = eol + 1;
  }
  return found;
}

std::optional<FailureRegion> make_region(std::string_view text, std::string_view path, std::string label,
                                         size_t start, size_t end, std::string_view message) {
  if (start > end || end > text.size() || !is_boundary(text, start) || !is_boundary(text, end))
    return std::nullopt;
  FailureRegion r;
  r.path = std::string(path);
  r.label = std::move(label);
  r.text = std::string(text.substr(start, end - start));
  r.message = std::string(message);
  r.start = start;
  r.end = end;
  r.start_line = line_number_at_offset(text, start);
  r.end_line = line_number_at_offset(text, end);
  return r;
}

bool is_gameplay_failure_message(std::string_view failure) {
  const std::string lower = text::ascii_lower(failure);
  return contains_any(lower, {"setpositions",
                              "triggerplayerattack",
                              "interactive element",
                              "dead control",
                              "visible_control_no_effect",
                              "control_unclickable",
                              "controls_no_effect",
                              "input_liveness_unverified",
                              "canvas_blank",
                              "runtime_js_error",
                              "self_test_failed",
                              "contract_action_no_transition",
                              "canvas renders blank",
                              "no response to input",
                              "game loop not running",
                              "game_not_sustained_playable",
                              "instant_terminal",
                              "sustained_motion_static",
                              "stuck on game-over",
                              "declared-control-has-effect",
                              "controls not wired to real input",
                              "asymmetric behavior",
                              "state-invariance",
                              "meaningful transition",
                              "no meaningful change",
                              "attack",
                              "health",
                              "hp",
                              "enemy",
                              "autonomous",
                              "terminal",
                              "win/lose",
                              "transition",
                              "self-test failed",
                              "__sivoselftest",
                              "missing state properties",
                              "state properties"});
}

std::optional<std::string> symbol_from_error_message(std::string_view failure) {
  for (std::string_view marker : {" is not defined", " is not a function"}) {
    const size_t at = failure.find(marker);
    if (at == std::string_view::npos) continue;
    size_t b = at;
    while (b > 0 && (is_ident(failure[b - 1]) || failure[b - 1] == '.')) --b;
    std::string_view run = failure.substr(b, at - b);
    const size_t dot = run.rfind('.');
    if (dot != std::string_view::npos) run = run.substr(dot + 1);
    run = text::trim(run);
    if (!run.empty()) return std::string(run);
  }
  const size_t at = failure.find("reading '");
  if (at != std::string_view::npos) {
    const size_t from = at + 9;
    const size_t close = failure.find('\'', from);
    if (close != std::string_view::npos) {
      const std::string_view name = text::trim(failure.substr(from, close - from));
      if (!name.empty()) return std::string(name);
    }
  }
  return std::nullopt;
}

std::optional<size_t> line_number_from_message(std::string_view failure) {
  const std::string lower = text::ascii_lower(failure);
  // The digits after `from`, a 0 read as line 1; none when no digit follows.
  auto digits_at = [&](size_t from) -> std::optional<size_t> {
    size_t n = 0, i = from;
    for (; i < lower.size() && std::isdigit(static_cast<unsigned char>(lower[i])); ++i)
      n = std::min<size_t>(n * 10 + static_cast<size_t>(lower[i] - '0'), SIZE_MAX / 10);
    if (i == from) return std::nullopt;
    return std::max<size_t>(n, 1);
  };
  if (const size_t at = lower.find("line "); at != std::string::npos)
    if (auto n = digits_at(at + 5)) return n;
  // A location written "file.js:12:5": the first digits standing between two colons.
  for (size_t at = lower.find(':'); at != std::string::npos; at = lower.find(':', at + 1)) {
    size_t end = at + 1;
    while (end < lower.size() && std::isdigit(static_cast<unsigned char>(lower[end]))) ++end;
    if (end > at + 1 && end < lower.size() && lower[end] == ':') return digits_at(at + 1);
  }
  return std::nullopt;
}

namespace {

struct GameplayKind {
  std::string_view label;
  std::vector<std::string_view> anchors;
};

std::optional<GameplayKind> gameplay_kind(std::string_view lower) {
  if (contains(lower, "autonomous") || contains(lower, "player health never dropped") ||
      (contains(lower, "enemy") && contains(lower, "attack") && contains(lower, "no user input")))
    return GameplayKind{"gameplay-enemy-ai",
                        {"function updateEnemy", "function enemyAI", "function updateAI",
                         "function updateGame", "function gameLoop", "function animate", "function update(",
                         "const updateEnemy", "const enemyAI", "const updateGame", "const gameLoop",
                         "const animate", "enemyAttack", "enemy.attack", "requestAnimationFrame"}};
  if (contains_any(lower, {"game_not_sustained_playable", "sustained_motion_static", "time_to_static_ms"}))
    return GameplayKind{
        "gameplay-loop-timing",
        {"function updateGame", "function gameLoop", "function loop", "function update(", "function animate",
         "const updateGame", "const gameLoop", "const loop", "const update", "const animate",
         "requestAnimationFrame", "speed", "velocity", "tick", "interval", "gameOver"}};
  if (contains_any(lower, {"terminal", "win/lose", "ko"}))
    return GameplayKind{
        "gameplay-terminal",
        {"function checkWin", "function checkGameOver", "function endGame", "function updateGame",
         "function gameLoop", "function animate", "phase = 'win'", "phase = \"win\"",
         "gameState.phase = 'win'", "gameState.phase = \"win\"", "game over", "winner"}};
  if (contains_any(lower,
                   {"triggerplayerattack", "enemy hp", "enemy health", "health unchanged", "hp unchanged"}))
    return GameplayKind{
        "gameplay-combat",
        {"function triggerPlayerAttack", "function playerAttack", "function handleAttack",
         "function performAttack", "function checkHit", "function attack", "const triggerPlayerAttack",
         "const playerAttack", "const handleAttack", "const checkHit",
         "enemy.health -=", "enemy.hp -=", "gameState.enemy.health -=", "gameState.enemy.hp -="}};
  return std::nullopt;
}

// The behaviour-contract block: from the start of the line that holds the first
// "window.__sivoState" (else "__sivoState") to the end of the line that holds the brace closing
// the first "{" after the first "window.__sivoActions" from there; none without either hook or
// the brace.
std::optional<std::pair<size_t, size_t>> find_contract_block(std::string_view source) {
  size_t at = source.find("window.__sivoState");
  if (at == std::string_view::npos) at = source.find("__sivoState");
  if (at == std::string_view::npos) return std::nullopt;
  size_t ls = source.rfind('\n', at);
  ls = ls == std::string_view::npos ? 0 : ls + 1;
  const size_t actions = source.find("window.__sivoActions", ls);
  if (actions == std::string_view::npos) return std::nullopt;
  const size_t brace_end = matching_brace_end(source, actions);
  if (brace_end == std::string_view::npos) return std::nullopt;
  size_t nl = source.find('\n', brace_end - 1);
  nl = nl == std::string_view::npos ? source.size() : nl + 1;
  return std::pair{ls, nl};
}

}  // namespace

FailureRegion locate_failure_region(std::string_view source, std::string_view path,
                                    std::string_view failure) {
  const std::string lower = text::ascii_lower(failure);
  std::string label = "failure-window";
  const std::optional<size_t> message_line = line_number_from_message(failure);
  std::optional<size_t> position;
  const auto contract = find_contract_block(source);
  const bool gameplay = is_gameplay_failure_message(failure);
  if (gameplay) {
    if (auto kind = gameplay_kind(lower)) {
      for (auto anchor : kind->anchors) {
        for (size_t at = source.find(anchor); at != std::string_view::npos;
             at = source.find(anchor, at + 1)) {
          if (contract && at >= contract->first && at < contract->second) continue;
          position = at;
          break;
        }
        if (position) {
          label = std::string(kind->label);
          break;
        }
      }
    }
  }
  const bool has_hooks = contains(source, "window.__sivoState") && contains(source, "window.__sivoActions");
  if (!position && (contains_any(lower, {"__sivostate", "__sivoactions", "behavior", "contract"}) ||
                    (gameplay && has_hooks))) {
    label = "behavior-contract";
    size_t at = source.find("window.__sivoState");
    if (at == std::string_view::npos) at = source.find("__sivoState");
    if (at != std::string_view::npos) position = at;
  }
  if (!position) {
    if (auto name = symbol_from_error_message(failure)) {
      label = "symbol-" + *name;
      for (const std::string& form : {"function " + *name, "class " + *name, "const " + *name, "let " + *name,
                                      "var " + *name, *name + "(", "." + *name}) {
        const size_t at = source.find(form);
        if (at != std::string_view::npos) {
          position = at;
          break;
        }
      }
    }
  }
  std::pair<size_t, size_t> range;
  if (!position && message_line) position = line_start_of(source, *message_line);
  if (!position) {
    const size_t lines = line_number_at_offset(source, source.size());
    range = line_window(source, std::max<size_t>(1, lines / 2), 120);
  } else if (label == "behavior-contract" && contract) {
    range = *contract;
  } else if (auto decl = top_level_declaration_at(source, *position)) {
    range = *decl;
  } else {
    range = line_window(source, line_number_at_offset(source, *position), 90);
  }
  return *make_region(source, path, label, range.first, range.second, failure);
}

std::optional<FailureRegion> widen_region_with_definitions(std::string_view source, std::string_view path,
                                                           std::string_view failure,
                                                           const FailureRegion& base) {
  const auto declarations = collect_referenced_declarations(source, base, failure, 8);
  if (declarations.empty()) return std::nullopt;
  size_t start = base.start, end = base.end;
  for (const auto& d : declarations) {
    start = std::min(start, d.start);
    end = std::max(end, d.end);
  }
  if (is_gameplay_failure_message(failure) && base.label.starts_with("gameplay-"))
    if (auto contract = find_contract_block(source)) {
      start = std::min(start, contract->first);
      end = std::max(end, contract->second);
    }
  end = std::min(end, source.size());
  const size_t first = line_number_at_offset(source, start), last = line_number_at_offset(source, end);
  if (last - first >= 321) return std::nullopt;
  return make_region(source, path, base.label + "+definitions", start, end, failure);
}

FailureRegion select_targeted_repair_region(std::string_view source, std::string_view path,
                                            std::string_view failure, uint32_t attempt) {
  FailureRegion base = locate_failure_region(source, path, failure);
  if (symbol_from_error_message(failure)) {
    if (auto widened = widen_region_with_definitions(source, path, failure, base)) return std::move(*widened);
  } else if (attempt >= 2 && is_gameplay_failure_message(failure)) {
    if (auto widened = widen_region_with_definitions(source, path, failure, base)) return std::move(*widened);
  }
  return base;
}

std::optional<std::string> reject_placeholder_text(std::string_view label, std::string_view text) {
  std::string lower = text::ascii_lower(text);
  for (size_t at = lower.find("\xE2\x80\xA6"); at != std::string::npos; at = lower.find("\xE2\x80\xA6", at))
    lower.replace(at, 3, "...");
  for (std::string_view fragment : {"<complete replacement", "<your code here", "...rest unchanged...",
                                    "// existing code", "/* existing code", "// rest unchanged",
                                    "/* rest unchanged", "<contract block only>", "<hook block only>"}) {
    if (contains(lower, fragment))
      return std::string(label) + " contained placeholder-shaped text (`" + std::string(fragment) +
             "`); actual code is required";
  }
  return std::nullopt;
}

std::variant<json, std::string> extract_edit_json(std::string_view output) {
  std::vector<std::string_view> tries;
  tries.push_back(output);
  for (size_t at = output.find("```"); at != std::string_view::npos;) {
    size_t body = output.find('\n', at + 3);
    const size_t fence_end = at + 3;
    const size_t close_search = body == std::string_view::npos ? fence_end : body + 1;
    body = close_search;
    const size_t close = output.find("```", body);
    if (close == std::string_view::npos) break;
    tries.push_back(output.substr(body, close - body));
    at = output.find("```", close + 3);
  }
  for (auto [open, shut] : {std::pair{'{', '}'}, std::pair{'[', ']'}}) {
    const size_t a = output.find(open), b = output.rfind(shut);
    if (a != std::string_view::npos && b != std::string_view::npos && a < b)
      tries.push_back(output.substr(a, b - a + 1));
  }
  for (auto t : tries) {
    const std::string_view trimmed = text::trim(t);
    if (trimmed.empty()) continue;
    auto parsed = parse_json(trimmed);
    if (parsed) return std::move(*parsed);
  }
  return std::string("no parseable edit JSON found in model output");
}

std::variant<RegionEdit, std::string> parse_region_repair(std::string_view output,
                                                          const FailureRegion& region) {
  auto found = extract_edit_json(output);
  if (auto* err = std::get_if<std::string>(&found)) return *err;
  const json& j = std::get<json>(found);
  auto integer = [&](const char* key) -> std::optional<uint64_t> {
    if (!j.is_object() || !j.contains(key)) return std::nullopt;
    const json& v = j[key];
    if (v.is_number_unsigned()) return v.get<uint64_t>();
    if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
    return std::nullopt;
  };
  const auto ls = integer("line_start");
  const auto le = ls ? integer("line_end") : std::nullopt;
  if (!ls || !le)
    return std::string("region repair JSON must contain integer line_start and line_end fields");
  if (*ls != region.start_line || *le != region.end_line)
    return "region repair JSON referenced lines " + std::to_string(*ls) + "-" + std::to_string(*le) +
           ", but the selected region is lines " + std::to_string(region.start_line) + "-" +
           std::to_string(region.end_line);
  if (!j.contains("replacement") || !j["replacement"].is_string())
    return std::string("region repair JSON must contain a string replacement field");
  std::string replacement = j["replacement"].get<std::string>();
  if (auto refused = reject_placeholder_text("region repair replacement", replacement)) return *refused;
  return RegionEdit{std::move(replacement)};
}

namespace {

struct MarkerLine {
  size_t begin, end;
};

std::vector<MarkerLine> marker_lines(std::string_view output, std::string_view marker) {
  std::vector<MarkerLine> hits;
  size_t pos = 0;
  while (pos < output.size()) {
    size_t eol = output.find('\n', pos);
    const size_t line_end = eol == std::string_view::npos ? output.size() : eol + 1;
    std::string_view line = output.substr(pos, (eol == std::string_view::npos ? output.size() : eol) - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (text::trim(line) == marker) hits.push_back({pos, line_end});
    pos = line_end;
  }
  return hits;
}

std::variant<std::string, std::string> search_replace_fallback(std::string_view output,
                                                               const FailureRegion& region) {
  using Out = std::variant<std::string, std::string>;
  auto fail = [](std::string m) { return Out(std::in_place_index<1>, std::move(m)); };
  const auto search = marker_lines(output, "<<<<<<< SEARCH");
  const auto replace = marker_lines(output, ">>>>>>> REPLACE");
  if (search.size() != 1)
    return fail("expected exactly one <<<<<<< SEARCH marker, found " + std::to_string(search.size()));
  if (replace.size() != 1)
    return fail("expected exactly one >>>>>>> REPLACE marker, found " + std::to_string(replace.size()));
  std::vector<MarkerLine> seps;
  bool out_of_order = false;
  for (const auto& s : marker_lines(output, "=======")) {
    if (s.begin >= search[0].end && s.begin < replace[0].begin) {
      if (s.end > replace[0].begin) out_of_order = true;
      seps.push_back(s);
    }
  }
  if (seps.size() != 1)
    return fail("expected exactly one ======= separator between SEARCH and REPLACE, found " +
                std::to_string(seps.size()));
  if (out_of_order) return fail("SEARCH/REPLACE markers are out of order");
  const std::string find = normalize_newlines(output.substr(search[0].end, seps[0].begin - search[0].end));
  const std::string put = normalize_newlines(output.substr(seps[0].end, replace[0].begin - seps[0].end));
  if (text::trim(find).empty()) return fail("SEARCH/REPLACE block had an empty SEARCH section");
  if (auto r = reject_placeholder_text("region repair SEARCH section", find)) return fail(*r);
  if (auto r = reject_placeholder_text("region repair replacement", put)) return fail(*r);
  const std::string& region_text = region.text;
  if (const size_t at = region_text.find(find); at != std::string::npos) {
    std::string out = region_text;
    out.replace(at, find.size(), put);
    return Out(std::in_place_index<0>, std::move(out));
  }
  // Whitespace-flexible: the search lines trimmed must match one window of region lines trimmed.
  std::vector<std::string_view> lines;
  for (size_t pos = 0;;) {
    const size_t eol = region_text.find('\n', pos);
    lines.push_back(
        std::string_view(region_text).substr(pos, eol == std::string::npos ? std::string::npos : eol - pos));
    if (eol == std::string::npos) break;
    pos = eol + 1;
  }
  std::string_view f = find;
  while (!f.empty() && f.back() == '\n') f.remove_suffix(1);
  std::vector<std::string_view> want;
  for (size_t pos = 0;;) {
    const size_t eol = f.find('\n', pos);
    want.push_back(
        text::trim(f.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos)));
    if (eol == std::string_view::npos) break;
    pos = eol + 1;
  }
  std::optional<size_t> match;
  size_t matches = 0;
  for (size_t i = 0; i + want.size() <= lines.size(); ++i) {
    bool ok = true;
    for (size_t k = 0; k < want.size() && ok; ++k) ok = text::trim(lines[i + k]) == want[k];
    if (ok) {
      ++matches;
      if (!match) match = i;
    }
  }
  if (matches != 1)
    return fail("SEARCH text not found in the selected region (tried exact + whitespace-flexible matching)");
  std::string_view p = put;
  while (!p.empty() && p.back() == '\n') p.remove_suffix(1);
  std::vector<std::string> pieces;
  for (size_t i = 0; i < *match; ++i) pieces.emplace_back(lines[i]);
  pieces.emplace_back(p);
  for (size_t i = *match + want.size(); i < lines.size(); ++i) pieces.emplace_back(lines[i]);
  std::string out;
  for (size_t i = 0; i < pieces.size(); ++i) out += (i ? "\n" : "") + pieces[i];
  return Out(std::in_place_index<0>, std::move(out));
}

}  // namespace

std::variant<RegionEdit, std::string> apply_search_replace_edit(std::string_view output,
                                                                const FailureRegion& region) {
  auto parsed = parse_region_repair(output, region);
  if (std::holds_alternative<RegionEdit>(parsed)) return parsed;
  const std::string json_error = std::get<std::string>(parsed);
  if (!contains(json_error, "no parseable edit JSON found")) return json_error;
  auto fallback = search_replace_fallback(output, region);
  if (fallback.index() == 0) return RegionEdit{std::get<0>(std::move(fallback))};
  return json_error + "; SEARCH/REPLACE fallback failed: " + std::get<1>(fallback);
}

namespace {

std::vector<StaleRegionCandidate> stale_candidates(std::string_view current, std::string_view selected) {
  std::vector<size_t> offsets;
  auto all = [&](std::string_view needle) {
    if (needle.empty()) return;
    for (size_t at = current.find(needle); at != std::string_view::npos;
         at = current.find(needle, at + needle.size()))
      offsets.push_back(at);
  };
  all(selected);
  std::vector<std::pair<size_t, size_t>> spans;
  if (offsets.empty()) {
    for (const std::string_view word : blank_separated_words(selected)) {
      if (word.size() < 3) continue;
      for (size_t at = current.find(word); at != std::string_view::npos;
           at = current.find(word, at + word.size()))
        spans.emplace_back(at, at + word.size());
    }
  } else {
    for (size_t o : offsets) spans.emplace_back(o, o + selected.size());
  }
  std::sort(spans.begin(), spans.end());
  std::vector<StaleRegionCandidate> out;
  std::set<size_t> seen;
  for (auto [s, e] : spans) {
    if (!seen.insert(s).second) continue;
    size_t ls = current.rfind('\n', s == 0 ? 0 : s - 1);
    ls = (s == 0 || ls == std::string_view::npos) ? 0 : ls + 1;
    const size_t last = e > s && current[e - 1] == '\n' ? e - 1 : e;
    size_t le = current.find('\n', last);
    le = le == std::string_view::npos ? current.size() : le;
    out.push_back({s, line_number_at_offset(current, s), std::string(current.substr(ls, le - ls))});
    if (out.size() == 6) break;
  }
  return out;
}

// Why the span [start, end) that `named` ("repair region", "insertion anchor") selected no longer
// holds `text` in the current file, with the places where that text stands now; nothing when it
// still does.
std::optional<RegionEditFailure> stale_span(std::string_view current, size_t start, size_t end,
                                            std::string_view text, std::string_view named) {
  std::string problem;
  if (end > current.size() || end < start)
    problem = " byte range is outside the current file";
  else if (!is_boundary(current, start) || !is_boundary(current, end))
    problem = " byte range does not fall on UTF-8 character boundaries";
  else if (current.substr(start, end - start) != text)
    problem = " is stale; current file no longer matches the selected text";
  else
    return std::nullopt;
  return RegionEditFailure{std::string(named) + problem, stale_candidates(current, text)};
}

}  // namespace

std::variant<std::string, RegionEditFailure> validate_repair_region(std::string_view current,
                                                                    const FailureRegion& region,
                                                                    std::string_view replacement) {
  if (std::optional<RegionEditFailure> stale =
          stale_span(current, region.start, region.end, region.text, "repair region"))
    return std::move(*stale);
  std::string out(current.substr(0, region.start));
  out += normalize_newlines(replacement);
  out += current.substr(region.end);
  return out;
}

std::optional<InsertionAnchor> select_contract_insertion_anchor(std::string_view text, std::string_view path,
                                                                std::string_view problem) {
  const size_t at = text.rfind("</script>");
  if (at == std::string_view::npos) return std::nullopt;
  InsertionAnchor anchor;
  anchor.path = std::string(path);
  anchor.message = std::string(problem);
  anchor.start = at;
  anchor.end = at + anchor.text.size();
  anchor.line = line_number_at_offset(text, at);
  const auto [from, to] = line_window(text, anchor.line, 80);
  anchor.context = std::string(text.substr(from, to - from));
  return anchor;
}

std::variant<ContractInsertion, std::string> parse_contract_insertion(std::string_view output) {
  auto found = extract_edit_json(output);
  if (auto* err = std::get_if<std::string>(&found)) return *err;
  const json& value = std::get<json>(found);
  const json* block = nullptr;
  if (value.is_object())
    for (const char* key : {"insertion", "contract", "code"})
      if (value.contains(key)) {
        block = &value[key];
        break;
      }
  if (!block || !block->is_string())
    return std::string("contract insertion JSON must contain a string insertion field");
  const std::string& insertion = block->get_ref<const std::string&>();
  if (auto refused = reject_placeholder_text("region insertion", insertion)) return *refused;
  return ContractInsertion{insertion};
}

std::variant<std::string, RegionEditFailure> apply_contract_insertion(std::string_view current,
                                                                      const InsertionAnchor& anchor,
                                                                      std::string_view insertion) {
  if (std::optional<RegionEditFailure> stale =
          stale_span(current, anchor.start, anchor.end, anchor.text, "insertion anchor"))
    return std::move(*stale);
  const size_t at = anchor.insert_before ? anchor.start : anchor.end;
  std::string out(current.substr(0, at));
  out += normalize_newlines(insertion);
  out += current.substr(at);
  return out;
}

std::vector<ReferencedDeclaration> collect_referenced_declarations(std::string_view text,
                                                                   const FailureRegion& region,
                                                                   std::string_view extra, size_t limit) {
  static const std::set<std::string> kStop = {
      "const",       "let",       "var",       "function",    "return",    "window",  "true",       "false",
      "null",        "undefined", "object",    "string",      "number",    "current", "selected",   "region",
      "replacement", "state",     "sivostate", "sivoactions", "typeerror", "cannot",  "properties", "reading",
      "after",       "before",    "stayed",    "unchanged",   "verifier"};
  std::vector<std::string> names;
  std::set<std::string> taken;
  for (std::string_view p : {"state", "gameState", "player", "enemy", "playerDummy", "enemyGroup",
                             "handleAttack", "enemyAI", "updateHealthUI", "endGame", "showResult", "reset"})
    if (contains(text, p) && taken.insert(std::string(p)).second) names.emplace_back(p);
  for (std::string_view source : {std::string_view(region.text), extra}) {
    for (size_t i = 0; i < source.size();) {
      if (!is_ident(source[i])) {
        ++i;
        continue;
      }
      size_t j = i;
      while (j < source.size() && is_ident(source[j])) ++j;
      std::string name(source.substr(i, j - i));
      if (name.size() >= 3 && !std::isdigit(static_cast<unsigned char>(name[0])) &&
          !kStop.contains(text::ascii_lower(name)) && taken.insert(name).second)
        names.push_back(std::move(name));
      i = j;
    }
  }
  std::vector<ReferencedDeclaration> out;
  std::set<std::pair<size_t, size_t>> spans;
  for (const auto& name : names) {
    if (out.size() >= limit) break;
    size_t best = std::string_view::npos;
    for (const std::string& form : {"function " + name, "class " + name, "const " + name, "let " + name,
                                    "var " + name, name + " =", name + ":"}) {
      const size_t at = text.find(form);
      if (at < best) best = at;
    }
    if (best == std::string_view::npos || (best >= region.start && best < region.end)) continue;
    std::pair<size_t, size_t> span;
    if (auto decl = top_level_declaration_at(text, best))
      span = *decl;
    else
      span = line_window(text, line_number_at_offset(text, best), 12);
    if (!spans.insert(span).second) continue;
    out.push_back({name, span.first, span.second});
  }
  return out;
}

std::string collect_region_symbol_context(std::string_view text, const FailureRegion& region,
                                          std::string_view extra) {
  const auto entries = collect_referenced_declarations(text, region, extra, 10);
  if (entries.empty()) return "No referenced symbol declarations were found outside the editable region.";
  std::string out;
  for (const auto& e : entries) {
    const std::string_view span = text.substr(e.start, e.end - e.start);
    out += "--- definition/context for `" + e.name + "` around lines " +
           std::to_string(line_number_at_offset(text, e.start)) + "-" +
           std::to_string(line_number_at_offset(text, std::min(e.end, text.size()))) + " ---\n";
    out += span;
    if (!span.ends_with('\n')) out += '\n';
  }
  return out;
}

std::string format_region_repair_instructions(const FailureRegion& region) {
  return "Return ONLY JSON with these fields:\n- \"line_start\": " + std::to_string(region.start_line) +
         "\n- \"line_end\": " + std::to_string(region.end_line) +
         "\n- \"replacement\": a JSON string containing the ACTUAL code to write for exactly those selected "
         "lines.\nDo not return placeholders, ellipses, descriptions, comments like `// existing code`, or any "
         "unchanged text outside the selected region.";
}

}  // namespace sivo::operator_::verify
