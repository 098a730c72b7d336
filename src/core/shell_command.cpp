#include "core/shell_command.h"

namespace sivo {

bool has_shell_metacharacters(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return true;
    switch (c) {
      case '$':
      case '&':
      case ';':
      case '<':
      case '>':
      case '`':
      case '|':
        return true;
      default:
        break;
    }
  }
  return false;
}

Result<ProcessOutcome> run_powershell_script(std::string_view script, const Env& env) {
  if (script.find('\0') != std::string_view::npos) return fail("the script holds a NUL character");
  ProcessSpec spec;
  const std::optional<std::filesystem::path> pwsh = find_program("pwsh", env);
  spec.program = pwsh ? *pwsh : std::filesystem::path("powershell");
  if (!pwsh) {
    const std::optional<std::filesystem::path> powershell = find_program("powershell", env);
    if (!powershell) return fail("could not start powershell: neither pwsh nor powershell is installed");
    spec.program = *powershell;
  }
  spec.args = {"-NoProfile", "-NonInteractive", "-Command", std::string(script)};
  spec.allow_listed_env = true;
  return run_process(spec);
}

}  // namespace sivo
