// The full-file page build through the built binary, with the clean build loop and the tool loop
// off (SIVO_CLEAN_BUILD_LOOP=0, SIVO_TOOL_LOOP=0): "make a snake game" is written whole. The
// lane's first answer is a 511-byte page, refused before anything is written; its second is a
// snake whose loop calls a misspelt function, so every frame throws and the strict gate fails it
// in Chromium. The page is repaired in place by the same-artifact repair session
// (one region replaced, no third complete file asked for), told the failure cut to the feedback
// limit and the failure's hints, passes the strict gate again and ships. A live 3D page is asked
// for with the 3D rules and checked by the model's own test.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "node_harness.h"
#include "operator/builder/build_prompt_pieces.h"
#include "operator/testing/scripted_operator_lane.h"
#include "operator/testing/snake_pages.h"
#include "operator_node.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using operator_::testing::ScriptedOperatorLane;
namespace snake = operator_::testing;

constexpr const char* kLaneModel = "scripted-operator.gguf";
constexpr const char* kWholeFileMarker = "Return ONLY the COMPLETE contents of index.html";
constexpr const char* kRepairMarker = "You are inside a same-artifact RepairSession";

json snake_read() {
  return {{"makes", "game"},
          {"interactive", true},
          {"changes_files", true},
          {"needs_tools", true},
          {"how_much", "small"},
          {"answerable_from_the_message_alone", false},
          {"say", "I built the snake game you asked for."}};
}

// A complete page of 511 bytes: one short of what a whole page may be.
std::string page_of_511_bytes() {
  const std::string head = "<!doctype html><html><body><h1>Snake</h1><!--";
  const std::string tail = "--></body></html>";
  return head + std::string(511 - head.size() - tail.size(), 'x') + tail;
}

// "make a snake game" built whole on a node beside the lane, with the clean build loop and the
// tool loop off; the ended job, and the run's stored events in `events`.
json build_snake_whole(ScriptedOperatorLane& lane, std::vector<json>& events) {
  TempDir work;
  const fs::path data = work.path() / "data";
  const uint16_t port = free_port();
  auto env = operator_node_env(data, port, lane.port());
  env["SIVO_RENDER_PROBE_SETTLE_MS"] = "300";
  env["SIVO_LLAMA_PORT"] = std::to_string(free_port());
  env["SIVO_CLEAN_BUILD_LOOP"] = "0";
  env["SIVO_TOOL_LOOP"] = "0";
  NodeProcess node(env, work.path());
  EXPECT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const auto tokens = sign_in_owner_and_guest(port, node.output());
  EXPECT_FALSE(tokens.owner.empty());
  const OperatorNode n{port};
  const auto queued = n.call("POST", "/api/operator", tokens.owner,
                             json{{"task", "make a snake game"}, {"model", kLaneModel}}.dump());
  EXPECT_EQ(queued.first, 200) << queued.second;
  const auto [ended, done] = n.wait_job_end(queued.second, tokens.owner, 420s);
  EXPECT_TRUE(ended) << done << node.output();
  EXPECT_EQ(done["job_status"], "done") << done << node.output();
  if (!done.contains("conversation_id")) return done;
  for (const auto& text : read_node_column(
           data / "sivora.db", "SELECT payload FROM operator_events WHERE conversation_id = " +
                                   std::to_string(done["conversation_id"].get<int64_t>()) + " ORDER BY id")) {
    const json e = json::parse(text, nullptr, false);
    if (e.is_object()) events.push_back(e);
  }
  json out = done;
  if (!done["files_changed"].empty()) out["page_text"] = read_file_bytes(done["files_changed"][0].get<std::string>());
  return out;
}

std::string thinking_of(const std::vector<json>& events) {
  std::string said;
  for (const auto& e : events)
    if (e.value("type", "") == "op_thinking") said += e.value("label", "") + "\n";
  return said;
}

// The repair session's trace event; null when there is none.
json repair_trace(const std::vector<json>& events) {
  for (const auto& e : events)
    if (e.value("type", "") == "op_trace" && e.value("scope", "") == "repair_session") return e;
  return nullptr;
}

// The repair's request quotes the gate's failure (cut to the feedback limit) and, for that
// failure, the numbered hints of what must become true and the directive of its class.
void expect_repair_told_the_failure(const std::string& asked, const std::string& observation) {
  EXPECT_NE(asked.find("Latest observation from the strict verify-only gate or syntax guard:\n" +
                       operator_::builder::clip_verifier_feedback(observation) + "\n"),
            std::string::npos)
      << asked;
  EXPECT_NE(asked.find("Expected transition(s) that must become true:\n" +
                       operator_::builder::gameplay_failure_hints(observation) +
                       "\n\nDeterministic repair directive for this failure class:\n" +
                       operator_::builder::runtime_failure_directives(observation) + "\n\n"),
            std::string::npos)
      << asked;
}

TEST(OperatorFullFile, ATooShortPageIsRefusedAndAGameFailingTheStrictGateIsRepairedInPlace) {
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "chromium is missing - run scripts/setup";
  // The finished snake with one misspelt call in its loop: every frame throws. The misspelt name
  // is long enough that the failure quoting it passes the feedback limit.
  const std::string misspelt = "stepp" + std::string(6000, 'q');
  const std::string good_line = "if (state.running && t - lastStep >= 160) { lastStep = t; step(); }";
  const std::string bad_line = "if (state.running && t - lastStep >= 160) { lastStep = t; " + misspelt + "(); }";
  std::string throwing = snake::repaired_snake_page();
  throwing.replace(throwing.find(good_line), good_line.size(), bad_line);
  ScriptedOperatorLane lane(kLaneModel, {}, snake_read());
  lane.answer_prompts_containing(kWholeFileMarker, {page_of_511_bytes(), throwing});
  lane.answer_prompts_containing(kRepairMarker, {"<<<<<<< SEARCH\n  " + bad_line + "\n=======\n  " + good_line +
                                                     "\n>>>>>>> REPLACE\n"});
  std::vector<json> events;
  const json done = build_snake_whole(lane, events);
  EXPECT_EQ(done.value("page_text", ""), snake::repaired_snake_page());
  const std::string report = done.dump();
  EXPECT_NE(report.find("Built index.html with fresh full-file authoring plus same-artifact RepairSession in 2 "
                        "complete write(s) (" +
                        std::to_string(snake::repaired_snake_page().size()) + " bytes)."),
            std::string::npos)
      << report;

  // Two complete pages were asked for; the second was told why the first was refused. One region
  // repair followed, and no step-by-step plan or kernel turn was made.
  const auto whole = lane.completions_containing(kWholeFileMarker);
  ASSERT_EQ(whole.size(), 2u);
  EXPECT_NE(whole[1].dump().find("model returned too little content for a complete artifact"), std::string::npos);
  const auto repairs = lane.completions_containing(kRepairMarker);
  ASSERT_EQ(repairs.size(), 1u);
  EXPECT_TRUE(lane.completions_containing("planning how to build ONE file step by step").empty());
  // A 2D game's pages are asked for without the 3D rules.
  EXPECT_EQ(whole[0].dump().find("3D ROBUSTNESS"), std::string::npos);

  const std::string said = thinking_of(events);
  EXPECT_NE(said.find("Strict game gate failed; entering same-artifact RepairSession"), std::string::npos) << said;
  EXPECT_NE(said.find("✓ same-artifact RepairSession passed the strict browser/play gate for index.html"),
            std::string::npos)
      << said;
  const json trace = repair_trace(events);
  ASSERT_TRUE(trace.is_object()) << said;
  EXPECT_EQ(trace["action"], "patch_same_region");
  EXPECT_EQ(trace["attempts_same_region"], 1);
  EXPECT_EQ(trace["base_bytes"], throwing.size());

  // The failure quoting the whole misspelt name was cut in its middle before the repair saw it.
  const std::string observation = trace["observation"].get<std::string>();
  EXPECT_NE(observation.find("stepp"), std::string::npos) << observation;
  EXPECT_LE(observation.size(), 4000u);
  const std::string asked = repairs[0]["messages"][1]["content"].get<std::string>();
  EXPECT_NE(asked.find("[feedback truncated: showing first "), std::string::npos);
  EXPECT_EQ(asked.find(std::string(5000, 'q') + " is not defined"), std::string::npos);
  expect_repair_told_the_failure(asked, observation);
}

// A page of the given heading, padded past what a whole page must hold. It passes the node's page
// check as it is (a description, one working control, nothing wider than a phone), so the build
// ends on the local test's verdict, not in a repair of the finished page.
std::string starfield_page(const std::string& heading) {
  std::string page = "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
                     "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
                     "<meta name=\"description\" content=\"A field of stars flying past.\">\n<title>" + heading +
                     "</title>\n<style>\nbody { margin: 0; background: #000; color: #fff; font-family: sans-serif; }\n"
                     "canvas { display: block; width: 100%; height: 80vh; }\n"
                     "button { margin: 8px; padding: 12px 20px; font-size: 16px; }\n</style>\n</head>\n<body>\n<h1>" +
                     heading + "</h1>\n<button id=\"speed\" type=\"button\">Warp: off</button>\n"
                     "<canvas id=\"sky\"></canvas>\n<script>\n"
                     "let warp = 1;\ndocument.getElementById('speed').addEventListener('click', (e) => {\n"
                     "  warp = warp === 1 ? 3 : 1;\n  e.target.textContent = warp === 1 ? 'Warp: off' : 'Warp: on';\n});\n"
                     "const canvas = document.getElementById('sky');\nconst ctx = canvas.getContext('2d');\n"
                     "canvas.width = 800; canvas.height = 400;\nconst stars = [];\n"
                     "for (let i = 0; i < 200; i++) stars.push({ x: Math.random() * 800 - 400, y: Math.random() * "
                     "400 - 200, z: Math.random() * 800 + 1 });\n"
                     "function frame() {\n  ctx.fillStyle = '#000';\n  ctx.fillRect(0, 0, 800, 400);\n"
                     "  ctx.fillStyle = '#fff';\n  for (const s of stars) {\n    s.z -= 4 * warp; if (s.z < 1) s.z = 800;\n"
                     "    ctx.fillRect(400 + s.x / s.z * 200, 200 + s.y / s.z * 200, 2, 2);\n  }\n"
                     "  requestAnimationFrame(frame);\n}\nrequestAnimationFrame(frame);\n</script>\n</body>\n"
                     "</html>\n";
  return page;
}

// The local test the model writes for the page: its heading must read "Starfield".
std::string heading_test() {
  return "import { chromium } from 'playwright';\nimport { pathToFileURL } from 'node:url';\n"
         "const browser = await chromium.launch();\nconst page = await browser.newPage();\n"
         "await page.goto(pathToFileURL(process.argv[2]).href);\n"
         "const heading = (await page.textContent('h1')).trim();\nawait browser.close();\n"
         "console.log(JSON.stringify({ heading }));\n"
         "if (heading !== 'Starfield') {\n  console.error('P1 failed: the heading reads ' + heading);\n"
         "  process.exit(1);\n}\nprocess.exit(0);\n";
}

// A live 3D page is neither a game nor a compact build: each written page is checked by the
// model's own local test, run with node in the run's sandbox on the system's Chromium. Its first
// failure is the next pass's feedback; the second page passes it and the build ends there.
TEST(OperatorFullFile, ALivePageIsCheckedByTheModelsOwnTestAndItsFailureFeedsTheNextPass) {
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "chromium is missing - run scripts/setup";
  TempDir work;
  const fs::path data = work.path() / "data";
  const uint16_t port = free_port();
  ScriptedOperatorLane lane(kLaneModel, {},
                            {{"makes", "web_page"},
                             {"interactive", false},
                             {"real_time_3d", true},
                             {"changes_files", true},
                             {"needs_tools", true},
                             {"how_much", "small"},
                             {"answerable_from_the_message_alone", false},
                             {"say", "I built the starfield page."}});
  lane.answer_prompts_containing(kWholeFileMarker, {starfield_page("Stars"), starfield_page("Starfield")});
  lane.answer_prompts_containing("You write one SMALL Playwright smoke verifier", {heading_test()});
  auto env = operator_node_env(data, port, lane.port());
  env["SIVO_RENDER_PROBE_SETTLE_MS"] = "300";
  env["SIVO_LLAMA_PORT"] = std::to_string(free_port());
  env["SIVO_CLEAN_BUILD_LOOP"] = "0";
  env["SIVO_TOOL_LOOP"] = "off";
  NodeProcess node(env, work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const auto tokens = sign_in_owner_and_guest(port, node.output());
  ASSERT_FALSE(tokens.owner.empty());
  const OperatorNode n{port};

  const auto queued =
      n.call("POST", "/api/operator", tokens.owner,
             json{{"task", "make a real-time 3D starfield page titled Starfield"}, {"model", kLaneModel}}.dump());
  ASSERT_EQ(queued.first, 200) << queued.second;
  const auto [ended, done] = n.wait_job_end(queued.second, tokens.owner, 420s);
  ASSERT_TRUE(ended) << done << node.output();
  EXPECT_EQ(done["job_status"], "done") << done << node.output();
  fs::path page;
  for (const auto& f : done["files_changed"])
    if (f.get<std::string>().ends_with("index.html")) page = f.get<std::string>();
  ASSERT_FALSE(page.empty()) << done;
  EXPECT_EQ(read_file_bytes(page), starfield_page("Starfield"));
  EXPECT_NE(done.dump().find("Built index.html with fresh full-file authoring in 2 complete write(s) (" +
                             std::to_string(starfield_page("Starfield").size()) +
                             " bytes); model-authored local verifier passed."),
            std::string::npos)
      << done;
  // Each page was tested once; the second page was asked for with the first test's failure, in
  // the long prompt of a build that is not compact.
  EXPECT_EQ(lane.completions_containing("You write one SMALL Playwright smoke verifier").size(), 2u);
  const auto whole = lane.completions_containing(kWholeFileMarker);
  ASSERT_EQ(whole.size(), 2u);
  EXPECT_NE(whole[0].dump().find("You are authoring a brand-new self-contained HTML artifact"), std::string::npos);
  // A live 3D page is asked for with the node's 3D rules, in the system prompt and as the user
  // prompt's 3D authoring rule, from its first request on.
  const std::string three_d_rules = operator_::builder::compose_build_prompt_pieces({.three_d = true}).three_d_rules;
  ASSERT_NE(three_d_rules.find("3D ROBUSTNESS"), std::string::npos);
  for (const auto& asked : whole) {
    EXPECT_NE(asked["messages"][0]["content"].get<std::string>().find(three_d_rules), std::string::npos) << asked;
    EXPECT_NE(asked["messages"][1]["content"].get<std::string>().find("\n\n3D authoring rule: 3D ROBUSTNESS: "),
              std::string::npos)
        << asked;
  }
  EXPECT_NE(whole[1].dump().find("model-authored local verifier failed: "), std::string::npos) << whole[1].dump();
  EXPECT_NE(whole[1].dump().find("P1 failed: the heading reads Stars"), std::string::npos) << whole[1].dump();
}

}  // namespace
}  // namespace sivo::e2e
