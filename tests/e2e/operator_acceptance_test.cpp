// A page built by a small model is driven at completion against the acceptance properties the
// run derived from the task, through the built binary: the model writes a verify.mjs beside the
// page, the node runs it with node in the run's shell sandbox (no network) on the system's
// Chromium, a failing run refuses the claim with the test's own output, and the fixed page is
// accepted once the same kind of test passes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "node_harness.h"
#include "operator/testing/scripted_operator_lane.h"
#include "operator_node.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using operator_::testing::ScriptedOperatorLane;

// A size in the name makes it a small model, which the test-first gate is for.
constexpr const char* kSmallModel = "scripted-1.5b-operator.gguf";

std::string counter_page(int step) {
  return "<!doctype html>\n<html><head><title>Click counter</title></head><body>\n<button id=\"count\" "
         "type=\"button\">Clicked 0 times</button>\n<script>\nconst button = "
         "document.getElementById('count');\n"
         "let clicks = 0;\nbutton.addEventListener('click', () => {\n  clicks += " +
         std::to_string(step) +
         ";\n  button.textContent = 'Clicked ' + clicks + ' times';\n});\n</script>\n"
         "</body></html>\n";
}

// The test the model writes: three clicks must show three; it also says whether it could reach
// the node's own port.
std::string verify_script(uint16_t node_port) {
  return "import { chromium } from 'playwright';\nimport { pathToFileURL } from 'node:url';\n"
         "let reached = false;\n"
         "try { await fetch('http://127.0.0.1:" +
         std::to_string(node_port) +
         "/', { signal: AbortSignal.timeout(2000) }); reached = true; } catch {}\n"
         "const browser = await chromium.launch();\nconst page = await browser.newPage();\n"
         "await page.goto(pathToFileURL(process.argv[2]).href);\n"
         "for (let i = 0; i < 3; i++) await page.click('#count');\n"
         "const shown = (await page.textContent('#count')).trim();\nawait browser.close();\n"
         "console.log(JSON.stringify({ shown, reached }));\n"
         "if (shown !== 'Clicked 3 times') {\n"
         "  console.error('P2 failed: after three clicks the button shows ' + shown);\n  "
         "process.exit(1);\n}\n"
         "process.exit(0);\n";
}

std::vector<json> stored_run_events(const fs::path& db_file, int64_t conversation,
                                    const std::string& session) {
  std::vector<json> out;
  for (const auto& text : read_node_column(
           db_file, "SELECT payload FROM operator_events WHERE conversation_id = " +
                        std::to_string(conversation) + " AND session_id = '" + session + "' ORDER BY id"))
    out.push_back(json::parse(text, nullptr, false));
  return out;
}

std::string result_text(const json& event) {
  const json& result = event.contains("result") ? event["result"] : json();
  if (result.is_string()) return result.get<std::string>();
  if (result.is_object()) return result.value("output", result.dump());
  return {};
}

TEST(OperatorAcceptance, APageFailingItsModelWrittenTestIsRefusedAndTheFixIsAccepted) {
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "chromium is missing - run scripts/setup";
  auto write = [](const char* id, const std::string& page) {
    return ScriptedOperatorLane::turn(
        {ScriptedOperatorLane::tool_call(id, "write_file", {{"path", "index.html"}, {"content", page}})});
  };
  auto complete = [](const char* id) {
    return ScriptedOperatorLane::turn(
        {ScriptedOperatorLane::tool_call(id, "task_complete", {{"summary", "Built the click counter."}})});
  };
  TempDir work;
  const fs::path data = work.path() / "data";
  const uint16_t port = free_port();
  ScriptedOperatorLane lane(kSmallModel,
                            {write("call_w1", counter_page(2)), complete("call_d1"),
                             write("call_w2", counter_page(1)), complete("call_d2")},
                            {{"makes", "web_page"},
                             {"interactive", true},
                             {"changes_files", true},
                             {"needs_tools", true},
                             {"how_much", "small"},
                             {"answerable_from_the_message_alone", false},
                             {"say", "I built the click counter."}});
  lane.set_context_size(32768);
  lane.answer_prompts_containing(
      "You derive a MINIMAL acceptance test list",
      {R"({"properties":["Clicking the button once shows Clicked 1 times","Clicking the button three times shows Clicked 3 times"]})"});
  lane.answer_prompts_containing("You write one SMALL Playwright smoke verifier", {verify_script(port)});
  auto env = operator_node_env(data, port, lane.port());
  env["SIVO_TEST_FIRST"] = "1";
  env["SIVO_RENDER_PROBE_SETTLE_MS"] = "300";
  env["SIVO_LLAMA_PORT"] = std::to_string(free_port());
  NodeProcess node(env, work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const auto tokens = sign_in_owner_and_guest(port, node.output());
  ASSERT_FALSE(tokens.owner.empty());
  const OperatorNode n{port};
  const auto queued =
      n.call("POST", "/api/operator", tokens.owner, json{{"task", kPageTask}, {"model", kSmallModel}}.dump());
  ASSERT_EQ(queued.first, 200) << queued.second;
  const auto [ended, done] = n.wait_job_end(queued.second, tokens.owner, 240s);
  ASSERT_TRUE(ended) << done << node.output();
  EXPECT_EQ(done["status"], "done") << done << node.output();
  ASSERT_FALSE(done["files_changed"].empty()) << done;
  fs::path page;
  for (const auto& f : done["files_changed"])
    if (f.get<std::string>().ends_with("index.html")) page = f.get<std::string>();
  ASSERT_FALSE(page.empty()) << done;
  EXPECT_NE(read_file_bytes(page).find("clicks += 1;"), std::string::npos) << "the fix shipped";
  EXPECT_EQ(read_file_bytes(page.parent_path() / "verify.mjs"), verify_script(port))
      << "the model's test stays beside the page";

  // The model wrote its test twice, the second time told how the first run failed.
  const auto writers = lane.completions_containing("You write one SMALL Playwright smoke verifier");
  ASSERT_EQ(writers.size(), 2u) << node.output();
  const std::string second = writers[1]["messages"][1]["content"].get<std::string>();
  EXPECT_NE(second.find("MANDATORY ACCEPTANCE PROPERTIES"), std::string::npos);
  EXPECT_NE(second.find("P2. Clicking the button three times shows Clicked 3 times"), std::string::npos);
  EXPECT_NE(second.find("The prior local verifier failed with this output"), std::string::npos) << second;

  const std::vector<json> events = stored_run_events(
      data / "sivora.db", done["conversation_id"].get<int64_t>(), done["task_id"].get<std::string>());
  // The refused claim is answered on the panel; the accepted one ends the run after the drive
  // passed.
  std::vector<std::string> claims;
  std::vector<json> runs;
  std::vector<std::string> labels;
  std::string seen;
  for (const auto& e : events) {
    seen += e.value("type", "") + "/" + e.value("tool", "") + " ";
    if (e.value("type", "") == "tool_result" && e.value("tool", "") == "task_complete")
      claims.push_back(result_text(e));
    if (e.value("type", "") == "tool_result" && e.value("tool", "") == "bash" &&
        e.value("phase", "") == "standalone_fast_path_verify")
      runs.push_back(e);
    if (e.value("type", "") == "op_thinking") labels.push_back(e.value("label", ""));
  }
  ASSERT_EQ(claims.size(), 1u) << seen;
  EXPECT_TRUE(claims[0].starts_with("NOT DONE YET - test-first acceptance check FAILED: ")) << claims[0];
  EXPECT_NE(claims[0].find("P2 failed: after three clicks the button shows Clicked 6 times"),
            std::string::npos)
      << claims[0];
  EXPECT_NE(std::find(labels.begin(), labels.end(),
                      "Test-first acceptance gate: driving the page against 2 checkable properties..."),
            labels.end());
  EXPECT_NE(std::find(labels.begin(), labels.end(),
                      "Test-first acceptance gate PASSED - all checkable properties hold."),
            labels.end());
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0]["exit_code"], 1);
  EXPECT_EQ(runs[1]["exit_code"], 0);
  // The test ran without network: the node's own port was out of its reach.
  EXPECT_NE(runs[1].value("result", "").find("\"reached\":false"), std::string::npos) << runs[1];
  EXPECT_EQ(events.back()["type"], "op_run_finished");
  EXPECT_EQ(events.back()["status"], "done");
}

// A page that carries its own self-test: the claim of completion is checked by the behaviour
// verifier in Chromium, which calls the self-test; a failing one refuses the claim with what it
// returned, the fixed page is accepted, and the ship gate's look at the unchanged finished page
// reuses that verdict instead of driving the page again.
std::string self_tested_counter(int step) {
  return "<!doctype html>\n<html><head><title>Click counter</title></head><body>\n<button id=\"count\" "
         "type=\"button\">Clicked 0 times</button>\n<script>\nconst button = "
         "document.getElementById('count');\nlet clicks = 0;\n"
         "const show = () => { button.textContent = 'Clicked ' + clicks + ' times'; };\n"
         "button.addEventListener('click', () => {\n  clicks += " +
         std::to_string(step) +
         ";\n  show();\n});\n"
         "window.__sivoSelfTest = () => {\n  const before = clicks;\n  button.click();\n"
         "  const added = clicks - before;\n  clicks = before;\n  show();\n"
         "  return added === 1 ? { ok: true, failures: [] }\n"
         "    : { ok: false, failures: ['one click added ' + added + ' instead of 1'] };\n};\n"
         "</script>\n</body></html>\n";
}

TEST(OperatorAcceptance, APageWhoseOwnSelfTestFailsIsRefusedAtCompletionAndTheFixIsAccepted) {
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "chromium is missing - run scripts/setup";
  auto write = [](const char* id, const std::string& page) {
    return ScriptedOperatorLane::turn(
        {ScriptedOperatorLane::tool_call(id, "write_file", {{"path", "index.html"}, {"content", page}})});
  };
  auto complete = [](const char* id) {
    return ScriptedOperatorLane::turn(
        {ScriptedOperatorLane::tool_call(id, "task_complete", {{"summary", "Built the click counter."}})});
  };
  TempDir work;
  const fs::path data = work.path() / "data";
  const uint16_t port = free_port();
  ScriptedOperatorLane lane("scripted-operator.gguf",
                            {write("call_w1", self_tested_counter(2)), complete("call_d1"),
                             write("call_w2", self_tested_counter(1)), complete("call_d2")},
                            {{"makes", "web_page"},
                             {"interactive", true},
                             {"changes_files", true},
                             {"needs_tools", true},
                             {"how_much", "small"},
                             {"answerable_from_the_message_alone", false},
                             {"say", "I built the click counter."}});
  lane.set_context_size(32768);
  auto env = operator_node_env(data, port, lane.port());
  env["SIVO_RENDER_PROBE_SETTLE_MS"] = "300";
  env["SIVO_BEHAVIOR_RETRY_PAUSE_MS"] = "50";
  env["SIVO_LLAMA_PORT"] = std::to_string(free_port());
  NodeProcess node(env, work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const auto tokens = sign_in_owner_and_guest(port, node.output());
  ASSERT_FALSE(tokens.owner.empty());
  const OperatorNode n{port};
  const auto queued = n.call("POST", "/api/operator", tokens.owner,
                             json{{"task", kPageTask}, {"model", "scripted-operator.gguf"}}.dump());
  ASSERT_EQ(queued.first, 200) << queued.second;
  const auto [ended, done] = n.wait_job_end(queued.second, tokens.owner, 240s);
  ASSERT_TRUE(ended) << done << node.output();
  EXPECT_EQ(done["status"], "done") << done << node.output();
  fs::path page;
  for (const auto& f : done["files_changed"])
    if (f.get<std::string>().ends_with("index.html")) page = f.get<std::string>();
  ASSERT_FALSE(page.empty()) << done;
  EXPECT_NE(read_file_bytes(page).find("clicks += 1;"), std::string::npos) << "the fix shipped";

  const std::vector<json> events = stored_run_events(
      data / "sivora.db", done["conversation_id"].get<int64_t>(), done["task_id"].get<std::string>());
  std::vector<std::string> claims;
  for (const auto& e : events)
    if (e.value("type", "") == "tool_result" && e.value("tool", "") == "task_complete")
      claims.push_back(result_text(e));
  ASSERT_EQ(claims.size(), 1u) << node.output();
  EXPECT_TRUE(claims[0].starts_with("NOT DONE YET - I opened the page and tried its controls: "))
      << claims[0];
  EXPECT_NE(claims[0].find("self_test_failed"), std::string::npos) << claims[0];
  EXPECT_NE(claims[0].find("one click added 2 instead of 1"), std::string::npos) << claims[0];
  EXPECT_NE(node.output().find("[Verify] behaviour verdict reused - " + page.string()), std::string::npos)
      << node.output();
  EXPECT_EQ(events.back()["type"], "op_run_finished");
  EXPECT_EQ(events.back()["status"], "done");
}

}  // namespace
}  // namespace sivo::e2e
