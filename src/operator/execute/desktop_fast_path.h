// The desktop's own answer to a desktop run's next step. A dialog in front that takes no keyboard
// input is closed through the window manager, then looked at afresh. When the window evidence
// shows a file dialog in front (Save as, Export, Open, Import) and the request makes or exports
// something, the five steps that fill it need no model: click the file-name field, select its
// text, clear it, type the path (a name made from the request for a save dialog, the best local
// model file for an open dialog), press Return. The run takes one step per turn, counted per
// dialog, and asks the model again once nothing here decides the step (desktop_redirects adds the
// app-menu row and the creation controls).
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "operator/execute/desktop_redirects.h"

namespace sivo::operator_::execute {

// A window's place and size: "/window/geometry" of an evidence element, else its "geometry"; all
// four numbers. A window that also carries its place on the screen ("screen": x and y, under a
// window manager that frames it) is placed there.
struct WindowBox {
  int64_t x = 0, y = 0, width = 0, height = 0;
};
std::optional<WindowBox> window_box(const nlohmann::json& element);

// "{title}:{x}:{y}:{width}:{height}" of the lower-cased title, or the title alone when the
// geometry is incomplete: a new dialog reads differently.
std::string dialog_signature(const nlohmann::json& window);

// The text asks to make an object ("make ", "create ", "draw ", "3d", "cad", "mesh", ...).
bool asks_to_create_object(std::string_view text);

// The main window is a Windows program (its description holds ".exe" or "wine").
bool is_windows_app_window(const nlohmann::json& evidence);
// A local path as a Windows program's dialog reads it ("Z:\home\u\model.stl"), else unchanged.
std::string dialog_path_text(std::string_view path, const nlohmann::json& evidence);

struct FileDialogStep {
  std::string signature;
  std::string tool;
  nlohmann::json args;
  std::string label;
  bool save_dialog = false;
  bool final_step = false;  // the Return that submits the path
};

// Step `step` (0 to 4) of filling the first file dialog of the evidence's suggested actions, at
// least 420 x 260; none for a request that neither makes an object nor names an output format,
// without such a dialog, past the last step or when no path is found. `home` is the HOME folder
// (empty when unset).
std::optional<FileDialogStep> plan_file_dialog_step(std::string_view request, const nlohmann::json& evidence,
                                                    uint32_t step, const std::filesystem::path& home);

// A dialog in front that takes no keyboard input (its window reports "accepts_input" false), so
// keys cannot answer it: on an even attempt the window is closed through the window manager
// (computer_close_window, as its own close button would), on an odd one the screen is captured
// afresh. None for a file dialog, a toolbar or a device window, a window without an id, or one of
// 220 x 90 or less.
struct DialogRecovery {
  std::string signature;
  std::string tool;
  nlohmann::json args;
  std::string reason;
};
std::optional<DialogRecovery> desktop_dialog_recovery_call(const nlohmann::json& evidence, uint32_t attempt);

// The run's count of steps taken in the dialog in front, and the dialog it counts for.
struct DialogSteps {
  std::string signature;
  uint32_t count = 0;
};
// Asks `detect` with the family's count to learn the situation, restarts the count for a new
// one, asks again with the count and raises it on an answer.
template <class Detect>
auto counted_pass(DialogSteps& family, Detect detect) -> decltype(detect(uint32_t{0})) {
  const auto seen = detect(family.count);
  if (!seen) return seen;
  if (seen->signature != family.signature) family = {.signature = seen->signature, .count = 0};
  auto answer = detect(family.count);
  if (answer && family.count != UINT32_MAX) ++family.count;
  return answer;
}

// What a desktop run keeps between its turns: one count for the dialogs and panels answered, one
// for the file dialogs the planner fills, the walk through the creation controls, the last
// desktop call with its repeats, and the iteration up to which the application menu counts as
// freshly opened.
struct DesktopSituations {
  DialogSteps dialog;
  DialogSteps file_dialog;
  CreationState creation;
  ClickRepeats clicks;
  uint32_t menu_rows_fresh_until = 0;
};

// A turn's action decided by the screen alone: the tool call, the reason, and the pseudo call it
// stands in for in the redirect log ("visible_desktop_state", or "desktop_creation_probe" with
// the stage reached).
struct DesktopFastAction {
  enum class Kind { visible_state, creation_probe };
  std::string tool;
  nlohmann::json args;
  std::string reason;
  Kind kind = Kind::visible_state;
  std::string proposed_tool = "visible_desktop_state";
  nlohmann::json proposed_args = nlohmann::json::object();
};

// The action of one turn, the first that answers:
// 1. the non-input dialog recovery, then the file-dialog planner: each asked with its stored count
//    to learn which dialog is in front, its count restarted for a new dialog, then asked with the
//    count; an answer raises the count. The planner's count is cleared when it plans nothing, and
//    the last step of an open dialog counts as content placed;
// 2. with a menu or popup of the application open, the menu row that serves the request;
// 3. the next creation control of the walk.
// The action then passes the repeated-click handler, whose answer replaces it (both reasons
// joined).
std::optional<DesktopFastAction> visible_desktop_action(std::string_view request,
                                                        const nlohmann::json& evidence,
                                                        DesktopSituations& situations,
                                                        const std::filesystem::path& home,
                                                        uint32_t iteration = 0);

// A tool call as the debug log shows it: its name, then its arguments as compact JSON with white
// space collapsed, cut to 220 characters, in parentheses.
std::string summarize_tool_call(std::string_view tool, const nlohmann::json& args);
// The debug line of an action taken in place of a proposed call:
// "[OperatorDesktop] iteration {} redirect {proposed} -> {replacement}: {result}", the result with
// its white space collapsed and cut to 320 characters.
std::string desktop_redirect_line(uint32_t iteration, std::string_view proposed_tool,
                                  const nlohmann::json& proposed_args, std::string_view tool,
                                  const nlohmann::json& args, std::string_view result);

// The model reply that carries the action as the turn's one tool call, as a model would have
// answered: "High-confidence visible desktop action: {reason}" ("High-confidence desktop
// creation probe: {reason}" for a creation control) and the call with id `call_id`.
nlohmann::json desktop_fast_reply(const DesktopFastAction& action, const std::string& call_id);

}  // namespace sivo::operator_::execute
