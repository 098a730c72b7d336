// Work handed to the node by another device of its account, through the built binary: admitted
// once per account, asking device and request id (a repeat gets its job back and starts nothing,
// the same id naming other work is a conflict), queued as an operator job of the caller's account
// that names where it came from, and the admission read back by the asker.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "node_harness.h"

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

}  // namespace
}  // namespace sivo::e2e::handoff
