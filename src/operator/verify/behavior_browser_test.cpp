// The behaviour verifier on small real pages in the machine's Chromium: a tip calculator whose
// total never moves has a dead control while a budget form applied by its Save button works; a
// self-test that passes once and fails after a reload is not idempotent; a contract whose state is
// an array is invalid while a working contract passes; the behaviour a contract declares is tried
// by real input and small scenarios; and a verifier that cannot run judges nothing.
#include <gtest/gtest.h>

#include <future>

#include "core/env.h"
#include "core/testing/temp_dir.h"
#include "operator/testing/dot_pages.h"
#include "operator/testing/snake_pages.h"
#include "operator/verify/behavior_verifier.h"
#include "operator/verify/browser_test_config.h"
#include "operator/verify/verified_2d.h"

namespace sivo::operator_::verify {
namespace {

namespace snake = sivo::operator_::testing;

constexpr const char* kTipCalculator = R"(<!doctype html>
<html><body><h1>Tip calculator</h1>
<label>Bill <input id="bill" type="number"></label>
<p>Total: <span id="total">$0.00</span></p>
</body></html>
)";

constexpr const char* kBudgetForm = R"(<!doctype html>
<html><body><h1>Budget</h1>
<label>Monthly budget <input id="amount" type="number"></label>
<button id="save" type="button">Save</button>
<p id="shown">No budget yet</p>
<script>
document.getElementById('save').addEventListener('click', () => {
  document.getElementById('shown').textContent = 'Budget: $' + (Number(document.getElementById('amount').value) || 0);
});
</script>
</body></html>
)";

constexpr const char* kOnceOnlySelfTest = R"(<!doctype html>
<html><body><h1>Notes</h1><button id="add" type="button">Add note</button><ul id="list"></ul>
<script>
document.getElementById('add').onclick = () => { const li = document.createElement('li'); li.textContent = 'note'; document.getElementById('list').appendChild(li); };
window.__sivoSelfTest = () => {
  const runs = Number(localStorage.getItem('runs') || 0) + 1;
  localStorage.setItem('runs', String(runs));
  return { ok: runs === 1, detail: 'run ' + runs };
};
</script>
</body></html>
)";

// A warm-up whose steps run up to four on their own within a quarter of a second, and whose
// Start button starts them over: well within the verifier's wait after the click, the page is
// back where it was before it.
constexpr const char* kWarmUp = R"(<!doctype html>
<html><body><h1>Warm-up</h1><p>Step <span id="step">0</span> of 4</p>
<button id="start" type="button">Start</button>
<script>
let step = 0;
const show = () => { document.getElementById('step').textContent = String(step); };
setInterval(() => { if (step < 4) { step += 1; show(); } }, 50);
document.getElementById('start').addEventListener('click', () => { step = 0; show(); });
</script>
</body></html>
)";

std::string contract_page(const std::string& state_fn) {
  return R"(<!doctype html>
<html><body><h1>Counter</h1><button id="inc" type="button">Add one</button><p id="n">0</p>
<script>
const state = { count: 0 };
const render = () => { document.getElementById('n').textContent = String(state.count); };
document.getElementById('inc').onclick = () => { state.count += 1; render(); };
window.__sivoState = )" +
         state_fn + R"(;
window.__sivoActions = { reset: () => { state.count = 0; render(); }, increment: () => { state.count += 1; render(); } };
</script>
</body></html>
)";
}

// A contract page: `script` defines `state`, `actions` and, when it likes, a semantic contract.
std::string contract_fixture(const std::string& script) {
  return "<!doctype html>\n<html><body><h1>Fixture</h1><p id=\"out\">ready</p>\n<script>\n" + script +
         "\nwindow.__sivoState = () => state;\nwindow.__sivoActions = actions;\n</script>\n</body></html>\n";
}

std::string with(std::string text, const std::string& from, const std::string& to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}

struct ContractCase {
  const char* name;
  std::string script;
  std::optional<std::string> finding;  // none: passes
};

class BehaviorBrowser : public ::testing::Test {
 protected:
  BehaviorOutcome verify(const std::string& name, const std::string& html, bool is_game = false) {
    return run_behavior_verifier(probes_, site_.write(name, html), is_game, nullptr, env_);
  }
  void expect_findings(const std::vector<ContractCase>& cases);
  // Each page checked on its own (as a game when `is_game`), side by side (as many at once as the
  // probes' limit lets run); the outcomes in the order of the pages.
  std::vector<BehaviorOutcome> verify_each(BrowserProbes& probes, const std::vector<std::string>& pages,
                                           const std::string& stem, bool is_game) {
    std::vector<std::future<BehaviorOutcome>> running;
    for (size_t i = 0; i < pages.size(); ++i) {
      const auto page = site_.write(stem + std::to_string(i) + ".html", pages[i]);
      running.push_back(std::async(std::launch::async, [this, &probes, page, is_game] {
        return run_behavior_verifier(probes, page, is_game, nullptr, env_);
      }));
    }
    std::vector<BehaviorOutcome> outcomes;
    for (auto& o : running) outcomes.push_back(o.get());
    return outcomes;
  }
  // Each case's page checked as a game on its own, side by side; the outcomes in the order of the
  // cases.
  template <typename Cases>
  std::vector<BehaviorOutcome> play_each(BrowserProbes& probes, const Cases& cases, const std::string& stem) {
    std::vector<std::string> pages;
    for (const auto& c : cases) pages.push_back(c.page);
    return verify_each(probes, pages, stem, true);
  }
  // The suite's windows. Its pages draw their first frame on load and change in their own click
  // and key handlers or at their next frame, so a fresh page is started 300 ms after its load,
  // the page is read again 100 ms after each control (and at once, as always), and half of each
  // play window still spans many of their frames: a live game moves in it and a dead one does
  // not. Every wait of the input and idle runs for a page's own animation frames ends at the
  // fresh settle as well: a page that draws only in its handlers is given no frames while it runs
  // beside another page, so each of those waits lasts its whole cap.
  static BrowserProbeConfig suite_config(const sivo::testing::TempDir& data) {
    auto config = browser_test_config(data, std::chrono::milliseconds(0));
    config.behavior_fresh_settle = std::chrono::milliseconds(300);
    config.behavior_click = std::chrono::milliseconds(100);
    config.behavior_play_percent = 50;
    return config;
  }
  sivo::testing::TempDir data_, site_;
  BrowserProbes probes_{suite_config(data_)};
  MapEnv env_;
};

void BehaviorBrowser::expect_findings(const std::vector<ContractCase>& cases) {
  // Each case is a page of its own, so the cases are played side by side and judged in order.
  std::vector<std::string> pages;
  for (const auto& c : cases) pages.push_back(contract_fixture(c.script));
  const std::vector<BehaviorOutcome> outcomes = verify_each(probes_, pages, "contract", false);
  for (size_t i = 0; i < cases.size(); ++i) {
    const ContractCase& c = cases[i];
    const BehaviorOutcome& out = outcomes[i];
    ASSERT_FALSE(out.unavailable) << c.name << ": " << out.text;
    EXPECT_FALSE(out.contract_missing) << c.name;
    if (c.finding) {
      ASSERT_TRUE(out.failure) << c.name << ": " << out.text;
      EXPECT_NE(out.failure->find(*c.finding), std::string::npos) << c.name << ": " << *out.failure;
    } else {
      EXPECT_FALSE(out.failure) << c.name << ": " << *out.failure;
    }
  }
}

TEST_F(BehaviorBrowser, AnAppControlMustChangeMoreThanItsOwnValue) {
  const BehaviorOutcome dead = verify("tip.html", kTipCalculator);
  ASSERT_FALSE(dead.unavailable) << dead.text;
  ASSERT_TRUE(dead.failure) << dead.text;
  EXPECT_TRUE(dead.failure->starts_with("visible_control_no_effect: severity=hard")) << *dead.failure;
  EXPECT_NE(dead.failure->find("activated visible control input bill"), std::string::npos) << *dead.failure;
  EXPECT_TRUE(dead.contract_missing);

  const BehaviorOutcome budget = verify("budget.html", kBudgetForm);
  EXPECT_FALSE(budget.failure) << *budget.failure;
  EXPECT_EQ(budget.text, "general app interaction verified without game behavior contract");
}

// A control whose effect the page has played out again by the end of the wait still worked: the
// page is watched from the click on (a snake's Start button, clicked as long after the last start
// as the wait lasts, leaves the same state behind).
TEST_F(BehaviorBrowser, AControlWhoseEffectHasPlayedOutByTheEndOfTheWaitWorked) {
  // The warm-up plays its Start out in four 50 ms steps: the wait after the click keeps its full
  // 650 ms, well past them, so the read after it sees the page as it was before the click. The
  // instant one is back at four in the task after the click, before any read from outside the
  // page can arrive however idle the machine: only the page's own watch sees its zero.
  std::string instant = kWarmUp;
  const std::string restart = "step = 0; show();";
  instant.replace(instant.find(restart), restart.size(),
                  "step = 0; show(); setTimeout(() => { step = 4; show(); }, 0);");
  auto config = suite_config(data_);
  config.behavior_click = std::chrono::milliseconds(650);
  BrowserProbes full_wait(config);
  const struct {
    const char* name;
    std::string page;
  } cases[] = {{"warmup.html", kWarmUp}, {"instant.html", instant}};
  for (const auto& c : cases) {
    const BehaviorOutcome out =
        run_behavior_verifier(full_wait, site_.write(c.name, c.page), false, nullptr, env_);
    ASSERT_FALSE(out.unavailable) << c.name << ": " << out.text;
    EXPECT_FALSE(out.failure) << c.name << ": " << *out.failure;
    EXPECT_EQ(out.text, "general app interaction verified without game behavior contract") << c.name;
    EXPECT_TRUE(out.contract_missing) << c.name;
  }
}

TEST_F(BehaviorBrowser, ASelfTestThatFailsAfterAReloadIsNotIdempotent) {
  const BehaviorOutcome out = verify("notes.html", kOnceOnlySelfTest);
  ASSERT_TRUE(out.failure) << out.text;
  EXPECT_NE(out.failure->find("self_test_not_idempotent: severity=hard"), std::string::npos) << *out.failure;
  EXPECT_EQ(out.failure->find("self_test_failed"), std::string::npos) << *out.failure;
}

TEST_F(BehaviorBrowser, TheContractsStateMustBeALiveObject) {
  const BehaviorOutcome invalid = verify("array.html", contract_page("() => [state.count]"));
  ASSERT_TRUE(invalid.failure) << invalid.text;
  EXPECT_TRUE(invalid.failure->starts_with("contract_state_invalid: severity=hard")) << *invalid.failure;
  EXPECT_FALSE(invalid.contract_missing);

  const BehaviorOutcome live = verify("live.html", contract_page("() => ({ count: state.count })"));
  EXPECT_FALSE(live.failure) << *live.failure;
  EXPECT_EQ(live.text, "behavior contract verified");

  // A policy that requires the semantic contract fails the same page.
  env_.set("SIVO_REQUIRE_SEMANTIC_CONTRACT", "on");
  const BehaviorOutcome required = verify("live.html", contract_page("() => ({ count: state.count })"));
  EXPECT_EQ(required.failure,
            "semantic contract missing: window.__sivoContract is required by the active semantic "
            "verification policy");
}

// The semantic contract object counts only beside the state and actions hooks: a page that sets
// it alone is checked without the contract, so a policy that requires it fails the page.
TEST_F(BehaviorBrowser, AContractObjectWithoutTheHooksIsNoContract) {
  env_.set("SIVO_REQUIRE_SEMANTIC_CONTRACT", "on");
  std::string page = kBudgetForm;
  page.replace(page.find("</script>"), 0, "window.__sivoContract = { entities: ['budget'] };\n");
  const BehaviorOutcome out = verify("budget_contract.html", page);
  ASSERT_FALSE(out.unavailable) << out.text;
  EXPECT_TRUE(out.contract_missing);
  EXPECT_FALSE(out.contract_present);
  EXPECT_EQ(out.text, "general app interaction verified without game behavior contract");
  EXPECT_EQ(out.failure,
            "semantic contract missing: window.__sivoContract is required by the active semantic "
            "verification policy");
}

TEST_F(BehaviorBrowser, TheRepairedSnakesContractHolds) {
  const BehaviorOutcome out = verify("snake.html", sivo::operator_::testing::repaired_snake_page(), true);
  EXPECT_FALSE(out.unavailable) << out.text;
  EXPECT_FALSE(out.failure) << *out.failure;
  EXPECT_FALSE(out.contract_missing);
}

// A game without the contract needs a surface to play on and a way to play it; a passing
// self-test only demotes an inconclusive probe.
TEST_F(BehaviorBrowser, AGameWithoutTheContractIsPlayedByRealInput) {
  // The board stands in the middle of the page, as a board game's does, so a click at its centre
  // lands on a cell, and every click counts a move.
  std::string board =
      "<!doctype html>\n<html><head><style>.board { display: grid; grid-template-columns: repeat(9, 40px); "
      "width: 360px; margin: 0 auto; } .cell { width: 40px; height: 40px; "
      "}</style></head><body><h1>Mines</h1>"
      "<div class=\"board\">";
  for (int i = 0; i < 81; ++i) board += "<button class=\"cell\" onclick=\"reveal(this)\"></button>";
  board +=
      "</div><p>Moves: <span id=\"moves\">0</span></p>\n<script>\nlet moves = 0;\n"
      "function reveal(cell) { cell.textContent = '1'; moves += 1; "
      "document.getElementById('moves').textContent = String(moves); }\n</script></body></html>\n";
  const std::string tiny_canvas =
      "<!doctype html>\n<html><body><h1>Dot</h1><canvas id=\"c\" width=\"32\" height=\"32\" "
      "style=\"width:32px;height:32px\"></canvas>\n<script>\nlet x = "
      "0;\ndocument.addEventListener('keydown', () "
      "=> { x += 1; });\n</script></body></html>\n";
  struct Case {
    const char* name;
    std::string page;
    std::optional<std::string> failure_start;  // none: passes
    std::string text;
  };
  const std::vector<Case> cases = {
      {"a text-only game",
       "<!doctype html>\n<html><body><h1>Guess</h1><p>Think of a number.</p></body></html>\n",
       "no_play_surface: severity=hard", ""},
      {"a tiny canvas", tiny_canvas, "canvas_too_small: severity=hard", ""},
      // A state that is one text is read as it stands: these words end the game before play.
      {"a game whose state is the words game over",
       "<!doctype html>\n<html><body><h1>Dot</h1><canvas id=\"c\" width=\"200\" height=\"200\"></canvas>\n"
       "<script>\nconst ctx = document.getElementById('c').getContext('2d');\nctx.fillStyle = '#234';\n"
       "ctx.fillRect(0, 0, 200, 200);\ndocument.addEventListener('keydown', () => {});\n"
       "window.__sivoState = () => 'Game over';\n</script></body></html>\n",
       "game_boots_terminal: severity=hard", ""},
      {"a board of 81 cells", board, std::nullopt, "game interaction verified without behavior contract"},
      {"a tiny canvas whose self-test passes",
       tiny_canvas.substr(0, tiny_canvas.find("</script>")) +
           "window.__sivoSelfTest = () => ({ ok: true, detail: 'dot moves' });\n</script></body></html>\n",
       std::nullopt,
       "game self-test passes; generic interaction probe inconclusive and demoted to a warning"},
  };
  // Side by side, as the contract cases.
  const std::vector<BehaviorOutcome> outcomes = play_each(probes_, cases, "game");
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const BehaviorOutcome& out = outcomes[i];
    ASSERT_FALSE(out.unavailable) << c.name << ": " << out.text;
    EXPECT_TRUE(out.contract_missing) << c.name;
    if (c.failure_start) {
      ASSERT_TRUE(out.failure) << c.name << ": " << out.text;
      EXPECT_TRUE(out.failure->starts_with(*c.failure_start)) << c.name << ": " << *out.failure;
    } else {
      EXPECT_FALSE(out.failure) << c.name << ": " << *out.failure;
      EXPECT_EQ(out.text, c.text) << c.name;
    }
  }
}

// A game without the contract is played on once it has a surface: a snake that dies at once is
// not playable, a frozen picture that ignores every key is blank, and a dot that the keys move
// and that keeps drawing passes, as does a snake on a fixed tick that the probe's input ends, and
// so does one with no number on the page, where only its input run against its idle run shows
// that the keys reach it.
TEST_F(BehaviorBrowser, AGameWithoutTheContractMustStayAliveAndReactToInput) {
  const std::string dying = snake::without_behavior_hooks(snake::faulty_snake_page());
  ASSERT_EQ(dying.find("__sivoState"), std::string::npos);
  const std::string frozen =
      "<!doctype html>\n<html><body><h1>Still</h1><canvas id=\"c\" width=\"300\" height=\"200\"></canvas>\n"
      "<script>\nconst ctx = document.getElementById('c').getContext('2d');\nctx.fillStyle = '#234';\n"
      "ctx.fillRect(0, 0, 300, 200);\nctx.fillStyle = '#e54';\nctx.fillRect(40, 40, 30, 30);\n"
      "document.addEventListener('keydown', () => {});\n</script></body></html>\n";
  const std::string dot =
      "<!doctype html>\n<html><body><h1>Dot</h1><p>Moves: <span id=\"score\">0</span></p>\n"
      "<canvas id=\"c\" width=\"300\" height=\"200\"></canvas>\n<script>\n"
      "const ctx = document.getElementById('c').getContext('2d');\nlet x = 150, y = 100, moves = 0;\n"
      "document.addEventListener('keydown', (e) => {\n  const d = { ArrowUp: [0, -6], ArrowDown: [0, 6], "
      "ArrowLeft: [-6, 0], ArrowRight: [6, 0], w: [0, -6], d: [6, 0] }[e.key];\n  if (!d) return;\n"
      "  x = (x + d[0] + 300) % 300; y = (y + d[1] + 200) % 200; moves += 1;\n"
      "  document.getElementById('score').textContent = String(moves);\n});\n"
      "function loop() {\n  ctx.fillStyle = '#123';\n  ctx.fillRect(0, 0, 300, 200);\n  ctx.fillStyle = "
      "'#4c8';\n"
      "  ctx.fillRect(x - 8, y - 8, 16, 16);\n  "
      "requestAnimationFrame(loop);\n}\nrequestAnimationFrame(loop);\n"
      "</script></body></html>\n";
  const struct {
    const char* name;
    std::string page;
    std::optional<std::string> finding;  // none: passes
  } cases[] = {
      {"a snake that dies at once", dying, "instant_terminal: severity=hard"},
      {"a frozen picture", frozen, "canvas_blank: severity=hard"},
      {"a dot the keys move", dot, std::nullopt},
      // Its Start button is dead without the hooks (a warning beside a live game); the probe's
      // own keys steer it into a wall on the first page, which is no game over at start.
      {"a throttled snake the probe's keys steer into a wall",
       snake::without_behavior_hooks(snake::repaired_snake_page()), std::nullopt},
      {"a dot the keys move, with no number on the page", snake::key_moved_dot_page(), std::nullopt},
  };
  const std::vector<BehaviorOutcome> outcomes = play_each(probes_, cases, "played");
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const BehaviorOutcome& out = outcomes[i];
    ASSERT_FALSE(out.unavailable) << c.name << ": " << out.text;
    EXPECT_TRUE(out.contract_missing) << c.name;
    if (c.finding) {
      ASSERT_TRUE(out.failure) << c.name << ": " << out.text;
      EXPECT_NE(out.failure->find(*c.finding), std::string::npos) << c.name << ": " << *out.failure;
    } else {
      EXPECT_FALSE(out.failure) << c.name << ": " << *out.failure;
      EXPECT_TRUE(out.text.starts_with("game interaction verified without behavior contract"))
          << c.name << ": " << out.text;
    }
  }
}

// A dot the keys move (counted on the page, drawn on a canvas), with markup before and after its
// move count and a script of its own.
std::string dot_game_page(const std::string& before_moves, const std::string& after_moves,
                          const std::string& script) {
  return "<!doctype html>\n<html><body><h1>Dot</h1>" + before_moves +
         "<p>Moves: <span id=\"moves\">0</span></p>\n" + after_moves +
         "\n<canvas id=\"c\" width=\"300\" height=\"200\"></canvas>\n<script>\n"
         "const ctx = document.getElementById('c').getContext('2d');\nlet x = 150, y = 100, moves = 0;\n"
         "document.addEventListener('keydown', (e) => {\n  const d = { ArrowUp: [0, -30], ArrowDown: [0, 30], "
         "ArrowLeft: [-30, 0], ArrowRight: [30, 0], w: [0, -30], d: [30, 0] }[e.key];\n  if (!d) return;\n"
         "  x = (x + d[0] + 300) % 300; y = (y + d[1] + 200) % 200; moves += 1;\n"
         "  document.getElementById('moves').textContent = String(moves);\n});\n"
         "function loop() {\n  ctx.fillStyle = '#123';\n  ctx.fillRect(0, 0, 300, 200);\n  ctx.fillStyle = '#4c8';\n"
         "  ctx.fillRect(x - 15, y - 15, 30, 30);\n  requestAnimationFrame(loop);\n}\nrequestAnimationFrame(loop);\n" +
         script + "\n</script></body></html>\n";
}

// A game's controls are swept as a player meets them: its seed button first (a board that needs
// one has its other controls veiled until then), and a directional button that only steers what
// the canvas draws works when a fresh page it was clicked on differs from one left alone.
TEST_F(BehaviorBrowser, AGamesControlsAreSweptAfterItsSeedAndDirectionsSteerTheCanvas) {
  const auto dot_game = [](const std::string& controls, const std::string& script) {
    return dot_game_page("", controls, script);
  };
  const struct {
    const char* name;
    std::string page;
  } cases[] = {
      {"steering buttons that move only the drawn dot",
       dot_game("<button id=\"left\" type=\"button\">&larr; Left</button>"
                "<button id=\"right\" type=\"button\">Right &rarr;</button>",
                "document.getElementById('left').onclick = () => { x = (x + 240) % 300; };\n"
                "document.getElementById('right').onclick = () => { x = (x + 60) % 300; };")},
      {"a veil over the controls until a random map is drawn",
       dot_game("<div id=\"veil\" style=\"position:fixed;inset:0;z-index:5;background:rgba(0,0,0,.4)\"></div>"
                "<button id=\"jump\" type=\"button\">Jump</button> <span id=\"jumps\">0</span>"
                "<button id=\"map\" type=\"button\" style=\"position:relative;z-index:10\">Random map</button>"
                " <span id=\"maps\">no map</span>",
                "let jumps = 0, maps = 0;\n"
                "document.getElementById('jump').onclick = () => { jumps += 1; "
                "document.getElementById('jumps').textContent = String(jumps); };\n"
                "document.getElementById('map').onclick = () => { maps += 1; "
                "document.getElementById('maps').textContent = 'map ' + maps; "
                "const veil = document.getElementById('veil'); if (veil) veil.remove(); };")},
  };
  const std::vector<BehaviorOutcome> outcomes = play_each(probes_, cases, "swept");
  for (size_t i = 0; i < std::size(cases); ++i) {
    const BehaviorOutcome& out = outcomes[i];
    ASSERT_FALSE(out.unavailable) << cases[i].name << ": " << out.text;
    EXPECT_FALSE(out.failure) << cases[i].name << ": " << *out.failure;
    EXPECT_EQ(out.text, "game interaction verified without behavior contract") << cases[i].name;
  }
}

// A picture that does not load is no script error: a canvas game whose only failed load is a
// missing image passes its runtime check.
TEST_F(BehaviorBrowser, AMissingImageIsNoScriptError) {
  const std::string page =
      "<!doctype html>\n<html><body><h1>Dot</h1><img src=\"missing-logo.png\" alt=\"logo\">\n"
      "<p>Moves: <span id=\"moves\">0</span></p>\n<canvas id=\"c\" width=\"300\" height=\"200\"></canvas>\n"
      "<script>\nconst ctx = document.getElementById('c').getContext('2d');\nlet x = 150, y = 100, moves = 0;\n"
      "document.addEventListener('keydown', (e) => {\n  const d = { ArrowUp: [0, -30], ArrowDown: [0, 30], "
      "ArrowLeft: [-30, 0], ArrowRight: [30, 0], w: [0, -30], d: [30, 0] }[e.key];\n  if (!d) return;\n"
      "  x = (x + d[0] + 300) % 300; y = (y + d[1] + 200) % 200; moves += 1;\n"
      "  document.getElementById('moves').textContent = String(moves);\n});\n"
      "function loop() {\n  ctx.fillStyle = '#123';\n  ctx.fillRect(0, 0, 300, 200);\n  ctx.fillStyle = '#4c8';\n"
      "  ctx.fillRect(x - 15, y - 15, 30, 30);\n  requestAnimationFrame(loop);\n}\nrequestAnimationFrame(loop);\n"
      "</script></body></html>\n";
  const BehaviorOutcome out = verify("logo.html", page, true);
  ASSERT_FALSE(out.unavailable) << out.text;
  EXPECT_FALSE(out.failure) << *out.failure;
  EXPECT_EQ(out.text, "game interaction verified without behavior contract");

  // An error the script itself throws still fails it.
  std::string throwing = page;
  throwing.replace(throwing.find("requestAnimationFrame(loop);\n</script>"), 0,
                   "setTimeout(() => { throw new Error('boom in play'); }, 0);\n");
  const BehaviorOutcome thrown = verify("throws.html", throwing, true);
  ASSERT_TRUE(thrown.failure) << thrown.text;
  EXPECT_NE(thrown.failure->find("runtime_js_error: severity=hard"), std::string::npos) << *thrown.failure;
  EXPECT_NE(thrown.failure->find("boom in play"), std::string::npos) << *thrown.failure;
}

// A game whose state says it is over before any input boots finished, whatever it draws.
TEST_F(BehaviorBrowser, AGameWhoseStateIsOverBeforeAnyInputBootsFinished) {
  const auto dot_game = [](const std::string& extra_markup, const std::string& extra_script) {
    return dot_game_page(extra_markup, "", extra_script);
  };
  const struct {
    const char* name;
    std::string page;
    std::optional<std::string> finding;  // none: passes
  } cases[] = {
      {"a state that is over before any input",
       dot_game("", "window.__sivoState = () => ({ gameOver: true, x, y, moves });"),
       "game_boots_terminal: severity=hard"},
      {"the same dot whose state is live", dot_game("", "window.__sivoState = () => ({ gameOver: false, x, y, moves });"),
       std::nullopt},
  };
  const std::vector<BehaviorOutcome> outcomes = play_each(probes_, cases, "over");
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const BehaviorOutcome& out = outcomes[i];
    ASSERT_FALSE(out.unavailable) << c.name << ": " << out.text;
    EXPECT_TRUE(out.contract_missing) << c.name;
    if (c.finding) {
      ASSERT_TRUE(out.failure) << c.name << ": " << out.text;
      EXPECT_TRUE(out.failure->starts_with(*c.finding)) << c.name << ": " << *out.failure;
    } else {
      EXPECT_FALSE(out.failure) << c.name << ": " << *out.failure;
      EXPECT_TRUE(out.text.starts_with("game interaction verified without behavior contract"))
          << c.name << ": " << out.text;
    }
  }
}

// A game is judged by what it painted under the input it was given. With short play windows a key
// held for a window of wall-clock time alone comes and goes within the few frames the page draws
// meanwhile, as on a loaded machine: the grid dot that steps only on a key held across six of its
// frames is still live. A square that clicks swap back and forth changed under input, so whatever
// the runs could not confirm, its canvas is not blank; a canvas that is never painted is.
TEST_F(BehaviorBrowser, ASurfaceIsBlankOnlyWhenItChangedNeitherIdleNorUnderInput) {
  auto config = suite_config(data_);
  config.behavior_play_percent = 10;
  // Each wait of the runs gives the page up to the fresh settle beyond its window for its own
  // frames: the grid dot steps only once a key is held across six of them, and the held key's
  // wait asks for eight (133 ms at 60 frames a second), which 600 ms leaves room for at 13 frames
  // a second.
  config.behavior_fresh_settle = std::chrono::milliseconds(600);
  BrowserProbes short_windows(config);
  const struct {
    const char* name;
    std::string page;
    std::optional<std::string> finding;  // none: passes
    const char* absent;                  // a finding the verdict must not hold
  } cases[] = {
      {"a grid dot stepped by keys held across its frames", snake::frame_stepped_dot_page(), std::nullopt,
       nullptr},
      {"a square that clicks swap", snake::click_swapped_page(), "input_liveness_unverified: severity=hard",
       "canvas_blank"},
      {"a canvas never painted", snake::late_painted_dot_page(-1), "canvas_blank: severity=hard", nullptr},
  };
  const std::vector<BehaviorOutcome> outcomes = play_each(short_windows, cases, "surface");
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const BehaviorOutcome& out = outcomes[i];
    ASSERT_FALSE(out.unavailable) << c.name << ": " << out.text;
    if (c.finding) {
      ASSERT_TRUE(out.failure) << c.name << ": " << out.text;
      EXPECT_NE(out.failure->find(*c.finding), std::string::npos) << c.name << ": " << *out.failure;
      if (c.absent) {
        EXPECT_EQ(out.failure->find(c.absent), std::string::npos) << c.name << ": " << *out.failure;
      }
    } else {
      EXPECT_FALSE(out.failure) << c.name << ": " << *out.failure;
      EXPECT_EQ(out.text, "game interaction verified without behavior contract") << c.name;
    }
  }
}

// The contract's deeper checks, each on the smallest page that shows its fault and on its sound
// counterpart: real input that never reaches the state, one of two players left behind, a camera
// reset to zero by a key, and an attack that hurts no one.
TEST_F(BehaviorBrowser, RealInputAndDeclaredAttacksMustReachTheContractsState) {
  const std::string players =
      "const state = { controls: { left: 'ArrowLeft', right: 'ArrowRight' }, p1: { x: 5, y: 0 }, p2: { x: 5, "
      "y: 0 } };\n"
      "const actions = { reset: () => { state.p1.x = 5; state.p2.x = 5; } };\n"
      "document.addEventListener('keydown', (e) => { if (e.key === 'ArrowLeft') state.p1.x -= 1;\n"
      "  if (e.key === 'ArrowRight') { state.p1.x += 1; SECOND } });";
  const std::string camera =
      "const state = { keys: ['Space'], camera: { x: 40 }, score: 0 };\n"
      "const actions = { reset: () => { state.score = 0; } };\n"
      "document.addEventListener('keydown', (e) => { if (e.code === 'Space') { state.score += 1; CAMERA } "
      "});";
  const std::string fighter =
      "const state = { phase: 'fight', player: { hp: 100 }, enemy: { hp: 100 } };\n"
      "const actions = { reset: () => { state.phase = 'fight'; state.enemy.hp = 100; },\n"
      "  attack: () => { HIT } };\n"
      "document.addEventListener('keydown', (e) => { if (e.code === 'Space') actions.attack(); });";
  expect_findings({
      {"keys that reach no state",
       "const state = { controls: { jump: 'Space' }, y: 0 };\nconst actions = { reset: () => { state.y = 0; "
       "} };",
       "controls_no_effect: severity=hard"},
      {"a second player the keys never move", with(players, "SECOND", ""), "contract_action_no_transition"},
      {"both players move", with(players, "SECOND", "state.p2.x += 1;"), std::nullopt},
      {"a key that resets the camera", with(camera, "CAMERA", "state.camera.x = 0;"),
       "contract_action_no_transition: severity=hard; confidence=high; probe=real input key:Space"},
      {"a key that keeps the camera", with(camera, "CAMERA", ""), std::nullopt},
      {"an attack that hurts no one", with(fighter, "HIT", ""), "contract_action_no_transition"},
      {"an attack that lowers enemy health",
       with(fighter, "HIT", "state.enemy.hp = Math.max(0, state.enemy.hp - 10);"), std::nullopt},
  });
}

// The semantics a page declares in window.__sivoContract are tried in small scenarios: a CRUD add
// that adds two and a form that confirms nothing fail, their sound forms pass, and an archetype the
// checks do not know is only a warning.
TEST_F(BehaviorBrowser, TheDeclaredSemanticsAreTriedInSmallScenarios) {
  const std::string crud =
      "const state = { items: [] }; let next = 1;\n"
      "const actions = { reset: () => { state.items = []; },\n"
      "  add: (item) => { state.items.push({ ...item, id: next++ }); TWICE },\n"
      "  edit: (id, patch) => { const it = state.items.find((x) => x.id === id); Object.assign(it, patch); "
      "},\n"
      "  delete: (id) => { state.items = state.items.filter((x) => x.id !== id); } };\n"
      "window.__sivoContract = { archetype: 'crud', claims: ['add', 'edit', 'delete'], state: { items: "
      "'items' } };";
  const std::string form =
      "const state = { sent: false, errors: [] };\n"
      "const actions = { validate: () => ({ ok: true }), submit: (fields) => { SUBMIT } };\n"
      "window.__sivoContract = { archetype: 'form' };";
  expect_findings({
      {"a CRUD add that adds two", with(crud, "TWICE", "state.items.push({ ...item, id: next++ });"),
       "semantic_contract_assertion_failed: severity=hard; confidence=high; probe=crud.add.count_plus_one: "},
      {"a sound CRUD list", with(crud, "TWICE", ""), std::nullopt},
      {"a form that confirms nothing", with(form, "SUBMIT", ""),
       "semantic_contract_assertion_failed: severity=hard; confidence=high; "
       "probe=form.submit.shows_confirmation: "},
      {"a form that confirms", with(form, "SUBMIT", "state.sent = true;"), std::nullopt},
  });

  const BehaviorOutcome dashboard =
      verify("dashboard.html",
             contract_fixture("const state = { widgets: 3 };\nconst actions = { reset: () => {} };\n"
                              "window.__sivoContract = { archetype: 'dashboard' };"));
  EXPECT_FALSE(dashboard.failure) << *dashboard.failure;
  EXPECT_EQ(dashboard.text, "behavior contract verified; semantic contract verified");
  ASSERT_EQ(dashboard.warnings.size(), 1u) << dashboard.text;
  EXPECT_TRUE(dashboard.warnings[0].starts_with("semantic_contract_unrecognized_archetype: severity=soft"))
      << dashboard.warnings[0];
}

// The verified 2D plumbing prelude runs in Chromium: a game composed from its helpers plays by real
// input (its block moves while a right key is held, far enough for the input run to tell it from
// idling), and a helper given a target that is no canvas throws its own error, which fails the page.
TEST_F(BehaviorBrowser, AGameComposedFromTheVerified2DHelpersRunsAndAWrongTargetFailsIt) {
  const auto dot = [](const std::string& target) {
    return *inject_verified_2d_prelude(
        "<!doctype html>\n<html><head><title>Dot</title></head><body><h1>Dot</h1>"
        "<canvas id=\"gameCanvas\" width=\"320\" height=\"200\"></canvas><button "
        "id=\"restart\">Restart</button><p id=\"status\">Playing</p>\n"
        "<script>\nconst input = makeInput();\nconst { canvas, ctx } = getCanvas2D('" +
        target +
        "');\nconst createState = () => ({ x: 10 });\nlet gameState = createState();\n"
        "const assignState = (next) => { gameState = next; };\n"
        "function update(dt) { if (input.down('ArrowRight') || input.down('KeyD')) gameState.x = "
        "Math.min(296, gameState.x + 240 * dt); }\n"
        "function draw(c) { clearCanvas(c, canvas, '#113'); c.fillStyle = '#fd0'; c.fillRect(gameState.x, "
        "88, 24, 24); }\n"
        "const loop = startLoop({ ctx, update, draw });\nlet restarts = 0;\n"
        "document.getElementById('restart').onclick = () => { resetState(createState, assignState, loop); "
        "document.getElementById('status').textContent = 'Restarted ' + (++restarts); };\n"
        "</script></body></html>\n");
  };
  const BehaviorOutcome plays = verify("dot.html", dot("#gameCanvas"), true);
  ASSERT_FALSE(plays.unavailable) << plays.text;
  EXPECT_FALSE(plays.failure) << *plays.failure;
  EXPECT_EQ(plays.text, "game interaction verified without behavior contract");

  const BehaviorOutcome wrong = verify("wrong.html", dot("#missing"), true);
  ASSERT_TRUE(wrong.failure) << wrong.text;
  EXPECT_TRUE(wrong.failure->starts_with("runtime_js_error: severity=hard")) << *wrong.failure;
  EXPECT_NE(wrong.failure->find("getCanvas2D: target did not resolve to a canvas"), std::string::npos)
      << *wrong.failure;
}

TEST_F(BehaviorBrowser, AVerifierThatCannotRunJudgesNothingAndAScriptErrorFails) {
  auto config = browser_test_config(data_, std::chrono::milliseconds(0));
  config.chromium = site_.path() / "missing-chromium";
  BrowserProbes no_browser(config);
  const auto page = site_.write("budget.html", kBudgetForm);
  const BehaviorOutcome out = run_behavior_verifier(no_browser, page, false, nullptr, env_);
  EXPECT_TRUE(out.unavailable) << out.text;
  EXPECT_FALSE(out.failure);

  env_.set("SIVO_TEST_FORCE_BEHAVIOR_VERIFIER_CRASH", page.string());
  const BehaviorOutcome crashed = run_behavior_verifier(probes_, page, false, nullptr, env_);
  EXPECT_EQ(crashed.failure, "verifier_error: forced verifier crash");
  EXPECT_FALSE(crashed.unavailable);
  const BehaviorOutcome other = verify("tip-ok.html", kBudgetForm);
  EXPECT_FALSE(other.failure) << "the crash names one page only";
}

}  // namespace
}  // namespace sivo::operator_::verify
