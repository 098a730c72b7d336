#include "operator/verify/deterministic_2d.h"

#include <gtest/gtest.h>

#include "operator/testing/snake_pages.h"
#include "operator/verify/verified_2d.h"

namespace sivo::operator_::verify {
namespace {

bool has(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

struct ScriptCase {
  const char* name;
  const char* script;
  std::vector<std::string> expected_in;
  std::vector<std::string> expected_gone;
  std::vector<std::string> labels;
};

// Each transform on the smallest script that shows it.
TEST(Deterministic2D, EachTransformRewritesItsOwnPlumbingOntoTheHelpers) {
  const std::vector<ScriptCase> cases = {
      {"two const lookups merge",
       "const canvas = document.getElementById('game');\nconst ctx = "
       "canvas.getContext('2d');\nctx.fillRect(0, 0, "
       "1, 1);\n",
       {"const { canvas, ctx } = getCanvas2D('#game');"},
       {"getContext"},
       {"C raw canvas acquire -> getCanvas2D"}},
      {"let then const merge with let",
       "let canvas = document.querySelector('#board');\nconst ctx = canvas.getContext(\"2d\");\n",
       {"let { canvas, ctx } = getCanvas2D('#board');"},
       {"querySelector"},
       {"C raw canvas acquire -> getCanvas2D"}},
      {"one declaration of both",
       "var canvas = document.getElementById('it\\'s'), ctx = canvas.getContext('2d');\n",
       {"var { canvas, ctx } = getCanvas2D('#it\\'s');"},
       {"getContext"},
       {"C raw canvas acquire -> getCanvas2D"}},
      {"a querySelector that is not an id stays",
       "const canvas = document.querySelector('canvas');\nconst ctx = canvas.getContext('2d');\n",
       {"document.querySelector('canvas')"},
       {"getCanvas2D"},
       {}},
      {"a thin frame loop and the counter before it become one startLoop",
       "function update(dt) {}\nfunction draw() {}\nlet last = 0;\nfunction frame(ts) {\n  const dt = (ts - "
       "last) / "
       "1000;\n  update(dt);\n  draw();\n  last = ts;\n  requestAnimationFrame(frame);\n}\n"
       "requestAnimationFrame(frame);\n",
       {"const loop = startLoop({ ctx, update, draw });"},
       {"requestAnimationFrame", "let last = 0"},
       {"E thin RAF bootstrap -> startLoop"}},
      {"a loop that does more than update and draw stays",
       "function update(dt) {}\nfunction draw() {}\nconst tick = () => {\n  update(1);\n  draw();\n  if (x) "
       "y();\n  "
       "requestAnimationFrame(tick);\n};\nrequestAnimationFrame(tick);\n",
       {"requestAnimationFrame(tick);"},
       {"startLoop"},
       {}},
      {"a keys object with its listeners becomes input.keys",
       "const keys = {};\nwindow.addEventListener('keydown', (e) => { e.preventDefault(); keys[e.code] = "
       "true; "
       "});\nwindow.addEventListener('keyup', function (e) { keys[e.code || e.key] = false; });\nfunction "
       "f() { "
       "return keys.ArrowUp; }\n",
       {"const input = makeInput();\nconst keys = input.keys;", "return keys.ArrowUp;"},
       {"keydown", "keyup"},
       {"F raw key listeners -> makeInput"}},
      {"the game's own code between the keys object and its listeners stays",
       "const keys = {};\nfunction update(dt) { return keys.ArrowUp; }\ndocument.addEventListener('keyup', "
       "(e) => { "
       "keys[e.code] = false; });\nconst speed = 2;\ndocument.addEventListener('keydown', (e) => { "
       "keys[e.code] = "
       "true; });\n",
       {"const input = makeInput();\nconst keys = input.keys;\nfunction update(dt) { return keys.ArrowUp; }",
        "const speed = 2;"},
       {"keydown", "keyup"},
       {"F raw key listeners -> makeInput"}},
      {"a script that already has its input keeps it",
       "const input = makeInput();\nconst pressed = "
       "Object.create(null);\ndocument.addEventListener('keydown', e => "
       "{ pressed[e.code] = true; });\ndocument.addEventListener('keyup', e => { pressed[e.code] = false; "
       "});\n",
       {"const input = makeInput();\nconst pressed = input.keys;"},
       {"keydown", "makeInput();\nconst input"},
       {"F raw key listeners -> makeInput"}},
      {"a clear of the whole canvas anywhere becomes clearCanvas",
       "function draw() {\n  if (on) { ctx.clearRect(0, 0, canvas.width, canvas.height); }\n  "
       "ctx.clearRect(0, 0, "
       "W, H);\n  ctx.clearRect(5, 0, canvas.width, canvas.height);\n}\n",
       {"if (on) { clearCanvas(ctx, canvas); }", "  clearCanvas(ctx, canvas);\n",
        "ctx.clearRect(5, 0, canvas.width, canvas.height);"},
       {},
       {"D full-surface clearRect -> clearCanvas"}},
      {"the script's own copies of the helpers go",
       "function makeInput() { return {}; }\nconst a = 1, startLoop = () => 0, b = 2;\nwindow.clearCanvas = "
       "() => "
       "0;\nlet resetState = null;\n",
       {"const a = 1, b = 2;"},
       {"function makeInput", "startLoop", "clearCanvas", "resetState"},
       {"A strip top-level helper redefinitions"}},
      {"a script that does not parse is left as it is",
       "const canvas = document.getElementById('game');\nconst ctx = canvas.getContext('2d');\nfunction (\n",
       {"canvas.getContext('2d')"},
       {"getCanvas2D"},
       {}},
  };
  for (const auto& c : cases) {
    PlumbingDeclarationsSeen seen;
    const ScriptRepairOutcome out = repair_2d_script(c.script, false, {}, seen);
    for (const auto& want : c.expected_in) EXPECT_TRUE(has(out.text, want)) << c.name << ":\n" << out.text;
    for (const auto& gone : c.expected_gone) EXPECT_FALSE(has(out.text, gone)) << c.name << ":\n" << out.text;
    EXPECT_EQ(out.labels, c.labels) << c.name << ":\n" << out.text;
  }
}

TEST(Deterministic2D, PlumbingDeclaredAgainInALaterScriptIsRemovedThere) {
  PlumbingDeclarationsSeen seen;
  const auto first = repair_2d_script(
      "const input = makeInput();\nconst { canvas, ctx } = getCanvas2D('#g');\n", false, {}, seen);
  EXPECT_TRUE(first.labels.empty());
  EXPECT_TRUE(seen.input && seen.canvas_ctx_pair);
  const auto second =
      repair_2d_script("const input = makeInput();\nconst ctx = canvas.getContext('2d');\nconst speed = 3;\n",
                       false, {}, seen);
  EXPECT_FALSE(has(second.text, "makeInput")) << second.text;
  EXPECT_FALSE(has(second.text, "getContext")) << "the pair already declared ctx:\n" << second.text;
  EXPECT_TRUE(has(second.text, "const speed = 3;"));
  EXPECT_EQ(second.labels, std::vector<std::string>{"B dedupe duplicate top-level plumbing declarations"});
}

TEST(Deterministic2D, TheGlueAGameOfItsOwnStateFunctionsLacksIsAdded) {
  const PageElementIds ids{{"stage"}, {"wrap"}, {"restartBtn", "restart-small"}};
  PlumbingDeclarationsSeen seen;
  const auto out = repair_2d_script(
      "let s;\nfunction createState() { return { x: 0 }; }\nfunction assignState(n) { s = n; }\n"
      "function update(dt) { s.x += dt; }\nfunction draw(c) { clearCanvas(c, canvas); }",
      false, ids, seen);
  EXPECT_TRUE(has(out.text,
                  "function draw(c) { clearCanvas(c, canvas); }\nconst input = makeInput();\n"
                  "const { canvas, ctx } = getCanvas2D('#stage');\n"
                  "const loop = startLoop({ ctx, update, draw });\n"
                  "const restartBtn = document.getElementById('restartBtn');\n"
                  "if (restartBtn) restartBtn.onclick = () => resetState(createState, assignState, loop);\n"))
      << out.text;
  EXPECT_EQ(out.labels, std::vector<std::string>{"G synthesize minimal canonical glue"});

  // Without all four state functions nothing is made up.
  PlumbingDeclarationsSeen fresh;
  const auto partial = repair_2d_script("function update() {}\nfunction draw() {}\n", false, ids, fresh);
  EXPECT_TRUE(partial.labels.empty()) << partial.text;
}

TEST(Deterministic2D, ThePageIdsAreReadFromItsTags) {
  const auto ids = collect_page_element_ids(
      "<!-- <canvas id=\"hidden\"> --><div id='b' data-x=\"a>b\"></div><div id=a></div><canvas "
      "id=\"c\"></canvas>"
      "<button id=\"btnRestart\">r</button><span id=\"RESTART\"></span><span id=\"restarted\"></span>"
      "<div id=\"a\"></div></body>");
  EXPECT_EQ(ids.canvas_ids, std::vector<std::string>{"c"});
  EXPECT_EQ(ids.div_ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ids.restart_ids, (std::vector<std::string>{"RESTART", "btnRestart"}));
}

TEST(Deterministic2D, TheScriptListSkipsTheLookalikesAndMarksThePreludeAndModules) {
  const std::string page =
      "<scripts>x</scripts>\n<script src=\"a.js\">b</script>\n<script type=\"importmap\">{}</script>\n"
      "<script>   </script>\n<script id=\"sivoVerified2DGamePrimitives\">p()</script>\n"
      "<script type=module>\nimport x from './x.js';</script>\n<script type=\"application/json\">{\"a\": "
      "1}</script>\n"
      "<SCRIPT>go()</SCRIPT>";
  const auto scripts = collect_page_scripts(page);
  ASSERT_EQ(scripts.size(), 3U);
  EXPECT_FALSE(scripts[0].repairable);
  EXPECT_TRUE(scripts[1].module && scripts[1].repairable);
  EXPECT_EQ(scripts[1].line, 6U);
  EXPECT_EQ(scripts[2].body, "go()");
  EXPECT_EQ(page.substr(scripts[2].body_start, scripts[2].body_end - scripts[2].body_start), "go()");

  EXPECT_EQ(first_inline_script_parse_failure(page), std::nullopt);
  const auto failure = first_inline_script_parse_failure("<p>\n</p>\n<script>\nlet = = 1;</script>");
  ASSERT_TRUE(failure);
  EXPECT_TRUE(failure->starts_with("inline script near artifact line 3 failed tree-sitter parse: "))
      << *failure;
}

// A model's canvas game that writes all its own plumbing: the lookup, the keys object, the
// clearing, the frame loop, and no restart wiring.
const std::string kRawGame =
    "<script>\n"
    "const canvas = document.getElementById('game');\n"
    "const ctx = canvas.getContext('2d');\n"
    "const keys = {};\n"
    "document.addEventListener('keydown', (e) => { keys[e.code] = true; });\n"
    "document.addEventListener('keyup', (e) => { keys[e.code] = false; });\n"
    "let state;\n"
    "function createState() { return { x: 10, score: 0 }; }\n"
    "function assignState(next) { state = next; }\n"
    "function update(dt) { if (keys.ArrowRight) state.x += 60 * dt; }\n"
    "function draw() { ctx.clearRect(0, 0, canvas.width, canvas.height); ctx.fillRect(state.x, 10, 8, 8); }\n"
    "assignState(createState());\n" +
    testing::raw_frame_loop("(ts - last) / 1000") + "</script>\n";

std::string game_page(std::string_view mount, std::string_view scripts) {
  return *inject_verified_2d_prelude("<!doctype html>\n<html><head><title>g</title></head><body>" +
                                     std::string(mount) + "<button id=\"restart\">Again</button>\n" +
                                     std::string(scripts) + "</body></html>\n");
}

TEST(Deterministic2D, ARawGameIsRewrittenUntilItComposesFromTheHelpers) {
  const std::string page = game_page("<canvas id=\"game\" width=\"320\" height=\"240\"></canvas>", kRawGame);
  const auto before = verified_2d_composition_issue(page);
  ASSERT_TRUE(before);
  const Deterministic2DRepair out = deterministic_2d_repair(page, before);
  ASSERT_TRUE(out.text) << out.trace.dump();
  EXPECT_EQ(verified_2d_composition_issue(*out.text), std::nullopt) << *out.text;
  EXPECT_EQ(
      out.note,
      "verified 2D deterministic repair (C raw canvas acquire -> getCanvas2D, F raw key listeners -> "
      "makeInput, "
      "E thin RAF bootstrap -> startLoop, D full-surface clearRect -> clearCanvas, G synthesize minimal "
      "canonical glue)");
  EXPECT_EQ(out.trace["type"], "op_trace");
  EXPECT_EQ(out.trace["scope"], "verified_2d_detrepair");
  EXPECT_EQ(out.trace["changed"], true);
  EXPECT_EQ(out.trace["reverted"], false);
  EXPECT_EQ(out.trace["transforms"].size(), 5U);
  EXPECT_FALSE(out.trace.contains("reason"));
  // The prelude itself is never rewritten.
  EXPECT_TRUE(has(*out.text, verified_2d_prelude_block()));
  EXPECT_TRUE(has(*out.text, "restartBtn.onclick = () => resetState(createState, assignState, loop);"));
}

TEST(Deterministic2D, ADivTheGameDrawsOnBecomesACanvasWithItsSizeAndContent) {
  const std::string script =
      "<script>\nconst { canvas, ctx } = getCanvas2D('#game');\nconst input = makeInput();\nlet state;\n"
      "function createState() { return {}; }\nfunction assignState(n) { state = n; }\nfunction update() {}\n"
      "function draw() { clearCanvas(ctx, canvas); }\nconst loop = startLoop({ ctx, update, draw });\n"
      "document.getElementById('restart').onclick = () => resetState(createState, assignState, "
      "loop);\n</script>\n";
  const std::string page = game_page(
      "<div id=\"game\" class=\"stage\" style=\"max-width: 99px; width: 480px; height:320px\"><div>"
      "inner</div></div><p>after</p>",
      script);
  const Deterministic2DRepair out = deterministic_2d_repair(page, std::nullopt);
  ASSERT_TRUE(out.text) << out.trace.dump();
  EXPECT_TRUE(has(*out.text,
                  "<canvas id=\"game\" class=\"stage\" style=\"max-width: 99px; width: 480px; height:320px\" "
                  "width=\"480\" height=\"320\"><div>inner</div></canvas><p>after</p>"))
      << *out.text;
  EXPECT_EQ(out.note,
            "verified 2D deterministic repair (H convert non-canvas getCanvas2D target div -> canvas)");

  // A page with nothing to do gets no note and no event.
  const Deterministic2DRepair again = deterministic_2d_repair(*out.text, std::nullopt);
  EXPECT_FALSE(again.text);
  EXPECT_TRUE(again.note.empty());
  EXPECT_TRUE(again.trace.is_null());
}

TEST(Deterministic2D, ARepairThatLeavesABrokenScriptOrNoCompositionIsRevertedWithItsReason) {
  // Another script of the page does not parse: the rewrite of the first is dropped whole.
  const std::string broken =
      game_page("<canvas id=\"game\"></canvas>", std::string(kRawGame) + "<script>\nfunction (\n</script>\n");
  const auto issue = verified_2d_composition_issue(broken);
  const Deterministic2DRepair parse = deterministic_2d_repair(broken, issue);
  EXPECT_FALSE(parse.text);
  EXPECT_EQ(parse.note, "verified 2D deterministic repair reverted");
  EXPECT_EQ(parse.trace["changed"], false);
  EXPECT_EQ(parse.trace["reverted"], true);
  EXPECT_FALSE(parse.trace["transforms"].empty());
  const std::string reason = parse.trace["reason"];
  EXPECT_TRUE(
      reason.starts_with("reverted deterministic 2D repair because post-repair tree-sitter parsing failed: "
                         "inline script near artifact line "))
      << reason;
  EXPECT_EQ(parse.trace["original_issue"], *issue);

  // Only the lookup can be rewritten; the page still runs its own frame loop.
  const std::string half = game_page(
      "<canvas id=\"game\"></canvas>",
      "<script>\nconst canvas = document.getElementById('game');\nconst ctx = canvas.getContext('2d');\n"
      "setInterval(() => ctx.fillRect(0, 0, 2, 2), 50);\n</script>\n");
  const Deterministic2DRepair with_issue = deterministic_2d_repair(half, std::string("missing usage"));
  EXPECT_FALSE(with_issue.text);
  EXPECT_TRUE(with_issue.trace["reason"].get<std::string>().starts_with(
      "reverted deterministic 2D repair because composition still failed after repair; keeping original "
      "failure: missing usage (post-repair: 2D canvas game must compose"))
      << with_issue.trace.dump();
  const Deterministic2DRepair without_issue = deterministic_2d_repair(half, std::nullopt);
  EXPECT_TRUE(without_issue.trace["reason"].get<std::string>().starts_with(
      "reverted deterministic 2D repair because composition failed after repair: 2D canvas game must "
      "compose"));
  EXPECT_TRUE(without_issue.trace["original_issue"].is_null());
}

}  // namespace
}  // namespace sivo::operator_::verify
