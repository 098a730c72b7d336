#include "operator/text/exact_content.h"

#include <algorithm>
#include <array>

#include "core/text.h"
#include "core/text_scan.h"
#include "operator/text/internal_systems.h"

namespace sivo::operator_ {

namespace {

// Tried strictly in this order: a later phrase only when an earlier one yields nothing.
constexpr std::array<std::string_view, 27> kIntroducers = {"with exactly this content:",
                                                           "with exactly this content ",
                                                           "containing exactly this content:",
                                                           "containing exactly this content ",
                                                           "exactly this content:",
                                                           "exact content:",
                                                           "with contents exactly:",
                                                           "with contents exactly ",
                                                           "with content exactly:",
                                                           "with content exactly ",
                                                           "contents exactly:",
                                                           "content exactly:",
                                                           "containing contents exactly:",
                                                           "containing contents exactly ",
                                                           "containing content exactly:",
                                                           "containing content exactly ",
                                                           "containing the exact text ",
                                                           "contains the exact text ",
                                                           "with the exact text ",
                                                           "include the exact text ",
                                                           "includes the exact text ",
                                                           "containing exactly the text ",
                                                           "contains exactly the text ",
                                                           "with exactly the text ",
                                                           "exactly the text ",
                                                           "containing exactly ",
                                                           "the exact content "};

// Where an unquoted content ends: the request goes on to say what to answer.
constexpr std::array<std::string_view, 22> kReplyMarkers = {
    ". Reply",     ". reply",     ". Respond",     ". respond",     ". Output",  ". output",
    ". Then",      ". then",      ". Tell",        ". tell",        ". Confirm", ". confirm",
    " Reply with", " reply with", " Respond with", " respond with", " Output ",  " output ",
    " Tell me",    " tell me",    " Confirm ",     " confirm "};

// Words that open a sentence telling what to do after the content.
constexpr std::array<std::string_view, 21> kFollowUps = {
    "do ",   "do them", "then",    "make ",  "reply", "respond",    "save",
    "use ",  "verify",  "confirm", "output", "tell",  "create ",    "write ",
    "after", "next",    "finally", "ensure", "and ",  "afterwards", "repeat"};

// The words that cut a request into its steps, tried in this order at each offset.
constexpr std::array<std::string_view, 36> kStepMarkers = {
    ". then ",       "! then ",        "? then ",         ", then ",       ". after that ", ". afterwards ",
    ". next, ",      ". next create ", ". next, create ", ". finally ",    ". and then ",   ". also create ",
    ". also write ", ". also make ",   ". also save ",    ". and create ", ". and write ",  ". and make ",
    ". and save ",   " then ",         " after that ",    " afterwards ",  " afterward ",   " next, ",
    " next create ", " next, create ", " finally ",       " and then ",    " also create ", " also write ",
    " also make ",   " also save ",    " and create ",    " and write ",   " and make ",    " and save "};

constexpr std::array<std::string_view, 5> kVisiblePrefixes = {
    "the visible text ", "visible text ", "the text ", "text ", "a <main> element containing exactly "};

bool is_quote(char c) { return c == '"' || c == '\'' || c == '`'; }

std::string_view trim_quotes(std::string_view s) {
  while (!s.empty() && is_quote(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_quote(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view trim_all(std::string_view s) { return text::trim(trim_quotes(text::trim(s))); }

// A closing bracket that only says how the content is laid out ("(no trailing newline)") is
// dropped; a bracket that is part of the content ("f(x)") stays.
std::string_view without_format_note(std::string_view s) {
  if (!text::trim_end(s).ends_with(')')) return s;
  const size_t open = s.rfind('(');
  if (open == std::string_view::npos) return s;
  const std::string note = text::ascii_lower(s.substr(open));
  for (std::string_view word : {"line", "newline", "char", "no extra", "plain"})
    if (text::contains(note, word)) return text::trim(s.substr(0, open));
  return s;
}

std::optional<std::string> content_after(std::string_view rest) {
  rest = text::trim(rest);
  if (rest.empty()) return std::nullopt;
  if (is_quote(rest.front())) {
    const size_t close = rest.find(rest.front(), 1);
    if (close != std::string_view::npos) {
      const std::string_view inside = text::trim(rest.substr(1, close - 1));
      if (!inside.empty()) return std::string(inside);
    }
    rest.remove_prefix(1);
  }
  size_t cut = rest.size();
  for (std::string_view marker : kReplyMarkers) cut = std::min(cut, rest.find(marker));
  const std::string_view content = without_format_note(trim_all(rest.substr(0, cut)));
  if (content.empty()) return std::nullopt;
  return std::string(content);
}

}  // namespace

std::optional<std::string> extract_exact_content(std::string_view text) {
  const std::string lower = text::ascii_lower(text);
  for (std::string_view phrase : kIntroducers) {
    const size_t at = lower.find(phrase);
    if (at == std::string::npos) continue;
    if (auto content = content_after(text.substr(at + phrase.size()))) return content;
  }
  return std::nullopt;
}

std::optional<std::string> trim_trailing_instructions(std::string_view content) {
  std::string_view c = text::trim(content);
  for (size_t i = 0; i + 1 < c.size(); ++i) {
    if (c[i] != '.' && c[i] != '!' && c[i] != '?') continue;
    if (c[i + 1] != ' ' && c[i + 1] != '\t' && c[i + 1] != '\n') continue;
    const std::string after = text::ascii_lower(text::trim_start(c.substr(i + 1)));
    if (std::ranges::any_of(kFollowUps, [&](std::string_view w) { return after.starts_with(w); })) {
      c = c.substr(0, i);
      break;
    }
  }
  c = text::trim_end(c);
  if (!c.empty() && (c.back() == '.' || c.back() == '!' || c.back() == '?')) c.remove_suffix(1);
  c = trim_all(text::trim_end(c));
  if (c.empty()) return std::nullopt;
  return std::string(c);
}

std::string expected_visible_text(std::string_view content) {
  std::string_view c = text::trim(content);
  const std::string lower = text::ascii_lower(c);
  for (std::string_view prefix : kVisiblePrefixes)
    if (lower.starts_with(prefix) && prefix.size() < c.size()) {
      c = text::trim(c.substr(prefix.size()));
      break;
    }
  constexpr std::string_view kEnds = "\"'`,.:;";
  while (!c.empty() && kEnds.find(c.front()) != std::string_view::npos) c.remove_prefix(1);
  while (!c.empty() && kEnds.find(c.back()) != std::string_view::npos) c.remove_suffix(1);
  return std::string(text::trim(c));
}

std::vector<ExactContentStep> split_request_steps(std::string_view request) {
  const std::string lower = text::ascii_lower(request);
  std::vector<size_t> cuts = {0};
  for (size_t i = 0; i < lower.size();) {
    const auto marker = std::ranges::find_if(
        kStepMarkers, [&](std::string_view m) { return std::string_view(lower).substr(i).starts_with(m); });
    if (marker == kStepMarkers.end()) {
      ++i;
      continue;
    }
    cuts.push_back(i);
    cuts.push_back(i + marker->size());
    i += marker->size();
  }
  cuts.push_back(lower.size());
  std::ranges::sort(cuts);
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  std::vector<ExactContentStep> steps;
  for (size_t k = 0; k + 1 < cuts.size(); ++k) {
    const std::string_view segment = request.substr(cuts[k], cuts[k + 1] - cuts[k]);
    std::optional<std::string> path = extract_path_mentions(segment);
    if (!path) continue;
    std::optional<std::string> content;
    if (auto raw = extract_exact_content(segment)) content = trim_trailing_instructions(*raw);
    steps.push_back({std::move(*path), std::move(content)});
  }
  return steps;
}

}  // namespace sivo::operator_
