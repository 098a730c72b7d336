// What the operator's e2e tests share: the request they hand over, a node whose operator lane is a
// test's stand-in (the decision and tagger lanes point at ports nothing serves, so the reads that
// would use them fail fast), and calls of its routes with a bearer token.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "core/process.h"
#include "core/testing/stub_http_server.h"
#include "node_harness.h"

namespace sivo::e2e {

inline constexpr const char* kPageTask = "make a small web page index.html with a button that counts clicks";

// A model lane that answers its health and listings at once and holds every generation until
// released, then refuses it as a lane whose key does not match would.
class HeldLane {
 public:
  HeldLane()
      : server_([this](const sivo::testing::StubRequest& req, sivo::testing::StubConnection& conn) {
          if (req.method != "POST") {
            conn.send_response(200, "application/json", R"({"status":"ok","data":[]})");
            return;
          }
          {
            std::unique_lock lock(mutex_);
            ++held_;
            changed_.notify_all();
            changed_.wait_for(lock, std::chrono::seconds(60), [this] { return released_; });
          }
          conn.send_response(401, "application/json", R"({"error":"invalid api key"})");
        }) {}
  ~HeldLane() { release(); }
  uint16_t port() const { return server_.port(); }
  bool wait_held(std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return held_ > 0; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int held_ = 0;
  bool released_ = false;
  sivo::testing::StubHttpServer server_;
};

// The enabled OpenAI-compatible provider "remote" serving `model` at the scripted lane.
inline nlohmann::json scripted_provider(uint16_t port, const std::string& model, const std::string& key) {
  return nlohmann::json{{"id", "remote"},
                        {"name", "Remote"},
                        {"api_url", "http://127.0.0.1:" + std::to_string(port) + "/v1"},
                        {"api_key", key},
                        {"provider_type", "openai-compat"},
                        {"enabled", true},
                        {"models", {model}}};
}

struct OperatorNode {
  uint16_t port;
  std::pair<int, nlohmann::json> call(const std::string& method, const std::string& path,
                                      const std::string& token, const std::string& body = "") const {
    std::vector<std::pair<std::string, std::string>> headers{{"Authorization", "Bearer " + token}};
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    auto reply = http_send(port, method, path, headers, body, std::chrono::seconds(10));
    return reply ? std::pair{reply->status, nlohmann::json::parse(reply->body, nullptr, false)}
                 : std::pair{0, nlohmann::json()};
  }
  // The status of a job `POST /api/operator` queued, once it is neither queued nor running; false
  // (with the last status read) when it did not end within the limit.
  std::pair<bool, nlohmann::json> wait_job_end(const nlohmann::json& queued, const std::string& token,
                                               std::chrono::seconds limit) const {
    const std::string path = "/api/operator/status?job=" + std::to_string(queued["job_id"].get<uint64_t>());
    nlohmann::json status;
    const bool ended = wait_until(
        [&] {
          status = call("GET", path, token).second;
          return status.is_object() && status.value("job_status", "") != "running" &&
                 status.value("job_status", "") != "queued";
        },
        limit);
    return {ended, status};
  }
};

inline std::map<std::string, std::string> operator_node_env(const std::filesystem::path& data, uint16_t port,
                                                            uint16_t lane) {
  // The test pages draw their first frame at once, so the gameplay and behaviour checks start
  // them (and the behaviour check its fresh pages) soon after their load event; the test games answer a key
  // within a tick, so half of each gameplay and behaviour play window still tells a playing game
  // from a dead one.
  // Their controls change the page in their own click handlers and nothing of them waits for a
  // scroll, so the walkthrough and the behaviour check look soon after the load and after each
  // activation, and the page check waits half as long.
  // The person's folder of the node's own, beside its data folder: standalone builds are made in
  // titled folders of its "Sivo" folder, so nodes side by side never build in one folder.
  return headless_node_env(data, port, lane,
                           {{"SIVO_PROFILE_DIR", (data.parent_path() / "home").string()},
                            {"SIVO_OPERATOR_LLAMA_PORT", std::to_string(lane)},
                            {"SIVO_DECISION_LANE_PORT", std::to_string(free_port())},
                            {"SIVO_TAGGER_PORT", std::to_string(free_port())},
                            {"SIVO_GAMEPLAY_PROBE_SETTLE_MS", "300"},
                            {"SIVO_BEHAVIOR_PROBE_SETTLE_MS", "300"},
                            {"SIVO_BEHAVIOR_PROBE_FRESH_SETTLE_MS", "300"},
                            {"SIVO_GAMEPLAY_PROBE_PLAY_PERCENT", "50"},
                            {"SIVO_BEHAVIOR_PROBE_PLAY_PERCENT", "50"},
                            {"SIVO_WALKTHROUGH_SETTLE_MS", "300"},
                            {"SIVO_WALKTHROUGH_CLICK_MS", "150"},
                            {"SIVO_PAGE_QUALITY_WAIT_PERCENT", "50"},
                            {"SIVO_BEHAVIOR_PROBE_CLICK_MS", "250"}});
}

// Hands a task to the node's operator for the session and waits (up to three minutes: a bound for
// a run that never ends, which a two-core machine busy with the rest of the suite stretched past
// two) until its status is neither queued nor running: the last status read.
inline nlohmann::json run_operator_task(uint16_t port, const std::string& token, const std::string& task,
                                        const std::string& model, const std::string& session,
                                        const std::filesystem::path& project) {
  const OperatorNode n{port};
  const auto queued =
      n.call("POST", "/api/operator", token,
             nlohmann::json{
                 {"task", task}, {"model", model}, {"session_id", session}, {"project_dir", project.string()}}
                 .dump());
  EXPECT_EQ(queued.first, 200) << queued.second;
  nlohmann::json status;
  wait_until(
      [&] {
        status = n.call("GET", "/api/operator/status?session_id=" + session, token).second;
        const std::string s = status.is_object() ? status.value("status", "") : "";
        return !s.empty() && s != "running" && s != "started" && s != "queued";
      },
      std::chrono::seconds(180));
  return status;
}

// Opens the address in Chromium (tests/e2e/page_clicks_check.mjs), clicks the first element the
// selector finds `clicks` times; what the page showed (the clicked element's text, or `read`'s).
inline nlohmann::json click_in_chromium(const std::string& url, const std::string& selector, int clicks,
                                        const std::string& read = "") {
  nlohmann::json config = {{"url", url}, {"selector", selector}, {"clicks", clicks}};
  if (!read.empty()) config["read"] = read;
  const std::filesystem::path script =
      std::filesystem::path(SIVO_SOURCE_DIR) / "tests" / "e2e" / "page_clicks_check.mjs";
  const std::string out =
      command_output("node " + shell_quoted(script.string()) + " " + shell_quoted(config.dump()) + " 2>&1");
  const size_t last = out.find_last_of('\n', out.size() >= 2 ? out.size() - 2 : 0);
  return nlohmann::json::parse(last == std::string::npos ? out : out.substr(last + 1), nullptr, false);
}

// The operator events of a type the node stored in its data folder, in order.
inline std::vector<nlohmann::json> stored_operator_events(const std::filesystem::path& data,
                                                          const std::string& type) {
  std::vector<nlohmann::json> out;
  for (const auto& row :
       read_node_column(data / "sivora.db", "SELECT payload FROM operator_events ORDER BY id")) {
    nlohmann::json e = nlohmann::json::parse(row, nullptr, false);
    if (e.is_object() && e.value("type", "") == type) out.push_back(std::move(e));
  }
  return out;
}

// git in a folder as the person runs it: no system or global configuration, the person's identity.
inline Result<ProcessOutcome> run_person_git(const std::filesystem::path& dir,
                                             const std::vector<std::string>& args) {
  ProcessSpec spec;
  spec.program = "git";
  spec.args = args;
  spec.working_dir = dir;
  spec.env = {{"GIT_CONFIG_NOSYSTEM", "1"},     {"GIT_CONFIG_GLOBAL", "/dev/null"},
              {"GIT_AUTHOR_NAME", "Person"},    {"GIT_AUTHOR_EMAIL", "person@example.com"},
              {"GIT_COMMITTER_NAME", "Person"}, {"GIT_COMMITTER_EMAIL", "person@example.com"}};
  return run_process(spec);
}

}  // namespace sivo::e2e
