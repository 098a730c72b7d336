// What the chat makes of an operator run it relays: the options a message frame sets for the run,
// the result items taken from the run's events for the closing card, the closing "op_run_finished"
// event, the plain words for the last step of a run that produced nothing, and the bookkeeping of
// the run's end (the lesson left for later runs and the panel offer of a built page).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::chat {

// The run's options as a message frame sets them.
struct OperatorDispatchOptions {
  std::string tab_id = "op-tab-default";
  std::string access = "full";
  std::string gpu = "auto";
  std::string context_mode = "auto";
  // The frame's "reasoning", trimmed; none when blank.
  std::optional<std::string> reasoning;
  // The thinking level that "reasoning" names ("light" ... "extrahigh"), when it names one.
  std::optional<std::string> thinking_level;
  std::optional<std::string> project_dir;
};

// From the frame object; `stored_context_mode` is the stored operator agent's mode text, used when
// the frame names none.
OperatorDispatchOptions operator_dispatch_options(const nlohmann::json& frame,
                                                  const std::optional<std::string>& stored_context_mode);

// The context-window mode a mode text names: 0 auto, 1 "max", 2 manual with its token count (the
// number after ":", "=", a blank or "-"; 0 when none parses).
struct OperatorContextMode {
  uint8_t mode = 0;
  uint32_t tokens = 0;
};
OperatorContextMode parse_operator_context_mode(std::string_view text);

// The stored operator agent's mode as a frame would write it: "manual:<n>" for a manual mode with a
// non-zero override, else the mode itself; none for a blank mode.
std::optional<std::string> stored_operator_context_mode(std::string_view mode,
                                                        std::optional<uint32_t> window_override);

// A result item of the closing card from one run event: a preview (the first three previews with
// an address, and the live address), a tool result that carries a preview, a browser trace or
// previews, or the clipped text of a tool's output; none for anything else.
std::optional<nlohmann::json> operator_event_to_result_item(const nlohmann::json& event);

// The closing event of a run.
nlohmann::json emit_operator_run_finished(std::string_view session_id, std::string_view status,
                                          std::string_view summary, uint32_t iterations);

// The plain words for a tool as the last step of a run ("writing", "running a command", ...).
std::string_view describe_tool_step(std::string_view tool_name);

// The last tool a run event names (its "tool", else "tool_name") and the file it worked on.
struct LastToolStep {
  std::string tool;
  std::string file;
};
std::optional<LastToolStep> tool_step_of_event(const nlohmann::json& event);
// The closing line with "; the last step that ran was <phrase>" (and the file) added before its
// final full stop.
std::string with_last_step(std::string closing_line, const LastToolStep& step);

// True for the events after which a run is finishing: new text then waits for the next turn.
bool is_finishing_event_type(std::string_view type);

// The lesson a finished run leaves for later runs (a global memory entry); none for a status that
// leaves none (a success needs a produced file).
struct RunLesson {
  std::string name;
  std::string text;
  std::string kind;  // "solution" or "lesson"
};
std::optional<RunLesson> run_lesson(std::string_view task, std::string_view status,
                                    const std::vector<std::string>& files, std::string_view summary);

// The "open_panel" action offering a built page; none without a preview address.
std::optional<nlohmann::json> built_page_panel_offer(const std::optional<std::string>& preview_url,
                                                     std::string_view status,
                                                     const std::vector<std::string>& files);

// True for the statuses after which the run's folder is kept for follow-ups.
bool keeps_build_folder(std::string_view status);

}  // namespace sivo::chat
