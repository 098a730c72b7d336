#include "operator/execute/phase_call_screens.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/text.h"
#include "operator/gates/step_checkpoints.h"
#include "operator/text/tool_names.h"

namespace sivo::operator_::execute {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string string_arg(const json& args, const char* key) {
  return args.is_object() && args.contains(key) && args[key].is_string() ? args[key].get<std::string>()
                                                                         : std::string();
}

CallRefusal refusal(std::string_view tool, std::string text, std::string note, bool counts = true) {
  return {fmt::format("[{}] {}", tool, text), std::move(text), std::move(note), counts};
}

fs::path resolved(const fs::path& worktree, const std::string& raw) {
  const fs::path path(raw);
  return (path.is_absolute() || worktree.empty() ? path : worktree / path).lexically_normal();
}

}  // namespace

bool is_read_only_shell_command(std::string_view command) {
  const std::string lower = " " + text::ascii_lower(command);
  for (std::string_view marker : {" pip install",
                                  "pip3 install",
                                  "python -m venv",
                                  "python3 -m venv",
                                  "npm install",
                                  "pnpm install",
                                  "yarn install",
                                  "apt install",
                                  "apt-get install",
                                  "dnf install",
                                  "yum install",
                                  "mkdir ",
                                  "touch ",
                                  "rm ",
                                  "mv ",
                                  "cp ",
                                  "tee ",
                                  "sed -i",
                                  "chmod ",
                                  "chown ",
                                  "msiexec",
                                  " > ",
                                  ">>"})
    if (lower.find(marker) != std::string::npos) return false;
  const std::string_view given = std::string_view(lower).substr(1);
  if ((given.starts_with("curl ") || given.starts_with("wget ")) &&
      (lower.find(" -o ") != std::string::npos || lower.find(" --output") != std::string::npos))
    return false;
  if (given.starts_with("wine ") && !given.starts_with("wine --version")) return false;
  return true;
}

std::optional<CallRefusal> screen_phase_call(const CallScreenFacts& facts, std::string_view tool,
                                             const json& args) {
  const bool ui_tool = tool.starts_with("computer_") || tool == "browser_open" ||
                       tool == "browser_screenshot" || tool == "open_editor" || tool == "open_rarerorid";
  if (facts.touched_files_empty && facts.own_source && ui_tool)
    return refusal(
        tool,
        "BLOCKED: this is a Sivo self-improvement coding task and no Sivo files have changed yet. Use "
        "web_search/web_fetch, list_files/read_file/search_content, then write_file/edit_file/"
        "apply_patch or a mutating bash command. Desktop/browser proof belongs after the first "
        "verified code or skill-file change.",
        fmt::format("Premature UI/desktop tool blocked before self-improvement mutation: {}", tool));
  if (facts.forbids_bash && tool == "bash")
    return refusal(tool, "BLOCKED: the user explicitly said not to use Bash/shell for this task.",
                   "User-forbidden bash call blocked");
  if (facts.named_tool_blocker) {
    const bool evidence = is_read_only_tool(tool) &&
                          (tool != "bash" || is_read_only_shell_command(string_arg(args, "command")));
    if (!evidence)
      return refusal(tool,
                     "BLOCKED: the current plan is a named-tool blocker report. Do not create substitute "
                     "artifacts or mutate the workspace; gather read-only evidence and report the concrete "
                     "blocker unless the user explicitly allows substitutes.",
                     fmt::format("Named-tool blocker report blocked {}", tool), false);
  }
  return std::nullopt;
}

std::optional<CallRefusal> screen_benchmark_oracle(const CallScreenFacts& facts, std::string_view tool,
                                                   const json& args) {
  if (!facts.coding_benchmark || !gates::is_mutating_tool(tool)) return std::nullopt;
  const std::string path(text::trim(string_arg(args, "path")));
  if (path.find("/tmp/bench_") == std::string::npos ||
      !fs::path(path).filename().string().ends_with("_test.py"))
    return std::nullopt;
  return refusal(tool,
                 fmt::format("BLOCKED: benchmark oracle files are read-only. Do not modify {}; write the "
                             "implementation file instead.",
                             path),
                 fmt::format("Benchmark oracle modification blocked: {}", path), false);
}

std::optional<std::string> screen_repair_scope(const std::vector<std::pair<std::string, json>>& calls,
                                               const fs::path& worktree, std::string_view focused_path) {
  if (focused_path.empty()) return std::nullopt;
  const fs::path focused = resolved(worktree, std::string(focused_path));
  for (const auto& [tool, args] : calls) {
    if (tool != "edit_file" && tool != "apply_patch") continue;
    const fs::path path = resolved(worktree, string_arg(args, "path"));
    if (path == focused) continue;
    return fmt::format(
        "BLOCKED: verification recovery and semantic review are scoped to `{}`. `{}` is outside the original "
        "bug target; do not repair test infrastructure or unrelated dependencies. Correct only the focused "
        "source file.",
        focused.string(), path.string());
  }
  return std::nullopt;
}

}  // namespace sivo::operator_::execute
