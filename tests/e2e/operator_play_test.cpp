// A page's declared behaviour through the built binary: "make a shopping list" handed over POST
// /api/operator, the lane's page exposes its behaviour contract and declares itself a CRUD list,
// but its add action adds every item twice. The page renders and its controls respond, so only the
// behaviour verifier's scenario of the declared semantics (add one, edit it, delete it) finds the
// fault in Chromium; the run is not done and says which assertion failed. With the verified 2D
// path on, a moving game's page is given the plumbing prelude and must compose from it.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string_view>

#include "node_harness.h"
#include "operator/testing/scripted_operator_lane.h"
#include "operator/testing/snake_pages.h"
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
struct PlayPageJob {
  json done;
  fs::path data;
  std::string output;
};
void run_play_page_job(const std::string& task, const std::string& page, const json& read,
                       const std::map<std::string, std::string>& extra_env, TempDir& work, PlayPageJob& job) {
  job.data = work.path() / "data";
  const uint16_t port = free_port();
  ScriptedOperatorLane lane(kPlayLaneModel,
                            {ScriptedOperatorLane::turn({ScriptedOperatorLane::tool_call(
                                 "call_write", "write_file", {{"path", "index.html"}, {"content", page}})}),
                             ScriptedOperatorLane::turn({ScriptedOperatorLane::tool_call(
                                 "call_done", "task_complete", {{"summary", "Built index.html."}})})},
                            read);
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

// With the verified 2D path on, a moving 2D game's page gets the plumbing prelude in its head, and
// a page that still runs its own loop and key listeners instead of the helpers keeps building; the
// run's closing event carries the gameplay verifier's record of the page.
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

  // The run's closing event carries the gameplay verifier's record of the page it played.
  json closing;
  for (const auto& text :
       read_node_column(job.data / "sivora.db", "SELECT payload FROM operator_events WHERE session_id = '" +
                                                    done["task_id"].get<std::string>() + "' ORDER BY id")) {
    const json event = json::parse(text, nullptr, false);
    if (event.is_object() &&
        (event.value("type", "") == "op_error" || event.value("type", "") == "op_panel_done"))
      closing = event;
  }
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
}  // namespace
}  // namespace sivo::e2e
