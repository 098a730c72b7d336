#include "operator/text/page_range.h"

#include <charconv>

#include "core/text.h"
#include "operator/text/request/words.h"

namespace sivo::operator_ {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A file path read around the last run of digits of its file name.
struct Numbered {
  std::string before;
  std::string digits;
  std::string after;
};

std::optional<Numbered> split_at_number(const std::string& path) {
  const size_t cut = path.find_last_of("/\\");
  const size_t name_start = cut == std::string::npos ? 0 : cut + 1;
  size_t end = path.size();
  while (end > name_start && !is_digit(path[end - 1])) --end;
  size_t begin = end;
  while (begin > name_start && is_digit(path[begin - 1])) --begin;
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

}  // namespace

std::optional<std::vector<std::string>> expand_page_range(std::string_view request) {
  const std::string lower = text::ascii_lower(request);
  for (std::string_view separator : {" through ", " to ", ".."}) {
    const size_t at = lower.find(separator);
    if (at == std::string::npos) continue;
    const std::vector<std::string> before = file_tokens_of_text(request.substr(0, at));
    const std::vector<std::string> after = file_tokens_of_text(request.substr(at + separator.size()));
    if (before.empty() || after.empty()) continue;
    const std::string& first = before.back();
    std::string last = after.front();
    if (last.find_first_of("/\\") == std::string::npos) last = folder_of(first) + last;
    const auto a = split_at_number(first);
    const auto b = split_at_number(last);
    if (!a || !b || a->before != b->before || a->after != b->after) continue;
    const auto from = number_of(a->digits);
    const auto to = number_of(b->digits);
    if (!from || !to || *to < *from) continue;
    const uint32_t count = *to - *from + 1;
    if (count < 2 || count > 200) continue;
    const size_t width = a->digits.size() > 1 && a->digits.front() == '0' ? a->digits.size() : 0;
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
