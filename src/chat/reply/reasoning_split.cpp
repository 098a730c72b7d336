// Reasoning prose at the start of an answer.
#include "chat/reply/reasoning_split.h"

#include <array>
#include <vector>

#include "core/text.h"
#include "core/text_scan.h"

namespace sivo::chat {
namespace {

constexpr std::array<std::string_view, 17> kOpeners = {
    "okay, ", "okay so ", "ok, ",       "ok so ",    "alright, ", "well, ", "so, ",    "so ",    "now, ",
    "but ",   "and ",     "actually, ", "actually ", "also, ",    "then ",  "first, ", "next, ",
};
constexpr std::array<std::string_view, 58> kReasoningStarts = {
    "wait",
    "hmm",
    "hm,",
    "hold on",
    "my thought process",
    "i am thinking",
    "i'm thinking",
    "i was thinking",
    "let me think",
    "let me check",
    "let me count",
    "let me verify",
    "let me re",
    "let me see",
    "let me go through",
    "let me look at",
    "let me make sure",
    "let me try again",
    "let me start over",
    "let's see",
    "let's check",
    "let's count",
    "let's verify",
    "let's think",
    "the user asks",
    "the user asked",
    "the user is asking",
    "the user wants",
    "the user said",
    "the user's",
    "the question asks",
    "the prompt asks",
    "the constraint is",
    "the constraint says",
    "checking the",
    "checking:",
    "double-check",
    "double check",
    "re-check",
    "recheck",
    "recount",
    "i'll check",
    "i will check",
    "i'll count",
    "i will count",
    "i'll verify",
    "i will verify",
    "i'll re",
    "i will re",
    "i counted",
    "i miscounted",
    "that violates",
    "this violates",
    "that breaks the",
    "this breaks the",
    "that fails the",
    "this fails the",
    "i thought in",
};
constexpr std::array<std::string_view, 5> kObligationStarts = {
    "i need to ", "i should ", "i must ", "i have to ", "we need to ",
};
constexpr std::array<std::string_view, 22> kSelfCheckWords = {
    "check",      "count",  "verify",   "think",    "make sure", "re-read", "reread",  "thought",
    "constraint", "answer", "question", "the user", "letter",    "rule",    "careful", "process",
    "again",      "avoid",  "rewrite",  "revise",   "keep",      "ensure",
};
constexpr std::array<std::string_view, 78> kContinuations = {
    "check ",
    "checking ",
    "count ",
    "counting ",
    "verify ",
    "verifying ",
    "that's ",
    "that is ",
    "that gives",
    "that has ",
    "that works",
    "that doesn't",
    "that does not",
    "this has ",
    "this works",
    "this doesn't",
    "this does not",
    "yes,",
    "yes.",
    "no,",
    "no.",
    "good",
    "right,",
    "correct",
    "wrong",
    "not good",
    "too many",
    "too few",
    "only one",
    "zero ",
    "one ",
    "two ",
    "three ",
    "four ",
    "i think",
    "i believe",
    "i can ",
    "i could ",
    "i cannot",
    "i can't",
    "i'll ",
    "i will ",
    "i'm ",
    "i am ",
    "i need",
    "i should",
    "i must",
    "i have to",
    "maybe ",
    "perhaps ",
    "alternatively",
    "instead",
    "try ",
    "trying ",
    "rewrite",
    "rewriting",
    "revised",
    "attempt",
    "draft",
    "version",
    "letter",
    "letters",
    "the letter",
    "the word",
    "the words",
    "the sentence",
    "the story",
    "the answer",
    "the rule",
    "the constraint",
    "the requirement",
    "the user",
    "user ",
    "in english",
    "english",
    "language",
    "translate",
    "translating",
};
constexpr std::array<std::string_view, 6> kAnswerLabels = {
    "final answer:", "final answer", "answer:", "here is the answer:", "here's the answer:", "response:",
};

// Drops the list and heading marks of one round; true when something was dropped.
bool drop_line_marks(std::string_view& line) {
  const std::string_view before = line;
  size_t at = 0;
  while (at < line.size()) {
    if (line[at] == '#' || line[at] == '*' || line[at] == '-' || line[at] == '>') {
      ++at;
    } else if (line.substr(at).starts_with("\u2022")) {
      at += 3;
    } else {
      break;
    }
  }
  if (at > 0) line = text::trim_start(line.substr(at));
  size_t digits = 0;
  while (digits < line.size() && digits < 3 && line[digits] >= '0' && line[digits] <= '9') ++digits;
  if (digits >= 1 && digits <= 2 && digits < line.size() && (line[digits] == '.' || line[digits] == ')')) {
    line = text::trim_start(line.substr(digits + 1));
  }
  return line.size() != before.size();
}

}  // namespace

std::string clean_reasoning_line(std::string_view line) {
  std::string_view rest = text::trim(line);
  while (drop_line_marks(rest)) {
  }
  std::string stripped;
  stripped.reserve(rest.size());
  for (char c : rest) {
    if (c != '*' && c != '_' && c != '`') stripped += c;
  }
  std::string lower = text::ascii_lower(text::trim(stripped));
  for (std::string_view opener : kOpeners) {
    if (lower.starts_with(opener))
      return std::string(text::trim_start(std::string_view(lower).substr(opener.size())));
  }
  return lower;
}

bool is_reasoning_line(std::string_view line) {
  const std::string c = clean_reasoning_line(line);
  if (c.empty() || c.starts_with("let me know") || c.starts_with("let me be clear")) return false;
  if (text::starts_with_any(c, kReasoningStarts)) return true;
  return text::starts_with_any(c, kObligationStarts) && text::contains_any(c, kSelfCheckWords);
}

std::optional<ReasoningSplit> split_reasoning_from_answer(std::string_view answer) {
  const std::vector<std::string_view> lines = text::split_at_newlines(answer);
  size_t first = 0;
  while (first < lines.size() && text::is_blank(lines[first])) ++first;
  if (first == lines.size() || !is_reasoning_line(lines[first])) return std::nullopt;
  size_t start = lines.size();
  for (size_t i = first + 1; i < lines.size(); ++i) {
    if (text::is_blank(lines[i]) || is_reasoning_line(lines[i])) continue;
    const std::string c = clean_reasoning_line(lines[i]);
    if (c.empty() || !text::starts_with_any(c, kContinuations)) {
      start = i;
      break;
    }
  }
  ReasoningSplit split;
  split.reasoning = text::trim(text::join_lines(std::span(lines).subspan(first, start - first)));
  std::string_view rest;
  const std::string joined = text::join_lines(std::span(lines).subspan(start));
  rest = text::trim(joined);
  const std::string lower = text::ascii_lower(rest);
  for (std::string_view label : kAnswerLabels) {
    if (lower.starts_with(label)) {
      rest = text::trim_start(rest.substr(label.size()));
      break;
    }
  }
  split.answer = rest;
  return split;
}

}  // namespace sivo::chat
