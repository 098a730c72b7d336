#include "operator/execute/phase_call_screens.h"

#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>

#include "core/text.h"
#include "operator/run_gates/step_checkpoints.h"
#include "operator/text/tool_call_paths.h"
#include "operator/text/tool_names.h"

namespace sivo::operator_::execute {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The panel is shown the refusal text alone unless `line_shown`: then the result line itself.
CallRefusal refusal(std::string_view tool, std::string text, std::string note, bool counts = true,
                    bool line_shown = false) {
  std::string line = fmt::format("[{}] {}", tool, text);
  std::string shown = line_shown ? line : text;
  return {std::move(line), std::move(text), std::move(note), counts, std::move(shown)};
}

bool holds_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  return std::ranges::any_of(needles,
                             [&](std::string_view n) { return text.find(n) != std::string_view::npos; });
}

constexpr std::string_view kStandaloneWriter =
    "BLOCKED: this appears to create or modify the requested output artifact with a standalone file/code "
    "writer. For a named external-app task, export the artifact through the requested application/tool "
    "route, or report the concrete blocker if that route cannot complete.";
constexpr std::string_view kBeforeTheApp =
    "BLOCKED: this would create or modify the requested output artifact before the named application/tool "
    "has been launched, observed, or controlled. For a named external-app task, first run/control the "
    "requested application/tool from evidence, then export through that route. A standalone generated "
    "artifact is not success unless the user explicitly allows a substitute.";

// Whether a call of a desktop task that names its application would make the requested output
// file some other way than through that application; the refusal text when it would.
std::optional<std::string_view> standalone_artifact_refusal(const CallScreenFacts& facts,
                                                            std::string_view tool, const json& args) {
  const std::string lower = text::ascii_lower(fmt::format("{} {}", tool, args.dump()));
  const bool mentions_format = std::ranges::any_of(facts.requested_formats, [&](const std::string& f) {
    return lower.find("." + f) != std::string::npos || lower.find(" " + f + " ") != std::string::npos ||
           lower.ends_with(" " + f);
  });
  if (!mentions_format) return std::nullopt;
  for (const char* key : {"path", "file", "target", "output", "outfile", "filename"}) {
    const std::string named = call_text_arg(args, key);
    if (named.empty()) continue;
    const std::string ext = text::ascii_lower(fs::path(named).extension().string());
    if (ext.size() > 1 && std::ranges::find(facts.requested_formats, std::string_view(ext).substr(1)) !=
                              facts.requested_formats.end())
      return kStandaloneWriter;
  }
  const bool runs_script =
      holds_any(lower, {"python", "python3", "node ", "node -e", "ruby ", "perl ", "php "}) &&
      holds_any(lower, {"open(", ".write(", "write(", "write_stl", "writestl", "stlwriter", "trimesh",
                        "numpy-stl", "meshio", "cadquery", "solidpython", "openscad"});
  if (runs_script) return kStandaloneWriter;
  if (holds_any(lower, {" >", ">|", ">>", " tee ", " touch ", " cp ", " mv ", " dd "}))
    return kStandaloneWriter;
  if (facts.named_app_observed) return std::nullopt;
  if (call_names_requested_app(facts.app_terms, lower) &&
      call_shows_app_launch_evidence(facts.app_terms, lower))
    return std::nullopt;
  return kBeforeTheApp;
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

bool call_names_requested_app(const std::vector<std::string>& app_terms, std::string_view lower_text) {
  return std::ranges::any_of(app_terms, [&](const std::string& term) {
    return !term.empty() && lower_text.find(term) != std::string_view::npos;
  });
}

bool call_shows_app_launch_evidence(const std::vector<std::string>& app_terms, std::string_view text) {
  const std::string lower = text::ascii_lower(text);
  if (!call_names_requested_app(app_terms, lower)) return false;
  return holds_any(
      lower, {"screen_evidence", "visible_windows", "xwininfo", "xdotool getwindow", "getactivewindow",
              "window id", "process", "pid", "pgrep", "tasklist", "launched", "launch", "running", "started",
              "computer_capture", "computer_click", "computer_key", "wine ", "wineserver"});
}

std::optional<CallRefusal> screen_phase_call(const CallScreenFacts& facts, std::string_view tool,
                                             const json& args) {
  if (!facts.desktop_task && !facts.screen_look_only && facts.builds_artifact &&
      (tool.starts_with("computer_") || tool == "open_app"))
    return refusal(
        tool,
        "BLOCKED: this is an artifact build, not a desktop-control task. Do not capture or drive the "
        "desktop as a fallback. Stay in the build: retry generate_image/generate_video if needed, "
        "write or edit the artifact files, run browser verification, or report the real blocker "
        "honestly.",
        fmt::format("Artifact build desktop tool blocked: {}", tool));
  if (facts.makes_deliverable &&
      (tool == "understand_codebase" || tool == "read_file" || tool == "search_content"))
    return refusal(tool,
                   facts.creative_artifact
                       ? "BLOCKED: this is a creative artifact build. Do NOT inspect the Sivora source tree; use "
                         "open_studio_app/drive_studio_app first, with world-lab for 3D/voxel/scene/game worlds "
                         "and image-studio for textures/sprites."
                       : "BLOCKED: this is a standalone artifact build. Do NOT inspect the Sivora source tree; "
                         "author the requested deliverable directly with write_file/edit_file and verify it.",
                   fmt::format("Standalone artifact codebase research tool blocked: {}", tool));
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
                          (tool != "bash" || is_read_only_shell_command(call_text_arg(args, "command")));
    if (!evidence)
      return refusal(tool,
                     "BLOCKED: the current plan is a named-tool blocker report. Do not create substitute "
                     "artifacts or mutate the workspace; gather read-only evidence and report the concrete "
                     "blocker unless the user explicitly allows substitutes.",
                     fmt::format("Named-tool blocker report blocked {}", tool), false, true);
  }
  if (facts.desktop_task &&
      (tool == "bash" || tool == "write_file" || tool == "edit_file" || tool == "apply_patch"))
    if (std::optional<std::string_view> text = standalone_artifact_refusal(facts, tool, args))
      return refusal(tool, std::string(*text),
                     fmt::format("Named-tool standalone artifact creation blocked: {}", tool));
  return std::nullopt;
}

std::optional<CallRefusal> screen_benchmark_oracle(const CallScreenFacts& facts, std::string_view tool,
                                                   const json& args) {
  if (!facts.coding_benchmark || !run_gates::is_mutating_tool(tool)) return std::nullopt;
  const std::string path(text::trim(call_text_arg(args, "path")));
  if (path.find("/tmp/bench_") == std::string::npos ||
      !fs::path(path).filename().string().ends_with("_test.py"))
    return std::nullopt;
  return refusal(tool,
                 fmt::format("BLOCKED: benchmark oracle files are read-only. Do not modify {}; write the "
                             "implementation file instead.",
                             path),
                 fmt::format("Benchmark oracle modification blocked: {}", path), false, true);
}

std::optional<std::string> screen_repair_scope(const std::vector<std::pair<std::string, json>>& calls,
                                               const fs::path& worktree, std::string_view focused_path) {
  if (focused_path.empty()) return std::nullopt;
  const fs::path focused = resolved(worktree, std::string(focused_path));
  for (const auto& [tool, args] : calls) {
    if (tool != "edit_file" && tool != "apply_patch") continue;
    const fs::path path = resolved(worktree, call_text_arg(args, "path"));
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
