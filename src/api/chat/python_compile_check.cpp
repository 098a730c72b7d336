#include "api/chat/python_compile_check.h"

#include <chrono>

#include "core/process.h"
#include "core/text.h"

namespace sivo::api::chat {
namespace {

constexpr size_t kErrorBytes = 1200;
constexpr std::chrono::seconds kCompileLimit{5};
constexpr std::string_view kCompileScript =
    "import sys\ncompile(sys.stdin.read(), '<sivo-python-answer>', 'exec')";

}  // namespace

std::optional<std::filesystem::path> find_python(const Env& env) {
  if (auto found = find_program("python3", env)) return found;
  return find_program("python", env);
}

bool is_python_on_path(const Env& env) { return find_python(env).has_value(); }

std::string clip_compile_error(std::string_view stderr_text) {
  const std::string_view trimmed = text::trim(stderr_text);
  if (trimmed.size() <= kErrorBytes) return std::string(trimmed);
  return text::utf8_safe_cut_bytes(trimmed, kErrorBytes) + "...";
}

std::optional<std::string> python_compile_error(std::string_view source, const Env& env) {
  const std::optional<std::filesystem::path> python = find_python(env);
  if (!python) return std::nullopt;
  ProcessSpec spec;
  spec.program = *python;
  spec.args = {"-c", std::string(kCompileScript)};
  spec.stdin_text = std::string(source);
  spec.stdout_cap = 64 * 1024;
  spec.stderr_cap = 64 * 1024;
  spec.time_limit = kCompileLimit;
  Result<ProcessOutcome> outcome = run_process(spec);
  if (!outcome) return std::nullopt;
  if (outcome->timed_out) return std::string("python3 compile check timed out");
  if (outcome->exit_code == 0) return std::nullopt;
  return clip_compile_error(outcome->err);
}

}  // namespace sivo::api::chat
