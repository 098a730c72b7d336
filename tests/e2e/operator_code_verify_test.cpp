// The kernel's code verification through the built binary: a page build whose helper script
// parses but does not load (a name declared twice) passes the written-source gate and the page
// check in Chromium, and is refused at completion by the code-task harness, which runs node on
// the script in the shell sandbox; the next model request carries node's error, the model fixes
// the script and the run ends done. A page beside the server it talks to is loaded in Chromium
// against that server, both in the shell sandbox without network: a page that calls a route the
// server does not have is refused until it calls the right one, and the page then ships partial:
// the browser look opens it from its file, without the server it needs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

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
constexpr const char* kPage =
    "<!doctype html>\n<html><head><title>Counter</title></head><body>\n<button id=\"count\" "
    "type=\"button\">Clicked 0 times</button>\n<script>\nconst button = "
    "document.getElementById('count');\nlet "
    "clicks = 0;\nbutton.addEventListener('click', () => {\n  clicks += 1;\n  button.textContent = 'Clicked "
    "' + "
    "clicks + ' times';\n});\n</script>\n</body></html>\n";

json call(const std::string& id, const std::string& name, const json& args) {
  return Lane::tool_call(id, name, args);
}

json page_read(bool interactive) {
  return {{"makes", "web_page"},       {"interactive", interactive},
          {"changes_files", true},     {"needs_tools", true},
          {"how_much", "small"},       {"answerable_from_the_message_alone", false},
          {"say", "I built the page."}};
}

// A page build through the node with the scripted model: the node started with short windows,
// the task queued and waited out. `failure` says why it did not get that far (empty: it ended).
struct PageRun {
  TempDir work;
  fs::path data = work.path() / "data";
  Lane lane;
  std::unique_ptr<NodeProcess> node;
  json status;
  std::string failure;

  PageRun(std::vector<json> turns, bool interactive, const std::string& task)
      : lane(kModel, std::move(turns), page_read(interactive)) {
    // The lane answers by the turns its requests carry: a window the whole build fits in keeps the
    // node from folding early turns away.
    lane.set_context_size(32768);
    const uint16_t port = free_port();
    auto env = operator_node_env(data, port, lane.port());
    env["SIVO_RENDER_PROBE_SETTLE_MS"] = "300";
    env["SIVO_BACKEND_BROWSER_SETTLE_MS"] = "300";
    env["SIVO_BACKEND_BROWSER_CLICK_MS"] = "300";
    env["SIVO_LLAMA_PORT"] = std::to_string(free_port());
    node = std::make_unique<NodeProcess>(env, work.path());
    if (!node->wait_for_line("[Sivo Server] Headless node running", 30s)) {
      failure = "the node did not start";
      return;
    }
    const auto tokens = sign_in_owner_and_guest(port, node->output());
    if (tokens.owner.empty()) {
      failure = "no owner sign-in";
      return;
    }
    const OperatorNode n{port};
    const auto queued =
        n.call("POST", "/api/operator", tokens.owner, json{{"task", task}, {"model", kModel}}.dump());
    if (queued.first != 200) {
      failure = "not queued: " + queued.second.dump();
      return;
    }
    const auto [ended, last] = n.wait_job_end(queued.second, tokens.owner, 180s);
    status = last;
    if (!ended) failure = "the run did not end: " + last.dump();
  }
};

TEST(OperatorCodeVerify, AScriptThatParsesButDoesNotLoadIsRefusedWithNodesErrorUntilFixed) {
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "chromium is missing - run scripts/setup";
  const json done = call("d", "task_complete", {{"summary", "Built the counter page and its helper."}});
  PageRun run({Lane::turn({call("w", "write_file", {{"path", "index.html"}, {"content", kPage}})}),
               Lane::turn({call("j1", "write_file",
                                {{"path", "counter.js"}, {"content", "let total = 0;\nlet total = 1;\n"}})}),
               Lane::turn({done}),
               Lane::turn({call("j2", "write_file",
                                {{"path", "counter.js"}, {"content", "let total = 0;\ntotal = 1;\n"}})}),
               Lane::turn({done})},
              /*interactive=*/true, kPageTask);
  ASSERT_TRUE(run.failure.empty()) << run.failure << run.node->output();
  const json& status = run.status;
  const Lane& lane = run.lane;
  const NodeProcess& node = *run.node;

  const std::vector<json> turns = lane.completions();
  ASSERT_GE(turns.size(), 4u) << (turns.empty() ? json() : turns.back()["messages"]).dump(1);
  const std::string refused = turns[3]["messages"].dump();
  EXPECT_NE(refused.find("code verification FAILED on the written file(s)"), std::string::npos) << refused;
  EXPECT_NE(refused.find("[code-task-harness] JS syntax check"), std::string::npos) << refused;
  EXPECT_NE(refused.find("Identifier 'total' has already been declared"), std::string::npos) << refused;
  EXPECT_EQ(status.value("status", ""), "done") << status << node.output();
  EXPECT_NE(node.output().find("code-verify at task_complete: passed=true files=1"), std::string::npos)
      << node.output();
}

// A server without dependencies: the list at /api/items, the page at "/".
constexpr const char* kServer =
    "const http = require('http');\n"
    "const fs = require('fs');\n"
    "const path = require('path');\n"
    "http.createServer((req, res) => {\n"
    "  const url = req.url.split('?')[0];\n"
    "  if (url === '/api/items') {\n"
    "    res.writeHead(200, { 'Content-Type': 'application/json' });\n"
    "    return res.end(JSON.stringify([{ title: 'first' }]));\n"
    "  }\n"
    "  if (url === '/') {\n"
    "    res.writeHead(200, { 'Content-Type': 'text/html' });\n"
    "    return res.end(fs.readFileSync(path.join(__dirname, 'index.html')));\n"
    "  }\n"
    "  res.writeHead(404);\n"
    "  res.end();\n"
    "}).listen(process.env.PORT || 3000);\n";

// What a page beside its own server ships with: the look could not open it without that server.
constexpr const char* kUnlookedBesideServer =
    "page check: could not run here - the page needs its own server, which the look does not start";

std::string list_page(const std::string& route) {
  return "<!doctype html>\n<html><head><title>Items</title><style>body { font: 20px sans-serif; background: "
         "#234; color: #fff; } h1 { background: #c83; padding: 40px; }</style></head><body>\n<h1>Items</h1>\n"
         "<p>The things the server keeps, fresh from its list.</p>\n<button id=\"reload\" "
         "type=\"button\">Reload</button>\n<ul id=\"list\"></ul>\n<script>\n"
         "fetch('http://localhost:3000" +
         route +
         "').then((r) => (r.ok ? r.json() : [])).then((items) => {\n"
         "  document.getElementById('list').innerHTML = items.map((i) => '<li>' + i.title + "
         "'</li>').join('');\n"
         "}).catch(() => {});\n</script>\n</body></html>\n";
}

std::string notes_text(const fs::path& data) {
  std::string all;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(data / "operator-runs", ec)) {
    std::ifstream in(e.path(), std::ios::binary);
    all += std::string(std::istreambuf_iterator<char>(in), {});
  }
  return all;
}

TEST(OperatorCodeVerify, APageBesideItsServerIsLoadedAgainstTheServerUntilItCallsARealRoute) {
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "chromium is missing - run scripts/setup";
  const json done = call("d", "task_complete", {{"summary", "Built the list page and its server."}});
  PageRun run(
      {Lane::turn({call("w", "write_file", {{"path", "index.html"}, {"content", list_page("/api/todo")}})}),
       Lane::turn({call("s", "write_file", {{"path", "server.js"}, {"content", kServer}})}),
       Lane::turn({done}),
       Lane::turn({call("f", "write_file", {{"path", "index.html"}, {"content", list_page("/api/items")}})}),
       Lane::turn({done})},
      /*interactive=*/false, "make a small web page index.html that lists the items its server.js serves");
  ASSERT_TRUE(run.failure.empty()) << run.failure << run.node->output();
  const json& status = run.status;
  const Lane& lane = run.lane;
  const NodeProcess& node = *run.node;
  const fs::path& data = run.data;

  const std::vector<json> turns = lane.completions();
  ASSERT_GE(turns.size(), 4u) << (turns.empty() ? json() : turns.back()["messages"]).dump(1);
  const std::string refused = turns[3]["messages"].dump();
  EXPECT_NE(refused.find("backend run-check failed"), std::string::npos) << refused;
  EXPECT_NE(refused.find("full-stack check: the frontend's API call(s) FAILED (e.g. /api/todo -> 404)"),
            std::string::npos)
      << refused;
  // The full run passed, but the browser look opens a page from its file, without the server it
  // needs: the ship says that check did not run rather than calling the page done.
  EXPECT_EQ(status.value("status", ""), "partial") << status << node.output();
  EXPECT_NE(status.dump().find(kUnlookedBesideServer), std::string::npos) << status;
  EXPECT_NE(node.output().find("backend run-check PASSED"), std::string::npos) << node.output();
  // The passing full run is the run's own evidence.
  const std::string notes = notes_text(data);
  EXPECT_NE(notes.find("backend boot and curl"), std::string::npos) << notes;
  EXPECT_NE(notes.find("FULL STACK works: server boots + page loads in-browser with no JS errors + 1/1"),
            std::string::npos)
      << notes;
}

// Each write beside a page with a Node server boots the server in the shell sandbox and tells the
// model what it answered before the next turn: a server that throws as it starts is told FAILED
// with its crash, the fixed one is told it runs in place of the earlier message, and the page's
// own write is told by the server's report in place of the render look.
TEST(OperatorCodeVerify, EachWriteBesideAServerBootsItAndTellsTheModelWhatItAnswered) {
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "chromium is missing - run scripts/setup";
  const std::string crashing =
      "const http = require('http');\nthrow new Error('the items store is missing');\n"
      "http.createServer((req, res) => res.end('[]')).listen(process.env.PORT || 3000);\n";
  const std::string serving =
      "const http = require('http');\nhttp.createServer((req, res) => {\n"
      "  if (req.url.split('?')[0] === '/api/items') {\n"
      "    res.writeHead(200, { 'Content-Type': 'application/json' });\n"
      "    return res.end(JSON.stringify([{ title: 'first' }]));\n  }\n"
      "  res.writeHead(200, { 'Content-Type': 'text/plain' });\n  res.end('items');\n"
      "}).listen(process.env.PORT || 3000);\n";
  const json done = call("d", "task_complete", {{"summary", "Built the list page and its server."}});
  PageRun run(
      {Lane::turn({call("s1", "write_file", {{"path", "server.js"}, {"content", crashing}})}),
       Lane::turn({call("s2", "write_file", {{"path", "server.js"}, {"content", serving}})}),
       Lane::turn({call("w", "write_file", {{"path", "index.html"}, {"content", list_page("/api/items")}})}),
       Lane::turn({done}), Lane::turn({done})},
      /*interactive=*/false, "make a small web page index.html that lists the items its server.js serves");
  ASSERT_TRUE(run.failure.empty()) << run.failure << run.node->output();
  const std::vector<json> turns = run.lane.completions();
  ASSERT_GE(turns.size(), 4u) << run.node->output();
  const std::string crashed = turns[1]["messages"].dump();
  EXPECT_NE(crashed.find("Backend developer check FAILED: server crashed on startup"), std::string::npos)
      << crashed;
  EXPECT_NE(crashed.find("the items store is missing"), std::string::npos) << crashed;
  EXPECT_NE(crashed.find("Fix the server with write_file/str_replace so it boots and answers HTTP."),
            std::string::npos)
      << crashed;
  const std::string runs = "Backend developer check: backend boots + answers: GET ";
  const std::string fixed = turns[2]["messages"].dump();
  EXPECT_NE(fixed.find(runs), std::string::npos) << fixed;
  EXPECT_NE(fixed.find("The full stack RUNS. If the goal is met, call task_complete."), std::string::npos)
      << fixed;
  EXPECT_EQ(fixed.find("Backend developer check FAILED"), std::string::npos) << "the earlier message left";
  const std::string paged = turns[3]["messages"].dump();
  EXPECT_NE(paged.find(runs), std::string::npos) << paged;
  EXPECT_EQ(paged.find("Developer evidence from loading the page"), std::string::npos) << paged;
  EXPECT_NE(run.node->output().find("[agent_kernel] backend developer check for "), std::string::npos)
      << run.node->output();
  EXPECT_EQ(run.status.value("status", ""), "partial") << run.status << run.node->output();
  EXPECT_NE(run.status.dump().find(kUnlookedBesideServer), std::string::npos) << run.status;
}

}  // namespace
}  // namespace sivo::e2e
