#include "operator/pipeline_steps/shell_result.h"

#include <charconv>

#include "core/python_runner.h"
#include "operator/text/small_text.h"

namespace sivo::operator_::pipeline_steps {

namespace {
constexpr std::string_view kMarker = "(exit code ";
}

std::optional<int> shell_exit_code(std::string_view result) {
  const size_t at = result.rfind(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = result.substr(at + kMarker.size());
  int code = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), code);
  if (ec != std::errc() || end == rest.data() + rest.size() || *end != ')') return std::nullopt;
  return code;
}

std::string shell_output(std::string_view result) {
  const size_t at = result.rfind(kMarker);
  if (at == std::string_view::npos) return std::string(result);
  std::string_view out = result.substr(0, at);
  if (out.ends_with('\n')) out.remove_suffix(1);
  return std::string(out);
}

std::string python_command_prefix() {
  const auto python = find_python();
  return std::string(kPythonNoBytecode) +
         (python ? shell_single_quote(python->string()) : std::string("python3"));
}

bool shell_timed_out(std::string_view result) {
  return result.find("Shell command timed out after") != std::string_view::npos;
}

bool shell_refused(std::string_view result) {
  return result.starts_with("NOT RUN") || result.starts_with("BLOCKED") || result.starts_with("Error:") ||
         (!shell_exit_code(result).has_value() && !shell_timed_out(result));
}

}  // namespace sivo::operator_::pipeline_steps
