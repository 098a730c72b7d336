#include "operator/text/failure_report.h"

#include <array>
#include <optional>
#include <string>

#include "core/text.h"
#include "operator/text/small_text.h"

namespace sivo::operator_ {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The first character after the first `marker` in the text that is not white space; none when the
// marker is absent or only white space follows it.
std::optional<char> first_after(std::string_view lowered, std::string_view marker) {
  const size_t at = lowered.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  for (size_t i = at + marker.size(); i < lowered.size(); ++i)
    if (!is_blank(lowered[i])) return lowered[i];
  return std::nullopt;
}

// Some occurrence of the word is directly preceded, blanks between them aside, by a number that is
// not zero ("3 errors", "1 failure").
bool counted_nonzero(std::string_view lowered, std::string_view word) {
  for (size_t at = lowered.find(word); at != std::string_view::npos; at = lowered.find(word, at + 1)) {
    size_t i = at;
    while (i > 0 && (lowered[i - 1] == ' ' || lowered[i - 1] == '\t')) --i;
    size_t digits_end = i;
    bool nonzero = false;
    while (i > 0 && lowered[i - 1] >= '0' && lowered[i - 1] <= '9') {
      --i;
      if (lowered[i] != '0') nonzero = true;
    }
    if (i < digits_end && nonzero) return true;
  }
  return false;
}

}  // namespace

bool text_reports_failures(std::string_view text) {
  const std::string lowered = text::ascii_lower(text);
  const std::string_view l = lowered;
  size_t lead = 0;
  while (lead < l.size() && is_blank(l[lead])) ++lead;
  const std::string_view s = l.substr(lead);

  for (std::string_view marker : {"failures:", "errors:"})
    if (auto c = first_after(l, marker); c && *c >= '1' && *c <= '9') return true;
  if (counted_nonzero(l, "error") || counted_nonzero(l, "failure")) return true;
  if (contains(text, "FAILED")) return true;
  for (std::string_view start : {"--- fail", "fail:", "\u2715", "\u00d7"})
    if (s.starts_with(start)) return true;
  for (std::string_view marker : {"error:", "error[", "[error]", "panicked", "traceback", "build failure"})
    if (contains(l, marker)) return true;
  if (contains(l, "exit code") && !contains(l, "exit code 0")) return true;

  for (std::string_view marker : {"failures:", "errors:", "failed:"})
    if (auto c = first_after(l, marker); c && *c == '0') return false;
  static constexpr std::array<std::string_view, 11> kAllClear = {
      "0 failed", "no failures", "no failure", "0 errors",   "0 error",       "no errors",
      "no error", "0 failures",  "error-free", "error free", "without errors"};
  for (std::string_view marker : kAllClear)
    if (contains(l, marker)) return false;
  return (contains(l, "failed") || contains(l, "failure")) && !contains(l, "without error");
}

}  // namespace sivo::operator_
