// The screens a call of the execute phase passes before it runs, each keeping a kind of task on its
// own road: an artifact build does not fall back to driving the desktop, a self-improvement task
// changes code before it opens windows, the person's "no shell" is binding, a plan that only
// reports a blocker stays read-only, a task that names an application makes its output through
// that application rather than with a script, a focused repair stays on its file, and a
// benchmark's test oracle is never edited. A refused call does not run: its refusal is
// its result, the run's notes get one line and (for most screens) the blocked-call count grows.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::operator_::execute {

// What the screens read of the run.
struct CallScreenFacts {
  bool forbids_bash = false;
  bool named_tool_blocker = false;  // the plan only reports the named tool's blocker
  bool own_source = false;          // the request changes the app's own source
  bool touched_files_empty = true;  // nothing created or changed yet
  bool coding_benchmark = false;    // a coding benchmark with its test oracle files
  bool desktop_task = false;
  bool screen_look_only = false;
  // The run makes something (a program, a page, a model...) other than words or driving the
  // computer: the desktop is no fallback for it.
  bool builds_artifact = false;
  // The request asks for a standalone deliverable (a page, a game, a document...), and whether that
  // deliverable is a game, a picture, a video or a 3D model: the app's own source is no research
  // ground for it.
  bool makes_deliverable = false;
  bool creative_artifact = false;
  // A desktop task: an executed call has shown the named application launched or seen.
  bool named_app_observed = false;
  std::vector<std::string> app_terms;          // the words that name the requested application
  std::vector<std::string> requested_formats;  // the output extensions the request asks for
};

struct CallRefusal {
  std::string result;  // the result line the model and the panel read ("[tool] text")
  std::string text;    // the refusal text alone
  std::string note;    // the run's note
  bool counts = true;  // adds to the blocked-call count
  std::string shown;   // what the panel's tool_result event shows: the text, or the result line
};

// A shell command that only reads: no install, no file made, moved or removed, no redirection, no
// download to a file, no program run under wine but its version.
bool is_read_only_shell_command(std::string_view command);

// The lower-cased text names the requested application (false when the request names none).
bool call_names_requested_app(const std::vector<std::string>& app_terms, std::string_view lower_text);
// The text names the requested application together with a sign that it was launched or seen
// running (a window, a process, a capture or input call...).
bool call_shows_app_launch_evidence(const std::vector<std::string>& app_terms, std::string_view text);

// The screens of one call before it runs (the artifact build's desktop, the self-improvement
// order, the forbidden shell, the blocker report, the named application's own route); none: the
// call goes on.
std::optional<CallRefusal> screen_phase_call(const CallScreenFacts& facts, std::string_view tool,
                                             const nlohmann::json& args);
// Just before a changing call runs: the oracle tests of a coding benchmark stay read-only.
std::optional<CallRefusal> screen_benchmark_oracle(const CallScreenFacts& facts, std::string_view tool,
                                                   const nlohmann::json& args);

// A repair or review turn stays on its focused file: the first edit_file or apply_patch call whose
// path (resolved in the worktree) is another file refuses the whole reply; the refusal text.
std::optional<std::string> screen_repair_scope(
    const std::vector<std::pair<std::string, nlohmann::json>>& calls, const std::filesystem::path& worktree,
    std::string_view focused_path);

}  // namespace sivo::operator_::execute
