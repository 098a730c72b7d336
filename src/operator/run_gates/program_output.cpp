#include "operator/run_gates/program_output.h"

#include <charconv>

#include "core/text.h"
#include "operator/text/request/words.h"
#include "operator/text/small_text.h"

namespace sivo::operator_::run_gates {

namespace {

// An optional sign, then digits with an optional fraction and exponent, or inf, infinity, nan.
bool parses_as_float(std::string_view word) {
  if (word.empty()) return false;
  std::string_view rest = word;
  if (rest.front() == '+' || rest.front() == '-') rest.remove_prefix(1);
  if (rest.empty() || rest.front() == '+' || rest.front() == '-') return false;
  const std::string lower = text::ascii_lower(rest);
  if (lower == "inf" || lower == "infinity" || lower == "nan") return true;
  double value = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  return ec == std::errc() && end == rest.data() + rest.size();
}

}  // namespace

std::optional<std::string> extract_expected_output_phrases(std::string_view request) {
  const std::string text = strip_operator_request_heading(request);
  const std::string lower = text::ascii_lower(text);
  for (std::string_view marker : {"prints \"", "outputs \"", "print \"", "output \""}) {
    const size_t at = lower.find(marker);
    if (at == std::string::npos) continue;
    const size_t start = at + marker.size();
    const size_t close = text.find('"', start);
    if (close == std::string::npos) continue;
    std::string candidate(text::trim(std::string_view(text).substr(start, close - start)));
    if (candidate.size() > 1) return candidate;
  }
  // "prints exactly: 42 items." names its output as well as "prints exactly 42 items.".
  for (std::string_view marker : {"prints exactly", "outputs exactly"}) {
    size_t at = lower.find(marker);
    while (at != std::string::npos) {
      const size_t after = at + marker.size();
      if (after < lower.size() && (lower[after] == ' ' || lower[after] == ':')) break;
      at = lower.find(marker, after);
    }
    if (at == std::string::npos) continue;
    const size_t start = at + marker.size() + (lower[at + marker.size()] == ' ' ? 1 : 0);
    const size_t end = text.find_first_of(".\n", start);
    std::string_view candidate = text::trim(
        std::string_view(text).substr(start, end == std::string::npos ? std::string::npos : end - start));
    while (!candidate.empty() && candidate.front() == ':') candidate.remove_prefix(1);
    candidate = text::trim(candidate);
    if (candidate.size() > 1) return std::string(candidate);
  }
  for (std::string_view marker : {"prints ", "outputs ", "print ", "output "}) {
    const size_t at = lower.find(marker);
    if (at == std::string::npos) continue;
    const std::vector<std::string_view> words =
        blank_separated_words(std::string_view(text).substr(at + marker.size()));
    if (words.empty()) continue;
    std::string_view word = words.front();
    while (!word.empty() && std::string_view("!),.:;?]").find(word.back()) != std::string_view::npos)
      word.remove_suffix(1);
    if (parses_as_float(word)) return std::string(word);
  }
  return std::nullopt;
}

std::vector<std::string> extract_run_arguments_for_file(std::string_view request,
                                                        const std::filesystem::path& program) {
  const std::string name = program.filename().string();
  if (name.empty()) return {};
  size_t pos = 0;
  for (;;) {
    const size_t open = request.find('`', pos);
    if (open == std::string_view::npos) return {};
    const size_t close = request.find('`', open + 1);
    if (close == std::string_view::npos) return {};
    pos = close + 1;
    const std::string_view span = request.substr(open + 1, close - open - 1);
    if (span.find(name) == std::string_view::npos) continue;
    const std::vector<std::string_view> words = blank_separated_words(span);
    for (size_t i = 0; i < words.size(); ++i) {
      const size_t slash = words[i].find_last_of('/');
      const std::string_view last = slash == std::string_view::npos ? words[i] : words[i].substr(slash + 1);
      if (last != name) continue;
      if (i + 1 < words.size())
        return std::vector<std::string>(words.begin() + static_cast<long>(i) + 1, words.end());
      break;
    }
  }
}

}  // namespace sivo::operator_::run_gates
