#include "operator/text/failure_report.h"

#include <array>
#include <string>

#include "core/failure_count_phrases.h"
#include "core/text.h"
#include "operator/text/small_text.h"

namespace sivo::operator_ {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

bool text_reports_failures(std::string_view text) {
  const std::string lowered = text::ascii_lower(text);
  const std::string_view l = lowered;
  size_t lead = 0;
  while (lead < l.size() && is_blank(l[lead])) ++lead;
  const std::string_view s = l.substr(lead);

  for (std::string_view marker : {"failures:", "errors:"})
    if (number_after_marker_is_nonzero(l, marker)) return true;
  if (number_before_marker_is_nonzero(l, "error") || number_before_marker_is_nonzero(l, "failure")) return true;
  if (contains(text, "FAILED")) return true;
  for (std::string_view start : {"--- fail", "fail:", "\u2715", "\u00d7"})
    if (s.starts_with(start)) return true;
  for (std::string_view marker : {"error:", "error[", "[error]", "panicked", "traceback", "build failure"})
    if (contains(l, marker)) return true;
  if (contains(l, "exit code") && !contains(l, "exit code 0")) return true;

  for (std::string_view marker : {"failures:", "errors:", "failed:"})
    if (number_after_marker_is_zero(l, marker)) return false;
  static constexpr std::array<std::string_view, 11> kAllClear = {
      "0 failed", "no failures", "no failure", "0 errors",   "0 error",       "no errors",
      "no error", "0 failures",  "error-free", "error free", "without errors"};
  for (std::string_view marker : kAllClear)
    if (contains(l, marker)) return false;
  return (contains(l, "failed") || contains(l, "failure")) && !contains(l, "without error");
}

}  // namespace sivo::operator_
