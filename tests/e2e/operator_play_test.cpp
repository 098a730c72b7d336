// A page's declared behaviour through the built binary: "make a shopping list" handed over POST
// /api/operator, the lane's page exposes its behaviour contract and declares itself a CRUD list,
// but its add action adds every item twice. The page renders and its controls respond, so only the
// behaviour verifier's scenario of the declared semantics (add one, edit it, delete it) finds the
// fault in Chromium; the run is not done and says which assertion failed. With the verified 2D
// path on, a moving game's page is given the plumbing prelude and must compose from it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string_view>

#include "node_harness.h"
#include "operator/testing/scripted_operator_lane.h"
#include "operator/testing/snake_pages.h"
#include "existing_page.h"
#include "operator_node.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using operator_::testing::ScriptedOperatorLane;

constexpr const char* kPlayLaneModel = "scripted-operator.gguf";

std::string play_shopping_list_page(bool adds_twice) {
  return std::string(
             "<!doctype html>\n<html><head><title>Shopping list</title></head><body>\n<h1>Shopping "
             "list</h1>\n"
             "<input id=\"name\" placeholder=\"Item\"> <button id=\"add\" type=\"button\">Add</button>\n"
             "<ul id=\"list\"></ul>\n<script>\n"
             "const state = { items: [] };\nlet next = 1;\n"
             "function render() {\n  const ul = document.getElementById('list');\n  ul.innerHTML = '';\n"
             "  for (const it of state.items) { const li = document.createElement('li'); li.textContent = "
             "it.title; "
             "ul.appendChild(li); }\n}\n"
             "function addItem(item) {\n  state.items.push({ id: next++, title: String(item.title || 'Item') "
             "});\n") +
         (adds_twice ? "  state.items.push({ id: next++, title: String(item.title || 'Item') });\n" : "") +
         "  render();\n}\n"
         "document.getElementById('add').addEventListener('click', () => "
         "addItem({ title: document.getElementById('name').value }));\n"
         "window.__sivoState = () => ({ items: state.items });\n"
         "window.__sivoActions = {\n  reset: () => { state.items = []; render(); },\n  add: (item) => "
         "addItem(item),\n"
         "  edit: (id, patch) => { const it = state.items.find((x) => x.id === id); if (it) it.title = "
         "patch.title; "
         "render(); },\n"
         "  delete: (id) => { state.items = state.items.filter((x) => x.id !== id); render(); }\n};\n"
         "window.__sivoContract = { archetype: 'crud', claims: ['add', 'edit', 'delete'], state: { items: "
         "'items' } };\n"
         "</script>\n</body></html>\n";
}

json play_page_read(const char* makes, const char* say) {
  return {{"makes", makes},
          {"interactive", true},
          {"changes_files", true},
          {"needs_tools", true},
          {"how_much", "small"},
          {"keeps_moving_on_its_own", std::string_view(makes) == "game"},
          {"answerable_from_the_message_alone", false},
          {"say", say}};
}

// One operator job on a fresh node whose lane writes `page` as index.html and closes the run; the
// job's last status and the node's data folder.
// `answers`: the lane's replies to the repairs' prompts, by a marker of their system prompt; the
// job's `asked` counts the requests each marker got.
struct PlayPageJob {
  json done;
  fs::path data;
  std::string output;
  std::map<std::string, size_t> asked;
};
void run_play_page_job(const std::string& task, const std::string& page, const json& read,
                       const std::map<std::string, std::string>& extra_env, TempDir& work, PlayPageJob& job,
                       const std::map<std::string, std::vector<std::string>>& answers = {}) {
  job.data = work.path() / "data";
  const uint16_t port = free_port();
  ScriptedOperatorLane lane(kPlayLaneModel,
                            {ScriptedOperatorLane::turn({ScriptedOperatorLane::tool_call(
                                 "call_write", "write_file", {{"path", "index.html"}, {"content", page}})}),
                             ScriptedOperatorLane::turn({ScriptedOperatorLane::tool_call(
                                 "call_done", "task_complete", {{"summary", "Built index.html."}})})},
                            read);
  for (const auto& [marker, replies] : answers) lane.answer_prompts_containing(marker, replies);
  auto env = operator_node_env(job.data, port, lane.port());
  env["SIVO_RENDER_PROBE_SETTLE_MS"] = "300";
  env["SIVO_LLAMA_PORT"] = std::to_string(free_port());
  for (const auto& [k, v] : extra_env) env[k] = v;
  NodeProcess node(env, work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const auto tokens = sign_in_owner_and_guest(port, node.output());
  ASSERT_FALSE(tokens.owner.empty());
  const OperatorNode n{port};
  const auto queued =
      n.call("POST", "/api/operator", tokens.owner, json{{"task", task}, {"model", kPlayLaneModel}}.dump());
  ASSERT_EQ(queued.first, 200) << queued.second;
  const auto [ended, done] = n.wait_job_end(queued.second, tokens.owner, 420s);
  job.output = node.output();
  ASSERT_TRUE(ended) << done << job.output;
  job.done = done;
  for (const auto& [marker, replies] : answers)
    job.asked[marker] = lane.completions_containing(marker).size();
}

// The same job built step by step (SIVO_CLEAN_BUILD_LOOP=0): a draft page on disk is turned into
// `what` (an edit of an existing page is built step by step with the switch off), the lane planning
// `steps` and writing `page` at each of them. A page's read asks for a feature, not a small page: a
// small light page is built at once by the trivial page route when the switch is off.
// `lane_setup` gives the lane further answers before the node starts.
void run_step_page_job(const std::string& what, const std::string& page,
                       const std::vector<std::string>& steps, json read, TempDir& work, PlayPageJob& job,
                       const std::map<std::string, std::vector<std::string>>& answers,
                       const std::function<void(ScriptedOperatorLane&)>& lane_setup = {}) {
  job.data = work.path() / "data";
  const uint16_t port = free_port();
  if (read.value("makes", "") == "web_page") read["how_much"] = "feature";
  ScriptedOperatorLane lane(kPlayLaneModel, {}, read);
  lane.answer_prompts_containing("planning how to build ONE file step by step",
                                 {json{{"steps", steps}}.dump()});
  lane.answer_prompts_containing("Return ONLY the exact, complete, current contents of",
                                 std::vector<std::string>(steps.size(), page));
  for (const auto& [marker, replies] : answers) lane.answer_prompts_containing(marker, replies);
  if (lane_setup) lane_setup(lane);
  auto env = operator_node_env(job.data, port, lane.port());
  env["SIVO_RENDER_PROBE_SETTLE_MS"] = "300";
  env["SIVO_LLAMA_PORT"] = std::to_string(free_port());
  env["SIVO_CLEAN_BUILD_LOOP"] = "0";
  NodeProcess node(env, work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const auto tokens = sign_in_owner_and_guest(port, node.output());
  ASSERT_FALSE(tokens.owner.empty());
  const OperatorNode n{port};
  const std::string task = existing_page_task(draft_folder(work.path()), what);
  const auto queued =
      n.call("POST", "/api/operator", tokens.owner, json{{"task", task}, {"model", kPlayLaneModel}}.dump());
  ASSERT_EQ(queued.first, 200) << queued.second;
  const auto [ended, done] = n.wait_job_end(queued.second, tokens.owner, 420s);
  job.output = node.output();
  ASSERT_TRUE(ended) << done << job.output;
  job.done = done;
  for (const auto& [marker, replies] : answers)
    job.asked[marker] = lane.completions_containing(marker).size();
}

// The labels of the run's stored op_thinking events, one a line.
std::string thinking_labels(const PlayPageJob& job) {
  std::string said;
  for (const auto& text :
       read_node_column(job.data / "sivora.db",
                        "SELECT payload FROM operator_events WHERE conversation_id = " +
                            std::to_string(job.done["conversation_id"].get<int64_t>()) + " ORDER BY id")) {
    const json e = json::parse(text, nullptr, false);
    if (e.is_object() && e.value("type", "") == "op_thinking") said += e.value("label", "") + "\n";
  }
  return said;
}

TEST(OperatorPlay, ACrudPageWhoseAddAddsTwiceIsNotDoneAndTheFailedScenarioIsNamed) {
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "chromium is missing - run scripts/setup";
  TempDir work;
  PlayPageJob job;
  run_play_page_job("make a shopping list where I can add, edit and delete items",
                    play_shopping_list_page(true), play_page_read("web_page", "I built the shopping list."),
                    {}, work, job);
  if (HasFatalFailure()) return;
  EXPECT_NE(job.done["job_status"], "done") << job.done;
  const std::string report = job.done.dump();
  EXPECT_NE(report.find("semantic_contract_assertion_failed"), std::string::npos) << report << job.output;
  EXPECT_NE(report.find("crud.add.count_plus_one"), std::string::npos) << report;
}

// Step by step, a counter app whose hooks report a detached copy of its count: its own self-test
// fails in Chromium at the exit gate, whose repair rewrites the hook region with the lane's
// SEARCH/REPLACE before any other region; the behaviour verifier passes the page again, the gate
// lets it through and the report names the repair.
std::string detached_counter_page() {
  return "<!doctype html>\n<html><head><title>Counter</title></head><body>\n<h1>Counter</h1>\n"
         "<button id=\"inc\" type=\"button\">Add one</button> <span id=\"n\">0</span>\n<script>\n"
         "let count = 0;\nconst snapshot = { count: 0 };\n"
         "function show() { document.getElementById('n').textContent = String(count); }\n"
         "function increment() { count += 1; show(); }\n"
         "document.getElementById('inc').addEventListener('click', increment);\n"
         "window.__sivoState = () => ({ count: snapshot.count });\n"
         "window.__sivoActions = { reset: () => { count = 0; show(); }, increment };\n"
         "window.__sivoSelfTest = () => {\n  const before = window.__sivoState().count;\n"
         "  window.__sivoActions.increment();\n  const after = window.__sivoState().count;\n"
         "  window.__sivoActions.reset();\n"
         "  return after === before + 1 ? { ok: true, failures: [] } : { ok: false, failures: ['increment "
         "did "
         "not raise the count'] };\n};\n"
         "</script>\n</body></html>\n";
}

TEST(OperatorPlay, HooksThatReadADetachedStateAreRewiredInTheirRegionAndThePageShips) {
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "chromium is missing - run scripts/setup";
  constexpr const char* kWiring = "You repair one localized behavior/runtime defect";
  constexpr const char* kRegion = "You repair one localized runtime/behavior defect";
  TempDir work;
  PlayPageJob job;
  run_step_page_job("a counter app with a button that adds one", detached_counter_page(),
                    {"Draw the counter", "Wire the button"},
                    play_page_read("web_page", "I built the counter."), work, job,
                    {{kWiring,
                      {"<<<<<<< SEARCH\nwindow.__sivoState = () => ({ count: snapshot.count });\n=======\n"
                       "window.__sivoState = () => ({ count });\n>>>>>>> REPLACE\n"}},
                     {kRegion, {"no change"}}});
  if (HasFatalFailure()) return;
  const std::string report = job.done.dump();
  EXPECT_EQ(job.done["job_status"], "done") << report << job.output;
  EXPECT_NE(report.find("behavior-hook wiring repair of lines "), std::string::npos) << report;
  EXPECT_NE(report.find("artifact exit gate passed"), std::string::npos) << report;
  EXPECT_EQ(job.asked[kWiring], 1u);
  const std::string said = thinking_labels(job);
  EXPECT_NE(said.find("Final behavior gate found an issue: self_test_failed"), std::string::npos) << said;
  EXPECT_NE(said.find("✓ behavior-hook wiring repair verified"), std::string::npos) << said;
  EXPECT_EQ(job.asked[kRegion], 0u) << "the hook region was repaired first";
  ASSERT_FALSE(job.done["files_changed"].empty()) << job.done;
  const std::string page = read_file_bytes(job.done["files_changed"][0].get<std::string>());
  EXPECT_NE(page.find("window.__sivoState = () => ({ count });\n"), std::string::npos) << page;
  EXPECT_EQ(page.find("snapshot.count"), std::string::npos) << page;
}

// Step by step, a snake whose hooks read its own `state` object rather than one live `gameState`:
// after its first clean step the node asks the lane to rewire the hook region, the lane's region
// answer lands, and the page the run ships reads `gameState` through both hooks.
TEST(OperatorPlay, StepByStepAGameWhoseHooksDoNotReadItsGameStateGetsThemRewired) {
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "chromium is missing - run scripts/setup";
  constexpr const char* kRewire = "You repair one selected behavior-contract region";
  const std::string old_hooks =
      "const actions = { start: reset, turn: (d) => { state.nextDir = d; } };\n"
      "window.__sivoActions = actions;\n"
      "window.__sivoState = () => ({ snake: state.snake, dir: state.dir, score: state.score,\n"
      "                              running: state.running, gameOver: state.gameOver });\n";
  const std::string detached_hooks =
      "window.__sivoState = () => ({ snake: state.snake, dir: state.dir, score: state.score, running: "
      "state.running, gameOver: state.gameOver });\n"
      "window.__sivoActions = { start: reset, turn: (d) => { state.nextDir = d; } };\n";
  const std::string wired_hooks =
      "const gameState = state;\n"
      "window.__sivoState = () => ({ snake: gameState.snake, dir: gameState.dir, score: gameState.score, "
      "running: gameState.running, gameOver: gameState.gameOver });\n"
      "window.__sivoActions = { start: reset, turn: (d) => { gameState.nextDir = d; } };\n";
  // Its Start button calls the actions object before the script defines the hooks, as the
  // deterministic repair leaves a page's inline handlers.
  std::string page = operator_::testing::repaired_snake_page();
  ASSERT_NE(page.find("onclick=\"window.__sivoActions && window.__sivoActions.start()\""), std::string::npos);
  const size_t at = page.find(old_hooks);
  ASSERT_NE(at, std::string::npos);
  page.replace(at, old_hooks.size(), detached_hooks);
  // The hook region runs from the state hook's line to the start of the line after the actions.
  const auto first =
      static_cast<int>(std::count(page.begin(), page.begin() + static_cast<std::ptrdiff_t>(at), '\n')) + 1;
  const json answer = {{"line_start", first}, {"line_end", first + 2}, {"replacement", wired_hooks}};
  TempDir work;
  PlayPageJob job;
  run_step_page_job("a snake game", page, {"Draw the board and the snake", "Add the score and the keys"},
                    play_page_read("game", "I built the snake game you asked for."), work, job,
                    {{kRewire, {answer.dump()}}});
  if (HasFatalFailure()) return;
  EXPECT_GE(job.asked[kRewire], 1u);
  ASSERT_FALSE(job.done["files_changed"].empty()) << job.done;
  const std::string shipped = read_file_bytes(job.done["files_changed"][0].get<std::string>());
  EXPECT_NE(shipped.find(wired_hooks), std::string::npos) << shipped;
  EXPECT_EQ(shipped.find(detached_hooks), std::string::npos) << shipped;
  const std::string said = thinking_labels(job);
  EXPECT_NE(said.find("Behavior hooks need live canonical state wiring - repairing lines " +
                      std::to_string(first) + "-" + std::to_string(first + 2) + "..."),
            std::string::npos)
      << said;
  EXPECT_NE(said.find("✓ behavior hooks wired to canonical live state"), std::string::npos) << said;
  EXPECT_EQ(job.done["job_status"], "done") << job.done.dump() << job.output;
}

// Step by step, a snake of more than 250 lines: its first step is written whole, its second is an
// edit of one region in place. The lane answers the region it is shown with that region's lines
// and its notes reworded; the edit is written, rendered clean in Chromium and kept, no whole-file
// attempt follows, and the game ships with the edited notes.
TEST(OperatorPlay, StepByStepALargeGamesLaterStepIsAnEditOfOneRegionCheckedInTheBrowser) {
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "chromium is missing - run scripts/setup";
  constexpr const char* kStepEdit = "You edit exactly one selected region";
  std::string page = operator_::testing::repaired_snake_page();
  std::string notes;
  for (int i = 1; i <= 200; ++i)
    notes += "// The board is redrawn every frame (note " + std::to_string(i) + ").\n";
  const size_t script = page.find("<script>\n");
  ASSERT_NE(script, std::string::npos);
  page.insert(script + 9, notes);
  ASSERT_GT(std::count(page.begin(), page.end(), '\n'), 250);
  // The selected region echoed back with its notes reworded, as a region answer; the prompts the
  // lane was given kept.
  std::vector<std::string> edit_prompts;
  const auto region_answer = [&edit_prompts](const json& body, size_t) {
    const std::string user = body["messages"].back().value("content", "");
    edit_prompts.push_back(user);
    const auto between = [&](std::string_view from, std::string_view to) {
      const size_t a = user.find(from);
      if (a == std::string::npos) return std::string();
      const size_t b = user.find(to, a + from.size());
      return user.substr(a + from.size(), b == std::string::npos ? std::string::npos : b - a - from.size());
    };
    const std::string lines = between("Selected editable region: ", "\n");
    const size_t at = lines.rfind(" lines ");
    const size_t dash = lines.find('-', at);
    std::string region = between("Current selected editable region:\n\n", "\n\nModify ONLY");
    for (size_t p = region.find("(note "); p != std::string::npos; p = region.find("(note ", p))
      region.replace(p, 6, "(edited note ");
    const json answer = {{"line_start", std::stoi(lines.substr(at + 7, dash - at - 7))},
                         {"line_end", std::stoi(lines.substr(dash + 1))},
                         {"replacement", region}};
    return ScriptedOperatorLane::turn({}, answer.dump());
  };
  TempDir work;
  PlayPageJob job;
  run_step_page_job(
      "a snake game", page, {"Draw the board and the snake", "Add the score and the keys"},
      play_page_read("game", "I built the snake game you asked for."), work, job, {},
      [&](ScriptedOperatorLane& lane) { lane.answer_turns_containing_with(kStepEdit, region_answer); });
  if (HasFatalFailure()) return;
  ASSERT_EQ(edit_prompts.size(), 1u) << job.output;
  EXPECT_NE(edit_prompts[0].find("\n\nFile: "), std::string::npos) << edit_prompts[0].substr(0, 400);
  EXPECT_NE(edit_prompts[0].find("Build step 2/2:\nAdd the score and the keys\n"), std::string::npos)
      << edit_prompts[0].substr(0, 400);
  const std::string said = thinking_labels(job);
  EXPECT_NE(said.find("Large file: trying targeted step edit first ("), std::string::npos) << said;
  EXPECT_NE(said.find("✓ targeted step edit verified (step 2/2)"), std::string::npos) << said;
  EXPECT_NE(said.find("✓ step 2/2 done via targeted edit ("), std::string::npos) << said;
  EXPECT_EQ(said.find("Targeted step edit did not land"), std::string::npos) << said;
  ASSERT_FALSE(job.done["files_changed"].empty()) << job.done;
  const std::string shipped = read_file_bytes(job.done["files_changed"][0].get<std::string>());
  EXPECT_NE(shipped.find("(edited note "), std::string::npos) << "the edited region is what ships";
  EXPECT_EQ(job.done["job_status"], "done") << job.done.dump() << job.output;
}

// Step by step, a snake without behaviour hooks (the lane writes none when asked) that dies at
// once: the behaviour round plays it by real input in Chromium, names its instant game over, and
// the lane's region repair of its loop is what the page keeps.
TEST(OperatorPlay, StepByStepAHooklessSnakeThatDiesAtOnceIsFoundByTheBehaviorRoundAndRepaired) {
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "chromium is missing - run scripts/setup";
  const std::string page =
      operator_::testing::without_behavior_hooks(operator_::testing::faulty_snake_page());
  ASSERT_EQ(page.find("window.__sivoState"), std::string::npos);
  TempDir work;
  PlayPageJob job;
  run_step_page_job("a snake game", page, {"Draw the board and the snake", "Add the score and the keys"},
                    play_page_read("game", "I built the snake game you asked for."), work, job,
                    {{"You repair one localized runtime/behavior defect",
                      {operator_::testing::snake_loop_search_replace()}}});
  if (HasFatalFailure()) return;
  const std::string said = thinking_labels(job);
  size_t round = said.find("🧪 behavior check (round 1): ");
  ASSERT_NE(round, std::string::npos) << said;
  const std::string line = said.substr(round, said.find('\n', round) - round);
  EXPECT_TRUE(line.find("instant_terminal") != std::string::npos ||
              line.find("game_boots_terminal") != std::string::npos)
      << line;
  ASSERT_FALSE(job.done["files_changed"].empty()) << job.done;
  const std::string shipped = read_file_bytes(job.done["files_changed"][0].get<std::string>());
  EXPECT_NE(shipped.find(operator_::testing::kSnakeThrottledLoop), std::string::npos) << shipped;
  EXPECT_EQ(shipped.find(operator_::testing::kSnakeUnthrottledLoop), std::string::npos) << shipped;
}

// With the verified 2D path on, a moving 2D game's page gets the plumbing prelude in its head, and
// a page that still runs its own loop and key listeners instead of the helpers keeps building; the
// run's closing event carries the gameplay verifier's record of the page, and each play's panel
// event the probe's exit status.
TEST(OperatorPlay, OnTheVerified2DPathTheSnakeGetsThePreludeAndKeepsBuildingUntilItComposesFromIt) {
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "chromium is missing - run scripts/setup";
  TempDir work;
  PlayPageJob job;
  run_play_page_job("make a snake game", operator_::testing::repaired_snake_page(),
                    play_page_read("game", "I built the snake game you asked for."),
                    {{"SIVO_ENABLE_VERIFIED_2D_GAME_PRIMITIVES_PATH", "1"}}, work, job);
  if (HasFatalFailure()) return;
  const json& done = job.done;
  EXPECT_NE(done["job_status"], "done") << done;
  const std::string report = done.dump();
  EXPECT_NE(report.find("keep building: 2D canvas game must compose from the verified plumbing helpers"),
            std::string::npos)
      << report << job.output;
  ASSERT_FALSE(done["files_changed"].empty()) << done;
  const std::string page = read_file_bytes(done["files_changed"][0].get<std::string>());
  EXPECT_NE(page.find("<head>\n<!-- sivo:verified-2d-game-primitives:start -->"), std::string::npos) << page;
  EXPECT_NE(page.find("window.__sivoVerified2DGamePrimitives = helpers;"), std::string::npos);

  // The run's closing event carries the gameplay verifier's record of the page it played, and
  // each play left its record on the run's panel as it happened.
  json closing;
  size_t play_records = 0;
  for (const auto& text :
       read_node_column(job.data / "sivora.db", "SELECT payload FROM operator_events WHERE session_id = '" +
                                                    done["task_id"].get<std::string>() + "' ORDER BY id")) {
    const json event = json::parse(text, nullptr, false);
    if (event.is_object() &&
        (event.value("type", "") == "op_error" || event.value("type", "") == "op_panel_done"))
      closing = event;
    if (event.is_object() && event.value("type", "") == "tool_result" &&
        event.value("tool", "") == "gameplay_verifier" &&
        event.value("phase", "") == "gameplay_verification" &&
        event.value("result", json::object()).value("artifact", "") == done["files_changed"][0]) {
      ++play_records;
      // The probe printed its report and exited cleanly.
      EXPECT_EQ(event.value("exit_code", -1), 0) << event.dump().substr(0, 400);
    }
  }
  EXPECT_GE(play_records, 1u) << "no gameplay record on the run's panel";
  ASSERT_TRUE(closing.is_object()) << "no closing event stored";
  ASSERT_TRUE(closing.contains("evidence")) << closing;
  EXPECT_EQ(closing["evidence"][0]["tool"], "gameplay_verifier") << closing;
  EXPECT_EQ(closing["evidence"][0]["result"]["artifact"], done["files_changed"][0]) << closing;
}

// With the verified 2D path on, a snake that writes all its own plumbing is moved onto the
// prelude's helpers by the node without a model call: the page it ships composes from them, the
// gate lets it through, the run's trace names the rewrites, and its closing event links the page.
TEST(OperatorPlay, OnTheVerified2DPathASnakeWithItsOwnPlumbingIsRewrittenOntoTheHelpersAndShips) {
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "chromium is missing - run scripts/setup";
  TempDir work;
  PlayPageJob job;
  run_play_page_job("make a snake game", operator_::testing::raw_plumbing_snake_page(),
                    play_page_read("game", "I built the snake game you asked for."),
                    {{"SIVO_ENABLE_VERIFIED_2D_GAME_PRIMITIVES_PATH", "1"}}, work, job);
  if (HasFatalFailure()) return;
  const json& done = job.done;
  const std::string report = done.dump();
  EXPECT_EQ(report.find("must compose from the verified plumbing helpers"), std::string::npos)
      << report << job.output;
  EXPECT_EQ(done["job_status"], "done") << report << job.output;
  ASSERT_FALSE(done["files_changed"].empty()) << done;
  const std::string page = read_file_bytes(done["files_changed"][0].get<std::string>());
  for (const char* composed :
       {"const { canvas, ctx } = getCanvas2D('#board');",
        "const input = makeInput();\nconst keys = input.keys;",
        "const loop = startLoop({ ctx, update, draw });", "clearCanvas(ctx, canvas);",
        "if (restartBtn) restartBtn.onclick = () => resetState(createState, assignState, loop);"})
    EXPECT_NE(page.find(composed), std::string::npos) << composed << "\n" << page;
  EXPECT_EQ(page.find("function frame(ts)"), std::string::npos) << page;

  json trace, closing;
  for (const auto& text :
       read_node_column(job.data / "sivora.db", "SELECT payload FROM operator_events WHERE session_id = '" +
                                                    done["task_id"].get<std::string>() + "' ORDER BY id")) {
    const json event = json::parse(text, nullptr, false);
    if (!event.is_object()) continue;
    if (event.contains("scope") && event["scope"] == "verified_2d_detrepair") trace = event;
    if (event.value("type", "") == "op_error" || event.value("type", "") == "op_panel_done") closing = event;
  }
  ASSERT_TRUE(trace.is_object()) << "no trace of the deterministic 2D repair stored";
  EXPECT_EQ(trace["changed"], true) << trace;
  EXPECT_EQ(trace["transforms"].size(), 5U) << trace;
  // The closing event links the published copy of the page it shipped.
  ASSERT_TRUE(closing.is_object()) << "no closing event stored";
  EXPECT_TRUE(closing.value("preview_url", "").starts_with("/api/uploads/op_preview_index_")) << closing;
}
// Step by step, an interactive app whose rendered step has no behaviour contract is given one:
// the lane's hook block lands in front of the page's last </script>, and the page the run leaves
// on disk carries both hooks wired to its own counter.
TEST(OperatorPlay, StepByStepAnAppWithoutABehaviorContractGetsTheHooksInsertedBeforeItsLastScriptEnd) {
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "chromium is missing - run scripts/setup";
  TempDir work;
  const fs::path data = work.path() / "data";
  const uint16_t port = free_port();
  const std::string counter =
      "<!doctype html>\n<html><head><title>Counter</title></head><body>\n<h1>Counter</h1>\n"
      "<button id=\"inc\" type=\"button\">Add one</button> <span id=\"n\">0</span>\n<script>\n"
      "let count = 0;\nfunction show() { document.getElementById('n').textContent = String(count); }\n"
      "document.getElementById('inc').addEventListener('click', () => { count += 1; show(); });\n"
      "</script>\n</body></html>\n";
  const std::string hooks =
      "window.__sivoState = () => ({ count });\n"
      "window.__sivoActions = { reset: () => { count = 0; show(); }, increment: () => { count += 1; show(); "
      "} "
      "};\n";
  // A feature, not a small page: the switch off builds a small light page by the trivial page route.
  json read = play_page_read("web_page", "I built the counter.");
  read["how_much"] = "feature";
  ScriptedOperatorLane lane(kPlayLaneModel, {}, read);
  lane.answer_prompts_containing("planning how to build ONE file step by step",
                                 {R"({"steps":["Draw the counter","Wire the button"]})"});
  lane.answer_prompts_containing("Return ONLY the exact, complete, current contents of", {counter, counter});
  lane.answer_prompts_containing("You add missing introspection hooks", {json{{"insertion", hooks}}.dump()});
  auto env = operator_node_env(data, port, lane.port());
  env["SIVO_RENDER_PROBE_SETTLE_MS"] = "300";
  env["SIVO_LLAMA_PORT"] = std::to_string(free_port());
  env["SIVO_CLEAN_BUILD_LOOP"] = "0";
  NodeProcess node(env, work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const auto tokens = sign_in_owner_and_guest(port, node.output());
  ASSERT_FALSE(tokens.owner.empty());
  const OperatorNode n{port};
  const auto queued =
      n.call("POST", "/api/operator", tokens.owner,
             json{{"task", existing_page_task(draft_folder(work.path()), "a counter app with a button that adds one")},
                  {"model", kPlayLaneModel}}
                 .dump());
  ASSERT_EQ(queued.first, 200) << queued.second;
  const auto [ended, done] = n.wait_job_end(queued.second, tokens.owner, 420s);
  ASSERT_TRUE(ended) << done << node.output();
  ASSERT_FALSE(done["files_changed"].empty()) << done;
  const std::string page = read_file_bytes(done["files_changed"][0].get<std::string>());
  const size_t last_end = page.rfind("</script>");
  ASSERT_NE(last_end, std::string::npos) << page;
  EXPECT_NE(page.find(hooks + "</script>"), std::string::npos) << page;
  EXPECT_EQ(page.find(hooks + "</script>") + hooks.size(), last_end) << page;
  EXPECT_FALSE(lane.completions_containing("You add missing introspection hooks").empty());
  std::vector<std::string> labels;
  for (const auto& text : read_node_column(
           data / "sivora.db", "SELECT payload FROM operator_events WHERE conversation_id = " +
                                   std::to_string(done["conversation_id"].get<int64_t>()) + " ORDER BY id")) {
    const json e = json::parse(text, nullptr, false);
    if (e.is_object() && e.value("type", "") == "op_thinking") labels.push_back(e.value("label", ""));
  }
  std::string said;
  for (const auto& l : labels) said += l + "\n";
  EXPECT_NE(said.find("Behavior contract hooks are missing - inserting them before line "), std::string::npos)
      << said;
  EXPECT_NE(said.find("✓ behavior contract hooks inserted and render-clean"), std::string::npos) << said;
}

}  // namespace
}  // namespace sivo::e2e
