// Work handed to the node by another device of its account, through the built binary: admitted
// once per account, asking device and request id (a repeat gets its job back and starts nothing,
// the same id naming other work is a conflict), queued as an operator job of the caller's account
// that names where it came from, and the admission read back by the asker. A handed build works
// in a folder of its own in the node's data folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

#include "node_harness.h"
#include "operator/testing/scripted_operator_lane.h"
#include "operator_node.h"

namespace sivo::e2e::handoff {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

struct Reply {
  int status = 0;
  json body;
};

Reply call(uint16_t port, const std::string& method, const std::string& path, const std::string& token,
           const json& body = nullptr) {
  const auto reply = http_send(port, method, path,
                               {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}},
                               body.is_null() ? "" : body.dump(), 20s);
  if (!reply) return {};
  return {reply->status, json::parse(reply->body, nullptr, false)};
}

json handoff(const std::string& task, const std::string& weight, const std::string& request_id) {
  return json{{"task", task},
              {"weight", weight},
              {"origin_device_id", "desk-a"},
              {"origin_device_name", "Desk"},
              {"origin_job_id", 0},
              {"request_id", request_id}};
}

TEST(HandedWork, IsAdmittedOnceAndQueuedForTheCallersAccount) {
  TempDir dir;
  const auto data = dir.path() / "data";
  std::filesystem::create_directories(data);
  const uint16_t port = free_port();
  NodeProcess node(headless_node_env(data, port), dir.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const TwoAccountTokens tokens = sign_in_owner_and_guest(port, node.output());
  ASSERT_FALSE(tokens.owner.empty());
  ASSERT_FALSE(tokens.guest.empty());

  EXPECT_EQ(call(port, "POST", "/api/mesh/handoff/run", "", handoff("x", "light", "r")).status, 401);
  const Reply blank =
      call(port, "POST", "/api/mesh/handoff/run", tokens.owner, handoff("  \n", "light", "r"));
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.body["error"], "task is required");

  const Reply first = call(port, "POST", "/api/mesh/handoff/run", tokens.owner,
                           handoff("write a haiku file", "light", "req-1"));
  ASSERT_EQ(first.status, 200) << first.body.dump();
  EXPECT_EQ(first.body["already_admitted"], false);
  const int64_t job = first.body.value("job_id", int64_t{0});
  ASSERT_GT(job, 0);
  EXPECT_EQ(first.body["events_url"], "/api/swarm/jobs/" + std::to_string(job) + "/events");
  EXPECT_EQ(first.body["request_id"], "req-1");

  // The same work again (another weight word of the same class): the same job, nothing new.
  const Reply again = call(port, "POST", "/api/mesh/handoff/run", tokens.owner,
                           handoff(" write a haiku file ", "chat", "req-1"));
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body["already_admitted"], true);
  EXPECT_EQ(again.body["job_id"], job);
  // Other work under the same request id.
  const Reply swapped = call(port, "POST", "/api/mesh/handoff/run", tokens.owner,
                             handoff("write a haiku file", "agentic", "req-1"));
  EXPECT_EQ(swapped.status, 409);
  EXPECT_EQ(swapped.body["conflict"], true);
  EXPECT_EQ(swapped.body["job_id"], job);

  // One job, of the owner's account, naming the device it came from.
  const Reply listed = call(port, "GET", "/api/swarm/jobs/" + std::to_string(job), tokens.owner);
  ASSERT_EQ(listed.status, 200) << listed.body.dump();
  EXPECT_EQ(listed.body["prompt"], "write a haiku file");
  const std::string events = listed.body["events"].dump();
  EXPECT_NE(events.find("handoff_origin"), std::string::npos) << events;
  EXPECT_NE(events.find("desk-a"), std::string::npos) << events;
  EXPECT_EQ(count_of(node.output(), "queued as job " + std::to_string(job) + " for request req-1"), 1u);

  // The admission is the caller's account's: the asker reads it back, another account does not.
  const std::string ask = "/api/mesh/handoff/admission?request_id=req-1&origin_device_id=desk-a";
  const Reply admitted = call(port, "GET", ask, tokens.owner);
  EXPECT_EQ(admitted.body["admitted"], true) << admitted.body.dump();
  EXPECT_EQ(admitted.body["job_id"], job);
  EXPECT_EQ(call(port, "GET", ask, tokens.guest).body["admitted"], false);
  EXPECT_EQ(call(port, "GET", "/api/mesh/handoff/admission?request_id=%20", tokens.owner).status, 400);

  // On its own battery at 25 % the device takes no new work, light or long; a repeat of admitted
  // work is still answered from its row.
  const auto told = http_request(port, "GET", "/api/interaction/phone-policy?battery_pct=25&plugged=0",
                                 {{"x-sivo-local-key", read_local_key(data)}});
  ASSERT_TRUE(told && told->status == 200);
  const struct {
    const char* weight;
    const char* reason;
  } refusals[] = {{"light", "running on its own battery, down to 25%"},
                  {"build", "running on its own battery, and this job is long enough to flatten it"}};
  for (const auto& r : refusals) {
    const Reply refused =
        call(port, "POST", "/api/mesh/handoff/run", tokens.owner, handoff("new work", r.weight, "req-new"));
    EXPECT_EQ(refused.status, 409) << refused.body.dump();
    EXPECT_EQ(refused.body["refused"], true);
    EXPECT_EQ(refused.body["reason"], r.reason);
  }
  EXPECT_EQ(call(port, "POST", "/api/mesh/handoff/run", tokens.owner,
                 handoff("write a haiku file", "light", "req-1"))
                .body["job_id"],
            job);
  ASSERT_TRUE(http_request(port, "GET", "/api/interaction/phone-policy?battery_pct=90&plugged=1",
                           {{"x-sivo-local-key", read_local_key(data)}}));

  // The guest's own request under the same id is its own job.
  const Reply guest = call(port, "POST", "/api/mesh/handoff/run", tokens.guest,
                           handoff("write a haiku file", "light", "req-1"));
  EXPECT_EQ(guest.status, 200);
  EXPECT_EQ(guest.body["already_admitted"], false);
  EXPECT_NE(guest.body["job_id"], job);
  const Reply guest_job =
      call(port, "GET", "/api/swarm/jobs/" + std::to_string(guest.body.value("job_id", 0)), tokens.guest);
  ASSERT_EQ(guest_job.status, 200);
  EXPECT_TRUE(guest_job.body["account_id"].is_number_integer()) << guest_job.body.dump();
  EXPECT_NE(guest_job.body["account_id"], listed.body["account_id"])
      << "the job runs as the account that handed it";
}

// A page build handed over by another device, on a model that reads the request as words that
// change no files: the run's logged workspace is a folder of its own in the node's data folder, the
// model's write lands there, and nothing is written in the folder the node was started in.
TEST(HandedWork, AHandedBuildWritesInAFolderOfItsOwnInTheDataFolder) {
  using Lane = operator_::testing::ScriptedOperatorLane;
  namespace fs = std::filesystem;
  TempDir dir;
  const fs::path data = dir.path() / "data";
  const fs::path started_in = dir.path() / "started-in";
  fs::create_directories(data / "models");
  fs::create_directories(started_in);
  std::ofstream(data / "models" / "scripted.gguf") << "GGUF scripted stand-in";
  const std::string page =
      "<!doctype html>\n<html><head><title>Green tea</title></head><body><h1>Green tea</h1></body></html>\n";
  Lane lane(
      "scripted.gguf",
      {Lane::turn({Lane::tool_call("call_write", "write_file", {{"path", "index.html"}, {"content", page}})}),
       Lane::turn(
           {Lane::tool_call("call_done", "task_complete", {{"summary", "Wrote the green tea page."}})})},
      {{"makes", "nothing"},
       {"interactive", false},
       {"changes_files", false},
       {"needs_tools", true},
       {"how_much", "small"},
       {"answerable_from_the_message_alone", false}});
  const uint16_t port = free_port();
  auto env = operator_node_env(data, port, lane.port());
  env["SIVO_DECISION_LANE_PORT"] = std::to_string(lane.port());
  NodeProcess node(env, started_in);
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const TwoAccountTokens tokens = sign_in_owner_and_guest(port, node.output());
  ASSERT_FALSE(tokens.owner.empty());
  ASSERT_TRUE(write_node_setting(data / "sivora.db", 1, "operator_model", "scripted.gguf"));

  const Reply handed = call(port, "POST", "/api/mesh/handoff/run", tokens.owner,
                            handoff("make a small page about green tea", "build", "req-page"));
  ASSERT_EQ(handed.status, 200) << handed.body.dump();
  const int64_t job = handed.body.value("job_id", int64_t{0});
  ASSERT_GT(job, 0);
  std::string status;
  ASSERT_TRUE(wait_until(
      [&] {
        status = call(port, "GET", "/api/swarm/jobs/" + std::to_string(job), tokens.owner)
                     .body.value("status", "");
        return !status.empty() && status != "queued" && status != "running";
      },
      120s))
      << node.output();

  const std::string out = node.output();
  const std::string logged = "[Operator] workspace for this build: ";
  const size_t at = out.find(logged);
  ASSERT_NE(at, std::string::npos) << out;
  const fs::path workspace = out.substr(at + logged.size(), out.find('\n', at) - at - logged.size());
  const fs::path inside = fs::weakly_canonical(workspace).lexically_relative(fs::weakly_canonical(data));
  EXPECT_FALSE(inside.empty() || *inside.begin() == "..")
      << workspace << " is not in the data folder " << data;
  EXPECT_NE(fs::weakly_canonical(workspace), fs::weakly_canonical(started_in));

  // What the node answered the model's write (the lane numbers calls itself, so the answer is the
  // tool message after the turn that called write_file).
  std::string written;
  for (const auto& body : lane.completions()) {
    bool after_write = false;
    for (const auto& m : body.value("messages", json::array())) {
      if (m.value("role", "") == "assistant")
        after_write =
            m.contains("tool_calls") && m["tool_calls"].dump().find("write_file") != std::string::npos;
      else if (m.value("role", "") == "tool" && after_write && written.empty())
        written = m.value("content", "");
    }
  }
  EXPECT_FALSE(written.empty()) << "the model's write was never answered: " << out;
  EXPECT_EQ(written.find("no working folder"), std::string::npos) << written;
  std::ifstream file(workspace / "index.html");
  const std::string landed((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The node's page repairs may add to it (a viewport line); the model's page is what is there.
  EXPECT_NE(landed.find("<h1>Green tea</h1></body></html>"), std::string::npos)
      << "status " << status << ": " << written << "\n"
      << landed;
  EXPECT_TRUE(fs::is_empty(started_in)) << "the node wrote into the folder it was started in";
}

}  // namespace
}  // namespace sivo::e2e::handoff
