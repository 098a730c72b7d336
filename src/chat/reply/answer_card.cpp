#include "chat/reply/answer_card.h"

#include <fmt/format.h>

#include <vector>

#include "core/json_depth.h"
#include "core/json_member.h"
#include "core/text.h"

namespace sivo::chat {
namespace {

using nlohmann::json;
using ordered = nlohmann::ordered_json;

constexpr std::string_view kPrompt =
    "You turn an answer that has just been written into a small CARD the reader can glance at.\n"
    "\n"
    "Compose the card first, then judge whether it is worth showing.\n"
    "\n"
    "A card is a TABLE OF PARALLEL FACTS. It earns its place when the answer states several facts "
    "OF THE SAME KIND that the reader would otherwise have to hunt through a paragraph to line "
    "up: two products compared, a spec sheet, a price list, a set of options each with a figure, "
    "several measurements.\n"
    "\n"
    "It does NOT earn its place when the answer is an explanation of how something works, an opinion, "
    "a recommendation in prose, instructions, code, conversation, or a single result. One number "
    "in a sentence is already easy to read; a card around it is clutter.\n"
    "\n"
    "- title: what the card is about, a few words. No colon-and-summary, just the subject.\n"
    "- subtitle: a qualifier - date, place, units. Empty string if there is none.\n"
    "- value: ONE headline figure, only when the whole answer turns on a single measurement AND "
    "rows also give it context. Otherwise empty string.\n"
    "- value_note: what that figure is. Empty string when value is empty.\n"
    "- rows: label/value pairs, the body of the card. One row per thing compared. When two subjects "
    "are compared, put both values in one row separated by \" / \" and name them in the subtitle. "
    "Empty array if there is nothing to tabulate.\n"
    "- source: ONLY if the answer names where the numbers came from - a website, a publication, "
    "an instrument. If the answer names no source, leave it EMPTY. Never write \"the answer\".\n"
    "- worth_showing: true only for a genuine table of parallel facts, as described above. When "
    "in doubt, false.\n"
    "\n"
    "Use ONLY facts present in the answer. Never invent a number and never add a fact the answer "
    "did not state. Write the labels in the SAME LANGUAGE as the answer.";

std::optional<json> parse_lenient(std::string_view text) {
  json value = parse_json_or_discarded(text);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// Whether a scan of JSON text stands inside a string: a quote mark opens or closes one, and inside
// one a backslash escapes the next character.
struct JsonStrings {
  bool in_string = false;
  bool escaped = false;  // the scan ended right after an escaping backslash
  // True when `c` stands outside every string (the quote marks themselves count as inside).
  bool outside(char c) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      return false;
    }
    if (c == '"') {
      in_string = true;
      return false;
    }
    return true;
  }
};

// One candidate cut of a streamed card, closed with the brackets it owes; none when a closer has
// nothing to close. `closers` counts the brackets appended.
std::optional<std::string> close_candidate(std::string_view candidate, size_t& closers) {
  std::vector<char> expected;
  JsonStrings strings;
  for (const char c : candidate) {
    if (!strings.outside(c)) continue;
    if (c == '{') {
      expected.push_back('}');
    } else if (c == '[') {
      expected.push_back(']');
    } else if (c == '}' || c == ']') {
      if (expected.empty()) return std::nullopt;
      expected.pop_back();
    }
  }
  closers = expected.size();
  std::string closed(candidate);
  if (expected.empty()) return closed;
  if (strings.in_string) {
    if (strings.escaped) closed.pop_back();
    closed += '"';
  }
  const auto trim_end = [](std::string& s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) s.pop_back();
  };
  trim_end(closed);
  while (!closed.empty() && (closed.back() == ',' || closed.back() == ':')) {
    closed.pop_back();
    trim_end(closed);
  }
  for (auto it = expected.rbegin(); it != expected.rend(); ++it) closed += *it;
  return closed;
}

}  // namespace

json answer_card_schema() {
  const json text = {{"type", "string"}};
  json row = {{"type", "object"},
              {"additionalProperties", false},
              {"required", {"label", "value"}},
              {"properties", {{"label", text}, {"value", text}}}};
  return json{{"type", "object"},
              {"additionalProperties", false},
              {"required", {"title", "subtitle", "value", "value_note", "rows", "source", "worth_showing"}},
              {"properties",
               {{"title", text},
                {"subtitle", text},
                {"value", text},
                {"value_note", text},
                {"rows", {{"type", "array"}, {"items", std::move(row)}}},
                {"source", text},
                {"worth_showing", {{"type", "boolean"}}}}}};
}

std::string_view answer_card_prompt() { return kPrompt; }

bool card_wanted(std::string_view answer) {
  return text::char_count(text::trim(answer)) >= kCardMinAnswerChars && answer.find(kCardFence) == std::string_view::npos;
}

std::optional<json> answer_card_messages(std::string_view question, std::string_view answer) {
  const std::string cut_answer = text::utf8_prefix_chars(text::trim(answer), kCardAnswerChars);
  if (cut_answer.empty()) return std::nullopt;
  const std::string cut_question = text::utf8_prefix_chars(text::trim(question), kCardQuestionChars);
  json messages = json::array();
  messages.push_back({{"role", "system"}, {"content", std::string(kPrompt)}});
  messages.push_back(
      {{"role", "user"},
       {"content", fmt::format("They asked:\n{}\n\nThe answer written for them:\n{}", cut_question, cut_answer)}});
  return messages;
}

std::string strip_json_fence(std::string_view text) {
  std::string_view t = text::trim(text);
  size_t opening = 0;
  if (t.starts_with("```json"))
    opening = 7;
  else if (t.starts_with("```"))
    opening = 3;
  if (opening == 0) return std::string(t);
  t.remove_prefix(opening);
  while (!t.empty() && (t.front() == '\n' || t.front() == '\r')) t.remove_prefix(1);
  if (t.ends_with("```")) t.remove_suffix(3);
  return std::string(text::trim(t));
}

std::optional<ordered> normalize_answer_card(const json& card, bool require_worth_showing) {
  if (!card.is_object()) return std::nullopt;
  if (require_worth_showing) {
    auto worth = card.find("worth_showing");
    if (worth == card.end() || !worth->is_boolean() || !worth->get<bool>()) return std::nullopt;
  }
  auto rows = card.find("rows");
  if (rows == card.end() || !rows->is_array()) return std::nullopt;
  ordered kept = ordered::array();
  for (const json& row : *rows) {
    if (kept.size() == kCardMaxRows) break;
    std::string label = trimmed_text_member(row, "label");
    std::string value = trimmed_text_member(row, "value");
    if (label.empty() && value.empty()) continue;
    ordered entry;
    entry["label"] = std::move(label);
    entry["value"] = std::move(value);
    kept.push_back(std::move(entry));
  }
  if (kept.size() < 2) return std::nullopt;
  ordered data = ordered::object();
  for (const char* key : {"title", "subtitle", "value", "value_note", "source"}) {
    std::string v = trimmed_text_member(card, key);
    if (!v.empty()) data[key] = std::move(v);
  }
  data["rows"] = std::move(kept);
  ordered normalised;
  normalised["kind"] = "card";
  normalised["data"] = std::move(data);
  return normalised;
}

std::optional<ordered> parse_answer_card(std::string_view text) {
  const std::string stripped = strip_json_fence(text);
  std::optional<json> value = parse_lenient(stripped);
  if (!value) {
    const size_t open = stripped.find('{');
    const size_t close = stripped.rfind('}');
    if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
    value = parse_lenient(std::string_view(stripped).substr(open, close - open + 1));
    if (!value) return std::nullopt;
  }
  return normalize_answer_card(*value, true);
}

std::string answer_card_block(const ordered& card) {
  return fmt::format("\n{}\n{}\n```", kCardFence, card.dump(-1, ' ', false, json::error_handler_t::replace));
}

std::optional<ordered> preview_answer_card(std::string_view streamed) {
  const std::string stripped = strip_json_fence(streamed);
  const size_t open = stripped.find('{');
  if (open == std::string::npos) return std::nullopt;
  const std::string_view body = std::string_view(stripped).substr(open);

  // The commas outside strings: each is a place where the text may be cut back to.
  std::vector<size_t> commas;
  JsonStrings strings;
  for (size_t i = 0; i < body.size(); ++i)
    if (strings.outside(body[i]) && body[i] == ',') commas.push_back(i);
  std::vector<std::string_view> candidates{body};
  for (auto it = commas.rbegin(); it != commas.rend(); ++it) candidates.push_back(body.substr(0, *it));

  for (const std::string_view candidate : candidates) {
    size_t closers = 0;
    const std::optional<std::string> closed = close_candidate(candidate, closers);
    if (!closed) continue;
    std::optional<json> value = parse_lenient(*closed);
    if (!value) continue;
    // Three or more owed closers mean the last row was cut inside: it may be half-written.
    if (closers >= 3 && value->is_object()) {
      auto rows = value->find("rows");
      if (rows != value->end() && rows->is_array() && !rows->empty()) rows->erase(rows->end() - 1);
    }
    return normalize_answer_card(*value, false);
  }
  return std::nullopt;
}

}  // namespace sivo::chat
