// A small canvas game for the page repairs' tests: its loop advances only when `step();` stands
// in the loop body the test gives, so a check can tell the repaired page from the faulty one by
// its text. Padded with top-level constants past 512 bytes.
#pragma once

#include <string>
#include <string_view>

namespace sivo::operator_::testing {

inline std::string runner_game_page(std::string_view loop_body) {
  std::string page =
      "<!doctype html>\n<html><head><title>Runner</title></head><body>\n<canvas id=\"game\" width=\"300\" "
      "height=\"200\"></canvas>\n<script>\nconst state = { x: 0, over: false };\n";
  for (int i = 0; i < 30; ++i) page += "const filler" + std::to_string(i) + " = " + std::to_string(i) + ";\n";
  page += "function step() { state.x += 1; }\nfunction gameLoop() {\n" + std::string(loop_body) +
          "\n  requestAnimationFrame(gameLoop);\n}\nrequestAnimationFrame(gameLoop);\n"
          "document.addEventListener('keydown', () => step());\n</script>\n</body></html>\n";
  return page;
}

}  // namespace sivo::operator_::testing
