// The light page paths through the built binary, with the page checked in Chromium by the exit gate.
// A small plain web page at one named file is made by the static page shortcut before any model
// turn, read back and reported done, as one finished step whose todo item is marked completed,
// before the panel closes once. A code run whose execute phase left the one web page it was
// asked for missing ends with the page written from the website template in its worktree, the
// recovery's step shown and its issue line in the run's record.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "code_task_node.h"
#include "counter_page.h"
#include "node_harness.h"
#include "operator/testing/scripted_operator_lane.h"
#include "operator_node.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using Lane = operator_::testing::ScriptedOperatorLane;

constexpr const char* kModel = "scripted-operator.gguf";

std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<json> stored_events(const fs::path& data) {
  std::vector<json> out;
  for (const auto& row :
       read_node_column(data / "sivora.db", "SELECT payload FROM operator_events ORDER BY id"))
    out.push_back(json::parse(row, nullptr, false));
  return out;
}

bool has_event(const std::vector<json>& events, const std::string& type, const std::string& key,
               const std::string& part) {
  return std::ranges::any_of(events, [&](const json& e) {
    if (!e.is_object() || e.value("type", "") != type || !e.contains(key)) return false;
    const std::string text = e[key].is_string() ? e[key].get<std::string>() : e[key].dump();
    return text.find(part) != std::string::npos;
  });
}

TEST(OperatorLightPage, ASmallPlainPageIsMadeByTheStaticRouteAndReadBackWithoutAModelTurn) {
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "chromium is missing - run scripts/setup";
  TempDir work;
  const fs::path data = work.path() / "data";
  const fs::path page = work.path() / "site" / "bakery.html";
  const json read = {{"makes", "web_page"},      {"interactive", false},
                     {"changes_files", true},    {"needs_tools", true},
                     {"how_much", "small"},      {"answerable_from_the_message_alone", false},
                     {"say", "I made the page."}};
  Lane lane(kModel, {}, read);
  const uint16_t port = free_port();
  auto env = operator_node_env(data, port, lane.port());
  env["SIVO_RENDER_PROBE_SETTLE_MS"] = "300";
  // The template pages hold no script: they draw at once and nothing on them waits for a scroll or a
  // click, so the page check's shortest waits see all they show.
  env["SIVO_PAGE_QUALITY_WAIT_PERCENT"] = "10";
  env["SIVO_LLAMA_PORT"] = std::to_string(free_port());
  NodeProcess node(env, work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const std::string owner = sign_in_owner_and_guest(port, node.output()).owner;
  ASSERT_FALSE(owner.empty());
  const OperatorNode n{port};
  const auto queued = n.call(
      "POST", "/api/operator", owner,
      json{{"task", "Create a landing page for a bakery called Crumb at " + page.string()}, {"model", kModel}}
          .dump());
  ASSERT_EQ(queued.first, 200) << queued.second;
  const auto [ended, status] = n.wait_job_end(queued.second, owner, 240s);
  ASSERT_TRUE(ended) << status << node.output();
  EXPECT_EQ(status.value("status", ""), "done") << status << node.output();

  const std::string html = file_text(page);
  // The landing-page starter with its product copy: the request's name is no part of it.
  EXPECT_NE(html.find("<title>Northstar</title>"), std::string::npos) << html.substr(0, 400);
  for (const char* section : {"<section class=\"hero\">", "<section id=\"pricing\">", "<section id=\"cta\""})
    EXPECT_NE(html.find(section), std::string::npos) << section;
  EXPECT_TRUE(lane.completions().empty()) << "no model turn: the route needs none";

  const std::vector<json> events = stored_events(data);
  EXPECT_TRUE(has_event(events, "op_thinking", "label",
                        "Direct build path: creating and verifying " + page.string() + "."));
  // The exit gate checked the page in the browser before the route read it back.
  EXPECT_TRUE(has_event(events, "op_thinking", "label", "Running final artifact verification gate"));
  EXPECT_TRUE(has_event(events, "tool_result", "result",
                        "Created a complete single-file website at " + page.string() + " (" +
                            std::to_string(html.size()) + " bytes)."));
  EXPECT_TRUE(has_event(events, "tool_result", "result", "Verified static page at " + page.string() + "."));
  EXPECT_TRUE(has_event(events, "op_thinking", "label", "direct path finished"));
  EXPECT_NE(node.output().find("[Operator] shortcut route shortcut_static_page_build -> " + page.string()),
            std::string::npos);
  // The direct path is reported as one finished step: narrated, and its todo list re-marked, the item
  // naming the written page completed; then the panel closes once, after it, with the page.
  EXPECT_TRUE(has_event(events, "op_narration", "text", "direct path finished"));
  const auto plan = std::ranges::find_if(events, [](const json& e) {
    return e.value("type", "") == "op_step_progress" && e.value("label", "") == "direct path finished" &&
           e.contains("items");
  });
  ASSERT_NE(plan, events.end()) << "no re-marked plan for the direct path";
  ASSERT_FALSE((*plan)["items"].empty()) << *plan;
  for (const json& item : (*plan)["items"]) EXPECT_EQ(item.value("status", ""), "completed") << *plan;
  const auto step = std::ranges::find_if(events, [](const json& e) {
    return e.value("type", "") == "op_step_progress" && e.value("label", "") == "direct path finished" &&
           e.contains("files_changed");
  });
  ASSERT_NE(step, events.end()) << "no step progress for the direct path";
  EXPECT_EQ(step->value("total_steps", 0), static_cast<int>((*plan)["items"].size())) << *step;
  EXPECT_GE(step->value("total_steps", 0), 1) << *step;
  EXPECT_EQ(step->value("completed_step", -1), step->value("total_steps", 0)) << *step;
  EXPECT_EQ(step->value("status", ""), "done") << *step;
  EXPECT_TRUE(has_event({*step}, "op_step_progress", "files_changed", page.string())) << *step;
  const auto closes = std::ranges::count_if(events, [](const json& e) {
    return e.value("type", "") == "op_panel_done" || e.value("type", "") == "op_error";
  });
  EXPECT_EQ(closes, 1) << "the panel closes exactly once";
  const auto close =
      std::ranges::find_if(events, [](const json& e) { return e.value("type", "") == "op_panel_done"; });
  ASSERT_NE(close, events.end());
  EXPECT_GT(close - events.begin(), step - events.begin()) << "the close comes after the step";
  EXPECT_TRUE(has_event({*close}, "op_panel_done", "files_changed", page.string())) << *close;

  // A file named by its name alone is made in the project the run was given; the page it
  // replaces there is saved to the node's undo first.
  const fs::path project = work.path() / "band";
  fs::create_directories(project);
  std::ofstream(project / "band.html") << "<p>the old page</p>\n";
  const auto second = n.call("POST", "/api/operator", owner,
                             json{{"task", "make a homepage for my band in band.html"},
                                  {"model", kModel},
                                  {"session_id", "band"},
                                  {"project_dir", project.string()}}
                                 .dump());
  ASSERT_EQ(second.first, 200) << second.second;
  const auto [second_ended, second_status] = n.wait_job_end(second.second, owner, 240s);
  ASSERT_TRUE(second_ended) << second_status << node.output();
  EXPECT_EQ(second_status.value("status", ""), "done") << second_status << node.output();
  EXPECT_NE(file_text(project / "band.html").find("<section id=\"features\">"), std::string::npos)
      << node.output();
  EXPECT_NE(node.output().find("[Operator] single-file website: Undo snapshot saved for 1 file(s)"),
            std::string::npos)
      << node.output();

  // Without a project, such a file is made in a standalone folder reserved for the route in the
  // node's private temporary folder.
  const auto third = n.call(
      "POST", "/api/operator", owner,
      json{
          {"task", "Design a portfolio page saved as folio.html"}, {"model", kModel}, {"session_id", "folio"}}
          .dump());
  ASSERT_EQ(third.first, 200) << third.second;
  const auto [third_ended, third_status] = n.wait_job_end(third.second, owner, 240s);
  ASSERT_TRUE(third_ended) << third_status << node.output();
  EXPECT_EQ(third_status.value("status", ""), "done") << third_status << node.output();
  std::vector<fs::path> folios;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(data / "tmp" / "sivo-artifacts", ec))
    if (e.path().filename().string().starts_with("Designaportfolio") && fs::exists(e.path() / "folio.html"))
      folios.push_back(e.path() / "folio.html");
  ASSERT_EQ(folios.size(), 1u) << node.output();
  EXPECT_NE(file_text(folios[0]).find("<title>Atelier One</title>"), std::string::npos);
  EXPECT_TRUE(lane.completions().empty());
}

// A site or app build the person gave no model for runs on the support model the settings name
// (its task budget): the kernel's turns go to the support model's provider, and the node's own
// lane is not asked for them. A model the person chose for the run is kept.
TEST(OperatorLightPage, AnAppBuildWithoutAChosenModelRunsOnTheSupportModel) {
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "chromium is missing - run scripts/setup";
  TempDir work;
  const fs::path data = work.path() / "data";
  Lane lane(kModel, counter_page_turns(), counter_page_read());
  Lane support("scripted-support", counter_page_turns(), counter_page_read());
  const uint16_t port = free_port();
  auto env = operator_node_env(data, port, lane.port());
  env["SIVO_RENDER_PROBE_SETTLE_MS"] = "300";
  env["SIVO_LLAMA_PORT"] = std::to_string(free_port());
  NodeProcess node(env, work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const std::string owner = sign_in_owner_and_guest(port, node.output()).owner;
  ASSERT_FALSE(owner.empty());
  const OperatorNode n{port};
  ASSERT_EQ(n.call("POST", "/api/providers", owner,
                   scripted_provider(support.port(), "scripted-support", "sk-support-e2e").dump())
                .first,
            200);
  ASSERT_TRUE(
      write_node_setting(data / "sivora.db", 1, "support_model", std::string("remote/scripted-support")));
  const std::string task = "make a small web app index.html with a button that counts clicks";
  auto build = [&](json body) {
    const auto queued = n.call("POST", "/api/operator", owner, body.dump());
    EXPECT_EQ(queued.first, 200) << queued.second;
    const auto [ended, status] = n.wait_job_end(queued.second, owner, 240s);
    EXPECT_TRUE(ended) << status << node.output();
    return status;
  };

  const json supported = build({{"task", task}, {"session_id", "support"}});
  EXPECT_EQ(supported.value("status", ""), "done") << supported << node.output();
  const std::vector<json> turns = support.completions();
  ASSERT_FALSE(turns.empty()) << "the support model built the app\n" << node.output();
  for (const json& body : turns)
    EXPECT_EQ(body.value("model", ""), "scripted-support") << body.dump().substr(0, 300);
  EXPECT_TRUE(lane.completions().empty()) << "the node's own lane took no turn of it";
  EXPECT_NE(node.output().find(
                "[Operator] site/starter build: running on the support model remote/scripted-support"),
            std::string::npos);

  // The person's own choice of model for the same request stands.
  const json chosen = build({{"task", task}, {"model", kModel}, {"session_id", "chosen"}});
  EXPECT_EQ(chosen.value("status", ""), "done") << chosen << node.output();
  EXPECT_FALSE(lane.completions().empty()) << "the chosen model built it";
  EXPECT_EQ(support.completions().size(), turns.size()) << "the support model took no turn of it";
}

// The light recovery answers only a run the output checks left done: a page the run was asked for
// and never wrote is reported missing, not replaced by a template page behind the person's back.
TEST(OperatorLightPage, ACodeRunWhoseWorkLeftItsWebPageMissingIsReportedIncompleteNotRecovered) {
  // The model researches, then only talks in the execute phase: it writes nothing.
  auto lane = std::make_unique<Lane>("scripted", std::vector<json>{Lane::turn({}, "{}")},
                                     json{{"makes", "web_page"},
                                          {"interactive", false},
                                          {"changes_files", true},
                                          {"needs_tools", true},
                                          {"how_much", "feature"},
                                          {"answerable_from_the_message_alone", false}});
  lane->add_phase(Lane::kStarterMarker,
                  {Lane::turn({}, R"({"understood":"a page about the calculator","plan":["write it"]})")});
  lane->add_phase(code_task::kResearchMarker,
                  {Lane::turn({}, "RESEARCH COMPLETE\n- calc.py adds two numbers; docs/ has no page yet")});
  lane->add_phase(code_task::kExecuteMarker, {});
  // The request is read by the operator's lane (the chat lane's port serves nothing).
  code_task::CodeNode n(std::move(lane), {{"SIVO_LLAMA_PORT", std::to_string(free_port())}});
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  const fs::path repo = n.work.path() / "repo";
  code_task::write(repo / "calc.py", "def add(a, b):\n    return a + b\n");
  code_task::git(repo, {"init", "-q", "-b", "main"});
  code_task::git(repo, {"add", "-A"});
  code_task::git(repo, {"commit", "-q", "-m", "calc"});
  const auto started =
      n.start("light1", "In this repository create a web page docs/site.html about the adder", repo);
  ASSERT_EQ(started.first, 200) << started.second;
  const json status = n.wait_end("light1");
  // The stalled run keeps its own ending (it asks the person to go on), never "done".
  EXPECT_EQ(code_task::status_word(status), "needs-input") << status << n.node->output();
  const std::vector<json> events = n.finished_events(started.second["conversation_id"]);
  EXPECT_FALSE(code_task::has_label(events, "Recovery: generating fallback single-file website"))
      << n.node->output();
  ASSERT_TRUE(status.contains("result") && status["result"].contains("summary")) << status;
  const std::string answer = status["result"]["summary"].get<std::string>();
  EXPECT_NE(answer.find("Task incomplete: expected 1 named output(s), found 0."), std::string::npos)
      << answer;
  EXPECT_EQ(answer.find("Continued with a lighter single-file website recovery path."), std::string::npos)
      << answer;
  EXPECT_FALSE(fs::exists(repo / "docs" / "site.html")) << "the person's checkout is untouched";
}

}  // namespace
}  // namespace sivo::e2e
