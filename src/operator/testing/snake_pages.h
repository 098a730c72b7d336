// A snake game in two states, for the gameplay verifier and the page repairs: the faulty first
// page a model might write (its Start button calls an actions object that does not exist, and the
// snake advances a cell on every display frame, so it hits the wall within a second of start),
// and the model's region repair of its loop (a fixed 160 ms tick), as a SEARCH/REPLACE answer.
// The board is wide (50 columns) so the repaired snake, left alone, runs for about 7.5 s before
// it meets the right wall: the verifier's sustained sampling, stretched by slow screenshots on a
// loaded machine, still ends while it moves.
#pragma once

#include <string>

namespace sivo::operator_::testing {

inline constexpr const char* kSnakeUnthrottledLoop =
    "function gameLoop(t) {\n"
    "  if (state.running) step();\n"
    "  draw();\n"
    "  requestAnimationFrame(gameLoop);\n"
    "}\n";

inline constexpr const char* kSnakeThrottledLoop =
    "let lastStep = 0;\n"
    "function gameLoop(t) {\n"
    "  if (state.running && t - lastStep >= 160) { lastStep = t; step(); }\n"
    "  draw();\n"
    "  requestAnimationFrame(gameLoop);\n"
    "}\n";

// One move of the snake: a turn unless it reverses, then a step that ends the game at a wall or
// the snake's own body, or eats and grows. The next food lies two cells ahead, so a living snake
// keeps scoring whenever the verifier happens to read the score.
inline constexpr const char* kSnakeStep =
    "function step() {\n"
    "  if (OPPOSITE[state.nextDir] !== state.dir) state.dir = state.nextDir;\n"
    "  const [dx, dy] = MOVES[state.dir];\n"
    "  const head = { x: state.snake[0].x + dx, y: state.snake[0].y + dy };\n"
    "  const hitSelf = state.snake.some((c) => c.x === head.x && c.y === head.y);\n"
    "  if (head.x < 0 || head.y < 0 || head.x >= COLS || head.y >= ROWS || hitSelf) {\n"
    "    state.running = false;\n"
    "    state.gameOver = true;\n"
    "    document.getElementById('status').textContent = 'Game over';\n"
    "    return;\n"
    "  }\n"
    "  state.snake.unshift(head);\n"
    "  if (head.x === state.food.x && head.y === state.food.y) {\n"
    "    state.score += 1;\n"
    "    document.getElementById('score').textContent = String(state.score);\n"
    "    state.food = { x: Math.min(COLS - 1, Math.max(0, head.x + 2 * dx)),\n"
    "                   y: Math.min(ROWS - 1, Math.max(0, head.y + 2 * dy)) };\n"
    "  } else {\n"
    "    state.snake.pop();\n"
    "  }\n"
    "}\n";

// The page with the given loop; `start_call` is what the Start button's handler calls.
inline std::string snake_page(const std::string& loop, const std::string& start_call) {
  return std::string(
             "<!doctype html>\n"
             "<html lang=\"en\">\n"
             "<head>\n"
             "<meta charset=\"utf-8\">\n"
             "<title>Snake</title>\n"
             "<style>\n"
             "body { background: #10141c; color: #e8eef7; font-family: sans-serif; text-align: center; }\n"
             "canvas { background: #0b0f16; border: 2px solid #2f3b52; }\n"
             "#hud { font-size: 20px; margin: 8px; }\n"
             "</style>\n"
             "</head>\n"
             "<body>\n"
             "<h1>Snake</h1>\n"
             "<div id=\"hud\">Score: <span id=\"score\">0</span> <span id=\"status\"></span></div>\n"
             "<canvas id=\"board\" width=\"1000\" height=\"400\"></canvas>\n"
             "<div><button id=\"start\" onclick=\"") +
         start_call +
         "\">Start</button></div>\n"
         "<script>\n"
         "const COLS = 50, ROWS = 20, CELL = 20;\n"
         "const canvas = document.getElementById('board');\n"
         "const ctx = canvas.getContext('2d');\n"
         "const state = { snake: [], dir: 'right', nextDir: 'right', food: { x: 10, y: 10 }, score: 0,\n"
         "                running: false, gameOver: false };\n"
         "function reset() {\n"
         "  state.snake = [{ x: 3, y: 10 }, { x: 2, y: 10 }, { x: 1, y: 10 }];\n"
         "  state.dir = 'right';\n"
         "  state.nextDir = 'right';\n"
         "  state.food = { x: 10, y: 10 };\n"
         "  state.score = 0;\n"
         "  state.running = true;\n"
         "  state.gameOver = false;\n"
         "  document.getElementById('score').textContent = '0';\n"
         "  document.getElementById('status').textContent = '';\n"
         "}\n"
         "const MOVES = { up: [0, -1], down: [0, 1], left: [-1, 0], right: [1, 0] };\n"
         "const OPPOSITE = { up: 'down', down: 'up', left: 'right', right: 'left' };\n" +
         kSnakeStep +
         "function draw() {\n"
         "  ctx.fillStyle = '#0b0f16';\n"
         "  ctx.fillRect(0, 0, canvas.width, canvas.height);\n"
         "  ctx.fillStyle = '#e5484d';\n"
         "  ctx.fillRect(state.food.x * CELL, state.food.y * CELL, CELL - 2, CELL - 2);\n"
         "  ctx.fillStyle = '#46a758';\n"
         "  for (const c of state.snake) ctx.fillRect(c.x * CELL, c.y * CELL, CELL - 2, CELL - 2);\n"
         "}\n"
         "const KEYS = { ArrowUp: 'up', KeyW: 'up', ArrowDown: 'down', KeyS: 'down', ArrowLeft: 'left', "
         "KeyA: "
         "'left',\n"
         "               ArrowRight: 'right', KeyD: 'right' };\n"
         "document.addEventListener('keydown', (e) => {\n"
         "  const dir = KEYS[e.code];\n"
         "  if (!dir) return;\n"
         "  e.preventDefault();\n"
         "  if (!state.running) reset();\n"
         "  state.nextDir = dir;\n"
         "});\n"
         "const actions = { start: reset, turn: (d) => { state.nextDir = d; } };\n"
         "window.__sivoActions = actions;\n"
         "window.__sivoState = () => ({ snake: state.snake, dir: state.dir, score: state.score,\n"
         "                              running: state.running, gameOver: state.gameOver });\n" +
         loop +
         "reset();\n"
         "requestAnimationFrame(gameLoop);\n"
         "</script>\n"
         "</body>\n"
         "</html>\n";
}

// The model's first page: a dead Start button and a snake that dies at once.
inline std::string faulty_snake_page() {
  return snake_page(kSnakeUnthrottledLoop, "window.__actions && window.__actions.start()");
}
// The page after both repairs: the Start button wired and the loop on a fixed tick.
inline std::string repaired_snake_page() {
  return snake_page(kSnakeThrottledLoop, "window.__sivoActions && window.__sivoActions.start()");
}
// A snake page without its behaviour hooks (the actions and state assignments removed).
inline std::string without_behavior_hooks(std::string page) {
  for (const char* hook : {"window.__sivoActions = actions;\n", "window.__sivoState = () => ("}) {
    const size_t at = page.find(hook);
    if (at != std::string::npos) page.erase(at, page.find(";\n", at) + 2 - at);
  }
  return page;
}
// The region repair a model answers for the loop.
inline std::string snake_loop_search_replace() {
  return std::string("<<<<<<< SEARCH\n") + kSnakeUnthrottledLoop + "=======\n" + kSnakeThrottledLoop +
         ">>>>>>> REPLACE\n";
}

// A snake written with its own plumbing: a raw canvas lookup, a keys object filled by its own
// The thin frame loop a model writes for itself: each animation frame updates the game by the
// time `dt` (an expression of the frame's `ts` and the `last` one) and draws it.
inline std::string raw_frame_loop(const std::string& dt) {
  return "let last = 0;\n"
         "function frame(ts) {\n"
         "  const dt = " +
         dt +
         ";\n"
         "  update(dt);\n"
         "  draw();\n"
         "  last = ts;\n"
         "  requestAnimationFrame(frame);\n"
         "}\n"
         "requestAnimationFrame(frame);\n";
}

// keydown and keyup listeners, a full-surface clear and a thin frame loop, on top of its own
// createState, assignState, update and draw.
inline std::string raw_plumbing_snake_page() {
  return std::string(
             "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta "
             "charset=\"utf-8\">\n<title>Snake</title>\n</head>\n"
             "<body>\n<h1>Snake</h1>\n<div id=\"hud\">Score: <span id=\"score\">0</span> <span "
             "id=\"status\"></span>"
             "</div>\n<canvas id=\"board\" width=\"600\" height=\"400\"></canvas>\n"
             "<div><button id=\"restart\" onclick=\"window.__sivoActions.start()\">Start "
             "again</button></div>\n"
             "<script>\n"
             "const COLS = 30, ROWS = 20, CELL = 20;\n"
             "const canvas = document.getElementById('board');\n"
             "const ctx = canvas.getContext('2d');\n"
             "const keys = {};\n"
             "document.addEventListener('keydown', (e) => { e.preventDefault(); keys[e.code] = true; });\n"
             "document.addEventListener('keyup', (e) => { keys[e.code] = false; });\n"
             "const MOVES = { up: [0, -1], down: [0, 1], left: [-1, 0], right: [1, 0] };\n"
             "const OPPOSITE = { up: 'down', down: 'up', left: 'right', right: 'left' };\n"
             "const TURNS = { ArrowUp: 'up', KeyW: 'up', ArrowDown: 'down', KeyS: 'down', ArrowLeft: "
             "'left',\n"
             "                KeyA: 'left', ArrowRight: 'right', KeyD: 'right' };\n"
             "let state;\n"
             "function createState() {\n"
             "  return { snake: [{ x: 3, y: 10 }, { x: 2, y: 10 }, { x: 1, y: 10 }], dir: 'right', nextDir: "
             "'right',\n"
             "           food: { x: 12, y: 10 }, score: 0, running: true, gameOver: false, acc: 0 };\n"
             "}\n"
             "function assignState(next) {\n"
             "  state = next;\n"
             "  document.getElementById('score').textContent = '0';\n"
             "  document.getElementById('status').textContent = '';\n"
             "}\n") +
         kSnakeStep +
         "function update(dt) {\n"
         "  for (const code in TURNS) if (keys[code]) state.nextDir = TURNS[code];\n"
         "  if (!state.running) {\n"
         "    if (Object.values(keys).some(Boolean)) assignState(createState());\n"
         "    return;\n"
         "  }\n"
         "  state.acc += dt;\n"
         "  while (state.acc >= 0.14) { state.acc -= 0.14; step(); }\n"
         "}\n"
         "function draw() {\n"
         "  ctx.clearRect(0, 0, canvas.width, canvas.height);\n"
         "  ctx.fillStyle = '#e5484d';\n"
         "  ctx.fillRect(state.food.x * CELL, state.food.y * CELL, CELL - 2, CELL - 2);\n"
         "  ctx.fillStyle = '#46a758';\n"
         "  for (const c of state.snake) ctx.fillRect(c.x * CELL, c.y * CELL, CELL - 2, CELL - 2);\n"
         "}\n"
         "window.__sivoActions = { start: () => assignState(createState()), turn: (d) => { state.nextDir = "
         "d; } };\n"
         "window.__sivoState = () => ({ snake: state.snake, dir: state.dir, score: state.score,\n"
         "                              running: state.running, gameOver: state.gameOver });\n"
         "assignState(createState());\n" +
         raw_frame_loop("Math.min(0.1, (ts - last) / 1000)") + "</script>\n</body>\n</html>\n";
}

// A snake shown 4000 x 2800 px large, so that every screenshot of it takes a long while, though
// its canvas holds a tenth of that in each direction, so each frame it draws costs little; it is
// fixed to the window, so the page stays the window's size and only shots of the canvas are large.
// Like a click-to-start game, it runs along its row on its own clock from the first pointer press
// on the page and stops `stops_at_ms` later, flagging game over when `says_game_over`: its stop
// lies that far into the play that the probe starts with its click, however long the page took to
// load and the probe to reach the click. Shot by shot, six samples 350 ms apart cost over three
// seconds, so a probe timed by its own clock sees a snake that stops at 2.5 s as one that froze.
inline std::string slow_shot_snake_page(int stops_at_ms, bool says_game_over) {
  return "<!doctype html>\n<html><body style=\"margin:0\">\n"
         "<canvas id=\"c\" width=\"400\" height=\"280\"\n"
         "  style=\"position:fixed;left:0;top:0;width:4000px;height:2800px\"></canvas>\n"
         "<script>\n"
         "const c = document.getElementById('c'), g = c.getContext('2d');\n"
         "const state = { gameOver: false, stopped: false, x: 0, score: 0 };\n"
         "window.__sivoState = () => state;\n"
         "document.addEventListener('keydown', () => { state.score += 1; });\n"
         "let t0 = null;\n"
         "document.addEventListener('pointerdown', () => { if (t0 === null) t0 = performance.now(); });\n"
         "function loop() {\n"
         "  if (t0 !== null && !state.stopped) {\n"
         "    const t = performance.now() - t0;\n"
         "    state.x = Math.floor(t / 50) * 4;\n"
         "    if (t >= " + std::to_string(stops_at_ms) + ") { state.stopped = true; state.gameOver = " +
         (says_game_over ? "true" : "false") + "; }\n"
         "  }\n"
         "  g.fillStyle = '#123'; g.fillRect(0, 0, c.width, c.height);\n"
         "  g.fillStyle = '#4c4'; g.fillRect(state.x % c.width, 40, 40, 40);\n"
         "  requestAnimationFrame(loop);\n"
         "}\n"
         "requestAnimationFrame(loop);\n"
         "</script></body></html>\n";
}

}  // namespace sivo::operator_::testing
