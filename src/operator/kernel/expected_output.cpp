#include "operator/kernel/expected_output.h"

#include <charconv>
#include <nlohmann/json.hpp>

#include "core/text.h"
#include "operator/text/request_words.h"

namespace sivo::operator_::kernel {

namespace {

// A floating-point number as a whole: an optional sign, digits with an optional fraction and
// exponent, or inf, infinity and nan in any letter case.
bool is_number(std::string_view word) {
  if (word.starts_with('+')) word.remove_prefix(1);
  if (word.empty() || word.starts_with('+')) return false;
  double value = 0;
  const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (end != word.data() + word.size()) return false;
  // Out of range is still a number the request wrote.
  return error == std::errc() || error == std::errc::result_out_of_range;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::vector<std::string_view> blank_split(std::string_view text) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_blank(text[i])) ++i;
    const size_t from = i;
    while (i < text.size() && !is_blank(text[i])) ++i;
    if (i > from) words.push_back(text.substr(from, i - from));
  }
  return words;
}

std::string_view last_component(std::string_view path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::optional<std::string> extract_expected_output_phrases(std::string_view request) {
  const std::string text = strip_operator_request_heading(request);
  const std::string lower = text::ascii_lower(text);
  for (std::string_view marker : {"prints \"", "outputs \"", "print \"", "output \""}) {
    const size_t at = lower.find(marker);
    if (at == std::string::npos) continue;
    const size_t from = at + marker.size();
    const size_t close = text.find('"', from);
    if (close == std::string::npos) continue;
    const std::string candidate(text::trim(std::string_view(text).substr(from, close - from)));
    if (candidate.size() > 1) return candidate;
  }
  for (std::string_view marker : {"prints exactly ", "outputs exactly "}) {
    const size_t at = lower.find(marker);
    if (at == std::string::npos) continue;
    const size_t from = at + marker.size();
    const size_t stop = text.find_first_of(".\n", from);
    std::string_view candidate = text::trim(
        std::string_view(text).substr(from, stop == std::string::npos ? std::string::npos : stop - from));
    while (candidate.starts_with(':')) candidate.remove_prefix(1);
    candidate = text::trim(candidate);
    if (candidate.size() > 1) return std::string(candidate);
  }
  for (std::string_view marker : {"prints ", "outputs ", "print ", "output "}) {
    const size_t at = lower.find(marker);
    if (at == std::string::npos) continue;
    const auto words = blank_split(std::string_view(text).substr(at + marker.size()));
    if (words.empty()) continue;
    std::string_view word = words.front();
    while (!word.empty() && std::string_view("!),.:;?]").find(word.back()) != std::string_view::npos)
      word.remove_suffix(1);
    if (!word.empty() && is_number(word)) return std::string(word);
  }
  return std::nullopt;
}

std::vector<std::string> extract_run_arguments_for_file(std::string_view request,
                                                        const std::filesystem::path& file) {
  const std::string name = file.filename().string();
  if (name.empty()) return {};
  size_t open = request.find('`');
  while (open != std::string_view::npos) {
    const size_t close = request.find('`', open + 1);
    if (close == std::string_view::npos) break;
    const std::string_view span = request.substr(open + 1, close - open - 1);
    if (span.find(name) != std::string_view::npos) {
      const auto words = blank_split(span);
      for (size_t i = 0; i < words.size(); ++i) {
        if (last_component(words[i]) != name) continue;
        if (i + 1 < words.size())
          return std::vector<std::string>(words.begin() + static_cast<std::ptrdiff_t>(i) + 1, words.end());
        break;
      }
    }
    open = request.find('`', close + 1);
  }
  return {};
}

std::string quoted_phrase(std::string_view phrase) {
  return nlohmann::json(std::string(phrase)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

OutputAssertion assert_program_output(std::string_view path, std::string_view phrase,
                                      std::string_view output) {
  if (output.find(phrase) != std::string_view::npos)
    return {true,
            "[run_assert] " + std::string(path) + ": printed " + quoted_phrase(phrase) + " as required\n"};
  return {false, "[run_assert] " + std::string(path) + ": FAILED - task expects " + quoted_phrase(phrase) +
                     " in stdout, got: " + text::utf8_prefix_chars(output, 200) + "\n"};
}

}  // namespace sivo::operator_::kernel
