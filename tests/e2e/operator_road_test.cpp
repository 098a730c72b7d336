// The operator's main road through the built binary, with a model lane that answers as a real
// one does: a page task handed over POST /api/operator by the owner is queued, the pump runs it,
// the kernel writes the page and checks it in Chromium, the page is previewed (a published copy
// served in a sandbox of its own origin, and screenshots), and the run closes "done" with a
// closing message carrying the result card and the rich final report; the page's button counts
// clicks in Chromium, and a page whose button does nothing ships partial, naming the control. The
// same request sent as a chat message over the socket is handed to the operator, and its events,
// the closing included, arrive on that socket. The names of a page a run finished stay with its
// conversation, and a later run there leaves the lines naming it out of what its starter breakdown
// reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "counter_page.h"
#include "http/testing/websocket_test_client.h"
#include "node_harness.h"
#include "operator/testing/scripted_operator_lane.h"
#include "operator_node.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using operator_::testing::ScriptedOperatorLane;

constexpr const char* kLaneModel = "scripted-operator.gguf";
// The page as the run's page check leaves it: a language on the html tag and a viewport meta
// written in place before the page-quality probe looked at it.
constexpr const char* kCheckedCounterPage =
    "<!doctype html>\n<html lang=\"en\"><head>\n    <meta name=\"viewport\" content=\"width=device-width, "
    "initial-scale=1\"><title>Click counter</title></head><body>\n<button id=\"count\" "
    "type=\"button\">Clicked 0 times</button>\n<script>\nconst button = "
    "document.getElementById('count');\nlet "
    "clicks = 0;\nbutton.addEventListener('click', () => {\n  clicks += 1;\n  button.textContent = 'Clicked "
    "' + "
    "clicks + ' times';\n});\n</script>\n</body></html>\n";

// What the node's stored events of a run are, in order.
std::vector<json> stored_events(const fs::path& db_file, int64_t conversation, const std::string& session) {
  std::vector<json> out;
  for (const auto& text : read_node_column(
           db_file, "SELECT payload FROM operator_events WHERE conversation_id = " +
                        std::to_string(conversation) + " AND session_id = '" + session + "' ORDER BY id"))
    out.push_back(json::parse(text, nullptr, false));
  return out;
}

// The first event of the type (and tool, when given), or null.
json first_of(const std::vector<json>& events, const std::string& type, const std::string& tool = "") {
  for (const auto& e : events)
    if (e.value("type", "") == type && (tool.empty() || e.value("tool", "") == tool)) return e;
  return nullptr;
}

// The keys of the "final_report" object at `pointer` of a JSON text, in the order the text has them.
std::vector<std::string> report_keys_in(const std::string& text, const std::string& pointer) {
  const nlohmann::ordered_json doc = nlohmann::ordered_json::parse(text, nullptr, false);
  const nlohmann::ordered_json::json_pointer at(pointer);
  std::vector<std::string> keys;
  if (doc.is_discarded() || !doc.contains(at) || !doc[at].is_object()) return keys;
  for (const auto& item : doc[at].items()) keys.push_back(item.key());
  return keys;
}

const std::vector<std::string> kReportKeyOrder = {"status",       "headline",     "what_changed",
                                                  "files",        "verification", "how_to_use",
                                                  "still_needed", "blocker",      "original_request"};

TEST(OperatorRoad, APageJobIsBuiltCheckedPreviewedAndReportedDone) {
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "chromium is missing - run scripts/setup";
  TempDir work;
  const fs::path data = work.path() / "data";
  const uint16_t port = free_port();
  ScriptedOperatorLane lane(kLaneModel, counter_page_turns(), counter_page_read());
  lane.hold_turn(0);  // the run waits on its model until the test has seen it running
  auto env = operator_node_env(data, port, lane.port());
  env["SIVO_RENDER_PROBE_SETTLE_MS"] = "300";
  // The chat lane is another port, where nothing answers: the node's decisions move to its sibling,
  // the operator lane, as they do on a node whose chat lane has one slot.
  env["SIVO_LLAMA_PORT"] = std::to_string(free_port());
  NodeProcess node(env, work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const auto tokens = sign_in_owner_and_guest(port, node.output());
  ASSERT_FALSE(tokens.owner.empty());
  const OperatorNode n{port};

  const auto queued =
      n.call("POST", "/api/operator", tokens.owner, json{{"task", kPageTask}, {"model", kLaneModel}}.dump());
  ASSERT_EQ(queued.first, 200) << queued.second;
  EXPECT_EQ(queued.second["status"], "queued");
  const uint64_t job = queued.second["job_id"];
  const std::string status_path = "/api/operator/status?job=" + std::to_string(job);

  // The pump has started the run: it is running, and waits on the lane's first kernel turn.
  ASSERT_TRUE(lane.wait_turn_held(30s)) << node.output();
  json running = n.call("GET", status_path, tokens.owner).second;
  EXPECT_EQ(running.value("job_status", ""), "running") << running;
  lane.release_turn();

  json done;
  ASSERT_TRUE(wait_until(
      [&] {
        done = n.call("GET", status_path, tokens.owner).second;
        return done.is_object() && done.value("job_status", "") != "running";
      },
      90s))
      << done << node.output();
  EXPECT_EQ(done["job_status"], "done") << done;
  EXPECT_EQ(done["status"], "done");
  // The browser the page build's checks kept open was let go once the build ended.
  EXPECT_NE(node.output().find("[Operator] persistent verifier shut down after the interactive build"),
            std::string::npos)
      << node.output();
  ASSERT_TRUE(done["conversation_id"].is_number()) << done;
  const int64_t conversation = done["conversation_id"];
  const std::string session = done["task_id"];

  // The run asked the lane as a real lane is asked: the liveness probe and the pre-read came
  // before the kernel's two turns, which carried tools.
  const std::vector<json> side = lane.side_requests();
  const auto probe = std::find_if(side.begin(), side.end(), [](const json& r) {
    return r.value("max_tokens", json()) == 1 && r["messages"].size() == 1;
  });
  EXPECT_NE(probe, side.end()) << "the liveness probe reached the lane";
  EXPECT_EQ(lane.completions().size(), 2u) << "two kernel turns: the write and the completion";

  // Before it wrote, the kernel saved the page's place with the node's own undo route, as the
  // run's account; each of its turns left its request's shape in the trace file.
  EXPECT_NE(node.output().find("[agent_kernel] undo snapshot result: Undo snapshot saved for 1 file(s)"),
            std::string::npos)
      << node.output();
  const std::string trace = read_file_bytes(data / "prefix_trace.log");
  EXPECT_TRUE(trace.starts_with("iter=1 tools=")) << trace;
  EXPECT_NE(trace.find("\niter=2 tools="), std::string::npos) << trace;

  // The page the kernel wrote is on disk as the run's own page check left it: its small fixes
  // made in place, then the page-quality probe found it clean.
  ASSERT_EQ(done["files_changed"].size(), 1u) << done;
  const fs::path page = done["files_changed"][0].get<std::string>();
  EXPECT_EQ(page.filename(), "index.html");
  EXPECT_EQ(read_file_bytes(page), kCheckedCounterPage);
  // The page check measured it in the browser: a request that names its file makes no
  // deliverable of its own, so what remains is noted, not handed to a repair build.
  EXPECT_NE(
      node.output().find("[PageCheck] index.html: 1 page(s), 2 defect(s) (meta_description 1, tap_target "
                         "1); fixed in place: html lang, "),
      std::string::npos)
      << node.output();
  EXPECT_NE(node.output().find("; 0 handed to repair"), std::string::npos);
  // The site finishing moved the check's screenshot beside the page into the scratch folder.
  EXPECT_TRUE(fs::exists(page.parent_path() / "_scratch" / "index.html.shot.png")) << node.output();
  EXPECT_FALSE(fs::exists(page.parent_path() / "index.html.shot.png"));

  // The observable conversation: the start, the kernel's write, the Chromium check, the preview,
  // the panel's closing with the final report, and the closing record last.
  const fs::path db_file = data / "sivora.db";
  const std::vector<json> events = stored_events(db_file, conversation, session);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front()["type"], "op_run_started");
  const auto index_of = [&](const json& wanted) {
    return std::find(events.begin(), events.end(), wanted) - events.begin();
  };
  const json wrote = first_of(events, "tool_result", "write_file");
  const json checked = first_of(events, "tool_result", "perceive_artifact");
  const json preview = first_of(events, "op_preview");
  const json panel = first_of(events, "op_panel_done");
  ASSERT_FALSE(wrote.is_null()) << events.size();
  ASSERT_FALSE(checked.is_null());
  ASSERT_FALSE(preview.is_null());
  ASSERT_FALSE(panel.is_null());
  EXPECT_EQ(checked["execution_outcome"], "success") << checked;
  // The first check is the look at the page right after its write.
  EXPECT_NE(checked["result"].value("output", "").find("Light render check: PASS"), std::string::npos)
      << checked;
  EXPECT_LT(index_of(wrote), index_of(checked));
  EXPECT_LT(index_of(checked), index_of(preview));
  EXPECT_LT(index_of(preview), index_of(panel));
  EXPECT_EQ(events.back()["type"], "op_run_finished");
  EXPECT_EQ(events.back()["status"], "done");
  EXPECT_EQ(events.back()["finalized"], true);
  EXPECT_EQ(panel["final_report"]["status"], "done") << panel;
  EXPECT_TRUE(
      panel.value("summary", "")
          .ends_with(
              "\n\nThe page still has a control too small to tap on a phone and no meta "
              "description.\n\nStill not right "
              "on the finished page: the page has no h1, so nothing names it to a screen reader or a search "
              "engine and "
              "the page has no meta description, so a search result shows whatever text it finds first."))
      << panel;

  // The preview: a published copy, served sandboxed to its own origin, and three screenshots.
  ASSERT_TRUE(preview["live_url"].is_string()) << preview;
  const std::string live = preview["live_url"];
  EXPECT_EQ(preview["open_url"], live);
  EXPECT_EQ(preview["file"], fs::canonical(page).string());
  ASSERT_EQ(preview["previews"].size(), 3u) << preview;
  EXPECT_EQ(preview["previews"][0]["viewport"], "mobile");
  EXPECT_EQ(preview["previews"][2]["width"], 1440);
  const auto shot = http_send(port, "GET", preview["previews"][1]["url"].get<std::string>(), {}, "", 10s);
  ASSERT_TRUE(shot);
  EXPECT_EQ(shot->status, 200);
  EXPECT_TRUE(shot->body.starts_with("\x89PNG")) << "a real picture";
  auto served = http_send(port, "GET", live, {}, "", 10s);
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);
  EXPECT_EQ(served->body, kCheckedCounterPage);
  EXPECT_EQ(served->headers["content-type"], "text/html");
  const std::string csp = served->headers["content-security-policy"];
  EXPECT_TRUE(csp.starts_with("sandbox allow-scripts;")) << csp;

  // The button counts clicks in Chromium, in the page on disk and in the published copy; the
  // copy's scripts run in an origin of their own, which has no storage of the node's.
  const json on_disk = click_in_chromium("file://" + page.string(), "#count", 3);
  EXPECT_EQ(on_disk.value("before", ""), "Clicked 0 times") << on_disk;
  EXPECT_EQ(on_disk.value("after", ""), "Clicked 3 times") << on_disk;
  const json published = click_in_chromium("http://127.0.0.1:" + std::to_string(port) + live, "#count", 2);
  EXPECT_EQ(published.value("after", ""), "Clicked 2 times") << published;
  EXPECT_EQ(published.value("storage", ""), "denied") << published;
  EXPECT_TRUE(published["problems"].empty()) << published;

  // The closing message carries the result card and the rich final report.
  const std::vector<std::string> messages = read_node_column(
      db_file, "SELECT attachments FROM messages WHERE role = 'assistant' AND conversation_id = " +
                   std::to_string(conversation));
  ASSERT_EQ(messages.size(), 1u);
  // Its words are the closing line the lane wrote from the run's facts, checked against them.
  EXPECT_EQ(read_node_column(db_file,
                             "SELECT content FROM messages WHERE role = 'assistant' AND conversation_id = " +
                                 std::to_string(conversation)),
            std::vector<std::string>{kClosingLine});
  const json card = json::parse(messages[0], nullptr, false);
  ASSERT_TRUE(card.contains("operator_result")) << messages[0];
  const json& result = card["operator_result"];
  EXPECT_EQ(result["status"], "done");
  EXPECT_EQ(result["files_changed"], json::array({page.string()}));
  const json& report = result["final_report"];
  ASSERT_TRUE(report.is_object()) << result;
  EXPECT_EQ(report["status"], "done");
  EXPECT_TRUE(report["blocker"].is_null());
  EXPECT_TRUE(report["still_needed"].empty());
  ASSERT_EQ(report["files"].size(), 1u) << report;
  EXPECT_EQ(report["files"][0]["note"], "browser UI entrypoint");
  ASSERT_EQ(report["verification"].size(), 1u) << report;
  EXPECT_EQ(report["verification"][0]["label"], "`index.html`");
  EXPECT_EQ(report["verification"][0]["ok"], true);
  EXPECT_EQ(
      report["verification"][0]["detail"],
      "present and non-empty (" + std::to_string(std::string_view(kCheckedCounterPage).size()) + " byte(s))");
  EXPECT_EQ(report["how_to_use"],
            json::array({"Open `index.html` in the live preview/rarerorid, or directly from disk if it is a "
                         "standalone page."}));

  // The report is written in its own key order: in the card, in the stored closing event and in
  // the job's result, each entry's keys too.
  EXPECT_EQ(report_keys_in(messages[0], "/operator_result/final_report"), kReportKeyOrder) << messages[0];
  EXPECT_EQ(report_keys_in(messages[0], "/operator_result/final_report/verification/0"),
            (std::vector<std::string>{"label", "ok", "detail"}));
  EXPECT_EQ(report_keys_in(messages[0], "/operator_result/final_report/files/0"),
            (std::vector<std::string>{"path", "note"}));
  const std::vector<std::string> panels = read_node_column(
      db_file,
      "SELECT payload FROM operator_events WHERE event_type = 'op_panel_done' AND conversation_id = " +
          std::to_string(conversation));
  ASSERT_FALSE(panels.empty());
  EXPECT_EQ(report_keys_in(panels[0], "/final_report"), kReportKeyOrder) << panels[0];

  // The job's own result holds the same report, in the same order.
  const fs::path jobs_file = work.path() / "share" / "sivora" / "swarm_jobs.json";
  ASSERT_TRUE(
      wait_until([&] { return read_file_bytes(jobs_file).find("final_report") != std::string::npos; }, 10s))
      << read_file_bytes(jobs_file);
  const json stored_jobs = json::parse(read_file_bytes(jobs_file), nullptr, false);
  std::string done_data;
  for (const auto& stored : stored_jobs)
    for (const auto& event : stored.value("events", json::array()))
      if (event.value("data", "").find("final_report") != std::string::npos) done_data = event["data"];
  EXPECT_EQ(report_keys_in(done_data, "/final_report"), kReportKeyOrder) << read_file_bytes(jobs_file);
}

// A request that is not a plain build (it asks for a review too) is answered with the run's rich
// report rendered: a clean finish is the report's headline and its first way to use the page, not
// the plain account of files and issues.
TEST(OperatorRoad, ARunBeyondAPlainBuildIsAnsweredWithItsRenderedReport) {
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "chromium is missing - run scripts/setup";
  TempDir work;
  const fs::path data = work.path() / "data";
  const uint16_t port = free_port();
  ScriptedOperatorLane lane(kLaneModel, counter_page_turns(), counter_page_read());
  auto env = operator_node_env(data, port, lane.port());
  env["SIVO_RENDER_PROBE_SETTLE_MS"] = "300";
  env["SIVO_LLAMA_PORT"] = std::to_string(free_port());
  NodeProcess node(env, work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const auto tokens = sign_in_owner_and_guest(port, node.output());
  ASSERT_FALSE(tokens.owner.empty());
  const OperatorNode n{port};
  const std::string task = std::string(kPageTask) + ", then review it";
  const auto queued =
      n.call("POST", "/api/operator", tokens.owner, json{{"task", task}, {"model", kLaneModel}}.dump());
  ASSERT_EQ(queued.first, 200) << queued.second;
  const auto [ended, done] = n.wait_job_end(queued.second, tokens.owner, 90s);
  ASSERT_TRUE(ended) << done << node.output();
  ASSERT_EQ(done.value("job_status", ""), "done") << done << node.output();
  const std::vector<json> events = stored_events(data / "sivora.db", done["conversation_id"].get<int64_t>(),
                                                 done["task_id"].get<std::string>());
  const json panel = first_of(events, "op_panel_done");
  ASSERT_FALSE(panel.is_null()) << json(events).dump();
  // The reply is the rendered report (the run's note on where the page lies follows it).
  const std::string reply = panel.value("summary", "");
  EXPECT_TRUE(
      reply.starts_with("Built index.html: a button that counts its clicks.\n\nOpen `index.html` in the "
                        "live preview/rarerorid, or directly from disk if it is a standalone page."))
      << reply;
  EXPECT_EQ(reply.find("files:\n"), std::string::npos) << "not the plain account";
  EXPECT_EQ(panel["final_report"]["status"], "done") << panel;
}

// A node whose browser cannot start, its operator lane answering the counter page, its owner
// signed in.
struct BrowserlessPageNode {
  TempDir work;
  fs::path data = work.path() / "data";
  uint16_t port = free_port();
  ScriptedOperatorLane lane{kLaneModel, counter_page_turns(), counter_page_read()};
  std::unique_ptr<NodeProcess> node;
  std::string owner;
  OperatorNode api{port};

  BrowserlessPageNode() {
    auto env = operator_node_env(data, port, lane.port());
    env["SIVO_CHROMIUM_PATH"] = (work.path() / "no-chromium-here").string();
    env["SIVO_LLAMA_PORT"] = std::to_string(free_port());
    node = std::make_unique<NodeProcess>(env, work.path());
    if (node->wait_for_line("[Sivo Server] Headless node running", 30s))
      owner = sign_in_owner_and_guest(port, node->output()).owner;
  }
  // Queues the counter page job and waits for its end: whether it ended, and the last status read
  // (the refusal's body when the job was not queued).
  std::pair<bool, json> run_page_job() const {
    const auto queued =
        api.call("POST", "/api/operator", owner, json{{"task", kPageTask}, {"model", kLaneModel}}.dump());
    if (queued.first != 200) return {false, queued.second};
    return api.wait_job_end(queued.second, owner, 90s);
  }
};

// A node whose browser cannot start checks no page: its page job is not reported a clean "done",
// and the closing says the finished page was not looked at.
TEST(OperatorRoad, APageNoBrowserCouldCheckIsNotReportedDone) {
  BrowserlessPageNode b;
  ASSERT_FALSE(b.owner.empty()) << b.node->output();
  const auto [ended, done] = b.run_page_job();
  ASSERT_TRUE(ended) << done << b.node->output();
  EXPECT_NE(done.value("status", ""), "done") << done << b.node->output();
  const std::vector<json> events = stored_events(b.data / "sivora.db", done["conversation_id"].get<int64_t>(),
                                                 done["task_id"].get<std::string>());
  EXPECT_TRUE(first_of(events, "op_panel_done").is_null()) << "no clean closing";
  // The counter page is one interactive page: the panel says it is written whole, then checked.
  EXPECT_TRUE(std::ranges::any_of(events, [](const json& e) {
    return e.value("label", "") ==
           "Writing the app now, then opening it in a real browser to make sure it works...";
  })) << json(events).dump();
  const json error = first_of(events, "op_error");
  ASSERT_FALSE(error.is_null()) << json(events).dump();
  EXPECT_NE(error.value("summary", "").find("I could not run my page check here ("), std::string::npos)
      << error;
  EXPECT_NE(b.node->output().find("[PageCheck] index.html: could not run ("), std::string::npos)
      << b.node->output();
}

// A request that comes with earlier text before its heading and the chat's block after the person's
// words is cleaned where its run starts: every request the model lane is sent and every event the
// run stores carry the words after the heading, never what came before it, and the run's report
// names the person's words as the request.
TEST(OperatorRoad, EveryModelRequestAndStoredEventOfARunCarriesItsCleanedRequest) {
  BrowserlessPageNode b;
  ASSERT_FALSE(b.owner.empty()) << b.node->output();
  constexpr const char* kBefore = "PREFACE-7731";
  const std::string task = std::string("Notes from before: ") + kBefore + " wanted a blue page.\n" +
                           "## Operator request\n" + kPageTask;
  const auto queued =
      b.api.call("POST", "/api/operator", b.owner, json{{"task", task}, {"model", kLaneModel}}.dump());
  ASSERT_EQ(queued.first, 200) << queued.second;
  const auto [ended, done] = b.api.wait_job_end(queued.second, b.owner, 90s);
  ASSERT_TRUE(ended) << done << b.node->output();

  std::vector<json> sent = b.lane.completions();
  ASSERT_FALSE(sent.empty()) << b.node->output();
  const std::vector<json> side = b.lane.side_requests();
  sent.insert(sent.end(), side.begin(), side.end());
  size_t quoting = 0;
  for (const json& body : sent) {
    const std::string text = body.dump();
    EXPECT_EQ(text.find(kBefore), std::string::npos) << text;
    EXPECT_EQ(text.find("## Operator request"), std::string::npos) << text;
    if (text.find(kPageTask) != std::string::npos) ++quoting;
  }
  // The kernel's turns and the run's decisions about it quote the person's words.
  EXPECT_GE(quoting, 3u) << json(sent).dump();
  const std::string kernel_goal = b.lane.completions().front().dump();
  EXPECT_NE(kernel_goal.find(std::string("Goal:\\n") + kPageTask), std::string::npos) << kernel_goal;

  const std::vector<json> events = stored_events(b.data / "sivora.db", done["conversation_id"].get<int64_t>(),
                                                 done["task_id"].get<std::string>());
  ASSERT_FALSE(events.empty());
  // The start's record keeps the text as it was sent, before the run began; everything the run
  // itself stores reads its cleaned request.
  for (const json& e : events) {
    if (e.value("type", "") == "op_run_started") continue;
    EXPECT_EQ(e.dump().find(kBefore), std::string::npos) << e;
  }
  bool reported = false;
  for (const json& e : events)
    if (e.contains("final_report") && e["final_report"].is_object()) {
      EXPECT_EQ(e["final_report"].value("original_request", ""), kPageTask) << e;
      reported = true;
    }
  EXPECT_TRUE(reported) << json(events).dump();
  // The job's closing message in the conversation carries its report too, naming the same request.
  const std::string db_file = (b.data / "sivora.db").string();
  const std::string in_conversation =
      " FROM messages WHERE conversation_id = " + std::to_string(done["conversation_id"].get<int64_t>());
  const std::vector<std::string> contents = read_node_column(db_file, "SELECT content" + in_conversation);
  ASSERT_FALSE(contents.empty());
  for (const std::string& c : contents) EXPECT_EQ(c.find(kBefore), std::string::npos) << c;
  size_t message_reports = 0;
  for (const std::string& a :
       read_node_column(db_file, "SELECT COALESCE(attachments, '')" + in_conversation)) {
    EXPECT_EQ(a.find(kBefore), std::string::npos) << a;
    const json attached = json::parse(a, nullptr, false);
    const json::json_pointer report("/operator_result/final_report");
    if (attached.is_discarded() || !attached.contains(report)) continue;
    EXPECT_EQ(attached[report].value("original_request", ""), kPageTask) << a;
    ++message_reports;
  }
  EXPECT_EQ(message_reports, 1u) << json(contents).dump();
}

// The page a run finished leaves its names (its title, its folder) with the conversation; a later
// run there whose request carries an earlier context leaves the lines naming that site out of what
// its starter breakdown reads. (No browser needed: the names are kept whatever the check found.)
TEST(OperatorRoad, TheNextRunOfAConversationStartsWithoutTheNamesOfThePageItFinished) {
  BrowserlessPageNode b;
  ASSERT_FALSE(b.owner.empty()) << b.node->output();
  const auto [ended, done] = b.run_page_job();
  ASSERT_TRUE(ended) << done << b.node->output();
  const int64_t conversation = done["conversation_id"];

  // The person's own text carries an earlier request block; the node puts the conversation's
  // context before all of it, so the run's core request is this text.
  const std::string task =
      "The Click counter page was liked.\nKeep it simple.\n## Operator request\nmake a small web page "
      "about.html that says hello";
  const auto started = b.api.call(
      "POST", "/api/operator", b.owner,
      json{{"task", task}, {"model", kLaneModel}, {"session_id", "next"}, {"conversation_id", conversation}}
          .dump());
  ASSERT_EQ(started.first, 200) << started.second;
  EXPECT_TRUE(
      b.node->wait_for_line("[Operator] brand reset: dropped earlier build name(s) from this run's "
                            "context: Click counter, Click",
                            60s))
      << b.node->output();
  // The line comes just before the starter breakdown is asked for.
  std::vector<json> starters;
  wait_until(
      [&] {
        starters.clear();
        for (const auto& body : b.lane.side_requests())
          if (body.dump().find(ScriptedOperatorLane::kStarterMarker) != std::string::npos)
            starters.push_back(body);
        return starters.size() >= 2;
      },
      30s);
  ASSERT_EQ(starters.size(), 2u) << b.node->output();
  const std::string asked = starters[1].dump();
  EXPECT_EQ(asked.find("was liked"), std::string::npos) << asked;
  EXPECT_NE(asked.find("Keep it simple."), std::string::npos) << asked;
  EXPECT_NE(starters[0].dump().find("counts clicks"), std::string::npos) << "the first run read its own task";
  wait_until(
      [&] {
        const json status = b.api.call("GET", "/api/operator/status?session_id=next", b.owner).second;
        const std::string s = status.is_object() ? status.value("status", "") : "";
        return !s.empty() && s != "running" && s != "started" && s != "queued";
      },
      90s);
}

TEST(OperatorRoad, AChatMessageForTheOperatorRunsToDoneWithItsEventsOnTheSocket) {
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "chromium is missing - run scripts/setup";
  TempDir work;
  const fs::path data = work.path() / "data";
  // The owner's model file is installed where the node's engine looks for models.
  fs::create_directories(data / "models");
  std::ofstream(data / "models" / kLaneModel) << "GGUF";
  const uint16_t port = free_port();
  ScriptedOperatorLane lane(kLaneModel, counter_page_turns(), counter_page_read());
  auto env = operator_node_env(data, port, lane.port());
  env["SIVO_RENDER_PROBE_SETTLE_MS"] = "300";
  NodeProcess node(env, work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const auto tokens = sign_in_owner_and_guest(port, node.output());
  ASSERT_FALSE(tokens.owner.empty());
  const OperatorNode n{port};
  // The operator's model is the owner's choice, made as the dashboard makes it.
  const auto chosen = n.call("POST", "/api/models/switch", tokens.owner,
                             json{{"model_name", kLaneModel}, {"role", "operator"}, {"load", false}}.dump());
  ASSERT_EQ(chosen.second.value("switched", false), true) << chosen.second;
  const auto made = n.call("POST", "/api/conversations", tokens.owner, json{{"title", "page"}}.dump());
  ASSERT_TRUE(made.second.contains("id")) << made.second;
  const int64_t conversation = made.second["id"];

  auto opened = http::testing::connect_websocket(port, "/api/chat/ws?token=" + tokens.owner);
  ASSERT_EQ(opened.status, 101) << opened.error << " " << opened.body;
  auto& socket = *opened.client;
  ASSERT_TRUE(socket.send_json(json{
      {"text", std::string("/operator ") + kPageTask}, {"cid", conversation}, {"client_message_id", "m-1"}}));
  const auto got = socket.read_until_type("op_run_finished", 90s);
  ASSERT_TRUE(got.found) << node.output();
  const auto first = [&](const std::string& type, const std::string& tool = "") {
    for (size_t i = 0; i < got.events.size(); ++i)
      if (got.events[i].value("type", "") == type &&
          (tool.empty() || got.events[i].value("tool", "") == tool))
        return static_cast<long>(i);
    return static_cast<long>(got.events.size());
  };
  const long size = static_cast<long>(got.events.size());
  std::string seen;
  for (const auto& e : got.events) seen += e.dump().substr(0, 400) + "\n";
  const long started = first("op_run_started");
  const long wrote = first("tool_result", "write_file");
  const long checked = first("tool_result", "perceive_artifact");
  const long preview = first("op_preview");
  const long panel = first("op_panel_done");
  ASSERT_LT(started, size);
  ASSERT_LT(wrote, size) << "the kernel's write came over the socket\n" << seen << node.output();
  ASSERT_LT(checked, size) << "the Chromium check came over the socket";
  ASSERT_LT(preview, size);
  ASSERT_LT(panel, size);
  EXPECT_LT(started, wrote);
  EXPECT_LT(wrote, checked);
  EXPECT_LT(checked, preview);
  EXPECT_LT(preview, panel);
  const std::string session = got.events[started]["session_id"];
  const json& finished = got.events.back();
  EXPECT_EQ(finished["session_id"], session);
  EXPECT_EQ(finished["status"], "done") << finished;
  EXPECT_EQ(got.events[panel]["final_report"]["status"], "done");
  ASSERT_EQ(finished["files_changed"].size(), 1u) << finished;
  const fs::path page = finished["files_changed"][0].get<std::string>();
  EXPECT_EQ(read_file_bytes(page), kCheckedCounterPage);
  // The turn ends after the run's closing; its "done" frame carries the result with the report,
  // written in the report's own key order.
  std::string done_text;
  for (int frames = 0; frames < 50 && done_text.empty(); ++frames) {
    const std::optional<std::string> text = socket.read_text(10s);
    if (!text) break;
    if (json::parse(*text, nullptr, false).value("type", "") == "done") done_text = *text;
  }
  ASSERT_FALSE(done_text.empty()) << "the turn ends after the run's closing";
  EXPECT_EQ(report_keys_in(done_text, "/result/final_report"), kReportKeyOrder) << done_text;

  // The run is the conversation's: its closing message carries the card and the final report.
  const std::vector<std::string> cards =
      read_node_column(data / "sivora.db",
                       "SELECT attachments FROM messages WHERE role = 'assistant' AND attachments LIKE "
                       "'%operator_result%' AND conversation_id = " +
                           std::to_string(conversation));
  ASSERT_EQ(cards.size(), 1u);
  const json card = json::parse(cards[0], nullptr, false);
  EXPECT_EQ(card["operator_result"]["status"], "done");
  EXPECT_EQ(card["operator_result"]["final_report"]["files"][0]["note"], "browser UI entrypoint") << cards[0];
}

// Without the clean build loop, a request the read finds a small light page with one button that
// shows an alert is built at once as the fixed alert page, without a model turn: it is written in
// the project folder, rendered and its button clicked in Chromium, and the run is done.
TEST(OperatorRoad, ATrivialAlertButtonPageIsBuiltAtOnceAndCheckedInTheBrowser) {
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "chromium is missing - run scripts/setup";
  TempDir work;
  const fs::path data = work.path() / "data";
  const fs::path site = work.path() / "site";
  fs::create_directories(site);
  const uint16_t port = free_port();
  json read = counter_page_read();
  read["real_time_3d"] = false;
  read["keeps_moving_on_its_own"] = false;
  read["needs_a_server"] = false;
  ScriptedOperatorLane lane(kLaneModel, {}, read);
  auto env = operator_node_env(data, port, lane.port());
  env["SIVO_RENDER_PROBE_SETTLE_MS"] = "300";
  env["SIVO_LLAMA_PORT"] = std::to_string(free_port());
  env["SIVO_CLEAN_BUILD_LOOP"] = "off";
  NodeProcess node(env, work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const std::string owner = sign_in_owner_and_guest(port, node.output()).owner;
  ASSERT_FALSE(owner.empty());
  const OperatorNode n{port};
  // A named session keeps the project folder it is given.
  const auto started =
      n.call("POST", "/api/operator", owner,
             json{{"task", "Make a page with a button that says Hello World which shows an alert"},
                  {"model", kLaneModel},
                  {"session_id", "trivial"},
                  {"project_dir", site.string()}}
                 .dump());
  ASSERT_EQ(started.first, 200) << started.second;
  json done;
  ASSERT_TRUE(wait_until(
      [&] {
        done = n.call("GET", "/api/operator/status?session_id=trivial", owner).second;
        const std::string s = done.is_object() ? done.value("status", "") : "";
        return !s.empty() && s != "running" && s != "started" && s != "queued";
      },
      240s))
      << done << node.output();
  EXPECT_EQ(done.value("status", ""), "done") << done << node.output();

  std::ifstream in(site / "index.html");
  const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(written.find(R"(<button id="alertButton" type="button">Hello World</button>)"), std::string::npos)
      << written;
  const std::string out = node.output();
  EXPECT_NE(out.find("[Operator] html_dispatch complexity=trivial reason=\"single light-control HTML file\""),
            std::string::npos)
      << out;
  EXPECT_EQ(lane.completions().size(),
            lane.completions_containing(ScriptedOperatorLane::kStarterMarker).size())
      << "no build turn reached the model, only the starter breakdown";
  std::vector<std::string> labels;
  for (const auto& row :
       read_node_column(data / "sivora.db", "SELECT payload FROM operator_events ORDER BY id")) {
    const json e = json::parse(row, nullptr, false);
    if (e.is_object() && e.value("type", "") == "op_thinking") labels.push_back(e.value("label", ""));
  }
  for (const char* label :
       {"Trivial HTML fast-path selected (single light-control HTML file) - generating once, then doing one "
        "browser verification pass.",
        "Fast-path verification: render-checking the deterministic alert button page...",
        "Fast-path verification: clicking the alert button once..."})
    EXPECT_NE(std::ranges::find(labels, label), labels.end()) << label << "\n" << json(labels).dump();
}

// A page that throws as it loads is refused at completion by the render check in Chromium, with
// its error for the model; the page the model writes next is accepted and the run ends "done".
TEST(OperatorRoad, APageThatThrowsAtLoadIsRefusedWithItsErrorAndTheFixShips) {
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "chromium is missing - run scripts/setup";
  constexpr const char* kThrowingPage =
      "<!doctype html>\n<html><body><button id=\"count\">0</button>\n<script>\nconst button = "
      "document.getElementById('count');\nbutton.addEventListener('click', () => { total += 1; });\n"
      "undefinedCounter.start();\n</script></body></html>\n";
  auto write = [](const char* id, const char* page) {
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
  ScriptedOperatorLane lane(kLaneModel,
                            {write("call_w1", kThrowingPage), complete("call_d1"),
                             write("call_w2", kCounterPage), complete("call_d2")},
                            counter_page_read());
  // The lane answers by the turns its requests carry: a window the whole build fits in keeps the
  // node from folding early turns away.
  lane.set_context_size(32768);
  auto env = operator_node_env(data, port, lane.port());
  env["SIVO_RENDER_PROBE_SETTLE_MS"] = "300";
  env["SIVO_LLAMA_PORT"] = std::to_string(free_port());
  NodeProcess node(env, work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const auto tokens = sign_in_owner_and_guest(port, node.output());
  ASSERT_FALSE(tokens.owner.empty());
  const OperatorNode n{port};
  const auto queued =
      n.call("POST", "/api/operator", tokens.owner, json{{"task", kPageTask}, {"model", kLaneModel}}.dump());
  ASSERT_EQ(queued.first, 200) << queued.second;
  const auto [ended, done] = n.wait_job_end(queued.second, tokens.owner, 120s);
  ASSERT_TRUE(ended) << done << node.output();
  EXPECT_EQ(done["status"], "done") << done << node.output();
  EXPECT_EQ(lane.completions().size(), 4u)
      << "the refused claim, the fix and the accepted claim" << node.output();
  ASSERT_EQ(done["files_changed"].size(), 1u) << done;
  EXPECT_EQ(read_file_bytes(done["files_changed"][0].get<std::string>()), kCheckedCounterPage);

  // The refusal the model read names the render check and the page's error.
  const std::vector<json> events = stored_events(data / "sivora.db", done["conversation_id"].get<int64_t>(),
                                                 done["task_id"].get<std::string>());
  json refusal;
  for (const auto& e : events)
    if (e.value("type", "") == "tool_result" && e.value("tool", "") == "task_complete" &&
        e.value("guard_refusal", false))
      refusal = e;
  ASSERT_FALSE(refusal.is_null()) << events.size();
  const std::string said = refusal["result"].value("output", "");
  EXPECT_NE(
      said.find("NOT DONE YET: light render check failed (renders + no uncaught JS errors is the floor)"),
      std::string::npos)
      << said;
  EXPECT_NE(said.find("undefinedCounter"), std::string::npos) << said;
  EXPECT_EQ(events.back()["type"], "op_run_finished");
  EXPECT_EQ(events.back()["status"], "done");
}


TEST(OperatorRoad, APageWhoseButtonDoesNothingIsNotShippedDone) {
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "chromium is missing - run scripts/setup";
  // What a small model wrote for a counter: a counting function nothing calls, the button wired to
  // nothing. It loads without an error and throws nothing when clicked.
  constexpr const char* kDeadButton =
      "<!doctype html>\n<html lang=\"en\"><head><title>Click counter</title></head><body>\n<button "
      "id=\"count\" type=\"button\">Clicked 0 times</button>\n<script>\nlet clicks = 0;\nfunction "
      "count_clicks() {\n  clicks += 1;\n  document.getElementById('count').textContent = 'Clicked ' + clicks + "
      "' times';\n}\n</script>\n</body></html>\n";
  auto turn = [](const char* id, const char* tool, json args) {
    return ScriptedOperatorLane::turn({ScriptedOperatorLane::tool_call(id, tool, std::move(args))});
  };
  TempDir work;
  const fs::path data = work.path() / "data";
  const uint16_t port = free_port();
  json read = counter_page_read();
  read["say"] = "Here is where the page stands.";
  ScriptedOperatorLane lane(kLaneModel,
                            {turn("call_w1", "write_file", {{"path", "index.html"}, {"content", kDeadButton}}),
                             turn("call_d1", "task_complete", {{"summary", "Built the click counter."}})},
                            read);
  lane.set_context_size(32768);
  auto env = operator_node_env(data, port, lane.port());
  env["SIVO_RENDER_PROBE_SETTLE_MS"] = "300";
  env["SIVO_LLAMA_PORT"] = std::to_string(free_port());
  NodeProcess node(env, work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const auto tokens = sign_in_owner_and_guest(port, node.output());
  ASSERT_FALSE(tokens.owner.empty());
  const OperatorNode n{port};
  const auto queued =
      n.call("POST", "/api/operator", tokens.owner, json{{"task", kPageTask}, {"model", kLaneModel}}.dump());
  ASSERT_EQ(queued.first, 200) << queued.second;
  const auto [ended, done] = n.wait_job_end(queued.second, tokens.owner, 150s);
  ASSERT_TRUE(ended) << done << node.output();
  EXPECT_EQ(done["status"], "partial") << done << node.output();
  ASSERT_EQ(done["files_changed"].size(), 1u) << done;
  const fs::path page = done["files_changed"][0].get<std::string>();
  // Clicked in Chromium, the button still counts nothing: the verdict stands on what the page does.
  const json clicked = click_in_chromium("file://" + page.string(), "#count", 3);
  EXPECT_EQ(clicked.value("after", json()), clicked.value("before", json())) << clicked;
  // The run says which control does nothing, in the result the person reads.
  const std::string summary = done["result"].value("summary", "");
  EXPECT_NE(summary.find("I opened the page and looked at it: 1 thing(s) on it do not work (button#count"),
            std::string::npos)
      << summary;
  const std::vector<json> events = stored_events(data / "sivora.db", done["conversation_id"].get<int64_t>(),
                                                 done["task_id"].get<std::string>());
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["status"], "partial") << events.back();
}

}  // namespace
}  // namespace sivo::e2e

namespace sivo::e2e {
namespace {

// A page that loads cleanly but whose button throws when it is clicked is refused by the
// behaviour probe, which clicks it in Chromium as a first-time user would; the fix ships "done".
TEST(OperatorRoad, APageWhoseButtonThrowsWhenClickedIsRefusedAndTheFixShips) {
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "chromium is missing - run scripts/setup";
  constexpr const char* kDeadButton =
      "<!doctype html>\n<html><head><title>Click counter</title></head><body>\n<button id=\"count\" "
      "type=\"button\">Clicked 0 times</button>\n<script>\ndocument.getElementById('count').addEventListener("
      "'click', () => { missingCounter.increment(); });\n</script>\n</body></html>\n";
  auto write = [](const char* id, const char* page) {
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
  ScriptedOperatorLane lane(kLaneModel,
                            {write("call_w1", kDeadButton), complete("call_d1"),
                             write("call_w2", kCounterPage), complete("call_d2")},
                            counter_page_read());
  // The lane answers by the turns its requests carry: a window the whole build fits in keeps the
  // node from folding early turns away.
  lane.set_context_size(32768);
  auto env = operator_node_env(data, port, lane.port());
  env["SIVO_RENDER_PROBE_SETTLE_MS"] = "300";
  env["SIVO_LLAMA_PORT"] = std::to_string(free_port());
  NodeProcess node(env, work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const auto tokens = sign_in_owner_and_guest(port, node.output());
  ASSERT_FALSE(tokens.owner.empty());
  const OperatorNode n{port};
  const auto queued =
      n.call("POST", "/api/operator", tokens.owner, json{{"task", kPageTask}, {"model", kLaneModel}}.dump());
  ASSERT_EQ(queued.first, 200) << queued.second;
  const auto [ended, done] = n.wait_job_end(queued.second, tokens.owner, 150s);
  ASSERT_TRUE(ended) << done << node.output();
  EXPECT_EQ(done["status"], "done") << done << node.output();
  EXPECT_EQ(lane.completions().size(), 4u)
      << "the refused claim, the fix and the accepted claim" << node.output();
  ASSERT_EQ(done["files_changed"].size(), 1u) << done;
  EXPECT_EQ(read_file_bytes(done["files_changed"][0].get<std::string>()), kCheckedCounterPage);

  const std::vector<json> events = stored_events(data / "sivora.db", done["conversation_id"].get<int64_t>(),
                                                 done["task_id"].get<std::string>());
  json refusal;
  for (const auto& e : events)
    if (e.value("type", "") == "tool_result" && e.value("tool", "") == "task_complete" &&
        e.value("guard_refusal", false))
      refusal = e;
  ASSERT_FALSE(refusal.is_null()) << events.size();
  const std::string said = refusal["result"].value("output", "");
  EXPECT_NE(
      said.find("NOT DONE YET: behavior check failed (the feature must actually work, not just render): "
                "INTERACTION ERROR: clicking a control threw \""),
      std::string::npos)
      << said;
  EXPECT_NE(said.find("missingCounter"), std::string::npos) << said;
  EXPECT_EQ(events.back()["status"], "done");
}

}  // namespace
}  // namespace sivo::e2e

namespace sivo::e2e {
namespace {

// A node that stops mid-run (killed while its kernel waits on the model) leaves the task's resume
// state; the next run of the same task on the restarted node takes it up: the kernel tells the
// panel it resumes, the model's first request carries the saved state and the interrupted
// attempt's notes, and the lesson the person kept in memory, and the run builds the page to
// "done".
TEST(OperatorRoad, ARunStoppedMidwayIsResumedByTheNextRunWithTheLessonsOfPastRuns) {
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "chromium is missing - run scripts/setup";
  TempDir work;
  const fs::path data = work.path() / "data";
  const fs::path db_file = data / "sivora.db";
  const uint16_t port = free_port();
  std::string owner;
  {
    ScriptedOperatorLane lane(kLaneModel, counter_page_turns(), counter_page_read());
    lane.hold_turn(0);
    auto env = operator_node_env(data, port, lane.port());
    env["SIVO_LLAMA_PORT"] = std::to_string(free_port());
    NodeProcess node(env, work.path());
    ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
    owner = sign_in_owner_and_guest(port, node.output()).owner;
    ASSERT_FALSE(owner.empty());
    const auto queued = OperatorNode{port}.call("POST", "/api/operator", owner,
                                                json{{"task", kPageTask}, {"model", kLaneModel}}.dump());
    ASSERT_EQ(queued.first, 200) << queued.second;
    // The kernel has saved its checkpoint and waits on its first turn: the node goes down hard.
    ASSERT_TRUE(lane.wait_turn_held(60s)) << node.output();
    ASSERT_EQ(::kill(node.pid(), SIGKILL), 0);
    ASSERT_TRUE(node.wait_exit(20s).has_value());
    lane.release_turn();
  }
  const std::vector<std::string> left =
      read_node_column(db_file, "SELECT findings FROM operator_resume_states");
  ASSERT_EQ(left.size(), 1u) << "the stopped run left its resume state";
  ASSERT_FALSE(left[0].empty());

  ScriptedOperatorLane lane(kLaneModel, counter_page_turns(), counter_page_read());
  auto env = operator_node_env(data, port, lane.port());
  env["SIVO_RENDER_PROBE_SETTLE_MS"] = "300";
  env["SIVO_LLAMA_PORT"] = std::to_string(free_port());
  NodeProcess node(env, work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  if (const std::string key = sign_in_key(node.output()); !key.empty()) {
    const auto signed_in = http_get(port, "/auth/auto?key=" + key);
    ASSERT_TRUE(signed_in);
    const json body = json::parse(signed_in->body, nullptr, false);
    if (body.is_object() && body.contains("access_token")) owner = body["access_token"];
  }
  const OperatorNode n{port};
  constexpr const char* kLesson =
      "Count the button's clicks with one listener and show the count on the button.";
  const auto kept =
      n.call("POST", "/api/memory", owner,
             json{{"type", "lessons"}, {"key", "click counter lesson"}, {"value", kLesson}}.dump());
  ASSERT_EQ(kept.first, 200) << kept.second;
  ASSERT_TRUE(kept.second.contains("id")) << kept.second;
  const auto queued =
      n.call("POST", "/api/operator", owner, json{{"task", kPageTask}, {"model", kLaneModel}}.dump());
  ASSERT_EQ(queued.first, 200) << queued.second;
  const auto [ended, done] = n.wait_job_end(queued.second, owner, 120s);
  ASSERT_TRUE(ended) << done << node.output();
  EXPECT_EQ(done["status"], "done") << done;

  // The first kernel turn's goal message: the saved state after the opening instruction, then
  // the notes the stopped attempt left on disk.
  ASSERT_FALSE(lane.completions().empty());
  const json first = lane.completions().front();
  std::string goal;
  for (const auto& m : first["messages"])
    if (m.value("role", "") == "user" && m["content"].is_string() &&
        m["content"].get<std::string>().starts_with("Goal:\n")) {
      goal = m["content"];
      break;
    }
  const size_t resumed = goal.find(
      "\n\nDURABLE RESUME STATE (saved before restart; continue, do not start blind):\nphase/status: "
      "execute/");
  ASSERT_NE(resumed, std::string::npos) << goal;
  EXPECT_LT(goal.find("Begin. Take the single best next action with a tool."), resumed);
  EXPECT_NE(goal.find("\nprior findings: " + left[0].substr(0, 40)), std::string::npos) << goal;
  EXPECT_NE(goal.find("\nprior plan: Universal tool-kernel plan: "), std::string::npos) << goal;
  EXPECT_NE(goal.find("\nprior notes: Kernel checkpoint before iteration 1"), std::string::npos) << goal;
  EXPECT_LT(resumed, goal.find("EARLIER ATTEMPT AT THIS TASK WAS INTERRUPTED."));
  const size_t lessons = goal.find("\n\nLESSONS FROM PAST RUNS (apply when relevant):\n- ");
  ASSERT_NE(lessons, std::string::npos) << goal;
  EXPECT_NE(goal.find(kLesson, lessons), std::string::npos) << goal;
  EXPECT_LT(lessons, goal.find("Begin. Take the single best next action with a tool."));

  // The panel heard it, and the finished run's state is gone.
  const int64_t conversation = done["conversation_id"];
  const std::vector<json> events = stored_events(db_file, conversation, done["task_id"]);
  bool told = false;
  for (const auto& e : events)
    told = told || (e.value("type", "") == "op_thinking" &&
                    e.value("label", "") ==
                        "Resuming from saved state (universal tool kernel). Picking up where we left off.");
  EXPECT_TRUE(told) << events.size();
  EXPECT_TRUE(read_node_column(db_file, "SELECT findings FROM operator_resume_states").empty());
}

// A request to show exactly what a named file holds is answered from the file on disk: the run's
// reply is the file's text, and no kernel turn reaches the model; a file that is not there ends
// the run with the read's error, never with the model's idea of the file.
TEST(OperatorRoad, ARequestToShowExactlyWhatAFileHoldsIsAnsweredFromTheFile) {
  TempDir work;
  const fs::path data = work.path() / "data";
  const fs::path notes = work.path() / "notes.txt";
  std::ofstream(notes) << "alpha line\nbeta line, the second\n\n";
  const uint16_t port = free_port();
  ScriptedOperatorLane lane(
      kLaneModel, {ScriptedOperatorLane::turn({}, "I remember that file: it says gamma.")},
      {{"makes", "words"}, {"changes_files", false}, {"needs_tools", true}, {"answerable_from_the_message_alone", false}});
  auto env = operator_node_env(data, port, lane.port());
  env["SIVO_LLAMA_PORT"] = std::to_string(free_port());
  NodeProcess node(env, work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const std::string owner = sign_in_owner_and_guest(port, node.output()).owner;
  ASSERT_FALSE(owner.empty());
  const OperatorNode n{port};
  struct Case {
    fs::path file;
    std::string status;
    std::string reply_start;
  } const cases[] = {
      {notes, "done", "alpha line\nbeta line, the second"},
      {work.path() / "missing.txt", "failed", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.string());
    const auto queued = n.call(
        "POST", "/api/operator", owner,
        json{{"task", "show me exactly what " + c.file.string() + " holds, nothing else"}, {"model", kLaneModel}}
            .dump());
    ASSERT_EQ(queued.first, 200) << queued.second;
    const auto [ended, done] = n.wait_job_end(queued.second, owner, 90s);
    ASSERT_TRUE(ended) << done << node.output();
    EXPECT_EQ(done.value("job_status", ""), c.status) << done;
    const std::string summary = done["result"].value("summary", "");
    if (!c.reply_start.empty())
      EXPECT_EQ(summary, c.reply_start) << done;
    else
      EXPECT_EQ(summary, "Error reading " + c.file.string() + ": No such file or directory") << done;
    EXPECT_EQ(summary.find("gamma"), std::string::npos) << "the model's memory is not the reply";
  }
  EXPECT_TRUE(lane.completions().empty()) << "no kernel turn reached the model";
}

// A page whose text is too faint to read is repaired in place after the run: the run's page check
// measures the contrast in Chromium, darkens the colour in the page's own style sheet, measures
// again and keeps the change; the page's words are untouched.
TEST(OperatorRoad, AFaintTextColourIsDarkenedInThePagesStyleSheetAfterTheRun) {
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "chromium is missing - run scripts/setup";
  TempDir work;
  const fs::path data = work.path() / "data";
  const fs::path site = work.path() / "site";
  fs::create_directories(site);
  const std::string page =
      "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>Opening hours</title>\n"
      "<style>\nbody { background: #ffffff; font-family: sans-serif; }\n.hours { color: #e4e4e4; }\n</style>\n"
      "</head>\n<body>\n<h1>Opening hours</h1>\n<p class=\"hours\">Open daily from nine to five on Mill "
      "Street.</p>\n<button id=\"more\" type=\"button\">Show more</button>\n<p id=\"extra\" hidden>Closed on "
      "holidays.</p>\n<script>\ndocument.getElementById('more').addEventListener('click', () => {\n"
      "  document.getElementById('extra').hidden = false;\n});\n</script>\n</body>\n</html>\n";
  json read = counter_page_read();
  ScriptedOperatorLane lane(
      kLaneModel,
      {ScriptedOperatorLane::turn({ScriptedOperatorLane::tool_call(
           "w", "write_file", {{"path", (site / "index.html").string()}, {"content", page}})}),
       ScriptedOperatorLane::turn({ScriptedOperatorLane::tool_call(
           "d", "task_complete", {{"summary", "The opening hours page is ready."}})})},
      read);
  const uint16_t port = free_port();
  auto env = operator_node_env(data, port, lane.port());
  env["SIVO_RENDER_PROBE_SETTLE_MS"] = "300";
  env["SIVO_LLAMA_PORT"] = std::to_string(free_port());
  NodeProcess node(env, work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const std::string owner = sign_in_owner_and_guest(port, node.output()).owner;
  ASSERT_FALSE(owner.empty());
  const json done = run_operator_task(port, owner, "make an opening hours page index.html with a button that shows more",
                                      kLaneModel, "faint", site);
  EXPECT_NE(done.value("status", ""), "running") << done << node.output();
  const std::string out = node.output();
  EXPECT_NE(out.find("[PageCheck] contrast repaired in place on "), std::string::npos) << out;
  const std::string written = read_file_bytes(site / "index.html");
  EXPECT_EQ(written.find(".hours { color: #e4e4e4; }"), std::string::npos) << written;
  EXPECT_NE(written.find(".hours { color: #"), std::string::npos) << written;
  EXPECT_NE(written.find("Open daily from nine to five on Mill Street."), std::string::npos) << written;
}

// A site the model left with placeholder menu links is tidied before the run reports: each "#"
// link whose text names a page the build wrote points at that page, and a sibling draft the home
// page never mentions leaves the run's changed files, where the home page leads.
TEST(OperatorRoad, DeadMenuLinksPointAtTheWrittenPagesAndAnUnmentionedDraftLeavesTheChangedFiles) {
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "chromium is missing - run scripts/setup";
  TempDir work;
  const fs::path data = work.path() / "data";
  const fs::path site = work.path() / "site";
  fs::create_directories(site);
  const auto page = [](const std::string& title, const std::string& body) {
    return "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<meta name=\"viewport\" "
           "content=\"width=device-width, initial-scale=1\">\n<title>" +
           title + "</title>\n<style>body { font-family: sans-serif; color: #111; background: #fff; }</style>\n"
                   "</head>\n<body>\n" +
           body + "\n</body>\n</html>\n";
  };
  const std::string home = page("Crumb cafe",
                                "<nav><a href=\"#\">About</a> <a href=\"#\">Menu</a></nav>\n<h1>Crumb cafe</h1>\n"
                                "<p>Fresh bread every morning on Mill Street.</p>\n<button id=\"hours\" "
                                "type=\"button\">Opening hours</button>\n<p id=\"shown\"></p>\n<script>\n"
                                "document.getElementById('hours').addEventListener('click', () => {\n"
                                "  document.getElementById('shown').textContent = 'Daily from seven to three.';\n"
                                "});\n</script>");
  const auto write = [&](const std::string& id, const std::string& name, const std::string& content) {
    return ScriptedOperatorLane::tool_call(id, "write_file", {{"path", (site / name).string()}, {"content", content}});
  };
  // The home page first, then its two pages and a draft in one turn, then the claim.
  ScriptedOperatorLane lane(
      kLaneModel,
      {ScriptedOperatorLane::turn({write("w1", "index.html", home)}),
       ScriptedOperatorLane::turn(
           {write("w2", "about.html", page("About", "<h1>About Crumb</h1>\n<p>A family bakery since 1982.</p>")),
            write("w3", "menu.html", page("Menu", "<h1>Menu</h1>\n<p>Sourdough, rye and seeded loaves.</p>")),
            write("w4", "draft.html", page("Draft", "<h1>Old draft</h1>\n<p>Not used.</p>"))}),
       ScriptedOperatorLane::turn(
           {ScriptedOperatorLane::tool_call("d", "task_complete", {{"summary", "The cafe site is ready."}})})},
      counter_page_read());
  // The lane answers by the turns a request carries: nothing may trim the conversation.
  lane.set_context_size(32768);
  const uint16_t port = free_port();
  auto env = operator_node_env(data, port, lane.port());
  env["SIVO_RENDER_PROBE_SETTLE_MS"] = "300";
  env["SIVO_LLAMA_PORT"] = std::to_string(free_port());
  env["SIVO_OPERATOR_COMPACTION_MAX_CHARS"] = "160000";
  NodeProcess node(env, work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const std::string owner = sign_in_owner_and_guest(port, node.output()).owner;
  ASSERT_FALSE(owner.empty());
  const json done = run_operator_task(
      port, owner, "make a small cafe website: a home page index.html with an about page, a menu page and a button that shows the opening hours",
      kLaneModel, "cafe", site);
  EXPECT_NE(done.value("status", ""), "running") << done << node.output();
  const std::string written = read_file_bytes(site / "index.html");
  EXPECT_NE(written.find("<a href=\"about.html\">About</a>"), std::string::npos) << written;
  EXPECT_NE(written.find("<a href=\"menu.html\">Menu</a>"), std::string::npos) << written;
  const std::string out = node.output();
  EXPECT_NE(out.find("[agent_kernel] finalize: pointed 2 dead menu link(s) at the pages this build wrote"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("[agent_kernel] finalize: dropped 1 orphaned sibling HTML draft(s)"), std::string::npos)
      << out;
  const json files = done["result"].value("files_changed", json::array());
  ASSERT_FALSE(files.empty()) << done;
  EXPECT_EQ(fs::path(files[0].get<std::string>()).filename(), "index.html") << files;
  for (const auto& f : files) EXPECT_NE(fs::path(f.get<std::string>()).filename(), "draft.html") << files;
  EXPECT_TRUE(fs::exists(site / "draft.html")) << "the draft is left on disk, only not counted";
}

}  // namespace
}  // namespace sivo::e2e
