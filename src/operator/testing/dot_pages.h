// Canvas pages with no state hook and no number on them, for the game checks' input run against
// their idle run: a dot that only the keys move, and a picture that changes by the clock alone and
// ignores every key (only the two runs' last frames can tell them apart, and only when both pages
// are as old at those frames); a dot that moves only on keys held across its frames; a square
// that clicks swap back and forth; and a dot whose first paint comes late, or never.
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

// A dot on a grid that steps 30 px right once a key (an arrow, w or d) has been held for six
// animation frames, and otherwise stands still, drawn on every frame. A key that comes and goes
// between a few frames (a short input window, or a page starved of frames on a loaded machine)
// never moves it; one held across the page's frames does.
inline std::string frame_stepped_dot_page() {
  return "<!doctype html>\n<html><body><h1>Grid dot</h1>\n<canvas id=\"c\" width=\"300\" "
         "height=\"200\"></canvas>\n"
         "<script>\nconst ctx = document.getElementById('c').getContext('2d');\nconst down = new Set();\n"
         "let x = 30, held = 0;\n"
         "const moves = ['ArrowUp', 'ArrowDown', 'ArrowLeft', 'ArrowRight', 'KeyW', 'KeyD'];\n"
         "document.addEventListener('keydown', (e) => { if (moves.includes(e.code)) down.add(e.code); });\n"
         "document.addEventListener('keyup', (e) => { down.delete(e.code); });\n"
         "function frame() {\n  held = down.size ? held + 1 : 0;\n"
         "  if (held === 6) { x = (x + 30) % 270; held = 0; }\n"
         "  ctx.fillStyle = '#123';\n  ctx.fillRect(0, 0, 300, 200);\n  ctx.fillStyle = '#4c8';\n"
         "  ctx.fillRect(x, 88, 24, 24);\n  requestAnimationFrame(frame);\n}\n"
         "requestAnimationFrame(frame);\n</script></body></html>\n";
}

// A square whose colour each click on the canvas swaps, drawn once per click and never by a
// loop: its surface changes under input, and two clicks bring it back to where it was.
inline std::string click_swapped_page() {
  return "<!doctype html>\n<html><body><h1>Swap</h1>\n<canvas id=\"c\" width=\"300\" "
         "height=\"200\"></canvas>\n"
         "<script>\nconst canvas = document.getElementById('c');\nconst ctx = canvas.getContext('2d');\n"
         "let lit = false;\n"
         "function draw() {\n  ctx.fillStyle = '#234';\n  ctx.fillRect(0, 0, 300, 200);\n"
         "  ctx.fillStyle = lit ? '#fd0' : '#e54';\n  ctx.fillRect(100, 50, 100, 100);\n}\n"
         "canvas.addEventListener('click', () => { lit = !lit; draw(); });\n"
         "document.addEventListener('keydown', () => {});\ndraw();\n</script></body></html>\n";
}

// The key-moved dot (a 24 px square the arrows, w and d move 30 px) started by the first click or
// key, whose canvas stays unpainted for `first_paint_ms` after that start (a "get ready" pause)
// and is drawn on every frame from then on; a negative delay never paints it at all.
inline std::string late_painted_dot_page(int first_paint_ms) {
  return "<!doctype html>\n<html><body><h1>Dot</h1>\n<canvas id=\"c\" width=\"300\" "
         "height=\"200\"></canvas>\n"
         "<script>\nconst ctx = document.getElementById('c').getContext('2d');\nconst firstPaintMs = " +
         std::to_string(first_paint_ms) +
         ";\nlet x = 150, y = 100, startedAt = null;\n"
         "const start = () => { if (startedAt === null) startedAt = performance.now(); };\n"
         "document.addEventListener('click', start);\n"
         "document.addEventListener('keydown', (e) => {\n  start();\n  const d = { ArrowUp: [0, -30], "
         "ArrowDown: [0, 30], ArrowLeft: [-30, 0], ArrowRight: [30, 0], w: [0, -30], d: [30, 0] }[e.key];\n"
         "  if (!d) return;\n  x = (x + d[0] + 300) % 300; y = (y + d[1] + 200) % 200;\n});\n"
         "function loop(now) {\n"
         "  if (startedAt !== null && firstPaintMs >= 0 && now - startedAt >= firstPaintMs) {\n"
         "    ctx.fillStyle = '#123';\n    ctx.fillRect(0, 0, 300, 200);\n    ctx.fillStyle = '#4c8';\n"
         "    ctx.fillRect(x - 12, y - 12, 24, 24);\n  }\n  requestAnimationFrame(loop);\n}\n"
         "requestAnimationFrame(loop);\n</script></body></html>\n";
}

}  // namespace sivo::operator_::testing
