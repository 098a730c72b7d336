// Clean-up of a complete model answer.
#include "chat/reply/model_answer_clean.h"

#include <unicode/uchar.h>

#include <array>
#include <optional>
#include <vector>

#include "chat/reply/think_blocks.h"
#include "core/text.h"
#include "core/text_scan.h"

namespace sivo::chat {
namespace {

constexpr std::array<std::string_view, 10> kLeakOpeners = {
    "okay, ", "ok, ", "alright, ", "well, ", "so, ", "now, ", "hmm, ", "wait, ", "let's see, ", "first, ",
};
constexpr std::array<std::string_view, 16> kLeakStarts = {
    "i need to ",          "i should ",         "i must ",
    "i have to ",          "we need to ",       "let me ",
    "let's think",         "the user asks",     "the user asked",
    "the user is asking",  "the user wants",    "the user said",
    "the user's question", "the question asks", "the prompt asks",
    "the user is",
};
constexpr std::array<std::string_view, 11> kLeakWords = {
    "answer",           "respond", "reply",     "neutral", "accurate", "reveal",
    "specific methods", "chain",   "reasoning", "user",    "question",
};
constexpr std::array<std::string_view, 5> kAnswerLabels = {
    "Final answer:", "Final Answer:", "Answer:", "Response:", "Here is the answer:",
};
constexpr size_t kLabelMaxPrefixBytes = 1199;
constexpr size_t kMaxCharRun = 7;
constexpr size_t kMathScanMinBytes = 2001;
constexpr size_t kMathMinCounted = 400;
constexpr double kMathMaxShare = 0.3;

// Removes think blocks in any letter case, tags with attributes included.
std::string remove_think_blocks_any_case(std::string text) {
  while (true) {
    const std::string lower = text::ascii_lower(text);
    const size_t open = lower.find("<think");
    if (open == std::string::npos) break;
    const size_t tag_end = lower.find('>', open + 6);
    const size_t close =
        tag_end == std::string::npos ? std::string::npos : lower.find("</think>", tag_end + 1);
    if (close == std::string::npos) {
      text.resize(open);
      break;
    }
    text.erase(open, close + 8 - open);
  }
  for (std::string_view tag : {"<think>", "</think>", "<THINK>", "</THINK>"}) {
    for (size_t at = text.find(tag); at != std::string::npos; at = text.find(tag, at))
      text.erase(at, tag.size());
  }
  return std::string(text::trim_start(text));
}

// The text after an answer label that follows leaked reasoning.
std::optional<std::string> text_after_answer_label(std::string_view text) {
  for (std::string_view label : kAnswerLabels) {
    const size_t at = text.find(label);
    if (at == std::string_view::npos || at > kLabelMaxPrefixBytes) continue;
    bool leaked = false;
    for (std::string_view line : text::split_at_newlines(text.substr(0, at)))
      leaked = leaked || is_reasoning_leak_line(line);
    if (leaked) return std::string(text::trim_start(text.substr(at + label.size())));
  }
  return std::nullopt;
}

// Drops leaked reasoning lines (blank lines in front of the first one too).
std::string drop_leak_lines(std::string text) {
  std::vector<std::string_view> kept;
  bool seen_leak = false;
  for (std::string_view line : text::split_at_newlines(text)) {
    if (is_reasoning_leak_line(line)) {
      seen_leak = true;
      continue;
    }
    if (!seen_leak && text::is_blank(line)) continue;
    kept.push_back(line);
  }
  if (!seen_leak) return text;
  std::string joined(text::trim_start(text::join_lines(kept)));
  return joined.empty() ? text : joined;
}

// Cuts a run of one character to 7. White space is left alone: indentation is part of
// code, and cutting it would change what the code means.
std::string cut_character_runs(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  char32_t previous = 0;
  size_t run = 0;
  for (const text::TextChar& c : text::decode_chars(text)) {
    run = (run > 0 && c.cp == previous) ? run + 1 : 1;
    previous = c.cp;
    if (run > kMaxCharRun && !text::is_unicode_space(c.cp)) continue;
    out.append(text.substr(c.offset, c.size));
  }
  return out;
}

// Keeps only the readable lines.
std::string keep_readable_lines(std::string_view text) {
  std::vector<std::string_view> kept;
  for (std::string_view line : text::split_at_newlines(text)) {
    if (keep_readable_line(line)) kept.push_back(line);
  }
  return std::string(text::trim(text::join_lines(kept)));
}

// Spaces sentence ends: "done.Next" becomes "done. Next" outside code.
std::string space_after_sentence_ends(std::string_view text) {
  if (text.find("```") != std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  for (size_t i = 0; i < text.size(); ++i) {
    out += text[i];
    const char c = text[i];
    if ((c == '.' || c == '!' || c == '?') && i > 0 && i + 1 < text.size() && text[i - 1] >= 'a' &&
        text[i - 1] <= 'z' && text[i + 1] >= 'A' && text[i + 1] <= 'Z') {
      out += ' ';
    }
  }
  return out;
}

bool is_math_symbol(char32_t cp) {
  switch (cp) {
    case U'\\':
    case U'^':
    case U'_':
    case U'{':
    case U'}':
    case U'$':
    case U'\u220F':
    case U'\u2211':
    case U'\u222B':
    case U'\u2248':
      return true;
    default:
      return false;
  }
}

// Whether a long answer is mostly made of math symbols outside code and display math.
bool is_runaway_math(std::string_view text) {
  if (text.size() < kMathScanMinBytes) return false;
  bool in_fence = false;
  bool in_math = false;
  size_t counted = 0;
  size_t math = 0;
  for (std::string_view line : text::split_at_newlines(text)) {
    const std::string_view head = text::trim_start(line);
    if (!in_math && (head.starts_with("```") || head.starts_with("~~~"))) {
      in_fence = !in_fence;
      continue;
    }
    if (!in_fence && head.starts_with("$$")) {
      if (text::count_occurrences(line, "$$") % 2 == 1) in_math = !in_math;
      continue;
    }
    if (in_fence || in_math) continue;
    for (const text::TextChar& c : text::decode_chars(line)) {
      ++counted;
      if (is_math_symbol(c.cp)) ++math;
    }
  }
  return counted > kMathMinCounted &&
         static_cast<double>(math) / static_cast<double>(counted) > kMathMaxShare;
}

bool has_ascii_alnum(std::string_view text) {
  for (char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  }
  return false;
}

}  // namespace

bool is_retry_marker(std::string_view cleaned) { return cleaned.starts_with(kRetryPrefix); }

bool is_reasoning_leak_line(std::string_view line) {
  const std::string lower = text::ascii_lower(text::trim(line));
  std::string_view rest = lower;
  if (rest.empty()) return false;
  for (std::string_view opener : kLeakOpeners) {
    if (rest.starts_with(opener)) {
      rest = text::trim_start(rest.substr(opener.size()));
      break;
    }
  }
  return text::starts_with_any(rest, kLeakStarts) && text::contains_any(rest, kLeakWords);
}

bool keep_readable_line(std::string_view line) {
  if (text::is_blank(line)) return true;
  size_t total = 0;
  size_t ascii = 0;
  size_t alnum = 0;
  for (const text::TextChar& c : text::decode_chars(line)) {
    ++total;
    if (c.cp < 0x80) ++ascii;
    if (u_isalnum(static_cast<UChar32>(c.cp))) ++alnum;
  }
  const auto share = [total](size_t n) { return static_cast<double>(n) / static_cast<double>(total); };
  return share(ascii) > 0.4 || share(alnum) > 0.35;
}

std::string clean_model_answer(std::string_view answer) {
  std::string text = remove_think_blocks_any_case(strip_special_tokens(answer));
  if (auto labelled = text_after_answer_label(text)) {
    text = std::move(*labelled);
  } else {
    text = drop_leak_lines(std::move(text));
  }
  text = space_after_sentence_ends(keep_readable_lines(cut_character_runs(text)));
  if (text.empty() || (text.size() <= 2 && !has_ascii_alnum(text))) return std::string(kRetryEmptyOrGarbled);
  if (is_runaway_math(text)) return std::string(kRetryRunawayMath);
  return text;
}

}  // namespace sivo::chat
