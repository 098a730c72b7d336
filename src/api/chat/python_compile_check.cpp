#include "api/chat/python_compile_check.h"

#include <chrono>

#include "core/text.h"

namespace sivo::api::chat {
namespace {

constexpr size_t kErrorBytes = 1200;
constexpr std::chrono::seconds kCompileLimit{5};
constexpr std::string_view kCompileScript =
    "import sys\ncompile(sys.stdin.read(), '<sivo-python-answer>', 'exec')";

}  // namespace

std::string clip_compile_error(std::string_view stderr_text) {
  const std::string_view trimmed = text::trim(stderr_text);
  if (trimmed.size() <= kErrorBytes) return std::string(trimmed);
  return text::utf8_safe_cut_bytes(trimmed, kErrorBytes) + "...";
}

std::optional<std::string> python_compile_error(std::string_view source, const Env& env) {
  PythonRunOptions options;
  options.stdin_text = std::string(source);
  options.output_cap = 64 * 1024;
  options.time_limit = kCompileLimit;
  const PythonRunOutcome outcome = run_python_process({"-c", std::string(kCompileScript)}, options, env);
  if (const auto* error = std::get_if<PythonRunError>(&outcome)) {
    // A missing interpreter or one that cannot start holds nothing back.
    if (std::holds_alternative<PythonTimedOut>(*error)) return std::string("python3 compile check timed out");
    return std::nullopt;
  }
  const auto& output = std::get<PythonRunOutput>(outcome);
  if (output.success) return std::nullopt;
  return clip_compile_error(output.stderr_text);
}

}  // namespace sivo::api::chat
