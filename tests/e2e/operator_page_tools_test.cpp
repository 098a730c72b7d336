// The operator's one-shot page tools through the built node, called by the scripted model from the
// direct tool loop. The person's default browser is a stand-in `xdg-open` on the node's PATH that
// notes every address it is handed (the real one would start a desktop browser); the pages are
// photographed and read by this machine's Chromium. A public page, in a network of the test's own,
// is opened, photographed and read; an address on this machine is neither opened nor read; a
// studio app and the workbench open at pages the node itself serves; a name that is no studio app
// opens nothing. A model on a public address is imported into Vudir Odi; one on this machine is not
// fetched.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <sstream>
#include <thread>

#include "code_task_node.h"
#include "private_network.h"

namespace sivo::e2e {
namespace {

using namespace code_task;
using sivo::testing::StubConnection;
using sivo::testing::StubHttpServer;
using sivo::testing::StubRequest;

constexpr const char* kLoopMarker = "You are an operator. Use the provided tools to complete the task.";
constexpr const char* kTask =
    "Create note1.txt through note2.txt, each file with a line of content about cats.";

json small_read() {
  return {{"makes", "file"},     {"interactive", false}, {"changes_files", true},
          {"needs_tools", true}, {"how_much", "small"},  {"answerable_from_the_message_alone", false},
          {"say", "I'll do it."}};
}

// The run's tool outputs by call, in order: a JSON answer reaches the panel as its object, a text
// one under "output".
std::vector<std::string> outputs_of(const std::vector<json>& events, const std::string& tool) {
  std::vector<std::string> out;
  for (const json& e : events) {
    if (!e.is_object() || e.value("type", "") != "tool_result" || e.value("tool", "") != tool) continue;
    if (!e.contains("result") || !e["result"].is_object()) continue;
    const json& result = e["result"];
    out.push_back(result.contains("output") && result["output"].is_string()
                      ? result["output"].get<std::string>()
                      : result.dump());
  }
  return out;
}

// A stand-in for the desktop's URL opener: every address it is handed, one a line, in `log`.
struct BrowserStandIn {
  TempDir dir;
  fs::path log = dir.path() / "opened.txt";
  BrowserStandIn() {
    const fs::path bin = dir.path() / "bin";
    fs::create_directories(bin);
    write(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> " + shell_quoted(log.string()) + "\n");
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  }
  std::string path_value() const { return (dir.path() / "bin").string() + ":/usr/local/bin:/usr/bin:/bin"; }
  std::vector<std::string> opened() const {
    std::vector<std::string> lines;
    std::istringstream in(fs::exists(log) ? read_file_bytes(log) : std::string());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
};

std::map<std::string, std::string> loop_env(const BrowserStandIn& browser,
                                            std::map<std::string, std::string> more = {}) {
  more.insert({{"SIVO_LLAMA_PORT", std::to_string(free_port())},
               {"SIVO_OPERATOR_SEQUENTIAL_MULTIFILE", "off"},
               {"PATH", browser.path_value()}});
  return more;
}

// A run of the direct loop whose one turn makes `calls`, then writes the two notes it was asked
// for; its closing status and stored events.
struct PageRun {
  std::unique_ptr<CodeNode> node;
  json status;
  std::vector<json> events;
};

PageRun run_calls(const BrowserStandIn& browser, const std::string& session, std::vector<json> calls,
                  std::map<std::string, std::string> more_env = {}) {
  auto lane = std::make_unique<Lane>("scripted", std::vector<json>{Lane::turn({}, "done")}, small_read());
  Lane& model = *lane;
  PageRun run{
      std::make_unique<CodeNode>(std::move(lane), loop_env(browser, std::move(more_env))), json(), {}};
  if (run.node->owner.empty()) return run;
  const fs::path project = run.node->work.path() / "proj";
  fs::create_directories(project);
  calls.push_back(call("n1", "write_file", {{"path", "note1.txt"}, {"content", "cats purr\n"}}));
  calls.push_back(call("n2", "write_file", {{"path", "note2.txt"}, {"content", "cats nap\n"}}));
  model.answer_turns_containing(kLoopMarker, {Lane::turn(calls)});
  const auto started = run.node->start(session, kTask, project);
  if (started.first != 200) return run;
  run.status = run.node->wait_end(session);
  run.events = run.node->finished_events(started.second["conversation_id"]);
  return run;
}

TEST(OperatorPageTools, APublicPageIsOpenedPhotographedAndReadAndOneOnThisMachineIsNeither) {
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "chromium is missing - run scripts/setup";
  const std::string entered = enter_private_network(kPublicStandIn);
  ASSERT_TRUE(entered.empty()) << entered;
  std::mutex mutex;
  std::vector<std::string> inside_seen;
  StubHttpServer inside([&](const StubRequest& r, StubConnection& c) {
    std::lock_guard lock(mutex);
    inside_seen.push_back(r.target);
    c.send_response(200, "text/html", "<title>inside</title><p>secret page</p>");
  });
  const std::string local = "http://127.0.0.1:" + std::to_string(inside.port()) + "/";
  size_t site_requests = 0;
  to_public_side();
  StubHttpServer site(
      [&](const StubRequest&, StubConnection& c) {
        {
          std::lock_guard lock(mutex);
          ++site_requests;
        }
        c.send_response(200, "text/html",
                        "<!doctype html><html><head><title>Harbour news</title></head><body>"
                        "<h1>Harbour</h1><p id=\"state\">waiting</p><img src=\"" +
                            local +
                            "from-img\">"
                            "<iframe src=\"" +
                            local +
                            "from-frame\"></iframe><script>"
                            "document.getElementById('state').textContent = 'Rendered by its script';"
                            "</script></body></html>");
      },
      0, kPublicStandIn);
  to_node_side();
  const std::string page = site.url("/news");

  BrowserStandIn browser;
  const PageRun run =
      run_calls(browser, "pages1",
                {call("b1", "browser_open", {{"url", page}}), call("b2", "browser_read", {{"url", page}}),
                 call("b3", "browser_open", {{"url", local}}), call("b4", "browser_read", {{"url", local}})});
  ASSERT_FALSE(run.node->owner.empty()) << run.node->node->output();
  const std::vector<json>& events = run.events;
  EXPECT_EQ(status_word(run.status), "done") << run.status << run.node->node->output();

  // The public page: handed to the person's browser once, photographed at three sizes, read.
  const std::vector<std::string> opens = outputs_of(events, "browser_open");
  ASSERT_EQ(opens.size(), 2u) << json(events).dump(1);
  const json shown = json::parse(opens[0], nullptr, false);
  ASSERT_TRUE(shown.is_object()) << opens[0];
  EXPECT_EQ(shown.value("opened", ""), "Opened " + page + " in the browser") << opens[0];
  EXPECT_EQ(shown.value("preview_ok", false), true) << opens[0];
  EXPECT_EQ(shown.value("evidence_ok", false), true) << opens[0];
  ASSERT_TRUE(shown.contains("previews") && shown["previews"].is_array()) << opens[0];
  EXPECT_EQ(shown["previews"].size(), 3u) << opens[0];
  for (const json& p : shown["previews"]) {
    EXPECT_TRUE(fs::is_regular_file(p.value("path", ""))) << p;
    EXPECT_GT(p["file"].value("size_bytes", 0), 1000) << p;
  }
  EXPECT_TRUE(wait_until([&] { return !browser.opened().empty(); }, 10s));
  EXPECT_EQ(browser.opened(), std::vector<std::string>{page});

  const std::vector<std::string> reads = outputs_of(events, "browser_read");
  ASSERT_EQ(reads.size(), 2u) << json(events).dump(1);
  const json doc = json::parse(reads[0], nullptr, false);
  ASSERT_TRUE(doc.is_object()) << reads[0];
  EXPECT_EQ(doc.value("title", ""), "Harbour news") << reads[0];
  EXPECT_NE(doc.value("text", "").find("Rendered by its script"), std::string::npos) << reads[0];

  // The address on this machine: refused by the outbound screen, so nothing opened or read it.
  EXPECT_NE(opens[1].find("Error: browser target blocked: "), std::string::npos) << opens[1];
  EXPECT_NE(reads[1].find("Error: browser target blocked: "), std::string::npos) << reads[1];
  std::lock_guard lock(mutex);
  EXPECT_TRUE(inside_seen.empty()) << json(inside_seen).dump();
  EXPECT_GE(site_requests, 4u) << "three pictures and a read";
}

// A page that never renders is given up at the tool's window (short here), told as a time-out
// that points at web_fetch, after the person's browser was handed it.
TEST(OperatorPageTools, APageThatHangsIsGivenUpAtTheToolsWindow) {
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "chromium is missing - run scripts/setup";
  const std::string entered = enter_private_network(kPublicStandIn);
  ASSERT_TRUE(entered.empty()) << entered;
  to_public_side();
  StubHttpServer site(
      [](const StubRequest&, StubConnection& c) {
        std::this_thread::sleep_for(4s);
        c.send_response(200, "text/html", "<title>late</title>");
      },
      0, kPublicStandIn);
  to_node_side();
  const std::string page = site.url("/slow");
  BrowserStandIn browser;
  const PageRun run = run_calls(browser, "hang1", {call("h1", "browser_open", {{"url", page}})},
                                {{"SIVO_BROWSER_OPEN_TIMEOUT_SECS", "2"}});
  ASSERT_FALSE(run.node->owner.empty()) << run.node->node->output();
  EXPECT_EQ(status_word(run.status), "done") << run.status << run.node->node->output();
  EXPECT_EQ(outputs_of(run.events, "browser_open"),
            std::vector<std::string>{"Error: browser_open timed out after 2s for " + page +
                                     " (no browser/display available, or the page hung). Try a non-browser "
                                     "approach (web_fetch) or report this as a blocker."})
      << json(run.events).dump(1);
  EXPECT_TRUE(wait_until([&] { return !browser.opened().empty(); }, 10s));
  EXPECT_EQ(browser.opened(), std::vector<std::string>{page});
}

// The smallest binary glTF of one triangle: a JSON chunk naming the mesh and a binary chunk with
// its three corners.
std::string one_triangle_glb() {
  const std::string doc =
      R"({"asset":{"version":"2.0"},"scene":0,"scenes":[{"nodes":[0]}],"nodes":[{"mesh":0,"name":"buoy"}],)"
      R"("meshes":[{"primitives":[{"attributes":{"POSITION":0}}]}],"accessors":[{"bufferView":0,)"
      R"("componentType":5126,"count":3,"type":"VEC3","min":[0,0,0],"max":[1,1,0]}],)"
      R"("bufferViews":[{"buffer":0,"byteOffset":0,"byteLength":36}],"buffers":[{"byteLength":36}]})";
  std::string json_chunk = doc;
  while (json_chunk.size() % 4 != 0) json_chunk.push_back(' ');
  const float corners[9] = {0, 0, 0, 1, 0, 0, 0, 1, 0};
  const std::string bin(reinterpret_cast<const char*>(corners), sizeof(corners));
  const auto u32 = [](uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
  const uint32_t total = 12 + 8 + static_cast<uint32_t>(json_chunk.size()) + 8 + static_cast<uint32_t>(bin.size());
  return "glTF" + u32(2) + u32(total) + u32(static_cast<uint32_t>(json_chunk.size())) + u32(0x4E4F534A) +
         json_chunk + u32(static_cast<uint32_t>(bin.size())) + u32(0x004E4942) + bin;
}

// A model on a public address is fetched through the node's one screen, staged in the open uploads
// folder, imported into Vudir Odi, and not kept there afterwards; a model on this machine is
// never fetched, and an address that names no model file is refused before any request.
TEST(OperatorPageTools, AModelFromAPublicAddressIsImportedIntoTheWorldAndNotKept) {
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "chromium is missing - run scripts/setup";
  const std::string entered = enter_private_network(kPublicStandIn);
  ASSERT_TRUE(entered.empty()) << entered;
  const std::string model = one_triangle_glb();
  to_public_side();
  StubHttpServer site([&](const StubRequest&, StubConnection& c) { c.send_response(200, "model/gltf-binary", model); },
                      0, kPublicStandIn);
  to_node_side();
  std::atomic<int> inside_requests = 0;
  StubHttpServer inside([&](const StubRequest&, StubConnection& c) {
    ++inside_requests;
    c.send_response(200, "model/gltf-binary", model);
  });
  const std::string url = site.url("/models/buoy.glb");

  BrowserStandIn browser;
  const PageRun run = run_calls(
      browser, "model1",
      {call("m1", "fetch_and_import_model", {{"url", url}, {"name", "Harbour buoy"}}),
       call("m2", "fetch_and_import_model",
            {{"url", "http://127.0.0.1:" + std::to_string(inside.port()) + "/buoy.glb"}}),
       call("m3", "fetch_and_import_model", {{"url", site.url("/models/readme.txt")}})});
  ASSERT_TRUE(run.node && !run.node->owner.empty());
  const std::vector<std::string> outputs = outputs_of(run.events, "fetch_and_import_model");
  ASSERT_EQ(outputs.size(), 3u) << run.node->node->output();
  EXPECT_NE(outputs[0].find("Fetched " + std::to_string(model.size()) + " bytes from " + url +
                            " and imported into world-lab."),
            std::string::npos)
      << outputs[0];
  // The panel shows the head of the driver's report: the import ran and the world holds the model.
  EXPECT_NE(outputs[0].find("\"commands_run\": 1,"), std::string::npos) << outputs[0];
  EXPECT_NE(outputs[0].find("\"objectCount\": 1,"), std::string::npos) << outputs[0];
  EXPECT_NE(outputs[1].find("url resolves to a private/internal address (blocked)"), std::string::npos) << outputs[1];
  EXPECT_EQ(inside_requests.load(), 0);
  EXPECT_NE(outputs[2].find("url must point to a .glb/.gltf/.obj/.stl model"), std::string::npos) << outputs[2];

  const fs::path uploads = run.node->work.path() / "share" / "app.sivora.desktop" / "uploads";
  ASSERT_TRUE(fs::is_directory(uploads)) << "the model was staged there";
  for (const auto& entry : fs::directory_iterator(uploads))
    EXPECT_FALSE(entry.path().filename().string().starts_with("_fim_")) << entry.path();
}

TEST(OperatorPageTools, AStudioAppAndTheWorkbenchOpenAtPagesTheNodeServes) {
  BrowserStandIn browser;
  const PageRun run = run_calls(browser, "studio1",
                                {call("s1", "open_studio_app", {{"target", "World Lab"}}),
                                 call("s2", "open_studio_app", {{"target", "photoshop"}}),
                                 call("s3", "open_rarerorid", {{"target", "my site"}})});
  ASSERT_FALSE(run.node->owner.empty()) << run.node->node->output();
  const std::vector<json>& events = run.events;
  EXPECT_EQ(status_word(run.status), "done") << run.status << run.node->node->output();
  const uint16_t port = run.node->port;

  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  const std::vector<std::string> studio = outputs_of(events, "open_studio_app");
  ASSERT_EQ(studio.size(), 2u) << json(events).dump(1);
  EXPECT_EQ(studio[0], "Opened " + origin + "/world-lab.html in the browser");
  EXPECT_TRUE(studio[1].starts_with("Error: no studio app is called \"photoshop\"")) << studio[1];
  EXPECT_EQ(
      outputs_of(events, "open_rarerorid"),
      std::vector<std::string>{"Opened " + origin + "/build-center.html?target=my%20site in the browser"});

  // The browser was handed exactly those two addresses, and each is a page the node serves.
  EXPECT_TRUE(wait_until([&] { return browser.opened().size() >= 2; }, 10s));
  const std::vector<std::string> opened = browser.opened();
  EXPECT_EQ(opened, (std::vector<std::string>{origin + "/world-lab.html",
                                              origin + "/build-center.html?target=my%20site"}));
  for (const std::string& url : opened) {
    auto reply = http_send(port, "GET", url.substr(origin.size()), {}, "", 10s);
    ASSERT_TRUE(reply) << url;
    EXPECT_EQ(reply->status, 200) << url;
    EXPECT_NE(reply->body.find("<title>"), std::string::npos) << url;
  }
}

}  // namespace
}  // namespace sivo::e2e
