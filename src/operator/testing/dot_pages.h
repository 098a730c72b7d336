// Two canvas pages with no state hook and no number on them, for the game checks' input run
// against their idle run: a dot that only the keys move, and a picture that changes by the clock
// alone and ignores every key. Only the two runs' last frames can tell them apart, and only when both
// pages are as old at those frames.
#pragma once

#include <string>

namespace sivo::operator_::testing {

// A dot the keys move well clear of where it stood, beside a tick mark that keeps crawling along
// the bottom (so the page keeps drawing and never looks frozen).
inline std::string key_moved_dot_page() {
  return "<!doctype html>\n<html><body><h1>Dot</h1>\n<canvas id=\"c\" width=\"300\" "
         "height=\"200\"></canvas>\n"
         "<script>\nconst ctx = document.getElementById('c').getContext('2d');\nlet x = 150, y = 100, t = "
         "0;\n"
         "document.addEventListener('keydown', (e) => {\n  const d = { ArrowUp: [0, -30], ArrowDown: [0, "
         "30], "
         "ArrowLeft: [-30, 0], ArrowRight: [30, 0], w: [0, -30], d: [30, 0] }[e.key];\n  if (!d) return;\n"
         "  x = (x + d[0] + 300) % 300; y = (y + d[1] + 200) % 200;\n});\n"
         "function loop() {\n  t += 1;\n  ctx.fillStyle = '#123';\n  ctx.fillRect(0, 0, 300, 200);\n"
         "  ctx.fillStyle = '#4c8';\n  ctx.fillRect(x - 12, y - 12, 24, 24);\n  ctx.fillStyle = '#fff';\n"
         "  ctx.fillRect((t * 2) % 300, 194, 4, 4);\n  requestAnimationFrame(loop);\n}\n"
         "requestAnimationFrame(loop);\n</script></body></html>\n";
}

// A still square on a background that brightens by the clock alone (8 grey levels a second from
// the page's load), whatever is pressed: two pages of it differ in their last frames only when
// their ages differ by more than a second. An idle run that did not wait out the input run (about
// two seconds) leaves it 15 levels darker, a difference the verifier sees on every pixel; the
// few hundred milliseconds two pages started together drift apart stay below it.
inline std::string clock_shaded_page() {
  return "<!doctype html>\n<html><body><h1>Dusk</h1>\n<canvas id=\"c\" width=\"300\" "
         "height=\"200\"></canvas>\n"
         "<script>\nconst ctx = document.getElementById('c').getContext('2d');\n"
         "function paint() {\n  const g = Math.min(255, 30 + Math.floor(performance.now() * 0.008));\n"
         "  ctx.fillStyle = `rgb(${g}, ${g}, ${g})`;\n  ctx.fillRect(0, 0, 300, 200);\n"
         "  ctx.fillStyle = '#e54';\n  ctx.fillRect(120, 70, 60, 60);\n  requestAnimationFrame(paint);\n}\n"
         "requestAnimationFrame(paint);\n</script></body></html>\n";
}

}  // namespace sivo::operator_::testing
