// A game that keeps failing the same way, through the built binary: the model writes a page that
// throws as it loads and then keeps claiming it done without changing it. Every claim is refused
// with the error the checks in Chromium found, and instead of looping until its script runs out
// or claiming success the run stops "partial", saying it made no progress and naming the error.
// A model that does edit the failing statement each turn, with the error staying, climbs the
// failure-signature ladder to its top in two attempts; the ship gate's play-test of the better one
// then comes back to it as a repair brief, and its repair ships. With it: each write
// of a page looked at in Chromium before the next turn, and a stalled broken page steered by the build
// steerer.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <vector>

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

constexpr const char* kConvergeModel = "scripted-operator.gguf";
// A line of the kernel's system prompt: its turns are told from the node's other model requests.
constexpr const char* kKernelSystemMarker = "LARGE FILES: do NOT read_file an entire large source file";

// The game: a board drawn by a loop that calls what does not exist, so the page throws as it loads.
const std::string kBrokenGame =
    "<!doctype html>\n<html><head><title>Dodge</title></head><body>\n<h1>Dodge</h1>\n"
    "<canvas id=\"board\" width=\"320\" height=\"240\"></canvas>\n<p id=\"score\">Score: 0</p>\n"
    "<script>\nconst ctx = document.getElementById('board').getContext('2d');\nctx.fillStyle = '#123';\n"
    "ctx.fillRect(0, 0, 320, 240);\ngameLoop.begin(ctx);\n</script>\n</body></html>\n";

TEST(OperatorConverge, AGameThatKeepsFailingTheSameWayStopsPartialNamingTheFailure) {
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "chromium is missing - run scripts/setup";
  // The page is written once; every later turn claims it done without changing it.
  std::vector<json> turns = {ScriptedOperatorLane::turn({ScriptedOperatorLane::tool_call(
      "w", "write_file", {{"path", "index.html"}, {"content", kBrokenGame}})})};
  for (int i = 0; i < 24; ++i)
    turns.push_back(ScriptedOperatorLane::turn({ScriptedOperatorLane::tool_call(
        "d" + std::to_string(i), "task_complete", {{"summary", "The dodge game works."}})}));
  const json read = {{"makes", "game"},          {"interactive", true},
                     {"changes_files", true},    {"needs_tools", true},
                     {"how_much", "small"},      {"answerable_from_the_message_alone", false},
                     {"say", "I made the game."}};
  ScriptedOperatorLane lane(kConvergeModel, turns, read);
  TempDir work;
  const fs::path data = work.path() / "data";
  const uint16_t port = free_port();
  auto env = operator_node_env(data, port, lane.port());
  env["SIVO_RENDER_PROBE_SETTLE_MS"] = "300";
  env["SIVO_LLAMA_PORT"] = std::to_string(free_port());
  // The lane answers by the turns a request carries: a compacted conversation would replay them.
  env["SIVO_OPERATOR_COMPACTION_MAX_CHARS"] = "160000";
  NodeProcess node(env, work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const auto tokens = sign_in_owner_and_guest(port, node.output());
  const OperatorNode n{port};
  const auto queued =
      n.call("POST", "/api/operator", tokens.owner,
             json{{"task", "make a small dodge game index.html: press Start and dodge the falling blocks"},
                  {"model", kConvergeModel}}
                 .dump());
  ASSERT_EQ(queued.first, 200) << queued.second;
  const auto [ended, done] = n.wait_job_end(queued.second, tokens.owner, 600s);
  ASSERT_TRUE(ended) << done.dump() << node.output();
  EXPECT_EQ(done["status"], "partial") << done.dump() << node.output();
  const std::string report = done.dump();
  EXPECT_NE(report.find("stopped without progress: "), std::string::npos) << report;
  EXPECT_NE(report.find("last problem: pageerror: gameLoop is not defined"), std::string::npos) << report;
  EXPECT_EQ(report.find("The dodge game works."), std::string::npos)
      << "the claim is not the closing: " << report;
  EXPECT_LT(lane.completions().size(), turns.size()) << "the run stopped before its script ran out";
  // Claims that change nothing end on the barren-turns stop, not on the ladder's top.
  EXPECT_NE(node.output().find("[agent_kernel] PLATEAU END: "), std::string::npos) << node.output();
}

// The same broken game, but each turn really edits the failing statement and claims the game
// done: every look still finds the same error, so the repair brief climbs the failure-signature
// ladder rung by rung (a targeted edit, the lookup, a rewrite of the subsystem, a fresh attempt).
// The first attempt's top rung starts the second attempt from a clean slate; when that one also
// survives the whole ladder, no attempt is left and the best attempt goes back on disk for the
// ship gate's last play-test. That play-test fails in Chromium, and what it found is not shipped
// at once: the model is given it as a repair brief ("NOT DONE YET - play-test: ...", with what
// the verifier saw). The model's next turn writes a game that plays, and the run ends "done". The
// run never reaches the barren-turns stop: every turn changes the page.
TEST(OperatorConverge,
     AGameThatSurvivesTheLadderInEveryAttemptIsGivenTheShipGatesPlayTestFaultBeforeItShips) {
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "chromium is missing - run scripts/setup";
  using Lane = ScriptedOperatorLane;
  const json read = {{"makes", "game"},          {"interactive", true},
                     {"changes_files", true},    {"needs_tools", true},
                     {"how_much", "small"},      {"answerable_from_the_message_alone", false},
                     {"say", "I made the game."}};
  Lane lane(kConvergeModel, {}, read);
  // Every kernel turn is answered from what its request carries: a fresh conversation writes the
  // broken game; later turns edit the statement that throws (leaving it throwing) and claim the
  // game done; once the ship gate's brief has come, the model writes a game that plays.
  const std::string gate_brief = "NOT DONE YET - play-test: ";
  lane.answer_turns_containing_with(kKernelSystemMarker, [&](const json& request, size_t index) {
    size_t replies = 0;
    bool briefed = false;
    for (const auto& m : request["messages"]) {
      replies += m.value("role", "") == "assistant";
      briefed = briefed || (m.value("role", "") == "user" && m["content"].is_string() &&
                            m["content"].get<std::string>().starts_with(gate_brief));
    }
    const std::string n = std::to_string(index);
    if (briefed)
      return Lane::turn(
          {Lane::tool_call("f" + n, "write_file",
                           {{"path", "index.html"}, {"content", operator_::testing::repaired_snake_page()}}),
           Lane::tool_call("g" + n, "task_complete", {{"summary", "The game plays now."}})});
    if (replies == 0)
      return Lane::turn(
          {Lane::tool_call("w" + n, "write_file", {{"path", "index.html"}, {"content", kBrokenGame}})});
    return Lane::turn({Lane::tool_call("e" + n, "str_replace",
                                       {{"path", "index.html"},
                                        {"old_string", "gameLoop.begin(ctx);"},
                                        {"new_string", "gameLoop.begin(ctx); // try " + n}}),
                       Lane::tool_call("d" + n, "task_complete", {{"summary", "The dodge game works."}})});
  });
  TempDir work;
  const fs::path data = work.path() / "data";
  const uint16_t port = free_port();
  auto env = operator_node_env(data, port, lane.port());
  env["SIVO_RENDER_PROBE_SETTLE_MS"] = "300";
  env["SIVO_LLAMA_PORT"] = std::to_string(free_port());
  env["SIVO_OPERATOR_COMPACTION_MAX_CHARS"] = "160000";
  // Two attempts: the first one's top rung starts the second, the second one's goes to the gate.
  env["SIVO_BUILD_BEST_OF_N"] = "2";
  // The lookup rung would ask the web, which this machine cannot reach.
  env["SIVO_DOMAIN_ORACLE"] = "0";
  // Each of the ladder's writes is looked at in the browser; the page throws as it loads.
  env["SIVO_INSPECT_PROBE_SETTLE_MS"] = "300";
  NodeProcess node(env, work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const auto tokens = sign_in_owner_and_guest(port, node.output());
  const OperatorNode n{port};
  const auto queued =
      n.call("POST", "/api/operator", tokens.owner,
             json{{"task", "make a small dodge game index.html: press Start and dodge the falling blocks"},
                  {"model", kConvergeModel}}
                 .dump());
  ASSERT_EQ(queued.first, 200) << queued.second;
  const auto [ended, done] = n.wait_job_end(queued.second, tokens.owner, 600s);
  ASSERT_TRUE(ended) << done.dump() << node.output();
  const std::string out = node.output();

  // The rungs the run climbed, in order, as its log names them: each attempt from the targeted
  // edit up; the first attempt's rewrite rung is followed by the second attempt, whose top rung
  // is reached before the best attempt goes to the gate.
  std::vector<std::string> climbed;
  const std::regex step(
      R"(plateau_v2 signature=.* rung=(.+) touched_region=|plateau_v2 advanced rung=(.+?) signature=.* touched_region=true|PLATEAU_V2 fresh best-of-N -> attempt (\d)/2)");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), step); it != std::sregex_iterator(); ++it)
    climbed.push_back((*it)[1].matched   ? (*it)[1].str()
                      : (*it)[2].matched ? (*it)[2].str()
                                         : "attempt " + (*it)[3].str());
  std::string all;
  for (const auto& c : climbed) all += c + "\n";
  const std::vector<std::string> expected = {
      "TargetedEdit", "FormulaLookup/domain-oracle", "RewriteSubsystem", "attempt 2",
      "TargetedEdit", "FormulaLookup/domain-oracle", "RewriteSubsystem", "fresh best-of-N"};
  EXPECT_EQ(climbed, expected) << all;
  bool second_attempt = false;
  for (const json& e : stored_operator_events(data, "op_thinking"))
    second_attempt =
        second_attempt || e.value("label", "") == "Starting a fresh attempt (2/2) with a clean slate.";
  EXPECT_TRUE(second_attempt) << "the person is told of the fresh attempt";

  // With no attempt left, the gate's play-test of the best attempt found the game does not play;
  // instead of shipping, the run fed that back: the model's next turn carries the brief, naming
  // what the verifier saw (the page throws as it loads) and telling it to fix and claim again.
  EXPECT_NE(out.find("ship gate: play-test did not pass at the gate -> partial"), std::string::npos) << out;
  EXPECT_NE(out.find("plateau: feeding my own check's findings back as the next step's brief (try 1)"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("PLATEAU_V2 full ladder survived with attempts exhausted -> ship"), std::string::npos)
      << "the fault was repaired, not shipped";
  std::optional<std::string> brief;
  for (const json& body : lane.completions_containing(kKernelSystemMarker))
    for (const auto& m : body["messages"])
      if (!brief && m.value("role", "") == "user" && m["content"].is_string() &&
          m["content"].get<std::string>().starts_with(gate_brief))
        brief = m["content"].get<std::string>();
  ASSERT_TRUE(brief) << "no kernel turn carried the gate's brief";
  EXPECT_NE(brief->find("What the play-test saw: "), std::string::npos) << *brief;
  EXPECT_NE(brief->find("gameLoop is not defined"), std::string::npos) << *brief;
  EXPECT_NE(brief->find("Fix it with write_file/str_replace and then call task_complete again."),
            std::string::npos)
      << *brief;

  // The repair the brief asked for is what ships.
  EXPECT_EQ(done["status"], "done") << done.dump() << out;
  ASSERT_FALSE(done["files_changed"].empty()) << done.dump();
  EXPECT_EQ(read_file_bytes(done["files_changed"][0].get<std::string>()),
            operator_::testing::repaired_snake_page());
  EXPECT_EQ(out.find("PLATEAU END"), std::string::npos) << "not the barren-turns stop";
}

// A page that throws as it loads, looked at twice without a change: the convergence check asks
// the build steerer (the agentic lane, the node's own child on the port it is told), and the
// model's next turn carries the steerer's reason with the tool it must use on the run's own file,
// offered nothing but that tool and the other writes. The steered repair then ships.
TEST(OperatorConverge, AStalledBrokenPageIsSteeredToTheSteerersToolOnTheRunsFile) {
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "chromium is missing - run scripts/setup";
  const std::string fixed =
      "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>Crumb and "
      "Crust</title>\n<style>body { font-family: sans-serif; margin: 0 auto; max-width: 40rem; padding: "
      "1rem; color: #111; background: #fff; }</style>\n</head>\n<body>\n<h1>Crumb and Crust bakery</h1>\n"
      "<p>We bake sourdough, rye and cinnamon buns every morning.</p>\n"
      "<p>Open daily from 7 to 15 on Mill Street 4.</p>\n</body>\n</html>\n";
  std::string broken = fixed;
  broken.insert(broken.find("</body>"), "<script>menu.render(document.body);</script>\n");
  constexpr const char* kReason = "Define the menu before the page calls it.";
  TempDir work;
  const fs::path data = work.path() / "data";
  fs::create_directories(data / "models");
  std::ofstream(data / "models" / "agentic.gguf") << "GGUF";
  const fs::path engine = work.path() / "engine" / "llama-server";
  fs::create_directories(engine.parent_path());
  fs::copy_file(fs::path(SIVO_STANDIN_ENGINE), engine);
  ::chmod(engine.c_str(), 0700);
  std::ofstream(engine.parent_path() / "answers.json")
      << json::array(
             {json::array(
                 {"You are Sivo-Agentic, the build steerer",
                  json{{"name", "write_file"}, {"arguments", {{"path", "index.html"}}}, {"say", kReason}}
                      .dump()})})
             .dump();
  const json look = {{"path", "index.html"}};
  const json finish = ScriptedOperatorLane::turn(
      {ScriptedOperatorLane::tool_call("d", "task_complete", {{"summary", "Made it."}})});
  const json read = {{"makes", "web_page"},      {"interactive", false},
                     {"changes_files", true},    {"needs_tools", true},
                     {"how_much", "small"},      {"answerable_from_the_message_alone", false},
                     {"say", "I made the page."}};
  ScriptedOperatorLane lane(
      kConvergeModel,
      {ScriptedOperatorLane::turn({ScriptedOperatorLane::tool_call(
           "w", "write_file", {{"path", "index.html"}, {"content", broken}})}),
       ScriptedOperatorLane::turn({ScriptedOperatorLane::tool_call("r1", "read_file", look)}),
       ScriptedOperatorLane::turn({ScriptedOperatorLane::tool_call("r2", "read_file", look)}),
       ScriptedOperatorLane::turn({ScriptedOperatorLane::tool_call(
           "f", "write_file", {{"path", "index.html"}, {"content", fixed}})}),
       finish, finish},
      read);
  lane.set_context_size(32768);
  const uint16_t port = free_port();
  auto env = operator_node_env(data, port, lane.port());
  env["SIVO_RENDER_PROBE_SETTLE_MS"] = "300";
  env["SIVO_LLAMA_PORT"] = std::to_string(free_port());
  env["SIVO_AGENTIC_GGUF"] = (data / "models" / "agentic.gguf").string();
  env["SIVO_AGENTIC_LANE_PORT"] = std::to_string(free_port());
  env["SIVO_LLAMA_SERVER_BIN"] = engine.string();
  NodeProcess node(env, work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const auto tokens = sign_in_owner_and_guest(port, node.output());
  const OperatorNode n{port};
  const auto queued = n.call("POST", "/api/operator", tokens.owner,
                             json{{"task", "make a one-page site index.html for the Crumb and Crust bakery"},
                                  {"model", kConvergeModel}}
                                 .dump());
  ASSERT_EQ(queued.first, 200) << queued.second;
  const auto [ended, done] = n.wait_job_end(queued.second, tokens.owner, 300s);
  ASSERT_TRUE(ended) << done.dump() << node.output();
  EXPECT_EQ(done["job_status"], "done") << done.dump() << node.output();

  const std::vector<json> turns = lane.completions();
  ASSERT_GE(turns.size(), 4u) << node.output();
  const std::string steered = turns[3].dump();
  EXPECT_NE(steered.find(std::string("STEER (from the build watchdog): ") + kReason +
                         " REQUIRED next tool: write_file on index.html."),
            std::string::npos)
      << steered;
  EXPECT_EQ(turns[2].dump().find("STEER (from the build watchdog)"), std::string::npos)
      << "not before the turn that stalled";
  std::vector<std::string> offered;
  for (const auto& tool : turns[3]["tools"]) offered.push_back(tool["function"].value("name", ""));
  EXPECT_NE(std::ranges::find(offered, "write_file"), offered.end()) << turns[3]["tools"].dump();
  EXPECT_EQ(std::ranges::find(offered, "bash"), offered.end()) << "the steered turn only writes";
  EXPECT_EQ(std::ranges::find(offered, "read_file"), offered.end());
  // The question and its answer are in the steering log of the data folder.
  std::ifstream log(data / "sivo_agentic_steers.jsonl");
  std::string line;
  ASSERT_TRUE(std::getline(log, line)) << node.output();
  const json steer = json::parse(line);
  EXPECT_EQ(steer.value("kind", ""), "steer");
  EXPECT_EQ(steer["steer"].value("name", ""), "write_file");
  EXPECT_NE(steer.value("state", "").find("pageerror"), std::string::npos) << steer.dump();
}

// Each write of the page is looked at in Chromium before the next turn: a page that throws as it
// loads is told with the render check's failure and the instruction to fix it, and once the fixed
// page renders the earlier message leaves the conversation and the model is told it renders.
TEST(OperatorConverge, EachWriteOfThePageIsLookedAtInTheBrowserAndToldBeforeTheNextTurn) {
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "chromium is missing - run scripts/setup";
  const std::string fixed =
      "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>Tally</title>\n</head>\n"
      "<body>\n<h1>Tally</h1>\n<button id=\"add\">Add one</button>\n<p id=\"count\">0</p>\n<script>\n"
      "let n = 0;\ndocument.getElementById('add').addEventListener('click', () => {\n  n += 1;\n"
      "  document.getElementById('count').textContent = String(n);\n});\n</script>\n</body>\n</html>\n";
  std::string broken = fixed;
  broken.insert(broken.find("let n = 0;"), "tally.start();\n");
  const json read = {{"makes", "web_page"},      {"interactive", true},
                     {"changes_files", true},    {"needs_tools", true},
                     {"how_much", "small"},      {"answerable_from_the_message_alone", false},
                     {"say", "I made the page."}};
  const json finish = ScriptedOperatorLane::turn(
      {ScriptedOperatorLane::tool_call("d", "task_complete", {{"summary", "Made the tally page."}})});
  ScriptedOperatorLane lane(kConvergeModel,
                            {ScriptedOperatorLane::turn({ScriptedOperatorLane::tool_call(
                                 "w", "write_file", {{"path", "index.html"}, {"content", broken}})}),
                             ScriptedOperatorLane::turn({ScriptedOperatorLane::tool_call(
                                 "f", "write_file", {{"path", "index.html"}, {"content", fixed}})}),
                             finish, finish},
                            read);
  lane.set_context_size(32768);
  TempDir work;
  const fs::path data = work.path() / "data";
  const uint16_t port = free_port();
  auto env = operator_node_env(data, port, lane.port());
  env["SIVO_RENDER_PROBE_SETTLE_MS"] = "300";
  env["SIVO_LLAMA_PORT"] = std::to_string(free_port());
  NodeProcess node(env, work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const auto tokens = sign_in_owner_and_guest(port, node.output());
  const OperatorNode n{port};
  const auto queued = n.call(
      "POST", "/api/operator", tokens.owner,
      json{{"task", "make a tally page index.html: a button that adds one to the count shown under it"},
           {"model", kConvergeModel}}
          .dump());
  ASSERT_EQ(queued.first, 200) << queued.second;
  const auto [ended, done] = n.wait_job_end(queued.second, tokens.owner, 300s);
  ASSERT_TRUE(ended) << done.dump() << node.output();
  EXPECT_EQ(done["job_status"], "done") << done.dump() << node.output();

  const std::vector<json> turns = lane.completions();
  ASSERT_GE(turns.size(), 3u) << node.output();
  const std::string failed = "The render check FAILED above - fix the reported error";
  const std::string second = turns[1].dump();
  EXPECT_NE(second.find("Developer evidence from loading the page in headless Chromium:"), std::string::npos)
      << second;
  EXPECT_NE(second.find("Light render check FAILED (this MUST be fixed before the goal is done): "),
            std::string::npos)
      << second;
  EXPECT_NE(second.find("tally is not defined"), std::string::npos) << second;
  EXPECT_NE(second.find(failed), std::string::npos) << second;
  // The browser inspection is Chromium's own reading of the page: the uncaught error it threw, the
  // page's title and its one button.
  EXPECT_EQ(second.find("browser_inspect failed"), std::string::npos) << second;
  EXPECT_NE(second.find("Summary: 0 console error(s), 0 network failure(s), 1 uncaught page error(s); "
                        "title='Tally', canvas=0, buttons=1, inputs=0"),
            std::string::npos)
      << second;
  EXPECT_NE(second.find("Uncaught page errors (JS exceptions):\\n  - tally is not defined"),
            std::string::npos)
      << second;
  const std::string third = turns[2].dump();
  EXPECT_EQ(third.find(failed), std::string::npos) << "the earlier message left the conversation: " << third;
  EXPECT_NE(third.find("Light render check: PASS (page renders with no uncaught JS errors)."),
            std::string::npos)
      << third;
  EXPECT_NE(third.find("The page now renders with NO console/page errors."), std::string::npos) << third;
  EXPECT_NE(third.find("Summary: 0 console error(s), 0 network failure(s), 0 uncaught page error(s); "
                       "title='Tally', canvas=0, buttons=1, inputs=0"),
            std::string::npos)
      << third;
  EXPECT_NE(third.find("Visible text sample: Tally"), std::string::npos) << third;
}

}  // namespace
}  // namespace sivo::e2e
