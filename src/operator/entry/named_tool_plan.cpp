#include "operator/entry/named_tool_plan.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "core/text.h"
#include "operator/execute/named_tools.h"
#include "operator/text/request/sentences.h"
#include "operator/text/small_text.h"

namespace sivo::operator_ {

namespace {

bool has_any(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::ranges::any_of(words,
                             [&](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

// Programs any plan may use on the way to the named tool: they never stand in for it.
bool is_neutral_helper_word(std::string_view word) {
  static constexpr std::array kHelpers = {
      "7z",    "7za",  "7zr",   "apt",    "apt-get",  "bash",    "basename", "brew", "cat",   "chmod",
      "cp",    "curl", "dpkg",  "file",   "find",     "flatpak", "grep",     "ls",   "mkdir", "mv",
      "pip",   "pip3", "ps",    "python", "python3",  "rm",      "sh",       "snap", "sudo",  "tar",
      "unzip", "wget", "which", "wine",   "xdg-open", "xdotool", "xwd",      "zip"};
  return std::ranges::find(kHelpers, word) != kHelpers.end();
}

// The words of a clause that may name a program: after its first word (a step's verb), those
// written with a capital or a digit, lower-cased, their edge punctuation cut.
std::vector<std::string> candidate_tool_words(std::string_view clause) {
  std::vector<std::string> out;
  bool first = true;
  for (std::string_view word : blank_separated_words(clause)) {
    while (!word.empty() && std::string_view("\"'`()[],:!?*").find(word.front()) != std::string_view::npos)
      word.remove_prefix(1);
    while (!word.empty() && std::string_view("\"'`()[],:!?*").find(word.back()) != std::string_view::npos)
      word.remove_suffix(1);
    if (word.empty()) continue;
    if (first) {
      first = false;
      continue;
    }
    const bool marked =
        std::ranges::any_of(word, [](unsigned char c) { return std::isupper(c) || std::isdigit(c); });
    const bool letter = std::ranges::any_of(word, [](unsigned char c) { return std::isalpha(c); });
    if (marked && letter) out.push_back(text::ascii_lower(word));
  }
  return out;
}

}  // namespace

std::vector<std::string> plan_clauses(std::string_view plan) {
  std::vector<std::string> out;
  for (std::string_view sentence : split_sentences(plan))
    if (const std::string_view piece = text::trim(sentence); !piece.empty()) out.emplace_back(piece);
  return out;
}

bool is_conditional_plan_clause(std::string_view clause) {
  return is_conditional_or_negated_sentence(text::ascii_lower(text::trim(clause)));
}

bool plan_abandons_named_tool(std::string_view request, std::string_view plan, bool drives_computer) {
  if (!drives_computer || !execute::request_names_application(request)) return false;
  std::vector<std::string> clauses;
  for (std::string& clause : plan_clauses(plan))
    if (!is_conditional_plan_clause(clause)) clauses.push_back(std::move(clause));
  for (const std::string& clause : clauses) {
    const std::string lower = text::ascii_lower(clause);
    if (has_any(lower, {"is discontinued", "was discontinued", "has been discontinued", "cannot be installed",
                        "can't be installed", "cannot be run", "can't be run", "cannot be used",
                        "can't be used", "no installation attempt", "should not be wasted"}))
      return true;
    if (has_any(lower, {"alternative", "substitute", "instead", "other tool", "different tool"}) &&
        has_any(lower, {"use ", "build ", "create ", "make ", "export ", "deliver ", "complete ", "finish "}))
      return true;
  }
  const std::vector<std::string> named = execute::named_tool_words(request);
  if (named.empty()) return false;
  const std::string whole = text::ascii_lower(plan);
  const bool plan_names_it =
      std::ranges::any_of(named, [&](const std::string& n) { return whole.find(n) != std::string::npos; });
  for (const std::string& clause : clauses) {
    const std::string lower = text::ascii_lower(clause);
    if (!has_any(lower,
                 {"install ", "use ", "open ", "launch ", "run ", "control ", "create ", "make ", "generate ",
                  "export ", "render ", "model ", "stl", "artifact", "deliver", "complete"}))
      continue;
    const bool names_it =
        std::ranges::any_of(named, [&](const std::string& n) { return lower.find(n) != std::string::npos; });
    if (names_it && plan_names_it) continue;
    for (const std::string& word : candidate_tool_words(clause)) {
      const bool is_named = std::ranges::any_of(
          named, [&](const std::string& n) { return word == n || word.find(n) != std::string::npos; });
      if (!is_named && !is_neutral_helper_word(word)) return true;
    }
  }
  return false;
}

}  // namespace sivo::operator_
