// Swarm jobs and workflows through the built binary: role pipelines and fan-out workflows run on
// the device's chosen model (an OpenAI-wire stand-in provider that keeps every prompt, fails the
// tester of a marked goal and holds a marked branch), followed by their event feed's cursor, kept
// across a restart, cancelled, and kept to their account.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/testing/stub_http_server.h"
#include "node_harness.h"
#include "operator_node.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// The stand-in model: keeps each request's system and user text; the tester of a goal holding
// "FAILTEST" gets a 500, a user text holding "HANG" is held open (until the node closes it, noted),
// one holding "SLOW" is answered after 3 s, anything else at once, "answer <n>" by request number.
class RoleModel {
 public:
  RoleModel()
      : server_([this](const testing::StubRequest& r, testing::StubConnection& c) {
          const json body = json::parse(r.body, nullptr, false);
          std::string system, user;
          if (body.is_object() && body.contains("messages") && body["messages"].size() >= 2) {
            system = body["messages"][0].value("content", "");
            user = body["messages"][1].value("content", "");
          }
          size_t n = 0;
          {
            std::lock_guard lock(mutex_);
            prompts_.emplace_back(system, user);
            n = prompts_.size();
          }
          if (user.find("HANG") != std::string::npos) {
            c.send_head(200, "application/json");
            for (int i = 0; i < 600 && c.send(" "); ++i) std::this_thread::sleep_for(100ms);
            held_closed_ = true;
            return;
          }
          if (user.find("SLOW") != std::string::npos) {
            std::this_thread::sleep_for(3s);  // long enough to be cancelled meanwhile
            slow_answered_ = true;
          }
          if (user.find("FAILTEST") != std::string::npos && system.find("QA engineer") != std::string::npos) {
            c.send_response(500, "text/plain", std::string(1000, 'e'));
            return;
          }
          c.send_response(
              200, "application/json",
              json{{"choices",
                    {{{"message", {{"role", "assistant"}, {"content", "answer " + std::to_string(n)}}},
                      {"finish_reason", "stop"}}}}}
                  .dump());
        }) {}
  uint16_t port() const { return server_.port(); }
  std::vector<std::pair<std::string, std::string>> prompts() const {
    std::lock_guard lock(mutex_);
    return prompts_;
  }
  bool held_closed() const { return held_closed_; }
  bool slow_answered() const { return slow_answered_; }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> prompts_;
  std::atomic<bool> held_closed_{false};
  std::atomic<bool> slow_answered_{false};
  testing::StubHttpServer server_;  // last: it stops before the members its handler uses
};

// Polls the event feed from the start, page by page, until the job has ended and nothing is left.
json follow_feed(const OperatorNode& n, const std::string& token, int64_t id, std::chrono::seconds limit) {
  json events = json::array();
  uint64_t after = 0;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    const auto page = n.call(
        "GET", "/api/swarm/jobs/" + std::to_string(id) + "/events?limit=2&after_seq=" + std::to_string(after),
        token);
    if (page.first != 200) return json{{"error", page.second}};
    for (const auto& e : page.second["events"]) events.push_back(e);
    after = page.second["last_seq"].get<uint64_t>();
    if (page.second["terminal_seq"].is_number() && !page.second["has_more"].get<bool>())
      return json{{"events", events}, {"last", page.second}};
    if (!page.second["has_more"].get<bool>()) std::this_thread::sleep_for(200ms);
  }
  return json{{"error", "timed out"}, {"events", events}};
}

std::map<std::string, std::string> node_env(const fs::path& data, uint16_t port) {
  return headless_node_env(data, port, free_port(),
                           {{"SIVO_WORKFLOW_LLM_TIMEOUT_SECS", "5"},
                            {"SIVO_PROFILE_DIR", (data.parent_path() / "home").string()},
                            {"SIVO_DECISION_LANE_PORT", std::to_string(free_port())},
                            {"SIVO_TAGGER_PORT", std::to_string(free_port())}});
}

TEST(SwarmJobsNode, PipelinesAndWorkflowsRunOnTheChosenModelForTheirAccount) {
  TempDir work;
  const fs::path data = work.path() / "data";
  const uint16_t port = free_port();
  RoleModel model;
  const OperatorNode n{port};
  int64_t research = 0, hung = 0;
  {
    NodeProcess node(node_env(data, port), work.path());
    ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
    const auto tokens = sign_in_owner_and_guest(port, node.output());
    ASSERT_FALSE(tokens.owner.empty());
    ASSERT_FALSE(tokens.guest.empty());
    ASSERT_EQ(n.call("POST", "/api/providers", tokens.owner, stand_in_provider_body(model.port(), "sk-swarm"))
                  .first,
              200);
    ASSERT_EQ(
        n.call("POST", "/api/settings", tokens.owner, json{{"active_model", "standin/m1"}}.dump()).first,
        200);

    // No credential: refused.
    EXPECT_EQ(http_send(port, "POST", "/swarm/jobs", {{"Content-Type", "application/json"}},
                        json{{"goal", "x"}}.dump(), 10s)
                  ->status,
              401);
    EXPECT_EQ(n.call("POST", "/swarm/jobs", tokens.owner, json{{"goal", ""}}.dump()).second,
              (json{{"error", "goal is required"}}));
    EXPECT_EQ(
        n.call("POST", "/swarm/jobs", tokens.owner, json{{"goal", "x"}, {"pipeline", "Quick_Code"}}.dump())
            .second.value("error", ""),
        "unknown pipeline: Quick_Code");

    // A research job: both roles start and finish, each prompted with its role and the goal.
    const auto made = n.call("POST", "/swarm/jobs", tokens.owner,
                             json{{"goal", "compare two sorting methods"}, {"pipeline", "research"}}.dump());
    ASSERT_EQ(made.second.value("status", ""), "queued") << made.second;
    research = made.second["id"].get<int64_t>();
    const json followed = follow_feed(n, tokens.owner, research, 60s);
    ASSERT_FALSE(followed.contains("error")) << followed << node.output();
    std::vector<std::string> seen;
    for (const auto& e : followed["events"])
      seen.push_back(e["payload"]["agent"].get<std::string>() + ":" +
                     e["payload"]["type"].get<std::string>());
    EXPECT_EQ(seen, (std::vector<std::string>{"researcher:swarm_step", "researcher:swarm_agent_done",
                                              "summarizer:swarm_step", "summarizer:swarm_agent_done"}));
    EXPECT_EQ(followed["last"]["terminal_seq"], 4);
    EXPECT_EQ(followed["last"]["status"], "done");
    const auto prompts = model.prompts();
    ASSERT_EQ(prompts.size(), 2u);
    EXPECT_NE(prompts[0].first.find("You are a research analyst."), std::string::npos);
    EXPECT_NE(prompts[1].first.find("You are a summarizer."), std::string::npos);
    for (const auto& [system, user] : prompts) {
      EXPECT_NE(system.find("Goal: compare two sorting methods"), std::string::npos);
      EXPECT_EQ(user, "compare two sorting methods");
    }
    EXPECT_EQ(
        n.call("GET", "/api/swarm/jobs/" + std::to_string(research), tokens.owner).second["current_step"], 1);

    // A failing tester ends a code project at step 2, with no reviewer.
    const int64_t failing = n.call("POST", "/swarm/jobs", tokens.owner,
                                   json{{"goal", "FAILTEST a counter"}, {"pipeline", "code_project"}}.dump())
                                .second["id"]
                                .get<int64_t>();
    const json failed = follow_feed(n, tokens.owner, failing, 90s);
    ASSERT_FALSE(failed.contains("error")) << failed << node.output();
    EXPECT_EQ(failed["last"]["status"], "failed");
    const json job = n.call("GET", "/api/swarm/jobs/" + std::to_string(failing), tokens.owner).second;
    EXPECT_EQ(job["current_step"], 2);
    ASSERT_EQ(job["events"].size(), 6u) << job;
    EXPECT_EQ(job["events"][5]["agent"], "tester");
    EXPECT_EQ(job["events"][5]["event_type"], "error");
    EXPECT_TRUE(job["events"][5]["data"].get<std::string>().starts_with("Provider standin")) << job;

    // A workflow: three default branches and a synthesis; a hung branch is cut off and closed.
    EXPECT_EQ(n.call("POST", "/api/workflow", tokens.guest, json{{"task", "x"}}.dump()).first, 401);
    EXPECT_EQ(n.call("POST", "/api/workflow", tokens.owner, json{{"task", "  "}}.dump()).second,
              (json{{"error", "task is required"}}));
    for (const char* pattern : {"", "map_reduce"})
      EXPECT_EQ(
          n.call("POST", "/api/workflow", tokens.owner, json{{"pattern", pattern}, {"task", "x"}}.dump())
              .second,
          (json{{"error", "unsupported workflow pattern"}, {"supported", {"fan_out_synthesize"}}}))
          << pattern;
    EXPECT_EQ(
        n.call(
             "POST", "/api/workflow", tokens.owner,
             json{{"pattern", "fan_out_synthesize"}, {"task", "x"}, {"branches", {{{"prompt", "a"}}}}}.dump())
            .second,
        (json{{"error", "workflow requires at least two branches"}}));
    const auto started =
        n.call("POST", "/api/workflow", tokens.owner,
               json{{"goal", "review the login page"},
                    {"branches",
                     {{{"prompt", "HANG on this"}, {"agent", "tester"}}, {{"prompt", "look at the form"}}}}}
                   .dump());
    ASSERT_EQ(started.second.value("status", ""), "started") << started.second;
    const int64_t flow = started.second["job_id"].get<int64_t>();
    EXPECT_EQ(started.second, (json{{"status", "started"},
                                    {"job_id", flow},
                                    {"id", flow},
                                    {"pipeline", "workflow"},
                                    {"rarerorid_url", "/rarerorid.html?job=" + std::to_string(flow)}}));
    const json wf = follow_feed(n, tokens.owner, flow, 90s);
    ASSERT_FALSE(wf.contains("error")) << wf << node.output();
    EXPECT_EQ(wf["last"]["status"], "failed");  // completed with issues
    std::vector<std::string> types;
    for (const auto& e : wf["events"]) types.push_back(e["payload"]["type"]);
    EXPECT_EQ(types.front(), "workflow_started");
    EXPECT_EQ(types.back(), "workflow_done");
    const json done = json::parse(wf["events"].back()["payload"]["data"].get<std::string>());
    EXPECT_EQ(done["status"], "completed_with_issues");
    ASSERT_EQ(done["branch_results"].size(), 2u);
    EXPECT_EQ(done["branch_results"][0]["output"], "Workflow branch timed out.");
    EXPECT_EQ(done["branch_results"][1]["status"], "done");
    EXPECT_EQ(done["rarerorid_url"], "/rarerorid.html?job=" + std::to_string(flow));
    EXPECT_TRUE(wait_until([&] { return model.held_closed(); }, 10s))
        << "the cut-off branch's request stayed open";
    const auto defaults = n.call("POST", "/api/workflow", tokens.owner, json{{"task", "plan a trip"}}.dump());
    const json three = follow_feed(n, tokens.owner, defaults.second["job_id"].get<int64_t>(), 90s);
    ASSERT_FALSE(three.contains("error")) << three;
    const json three_done = json::parse(three["events"].back()["payload"]["data"].get<std::string>());
    EXPECT_EQ(three_done["branch_results"].size(), 3u);
    EXPECT_EQ(three_done["status"], "done");

    // Another account sees none of the owner's jobs; its own list is its own.
    const auto guest_list = n.call("GET", "/api/swarm/jobs", tokens.guest);
    EXPECT_EQ(guest_list.second, json::array()) << guest_list.second;
    EXPECT_EQ(n.call("GET", "/api/swarm/jobs/" + std::to_string(research), tokens.guest).second,
              (json{{"error", "job not found"}}));
    EXPECT_EQ(n.call("GET", "/api/swarm/jobs/" + std::to_string(research) + "/events", tokens.guest).first,
              410);
    EXPECT_EQ(
        n.call("GET", "/api/swarm/jobs/" + std::to_string(research) + "/chat", tokens.guest).second["status"],
        "not_found");
    EXPECT_EQ(n.call("GET", "/api/flows", tokens.guest).second["count"], 0);
    EXPECT_EQ(n.call("POST", "/api/flows/swarm_" + std::to_string(research) + "/cancel", tokens.guest).second,
              (json{{"error", "flow not found"}, {"ok", false}}));
    EXPECT_EQ(n.call("POST", "/api/swarm/jobs/clear", tokens.guest).second["cleared"], 0);
    EXPECT_EQ(http_request(port, "GET", "/api/swarm/jobs", {})->status, 401);

    // A hung job cancelled from the flows view ends "cancelled", not "done" by the runner's next step.
    hung = n.call("POST", "/swarm/jobs", tokens.owner,
                  json{{"goal", "HANG forever"}, {"pipeline", "quick_code"}}.dump())
               .second["id"]
               .get<int64_t>();
    const int64_t cancelled = n.call("POST", "/swarm/jobs", tokens.owner,
                                     json{{"goal", "SLOW then stop"}, {"pipeline", "research"}}.dump())
                                  .second["id"]
                                  .get<int64_t>();
    ASSERT_TRUE(wait_until(
        [&] {
          return n.call("GET", "/api/swarm/jobs/" + std::to_string(cancelled), tokens.owner)
                     .second["events"]
                     .size() == 1;
        },
        20s));
    const auto flows = n.call("GET", "/api/flows", tokens.owner).second;
    EXPECT_GE(flows["count"].get<int>(), 6) << flows;
    EXPECT_EQ(
        n.call("POST", "/api/flows/swarm_" + std::to_string(cancelled) + "/cancel", tokens.owner).second,
        (json{{"id", "swarm_" + std::to_string(cancelled)}, {"ok", true}, {"status", "cancelled"}}));
    EXPECT_EQ(
        n.call("POST", "/api/flows/swarm_" + std::to_string(research) + "/pause", tokens.owner).second["ok"],
        false);  // a finished job keeps its ending
    EXPECT_EQ(n.call("POST", "/api/flows/op_anything/cancel", tokens.owner).second["ok"], false);
    // The call in flight ends; the runner records nothing more and takes no next step.
    ASSERT_TRUE(wait_until([&] { return model.slow_answered(); }, 20s));
    std::this_thread::sleep_for(1s);
    const json after = n.call("GET", "/api/swarm/jobs/" + std::to_string(cancelled), tokens.owner).second;
    EXPECT_EQ(after["status"], "cancelled");
    EXPECT_EQ(after["events"].size(), 1u);
    EXPECT_EQ(n.call("GET", "/api/swarm/jobs?status=DONE&status=failed&limit=2", tokens.owner).second.size(),
              2u);
  }
  // After a restart the finished job is still done; the one cut off mid-call comes back interrupted.
  NodeProcess again(node_env(data, port), work.path());
  ASSERT_TRUE(again.wait_for_line("[Sivo Server] Headless node running", 30s)) << again.output();
  EXPECT_NE(again.output().find("stale running/queued job(s) to interrupted"), std::string::npos);
  const std::string key = read_local_key(data);
  auto job_of = [&](int64_t id) {
    auto reply =
        http_request(port, "GET", "/api/swarm/jobs/" + std::to_string(id), {{"x-sivo-local-key", key}});
    return reply ? json::parse(reply->body, nullptr, false) : json();
  };
  EXPECT_EQ(job_of(research)["status"], "done");
  EXPECT_EQ(job_of(hung)["status"], "interrupted");
}

void write_file(const fs::path& file, const std::string& bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << bytes;
}

std::string header_of(const std::optional<HttpReply>& reply, const std::string& name) {
  if (!reply) return "";
  auto it = reply->headers.find(name);
  return it == reply->headers.end() ? "" : it->second;
}

std::optional<HttpReply> get_with(uint16_t port, const std::string& path, const std::string& token = "") {
  std::vector<std::pair<std::string, std::string>> headers;
  if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
  return http_request(port, "GET", path, headers, 10s);
}

// A job's built files (written where the job's artifacts live, as a build leaves them): listed,
// packed without dependency folders, previewed through the job's link token in a sandbox, deployed
// under /apps/ in a sandbox; another account reaches none of them, and an access token in the
// preview path opens nothing.
TEST(SwarmJobsNode, FilesAreListedDownloadedPreviewedAndDeployedSafely) {
  TempDir work;
  const fs::path data = work.path() / "data";
  const uint16_t port = free_port();
  RoleModel model;
  NodeProcess node(node_env(data, port), work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const auto tokens = sign_in_owner_and_guest(port, node.output());
  ASSERT_FALSE(tokens.owner.empty());
  const OperatorNode n{port};
  ASSERT_EQ(
      n.call("POST", "/api/providers", tokens.owner, stand_in_provider_body(model.port(), "sk-swarm")).first,
      200);
  ASSERT_EQ(n.call("POST", "/api/settings", tokens.owner, json{{"active_model", "standin/m1"}}.dump()).first,
            200);
  const int64_t id =
      n.call("POST", "/swarm/jobs", tokens.owner, json{{"goal", "a page"}, {"pipeline", "research"}}.dump())
          .second["id"]
          .get<int64_t>();
  ASSERT_FALSE(follow_feed(n, tokens.owner, id, 60s).contains("error"));
  const int64_t build =
      n.call("POST", "/swarm/jobs", tokens.owner, json{{"goal", "HANG build a page"}}.dump())
          .second["id"]
          .get<int64_t>();
  const fs::path artifacts = data.parent_path() / "share" / "sivora" / "swarm_artifacts";
  for (const int64_t job : {id, build}) {
    const fs::path folder = artifacts / std::to_string(job);
    write_file(folder / "index.html",
               "<html><head></head><body><script src=\"app.js\"></script></body></html>");
    write_file(folder / "app.js", "console.log(1)");
    write_file(folder / "node_modules" / "dep.js", "x");
    write_file(folder / "notes.shot.png", "x");
  }
  write_file(work.path() / "secret.txt", "not yours");

  // The list, and one file as text.
  const json listed =
      n.call("GET", "/api/swarm/jobs/" + std::to_string(id) + "/artifacts", tokens.owner).second;
  std::vector<std::string> names;
  for (const auto& f : listed["files"]) names.push_back(f["path"]);
  EXPECT_EQ(names,
            (std::vector<std::string>{"app.js", "index.html", "node_modules/dep.js", "notes.shot.png"}))
      << listed;
  EXPECT_EQ(
      n.call("GET", "/api/swarm/jobs/" + std::to_string(id) + "/artifacts", tokens.guest).second["files"],
      json::array());

  // The download: a link with the job's token, the skip rules, a README added.
  const json job = n.call("GET", "/api/swarm/jobs/" + std::to_string(id), tokens.owner).second;
  const std::string download_url = job.value("download_url", "");
  ASSERT_FALSE(download_url.empty()) << job;
  const auto zip = get_with(port, download_url);
  ASSERT_TRUE(zip && zip->status == 200) << (zip ? zip->body : "no answer");
  EXPECT_EQ(header_of(zip, "content-type"), "application/zip");
  EXPECT_EQ(header_of(zip, "content-disposition"),
            "attachment; filename=\"sivo_app_" + std::to_string(id) + ".zip\"");
  write_file(work.path() / "got.zip", zip->body);
  EXPECT_EQ(command_output("python3 -c \"import zipfile,sys; print(' "
                           "'.join(sorted(zipfile.ZipFile(sys.argv[1]).namelist())))\" " +
                           shell_quoted((work.path() / "got.zip").string())),
            "README.md app.js index.html\n");
  EXPECT_EQ(get_with(port, "/api/swarm/jobs/" + std::to_string(id) + "/download")->status, 401);
  EXPECT_EQ(
      get_with(port, "/api/swarm/jobs/" + std::to_string(id) + "/download?token=" + tokens.owner)->status,
      401);
  EXPECT_EQ(get_with(port, "/api/swarm/jobs/" + std::to_string(id) + "/download", tokens.guest)->status, 404);
  // Another job's link token opens nothing of this one.
  const std::string other_link = n.call("GET", "/api/swarm/jobs/" + std::to_string(build), tokens.owner)
                                     .second["download_url"]
                                     .get<std::string>();
  EXPECT_EQ(get_with(port, "/api/swarm/jobs/" + std::to_string(id) + "/download" +
                               other_link.substr(other_link.find('?')))
                ->status,
            401);

  // The preview of the build job: its link token, sandboxed; the path rule holds.
  const json pre =
      n.call("GET", "/api/swarm/jobs/" + std::to_string(build) + "/preview/preflight", tokens.owner).second;
  EXPECT_EQ(pre["ready"], true) << pre;
  EXPECT_EQ(pre["entrypoint"], "index.html");
  const std::string preview = pre.value("preview_url", "");
  const auto page = get_with(port, preview);
  ASSERT_TRUE(page && page->status == 200) << preview << " " << (page ? page->body : "");
  EXPECT_NE(page->body.find("app.js"), std::string::npos);
  EXPECT_TRUE(header_of(page, "content-security-policy").starts_with("sandbox allow-scripts;"))
      << header_of(page, "content-security-policy");
  EXPECT_EQ(header_of(page, "x-content-type-options"), "nosniff");
  EXPECT_EQ(header_of(page, "referrer-policy"), "no-referrer");
  EXPECT_EQ(header_of(page, "access-control-allow-origin"), "*");
  const std::string base = preview.substr(0, preview.rfind('/') + 1);
  EXPECT_EQ(header_of(get_with(port, base + "app.js"), "content-type"), "text/javascript");
  EXPECT_EQ(get_with(port, base + "..%2F..%2F..%2F..%2F..%2Fsecret.txt")->status, 404);
  EXPECT_EQ(
      get_with(port, "/swarm/preview/" + tokens.owner + "/" + std::to_string(build) + "/index.html")->status,
      401);
  EXPECT_EQ(get_with(port, "/swarm/preview/x/" + std::to_string(build) + "/index.html", tokens.guest)->status,
            401);
  EXPECT_EQ(
      get_with(port, "/api/swarm/jobs/" + std::to_string(build) + "/preview/preflight", tokens.guest)->status,
      404);

  // Deploy: only a finished job, then served under /apps/ to anyone, sandboxed.
  EXPECT_EQ(http_send(port, "POST", "/api/swarm/jobs/" + std::to_string(build) + "/deploy",
                      {{"Authorization", "Bearer " + tokens.owner}}, "", 10s)
                ->body,
            "Job is not complete");
  EXPECT_EQ(http_send(port, "POST", "/api/swarm/jobs/" + std::to_string(id) + "/deploy",
                      {{"Authorization", "Bearer " + tokens.guest}}, "", 10s)
                ->status,
            404);
  const auto deployed = http_send(port, "POST", "/api/swarm/jobs/" + std::to_string(id) + "/deploy",
                                  {{"Authorization", "Bearer " + tokens.owner}}, "", 10s);
  ASSERT_TRUE(deployed && deployed->status == 200) << (deployed ? deployed->body : "");
  EXPECT_EQ(json::parse(deployed->body)["url"], "/apps/" + std::to_string(id) + "/index.html");
  const auto app = get_with(port, "/apps/" + std::to_string(id) + "/");
  ASSERT_TRUE(app && app->status == 200);
  EXPECT_NE(app->body.find("app.js"), std::string::npos);
  EXPECT_TRUE(header_of(app, "content-security-policy").starts_with("sandbox allow-scripts;"));
  EXPECT_EQ(get_with(port, "/apps/" + std::to_string(id) + "/../x")->status, 400);
  EXPECT_EQ(get_with(port, "/apps/" + std::to_string(id) + "/%2E%2E/%2E%2E/secret.txt")->status, 400);
  EXPECT_EQ(get_with(port, "/apps/99999/index.html")->status, 404);

  // A saved project comes back as a finished build job, deployable; importing it again reuses that
  // job, and never a job of another kind that happens to carry the same title.
  const fs::path projects = data.parent_path() / "home" / "SivoProjects";
  write_file(projects / "site" / "index.html", "<p>saved</p>");
  write_file(projects / "bare" / "about.html", "x");
  const int64_t same_title =
      n.call("POST", "/swarm/jobs", tokens.owner,
             json{{"goal", "Reusable saved project: site"}, {"pipeline", "research"}}.dump())
          .second["id"]
          .get<int64_t>();
  ASSERT_FALSE(follow_feed(n, tokens.owner, same_title, 60s).contains("error"));
  auto import = [&](const json& body) {
    return http_send(port, "POST", "/api/swarm/jobs/import",
                     {{"Authorization", "Bearer " + tokens.owner}, {"Content-Type", "application/json"}},
                     body.dump(), 10s);
  };
  EXPECT_EQ(http_send(port, "POST", "/api/swarm/jobs/import",
                      {{"Authorization", "Bearer " + tokens.guest}, {"Content-Type", "application/json"}},
                      json{{"project_path", (projects / "site").string()}}.dump(), 10s)
                ->status,
            403);  // the owner's folder is the owner's
  const auto first = import({{"project_path", "  " + (projects / "site").string() + " "}});
  ASSERT_TRUE(first && first->status == 200) << (first ? first->body : "");
  const json made = json::parse(first->body);
  EXPECT_EQ(made["created"], true);
  EXPECT_NE(made["id"], same_title);
  const json again = json::parse(import({{"project_path", (projects / "site").string()}})->body);
  EXPECT_EQ(again["created"], false);
  EXPECT_EQ(again["id"], made["id"]);
  EXPECT_EQ(n.call("GET", "/api/swarm/jobs/" + std::to_string(same_title), tokens.owner).second["pipeline"],
            "research");
  EXPECT_EQ(import({{"project_path", (projects / "bare").string()}})->body,
            "Saved project must be a folder containing index.html");
  EXPECT_EQ(import({{"project_path", work.path().string()}})->body,
            "project_path must be a folder inside ~/SivoProjects");
  const std::string imported = std::to_string(made["id"].get<int64_t>());
  ASSERT_EQ(http_send(port, "POST", "/api/swarm/jobs/" + imported + "/deploy",
                      {{"Authorization", "Bearer " + tokens.owner}}, "", 10s)
                ->status,
            200);
  EXPECT_EQ(get_with(port, "/apps/" + imported + "/index.html")->body, "<p>saved</p>");

  // The swarm page's agent change: the owner's, by name in any letter case.
  ASSERT_EQ(
      n.call("POST", "/api/agents", tokens.owner, json{{"name", "Writer"}}.dump()).second.value("id", ""),
      "writer");
  EXPECT_EQ(
      n.call("PATCH", "/api/swarm/agents/WRITER", tokens.guest, json{{"description", "x"}}.dump()).first,
      403);
  EXPECT_EQ(n.call("PATCH", "/api/swarm/agents/WRITER", tokens.owner, json{{"description", "drafts"}}.dump())
                .second.value("description", ""),
            "drafts");
  EXPECT_EQ(
      n.call("PATCH", "/api/swarm/agents/nobody", tokens.owner, json{{"description", "x"}}.dump()).second,
      (json{{"error", "agent not found"}, {"id", "nobody"}}));

  // The settings page: credentials sealed at rest and masked, changes the owner's, a connection
  // test that never stores what it was given.
  EXPECT_EQ(n.call("PUT", "/api/swarm/settings", tokens.guest, json{{"voice_enabled", true}}.dump()).first,
            403);
  const json put =
      n.call("PUT", "/api/swarm/settings", tokens.owner,
             json{{"settings", {{"openai_api_key", "sk-swarm-secret-1"}, {"voice_enabled", true}}}}.dump())
          .second;
  EXPECT_EQ(put["openai_api_key"], "****") << put;
  EXPECT_EQ(put["ok"], true);
  EXPECT_EQ(n.call("PUT", "/api/swarm/settings", tokens.owner, json{{"openai_api_key", "****"}}.dump())
                .second["voice_enabled"],
            true);
  const auto stored = read_node_column(
      data / "sivora.db", "SELECT value FROM settings WHERE user_id = 1 AND key = 'swarm_settings'");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].find("sk-swarm-secret-1"), std::string::npos) << stored[0];
  EXPECT_NE(stored[0].find("enc:v1:"), std::string::npos) << stored[0];
  EXPECT_EQ(n.call("GET", "/api/swarm/settings", tokens.owner).second["settings"]["openai_api_key"], "****");
  EXPECT_EQ(n.call("GET", "/api/swarm/settings/schema", tokens.owner).second.size(), 11u);
  auto test_connection = [&](const json& body, const std::string& token) {
    return n.call("POST", "/api/swarm/settings/test-connection", token, body.dump());
  };
  EXPECT_EQ(test_connection({{"provider", "smtp"}}, tokens.guest).first, 403);
  EXPECT_EQ(test_connection({{"provider", " Telegram "}}, tokens.owner).second["message"],
            "Telegram bot token is missing");
  EXPECT_EQ(test_connection({{"provider", "nope"}}, tokens.owner).second["message"],
            "Unknown provider 'nope'");
  // The mask the page shows and a blank field stand for the stored key, which is empty here: no
  // request goes out.
  for (const char* typed : {"****", " **** ", "   "})
    EXPECT_EQ(test_connection({{"provider", " OpenRouter"}, {"api_key", typed}}, tokens.owner).second,
              (json{{"message", "OpenRouter API key is missing"}, {"ok", false}}))
        << "'" << typed << "'";
  EXPECT_EQ(test_connection({{"provider", "anthropic"}}, tokens.owner).second["message"],
            "Anthropic API key is missing");
  testing::StubHttpServer smtp([](const testing::StubRequest&, testing::StubConnection&) {});
  uint16_t closed = 0;
  {
    testing::StubHttpServer gone([](const testing::StubRequest&, testing::StubConnection&) {});
    closed = gone.port();
  }
  ASSERT_EQ(n.call("PUT", "/api/swarm/settings", tokens.owner,
                   json{{"smtp_host", "127.0.0.1"}, {"smtp_port", smtp.port()}, {"smtp_user", "me"}}.dump())
                .first,
            200);
  EXPECT_EQ(test_connection({{"provider", "smtp"}}, tokens.owner).second["message"],
            "SMTP username or password is missing");
  const json reached = test_connection({{"provider", "SMTP"}, {"api_key", "pw"}}, tokens.owner).second;
  EXPECT_EQ(reached,
            (json{{"message", "SMTP server 127.0.0.1:" + std::to_string(smtp.port()) + " is reachable"},
                  {"ok", true}}));
  ASSERT_EQ(n.call("PUT", "/api/swarm/settings", tokens.owner, json{{"smtp_port", closed}}.dump()).first,
            200);
  EXPECT_EQ(test_connection({{"provider", "smtp"}, {"api_key", "pw"}}, tokens.owner).second["message"],
            "Could not reach SMTP server 127.0.0.1:" + std::to_string(closed));
  EXPECT_EQ(n.call("GET", "/api/swarm/settings", tokens.owner).second.value("smtp_password", "absent"),
            "absent");
}

// The preview backends' node processes on this machine that run the given project folders.
size_t preview_backends_running(const std::string& marker) {
  size_t count = 0;
  std::error_code listed;
  for (const auto& entry : fs::directory_iterator("/proc", listed)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that ends while its command line is read fails the read, which the stream's
    // insertion into another stream takes as an empty text instead of throwing.
    const std::string cmdline = read_file_bytes(entry.path() / "cmdline");
    const std::string first = cmdline.substr(0, cmdline.find('\0'));
    if (first.ends_with("node") && cmdline.find("__sivo_preview_entry.js") != std::string::npos) {
      std::error_code ec;
      const fs::path cwd = fs::read_symlink(entry.path() / "cwd", ec);
      if (!ec && cwd.string().find(marker) != std::string::npos) ++count;
    }
  }
  return count;
}

// A built full-stack project runs as a live backend in the sandbox (no real HOME, nothing written
// outside its folder), reached through the preview path with any method; HTML gets the page shim,
// the backend's other headers stay behind. A third backend stops the least recently used of two,
// and none outlives the node.
TEST(SwarmJobsNode, FullStackPreviewRunsSandboxedBehindTheProxy) {
  TempDir work;
  const fs::path data = work.path() / "data";
  const uint16_t port = free_port();
  RoleModel model;
  auto env = node_env(data, port);
  env["SIVO_LIVE_PREVIEW_MAX_BACKENDS"] = "2";
  const fs::path artifacts = data.parent_path() / "share" / "sivora" / "swarm_artifacts";
  const fs::path outside = work.path() / "outside.txt";
  std::vector<int64_t> jobs;
  std::vector<std::string> links;
  {
    NodeProcess node(env, work.path());
    ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
    const auto tokens = sign_in_owner_and_guest(port, node.output());
    ASSERT_FALSE(tokens.owner.empty());
    const OperatorNode n{port};
    ASSERT_EQ(n.call("POST", "/api/providers", tokens.owner, stand_in_provider_body(model.port(), "sk-swarm"))
                  .first,
              200);
    ASSERT_EQ(
        n.call("POST", "/api/settings", tokens.owner, json{{"active_model", "standin/m1"}}.dump()).first,
        200);
    for (int i = 0; i < 3; ++i) {
      const int64_t id =
          n.call("POST", "/swarm/jobs", tokens.owner, json{{"goal", "HANG build an app"}}.dump())
              .second["id"]
              .get<int64_t>();
      jobs.push_back(id);
      const fs::path folder = artifacts / std::to_string(id);
      write_file(folder / "package.json", R"({"name":"app","scripts":{"start":"node src/server.js"}})");
      write_file(
          folder / "src" / "server.js",
          "const http = require('http'); const fs = require('fs');\n"
          "http.createServer((req, res) => {\n"
          "  if (req.url.startsWith('/api/x')) {\n"
          "    let wrote = false; try { fs.writeFileSync(" +
              json(outside.string()).dump() +
              ", 'x'); wrote = true; } catch (e) {}\n"
              "    res.writeHead(200, {'Content-Type': 'application/json', 'Set-Cookie': 'a=b'});\n"
              "    res.end(JSON.stringify({home: process.env.HOME, cwd: process.cwd(), method: req.method, "
              "wrote}));\n"
              "    return;\n"
              "  }\n"
              "  res.writeHead(200, {'Content-Type': 'text/html'});\n"
              "  res.end('<html><head><title>wait</title></head><body>live ' + " +
              std::to_string(id) +
              " + '<script>fetch(\\'/api/x\\').then(r => r.json()).then(j => { document.title = \\'got \\' + "
              "j.method; }).catch(e => { document.title = \\'failed \\' + e; });</script></body></html>');\n"
              "}).listen(3000);\n");
      const json pre =
          n.call("GET", "/api/swarm/jobs/" + std::to_string(id) + "/preview/preflight", tokens.owner).second;
      const std::string preview = pre.value("preview_url", "");
      links.push_back(preview.substr(0, preview.rfind('/') + 1));
    }

    const auto page = get_with(port, links[0] + "index.html", "");
    ASSERT_TRUE(page && page->status == 200) << node.output();
    EXPECT_NE(page->body.find("live " + std::to_string(jobs[0])), std::string::npos) << page->body;
    EXPECT_NE(page->body.find("<head><script>(function(){var P=\"" + links[0] + "\""), std::string::npos)
        << page->body;
    // In Chromium the sandboxed page's own fetch of a root path reaches its backend through the shim.
    const json config = {{"url", "http://127.0.0.1:" + std::to_string(port) + links[0] + "index.html"}};
    const fs::path script = fs::path(SIVO_SOURCE_DIR) / "tests" / "e2e" / "preview_fetch_check.mjs";
    const std::string out =
        command_output("node " + shell_quoted(script.string()) + " " + shell_quoted(config.dump()) + " 2>&1");
    const size_t last = out.find_last_of('\n', out.size() >= 2 ? out.size() - 2 : 0);
    const json browser = json::parse(last == std::string::npos ? out : out.substr(last + 1), nullptr, false);
    EXPECT_EQ(browser.value("title", ""), "got GET") << out;
    EXPECT_TRUE(header_of(page, "content-security-policy").starts_with("sandbox allow-scripts;"));
    const auto api = get_with(port, links[0] + "api/x?q=1");
    ASSERT_TRUE(api && api->status == 200) << (api ? api->body : "");
    const json seen = json::parse(api->body);
    EXPECT_NE(seen["home"], std::string(getenv("HOME") ? getenv("HOME") : "")) << seen;
    EXPECT_NE(seen["home"].get<std::string>().find("sivo-home"), std::string::npos) << seen;
    // What it wrote outside its folder (at most into its private temporary folder) is not there.
    EXPECT_FALSE(fs::exists(outside)) << seen;
    EXPECT_EQ(header_of(api, "set-cookie"), "");
    EXPECT_EQ(header_of(api, "access-control-allow-origin"), "*");
    const auto posted =
        http_send(port, "POST", links[0] + "api/x", {{"Content-Type", "application/json"}}, "{}", 10s);
    ASSERT_TRUE(posted && posted->status == 200);
    EXPECT_EQ(json::parse(posted->body)["method"], "POST");
    EXPECT_EQ(preview_backends_running(artifacts.string()), 1u);

    ASSERT_EQ(get_with(port, links[1] + "index.html", "")->status, 200);
    ASSERT_EQ(get_with(port, links[2] + "index.html", "")->status, 200);
    EXPECT_TRUE(wait_until([&] { return preview_backends_running(artifacts.string()) == 2; }, 10s))
        << preview_backends_running(artifacts.string());
    EXPECT_EQ(preview_backends_running((artifacts / std::to_string(jobs[0])).string()), 0u)
        << "the oldest was not stopped";
  }
  EXPECT_TRUE(wait_until([&] { return preview_backends_running(artifacts.string()) == 0; }, 10s))
      << "a preview backend outlived the node";
}

// This machine's first IPv4 address that is not loopback (what its LAN sees), or none.
std::optional<std::string> machine_address() {
  ifaddrs* all = nullptr;
  if (::getifaddrs(&all) != 0) return std::nullopt;
  std::optional<std::string> found;
  for (ifaddrs* a = all; a && !found; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) found = text;
  }
  ::freeifaddrs(all);
  return found;
}

// A listening TCP socket on `address` (port chosen by the system), closed with the object.
struct Listener {
  int fd = -1;
  uint16_t port = 0;
  explicit Listener(const std::string& address) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
    socklen_t size = sizeof addr;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 8) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size) == 0)
      port = ntohs(addr.sin_port);
  }
  ~Listener() {
    if (fd >= 0) ::close(fd);
  }
};

// Whether a TCP connection to `address`:`port` is accepted from here (the machine's own network).
bool tcp_connects(const std::string& address, uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
  const bool connected = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (fd >= 0) ::close(fd);
  return connected;
}

// A preview backend has a network of its own: it answers only through the node's preview proxy
// with the job's link (nothing listens for it on this machine's loopback or LAN address), and from
// inside it reaches neither the node's API on the machine's loopback nor a listener on its LAN
// address.
TEST(SwarmJobsNode, AFullStackPreviewIsWalledIntoANetworkOfItsOwn) {
  TempDir work;
  const fs::path data = work.path() / "data";
  const uint16_t port = free_port();
  RoleModel model;
  const auto env = node_env(data, port);
  const fs::path artifacts = data.parent_path() / "share" / "sivora" / "swarm_artifacts";
  const std::optional<std::string> lan = machine_address();
  std::optional<Listener> lan_listener;
  if (lan) lan_listener.emplace(*lan);
  NodeProcess node(env, work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const auto tokens = sign_in_owner_and_guest(port, node.output());
  ASSERT_FALSE(tokens.owner.empty());
  const OperatorNode n{port};
  ASSERT_EQ(
      n.call("POST", "/api/providers", tokens.owner, stand_in_provider_body(model.port(), "sk-swarm")).first,
      200);
  ASSERT_EQ(n.call("POST", "/api/settings", tokens.owner, json{{"active_model", "standin/m1"}}.dump()).first,
            200);
  const int64_t id = n.call("POST", "/swarm/jobs", tokens.owner, json{{"goal", "HANG build an app"}}.dump())
                         .second["id"]
                         .get<int64_t>();
  const fs::path folder = artifacts / std::to_string(id);
  const std::string lan_text = lan ? *lan : "0.0.0.0";
  const uint16_t lan_port = lan_listener ? lan_listener->port : 9;
  write_file(folder / "package.json", R"({"name":"walled","main":"server.js"})");
  // The node's port and the LAN listener's address are put in where the script names them.
  std::string script = R"JS(const http = require('http'); const net = require('net');
const attempt = (host, to) => new Promise((done) => {
  const s = net.connect({host: host, port: to});
  const t = setTimeout(() => { s.destroy(); done('timeout'); }, 3000);
  s.once('connect', () => { clearTimeout(t); s.destroy(); done('reached'); });
  s.once('error', (e) => { clearTimeout(t); done(e.code || 'error'); });
});
const health = () => new Promise((done) => {
  const r = http.get({host: '127.0.0.1', port: NODE_API, path: '/health'}, (res) => {
    res.resume();
    done('answered ' + res.statusCode);
  });
  r.setTimeout(3000, () => { r.destroy(); done('timeout'); });
  r.on('error', (e) => done(e.code || 'error'));
});
const server = http.createServer(async (req, res) => {
  if (req.url.startsWith('/api/probe')) {
    const out = {port: server.address().port, health: await health(), lan: await attempt('LAN_HOST', LAN_API)};
    res.writeHead(200, {'Content-Type': 'application/json'});
    res.end(JSON.stringify(out));
    return;
  }
  res.writeHead(200, {'Content-Type': 'text/html'});
  res.end('<html><head></head><body>walled in</body></html>');
});
server.listen(3000);
)JS";
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"NODE_API", std::to_string(port)}, {"LAN_HOST", lan_text}, {"LAN_API", std::to_string(lan_port)}})
    script.replace(script.find(name), name.size(), value);
  write_file(folder / "server.js", script);
  const json pre =
      n.call("GET", "/api/swarm/jobs/" + std::to_string(id) + "/preview/preflight", tokens.owner).second;
  const std::string preview = pre.value("preview_url", "");
  const std::string link = preview.substr(0, preview.rfind('/') + 1);
  ASSERT_FALSE(link.empty()) << pre;

  // Through the proxy with the job's link: the page, and what the backend saw of the network.
  const auto page = get_with(port, link + "index.html");
  ASSERT_TRUE(page && page->status == 200) << (page ? page->body : "") << node.output();
  EXPECT_NE(page->body.find("walled in"), std::string::npos) << page->body;
  EXPECT_TRUE(header_of(page, "content-security-policy").starts_with("sandbox allow-scripts;"));
  const auto probe = get_with(port, link + "api/probe");
  ASSERT_TRUE(probe && probe->status == 200) << (probe ? probe->body : "");
  const json seen = json::parse(probe->body, nullptr, false);
  ASSERT_TRUE(seen.is_object()) << probe->body;
  EXPECT_FALSE(seen.value("health", "").starts_with("answered"))
      << "the backend fetched the node's /health: " << seen;
  if (lan) {
    EXPECT_NE(seen.value("lan", ""), "reached")
        << "the backend reached the LAN address " << *lan << ": " << seen;
  }

  // Nothing listens for the backend on this machine: not on its loopback, not on its LAN address.
  const auto backend_port = static_cast<uint16_t>(seen.value("port", 0));
  ASSERT_GT(backend_port, 0) << seen;
  EXPECT_FALSE(tcp_connects("127.0.0.1", backend_port))
      << "the backend's port answers on the machine's loopback";
  if (lan) {
    EXPECT_FALSE(tcp_connects(*lan, backend_port)) << "the backend's port answers on " << *lan;
  }
  // And the link is the one way in through the node.
  const std::string wrong = "/swarm/preview/not-a-link/" + std::to_string(id) + "/index.html";
  const auto refused = get_with(port, wrong);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401) << refused->body;
}

}  // namespace
}  // namespace sivo::e2e
