#include "operator/gates/expected_output.h"

#include <cctype>
#include <cstdlib>

#include "core/text.h"
#include "operator/text/request_words.h"

namespace sivo::operator_::gates {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::vector<std::string_view> split_white(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_space(s[i])) ++i;
    const size_t start = i;
    while (i < s.size() && !is_space(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// A decimal floating-point number as a whole word: an optional sign, digits with an optional
// fraction and exponent, or inf, infinity and nan in any case.
bool parses_as_number(std::string_view word) {
  std::string_view rest = word;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) rest.remove_prefix(1);
  const std::string lower = text::ascii_lower(rest);
  if (lower == "inf" || lower == "infinity" || lower == "nan") return true;
  size_t i = 0, digits = 0;
  while (i < rest.size() && std::isdigit(static_cast<unsigned char>(rest[i]))) ++i, ++digits;
  if (i < rest.size() && rest[i] == '.') {
    ++i;
    while (i < rest.size() && std::isdigit(static_cast<unsigned char>(rest[i]))) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < rest.size() && (rest[i] == 'e' || rest[i] == 'E')) {
    ++i;
    if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) ++i;
    size_t exponent = 0;
    while (i < rest.size() && std::isdigit(static_cast<unsigned char>(rest[i]))) ++i, ++exponent;
    if (exponent == 0) return false;
  }
  return i == rest.size();
}

}  // namespace

std::optional<std::string> extract_expected_output_phrases(std::string_view request) {
  const std::string original = strip_operator_request_heading(request);
  const std::string lower = text::ascii_lower(original);
  for (std::string_view marker : {"prints \"", "outputs \"", "print \"", "output \""}) {
    const size_t at = lower.find(marker);
    if (at == std::string::npos) continue;
    const size_t from = at + marker.size();
    const size_t close = original.find('"', from);
    if (close == std::string::npos) continue;
    const std::string_view candidate = text::trim(std::string_view(original).substr(from, close - from));
    if (candidate.size() > 1) return std::string(candidate);
  }
  for (std::string_view marker : {"prints exactly ", "outputs exactly "}) {
    const size_t at = lower.find(marker);
    if (at == std::string::npos) continue;
    const size_t from = at + marker.size();
    const size_t end = std::min(original.find_first_of(".\n", from), original.size());
    std::string_view candidate = text::trim(std::string_view(original).substr(from, end - from));
    while (!candidate.empty() && candidate.front() == ':') candidate.remove_prefix(1);
    candidate = text::trim(candidate);
    if (candidate.size() > 1) return std::string(candidate);
  }
  for (std::string_view marker : {"prints ", "outputs ", "print ", "output "}) {
    const size_t at = lower.find(marker);
    if (at == std::string::npos) continue;
    const std::vector<std::string_view> words =
        split_white(std::string_view(original).substr(at + marker.size()));
    if (words.empty()) continue;
    std::string_view word = words.front();
    while (!word.empty() && std::string_view("!),.:;?]").find(word.back()) != std::string_view::npos)
      word.remove_suffix(1);
    if (!word.empty() && parses_as_number(word)) return std::string(word);
  }
  return std::nullopt;
}

std::vector<std::string> extract_run_arguments_for_file(std::string_view request,
                                                        const std::filesystem::path& program) {
  const std::string name = program.filename().string();
  if (name.empty() || !text::is_valid_utf8(name)) return {};
  size_t at = 0;
  while (true) {
    const size_t open = request.find('`', at);
    if (open == std::string_view::npos) return {};
    const size_t close = request.find('`', open + 1);
    if (close == std::string_view::npos) return {};
    const std::string_view span = request.substr(open + 1, close - open - 1);
    at = close + 1;
    if (span.find(name) == std::string_view::npos) continue;
    const std::vector<std::string_view> words = split_white(span);
    for (size_t i = 0; i < words.size(); ++i) {
      const size_t slash = words[i].find_last_of("/\\");
      const std::string_view last = slash == std::string_view::npos ? words[i] : words[i].substr(slash + 1);
      if (last != name) continue;
      if (i + 1 < words.size())
        return std::vector<std::string>(words.begin() + static_cast<long>(i) + 1, words.end());
      break;
    }
  }
}

}  // namespace sivo::operator_::gates
