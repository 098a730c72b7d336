#include "operator/text/folder_title.h"

#include <algorithm>
#include <array>
#include <cstddef>

#include "core/text.h"
#include "core/text_scan.h"

namespace sivo::operator_ {
namespace {

// The openings of a request that say "make me" and not what, longest first where one begins
// another.
constexpr std::array<std::string_view, 29> kLeadIns = {
    "can you make me a ", "can you build me a ", "can you make a ", "can you build a ", "please make me a ",
    "please build me a ", "make me a ",          "build me a ",     "write me a ",      "create me a ",
    "make me an ",        "build me an ",        "make a ",         "build a ",         "create a ",
    "write a ",           "make an ",            "build an ",       "create an ",       "make me ",
    "build me ",          "make ",               "build ",          "create ",          "write ",
    "i want a ",          "i need a ",           "i want an ",      "i need an "};
constexpr std::array<std::string_view, 4> kNameMarks = {" called ", " named ", " for a business called ",
                                                        " for my business "};
// Where a given name ends: the place, the description or the sentence that follows it.
constexpr std::array<std::string_view, 9> kNameEnds = {" in ", " at ", " that ", " which ", " with ",
                                                       ", ",   ". ",   "; ",    ":"};
// Where the thing to make ends and what it is like begins.
constexpr std::array<std::string_view, 14> kThingEnds = {" on a ", " on an ", " that ", " which ", " with ",
                                                         " for ",  " using ", " in ",   " at ",    " - ",
                                                         ", ",     ". ",     "; ",    ":"};
constexpr std::array<std::string_view, 7> kSmallWords = {"of", "the", "a", "an", "and", "to", "in"};
constexpr size_t kTitleWords = 6;

// The text cut before the earliest of the marks found after its first character.
template <size_t N>
std::string_view cut_before_first(std::string_view text, const std::array<std::string_view, N>& marks) {
  const std::string lower = text::ascii_lower(text);
  size_t cut = text.size();
  for (const std::string_view mark : marks) {
    const size_t at = lower.find(mark, 1);
    if (at != std::string::npos && at < cut) cut = at;
  }
  return text.substr(0, cut);
}

bool is_title_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

std::string build_folder_title(std::string_view core_request) {
  std::string_view text = text::trim(core_request);
  for (const std::string_view lead : kLeadIns) {
    if (text.size() >= lead.size() && text::ascii_lower(text.substr(0, lead.size())) == lead) {
      text.remove_prefix(lead.size());
      break;
    }
  }
  constexpr std::string_view kImplementing = " implementing ";
  if (const size_t at = text::ascii_lower(text).find(kImplementing); at != std::string::npos)
    text.remove_prefix(at + kImplementing.size());

  // A name the request gives the thing wins when it is short enough to be a name.
  const std::string lower = text::ascii_lower(text);
  for (const std::string_view mark : kNameMarks) {
    const size_t at = lower.find(mark);
    if (at == std::string::npos) continue;
    const std::string_view name = text::trim(cut_before_first(text::trim(text.substr(at + mark.size())), kNameEnds));
    if (!name.empty() && text::split_whitespace(name).size() < kTitleWords) text = name;
    break;
  }
  text = cut_before_first(text, kThingEnds);

  std::string title;
  size_t taken = 0;
  for (const std::string_view raw : text::split_whitespace(text)) {
    if (taken++ == kTitleWords) break;
    std::string word;
    for (const char c : raw)
      if (is_title_char(c)) word.push_back(c);
    if (word.empty()) continue;
    const std::string lowered = text::ascii_lower(word);
    const bool small = std::find(kSmallWords.begin(), kSmallWords.end(), lowered) != kSmallWords.end();
    if (small)
      word = lowered;
    else
      word[0] = ascii_upper(word[0]);
    if (!title.empty()) title.push_back(' ');
    title += word;
  }
  if (title.empty()) return "Project";
  title[0] = ascii_upper(title[0]);
  return title;
}

}  // namespace sivo::operator_
