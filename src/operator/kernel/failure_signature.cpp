#include "operator/kernel/failure_signature.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

#include "core/text.h"
#include "operator/text/small_text.h"

namespace sivo::operator_::kernel {

namespace {

constexpr std::array kNumberKeys = {"line", "column", "col", "port", "pid", "timestamp", "time"};

bool is_digits(std::string_view s) {
  return !s.empty() &&
         std::ranges::all_of(s, [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}
bool is_alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

bool is_location(std::string t) {
  while (!t.empty() && (t.back() == ':' || t.back() == '.')) t.pop_back();
  const size_t colon = t.rfind(':');
  if (colon == std::string::npos || !is_digits(std::string_view(t).substr(colon + 1))) return false;
  std::string head = t.substr(0, colon);
  if (const size_t c2 = head.rfind(':');
      c2 != std::string::npos && is_digits(std::string_view(head).substr(c2 + 1)))
    head = head.substr(0, c2);
  const size_t slash = head.find_last_of("/\\");
  const std::string last = slash == std::string::npos ? head : head.substr(slash + 1);
  const size_t dot = last.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  const std::string ext = last.substr(dot + 1);
  return !ext.empty() && ext.size() <= 16 && std::ranges::all_of(ext, is_alnum);
}

std::string token_of(const std::string& t, const std::string& previous) {
  if (t.starts_with("http://") || t.starts_with("https://")) return "<url>";
  if (t.find('/') != std::string::npos || t.find('\\') != std::string::npos ||
      (t.size() >= 3 && t[1] == ':' && std::isalpha(static_cast<unsigned char>(t[0]))))
    return "<path>";
  if (is_location(t)) return "<location>";
  const auto digits =
      std::ranges::count_if(t, [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
  if (digits >= 4 && (t.find(':') != std::string::npos || t.find('-') != std::string::npos)) return "<time>";
  if (t.starts_with("localhost:") || (t.find(':') != std::string::npos && std::ranges::all_of(t, [](char c) {
                                        return std::isdigit(static_cast<unsigned char>(c)) || c == '.' ||
                                               c == ':' || c == '[' || c == ']';
                                      })))
    return "<address>";
  {
    const auto first = std::ranges::find_if(t, [](char c) { return is_alnum(c) || c == '-'; });
    const auto last = std::find_if(t.rbegin(), t.rend(), [](char c) { return is_alnum(c) || c == '-'; });
    if (first != t.end()) {
      const std::string span(first, last.base());
      const auto span_digits =
          std::ranges::count_if(span, [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
      if (span.size() >= 16 && span_digits >= 4 && std::ranges::all_of(span, [](char c) {
            return std::isxdigit(static_cast<unsigned char>(c)) || c == '-';
          }))
        return "<id>";
    }
  }
  if (std::ranges::find(kNumberKeys, previous) != kNumberKeys.end() && digits > 0) return "<n>";
  for (std::string_view key : kNumberKeys) {
    if (t.size() > key.size() && t.starts_with(key) && (t[key.size()] == ':' || t[key.size()] == '='))
      return std::string(key) + "=<n>";
  }
  std::string spaced;
  for (char c : t) spaced += is_alnum(c) || c == '-' || c == '.' || c == '=' || c == '_' ? c : ' ';
  std::string out;
  size_t start = 0;
  const std::string collapsed = text::collapse_white_space(spaced);
  while (start < collapsed.size()) {
    size_t end = collapsed.find(' ', start);
    if (end == std::string::npos) end = collapsed.size();
    if (end > start) out += (out.empty() ? "" : "_") + collapsed.substr(start, end - start);
    start = end + 1;
  }
  return out;
}

}  // namespace

std::string failure_signature(std::string_view tool, std::string_view failure_text) {
  const std::string lower = text::ascii_lower(failure_text);
  std::vector<std::string> tokens;
  size_t total = 0;
  std::string previous;
  for (const std::string_view blank_separated : blank_separated_words(lower)) {
    if (tokens.size() >= 48 || total >= 240) break;
    std::string word(blank_separated);
    const std::string_view delimiters = "\"'(),;[]`{}";
    const size_t a = word.find_first_not_of(delimiters);
    if (a == std::string::npos) continue;
    word = word.substr(a, word.find_last_not_of(delimiters) - a + 1);
    std::string token = token_of(word, previous);
    if (token.empty()) continue;
    total += token.size();
    previous = token;
    tokens.push_back(std::move(token));
  }
  std::string normalised;
  for (const auto& t : tokens) normalised += (normalised.empty() ? "" : " ") + t;
  if (normalised.empty()) normalised = "unclassified-failure";
  return text::ascii_lower(text::trim(tool)) + "|" + normalised;
}

std::optional<std::string> note_tool_outcome(FailureStreak& streak, std::string_view tool,
                                             const std::optional<std::string>& failure_text, bool malformed,
                                             const std::optional<std::string>& primary_artifact) {
  if (!failure_text) {
    streak.signature.reset();
    streak.repeats = 0;
    return std::nullopt;
  }
  const std::string signature = failure_signature(tool, *failure_text);
  if (streak.signature == signature) {
    streak.repeats = streak.repeats == UINT32_MAX ? UINT32_MAX : streak.repeats + 1;
  } else {
    streak.signature = signature;
    streak.repeats = 1;
  }
  if (streak.repeats < 3) return std::nullopt;
  const std::string first_line = failure_text->substr(0, failure_text->find('\n'));
  const std::string display = text::ascii_lower(text::utf8_prefix_chars(first_line, 160));
  const uint32_t n = streak.repeats;
  std::string message;
  if (malformed) {
    message = fmt::format(
        "Your '{0}' call was malformed the same way {1} times - the arguments are wrong, not the tool. Call "
        "'{0}' "
        "AGAIN but fix the arguments this time: include every required field with real, complete, non-empty "
        "values "
        "(for write_file that means the FULL file content in `content`). Do not resend the same malformed "
        "call.",
        tool, n);
  } else if (display.find("no such file") != std::string::npos &&
             (tool == "read_file" || tool == "count_lines" || tool == "search_content") && primary_artifact) {
    message =
        "That file does not exist because YOU have not created it yet - reading it again will fail forever. "
        "Your next action MUST be write_file with path '" +
        *primary_artifact +
        "' and the COMPLETE file content. Do not read, list, or search first; write the file.";
  } else {
    message = fmt::format(
        "STOP repeating '{0}' - it has failed the same way {1} times and will keep failing. Do NOT call it "
        "again. "
        "Either take a genuinely different action that makes progress, or if you cannot, call task_complete "
        "honestly reporting what is blocking it.",
        tool, n);
  }
  streak.stuck_nudges = streak.stuck_nudges == UINT32_MAX ? UINT32_MAX : streak.stuck_nudges + 1;
  streak.repeats = 0;
  streak.signature.reset();
  return message;
}

bool is_knowledge_error(std::string_view display) {
  static constexpr std::string_view kPhrases[] = {
      "is not defined",   "undefined",      "no module named",    "cannot find module", "is not a function",
      "has no attribute", "unknown option", "unexpected keyword", "modulenotfound",     "importerror"};
  const std::string lower = text::ascii_lower(display);
  for (const auto phrase : kPhrases)
    if (lower.find(phrase) != std::string::npos) return true;
  return false;
}

}  // namespace sivo::operator_::kernel
