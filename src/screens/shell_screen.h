// The screen every operator shell command passes before it runs: dangerous patterns, recursive
// ownership changes on system roots, host-level administration (unless the permissions bypass is
// on), protected write targets, attacks on the node itself, hidden carriage returns, field-
// separator tricks, other processes' environments and downloads piped into a shell refuse the
// command ("BLOCKED: ..."); risky but legal forms add advisories ("WARNING: ...", "NOTE: ...").
// Also the small classifiers the direct shell routes share.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::screens {

struct ShellScreenVerdict {
  std::vector<std::string> warnings;
  std::optional<std::string> blocked_reason;
  bool blocked = false;
};

// `home` is what "~" and $HOME name in the command's paths (empty: they are not expanded).
ShellScreenVerdict screen_shell_command(std::string_view command, bool permissions_bypass,
                                        std::string_view home = {});

std::optional<std::string> refuse_destructive_shell_command(std::string_view command);
bool is_shell_or_interpreter(std::string_view program);
bool is_app_launch_command(std::string_view command);

}  // namespace sivo::screens
