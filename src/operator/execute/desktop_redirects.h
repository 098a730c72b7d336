// The steps a desktop run takes from its window evidence alone, beside the dialog answers of
// desktop_fast_path: the app-menu row that serves the request, the walk through an application's
// creation controls while nothing has been placed yet, and the answer to a click repeated without
// effect (the adjacent submenu row, the stale menu cleared, another creation control).
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace sivo::operator_::execute {

struct DesktopCall {
  std::string tool;
  nlohmann::json args;
};

// The same action: the same tool, and for clicks integer x and y each within 4 pixels, for other
// tools equal arguments.
bool same_desktop_action(const DesktopCall& a, const DesktopCall& b);
// "{tool}:{arguments as JSON}", the form a call is expected in.
std::string desktop_call_key(const DesktopCall& call);

// A menu or popup of the application is open with rows estimated in it.
bool trusted_menu_visible(const nlohmann::json& evidence);
// A window of the suggested actions is titled as a dialog or a file dialog.
bool dialog_in_front(const nlohmann::json& evidence);

// The row names an export or a format the request asks for (its id and label read together).
bool menu_row_serves_output(std::string_view request, const nlohmann::json& row);

// The menu row that serves the request: while nothing is placed and the request makes an object,
// the placement row that scores highest (the later on a tie); else the first row that names a
// requested output format; else, when formats are asked for or the request says "export", the
// first export row. None without rows or such a row.
std::optional<DesktopCall> best_menu_row_action(std::string_view request, const nlohmann::json& evidence,
                                                bool content_placed);

// The run's walk through the creation controls: the step reached, whether a creation item was
// selected, whether content was placed, and the calls whose success would say so.
struct CreationState {
  uint32_t stage = 0;
  bool selected = false;
  bool placed = false;
  std::string expected_selection;
  std::string expected_placement;
};
// A call that ran: a success of the expected selection switches to placing (from its first
// step), one of the expected placement ends the walk.
void record_desktop_result(CreationState& state, const DesktopCall& call, bool succeeded);

struct CreationStep {
  DesktopCall call;
  std::string reason;
};
// The next creation control to try, for a request that makes an object while nothing is placed,
// no menu is open and no dialog is in front: the listed step at the stage (once a creation item
// is selected, the placing, sizing and committing steps in turn). The stage advances and the
// step's call is stored as the expected selection or placement where it says so. None past the
// end of the list.
std::optional<CreationStep> next_creation_probe(std::string_view request, const nlohmann::json& evidence,
                                                CreationState& state);

// The run's last desktop call, how many times in a row it came, and in which iteration last.
struct ClickRepeats {
  std::optional<DesktopCall> previous;
  uint32_t count = 0;
  uint32_t last_iteration = 0;
};
struct DesktopRedirect {
  DesktopCall call;
  std::string message;
};
// A desktop call: counted when it repeats the previous one in the same or the next iteration;
// from the second repeat on, the fresh evidence (`observe`, asked only then) decides what runs
// instead: for a request that makes an object, a repeated click on a placement row of an open app
// menu moves to the row beside it in its submenu; an open menu or popup is cleared with Escape;
// else the first listed creation control other than the call. None: the call runs.
std::optional<DesktopRedirect> handle_repeated_click(std::string_view request, const DesktopCall& current,
                                                     uint32_t iteration, ClickRepeats& repeats,
                                                     const std::function<nlohmann::json()>& observe);

}  // namespace sivo::operator_::execute
