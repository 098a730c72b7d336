// The page job a scripted model builds in the operator's end-to-end tests: the counter page it
// writes, its kernel turns (the write, then the close), and what it answers the node's decisions.
#pragma once

#include <nlohmann/json.hpp>
#include <vector>

#include "operator/testing/scripted_operator_lane.h"

namespace sivo::e2e {

inline constexpr const char* kCounterPage =
    "<!doctype html>\n<html><head><title>Click counter</title></head><body>\n<button id=\"count\" "
    "type=\"button\">Clicked 0 times</button>\n<script>\nconst button = "
    "document.getElementById('count');\nlet "
    "clicks = 0;\nbutton.addEventListener('click', () => {\n  clicks += 1;\n  button.textContent = 'Clicked "
    "' + "
    "clicks + ' times';\n});\n</script>\n</body></html>\n";

// The kernel's turns of the page job: the page written, then the run closed.
inline std::vector<nlohmann::json> counter_page_turns() {
  using Lane = operator_::testing::ScriptedOperatorLane;
  return {Lane::turn({Lane::tool_call("call_write", "write_file",
                                      {{"path", "index.html"}, {"content", kCounterPage}})}),
          Lane::turn({Lane::tool_call("call_done", "task_complete",
                                      {{"summary", "Built index.html: a button that counts its clicks."}})})};
}

// What the lane answers the node's decisions: how it reads the request before the run, and the
// closing line it words from the run's facts.
inline constexpr const char* kClosingLine =
    "I built the page you asked for, and its button counts your clicks.";
inline nlohmann::json counter_page_read() {
  return {{"makes", "web_page"}, {"interactive", true}, {"changes_files", true},
          {"needs_tools", true}, {"how_much", "small"}, {"answerable_from_the_message_alone", false},
          {"say", kClosingLine}};
}

}  // namespace sivo::e2e
