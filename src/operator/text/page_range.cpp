#include "operator/text/page_range.h"

#include <charconv>

#include "core/text.h"

namespace sivo::operator_ {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// A file path read around the last run of digits of its file name.
struct Numbered {
  std::string before;
  std::string digits;
  std::string after;
};

std::optional<Numbered> split_at_number(const std::string& path) {
  size_t end = path.size();
  while (end > 0 && !is_digit(path[end - 1])) --end;
  size_t begin = end;
  while (begin > 0 && is_digit(path[begin - 1])) --begin;
  if (begin == end) return std::nullopt;
  return Numbered{path.substr(0, begin), path.substr(begin, end - begin), path.substr(end)};
}

std::optional<uint32_t> number_of(const std::string& digits) {
  if (digits.size() > 9) return std::nullopt;
  uint32_t n = 0;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  return n;
}

std::string folder_of(const std::string& path) {
  const size_t cut = path.find_last_of("/\\");
  return cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
}

// A whitespace-separated word with the marks around it trimmed, when it reads as a path: it holds
// "/", ":\\" or "." and at least one digit.
std::optional<std::string> path_like_word(std::string_view word) {
  constexpr std::string_view marks = "!\"'(),.:;?[]`";
  const size_t first = word.find_first_not_of(marks);
  if (first == std::string_view::npos) return std::nullopt;
  word = word.substr(first, word.find_last_not_of(marks) - first + 1);
  const bool pathish = word.find('/') != std::string_view::npos ||
                       word.find(":\\") != std::string_view::npos ||
                       word.find('.') != std::string_view::npos;
  const bool has_digit = word.find_first_of("0123456789") != std::string_view::npos;
  if (!pathish || !has_digit) return std::nullopt;
  return std::string(word);
}

std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> words;
  size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && is_space(text[at])) ++at;
    size_t end = at;
    while (end < text.size() && !is_space(text[end])) ++end;
    if (end > at) words.push_back(text.substr(at, end - at));
    at = end;
  }
  return words;
}

// The path-like word nearest the separator: the last one before it or the first one after it.
std::optional<std::string> nearest_path_word(std::string_view text, bool from_end) {
  const std::vector<std::string_view> words = words_of(text);
  for (size_t i = 0; i < words.size(); ++i) {
    if (auto word = path_like_word(words[from_end ? words.size() - 1 - i : i])) return word;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<std::string>> expand_page_range(std::string_view request) {
  const std::string lower = text::ascii_lower(request);
  for (std::string_view separator : {" through ", " to ", ".."}) {
    const size_t at = lower.find(separator);
    if (at == std::string::npos) continue;
    const auto first = nearest_path_word(request.substr(0, at), true);
    auto last = nearest_path_word(request.substr(at + separator.size()), false);
    if (!first || !last) continue;
    if (last->find('/') == std::string::npos && last->find(":\\") == std::string::npos)
      *last = folder_of(*first) + *last;
    const auto a = split_at_number(*first);
    const auto b = split_at_number(*last);
    if (!a || !b || a->before != b->before || a->after != b->after) continue;
    const auto from = number_of(a->digits);
    const auto to = number_of(b->digits);
    if (!from || !to || *to < *from) continue;
    const uint32_t count = *to - *from + 1;
    if (count < 2 || count > 200) continue;
    // Ends written to one width ("01" and "12") keep that width for every name between them.
    const size_t width = a->digits.size() == b->digits.size() ? a->digits.size() : 0;
    std::vector<std::string> names;
    names.reserve(count);
    for (uint32_t n = *from; n <= *to; ++n) {
      std::string digits = std::to_string(n);
      if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
      names.push_back(a->before + digits + a->after);
    }
    return names;
  }
  return std::nullopt;
}

}  // namespace sivo::operator_
