#include "swarm/jobs/swarm_jobs.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/testing/run_awaitable.h"
#include "core/testing/stub_http_server.h"
#include "db/settings_store.h"
#include "http/blocking_pool.h"
#include "lanes/engine_turn_gate.h"
#include "lanes/lane_runtime_state.h"
#include "server/app_state.h"
#include "server/testing/server_fixtures.h"
#include "swarm/jobs/swarm_model_call.h"

namespace sivo::swarm {
namespace {

using nlohmann::json;
using sivo::testing::StubConnection;
using sivo::testing::StubHttpServer;
using sivo::testing::StubRequest;

// A local model server: answers each request with the next scripted reply (status, body) and
// keeps what it was sent.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::vector<std::pair<int, std::string>> replies)
      : replies_(std::move(replies)), server_([this](const StubRequest& r, StubConnection& c) {
          size_t index = 0;
          {
            std::lock_guard lock(mutex_);
            index = seen_.size();
            seen_.push_back(r);
          }
          const auto& reply = replies_[std::min(index, replies_.size() - 1)];
          c.send_response(reply.first, "application/json", reply.second);
        }) {}
  uint16_t port() const { return server_.port(); }
  std::vector<StubRequest> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::vector<std::pair<int, std::string>> replies_;
  mutable std::mutex mutex_;
  std::vector<StubRequest> seen_;
  StubHttpServer server_;
};

std::string lane_reply(const std::string& text) {
  return json{{"choices", {{{"message", {{"role", "assistant"}, {"content", text}}}}}}}.dump();
}

struct Fixture {
  server::testing::TempDir dir;
  std::shared_ptr<server::AppState> state =
      server::testing::make_state(server::testing::open_db((dir.path() / "t.db").string()));
  void point_ollama_at(uint16_t port) { state->service_ports.ollama = {port, port, port, port}; }
  void set_model(const std::string& spec) {
    ASSERT_TRUE(
        db::upsert_setting(*state->database, nullptr, kOwnerAccountId, "active_model", spec).has_value());
  }
  Result<std::string> call(uint16_t lane) {
    SwarmModelCall c;
    c.messages = json::array(
        {json{{"role", "system"}, {"content", "sys"}}, json{{"role", "user"}, {"content", "goal"}}});
    c.lane_port = lane;
    c.local_limit = std::chrono::seconds(10);
    return call_swarm_model_blocking(*state, c);
  }
};

TEST(SwarmModelCall, LocalServersAreTriedInTheOrderTheModelChoiceGives) {
  {
    // No choice: the Ollama ports (each failing) come first with the default model, the lane last.
    Fixture f;
    ScriptedServer ollama({{500, "{}"}});
    ScriptedServer lane({{200, lane_reply("from the lane")}});
    f.point_ollama_at(ollama.port());
    const auto answer = f.call(lane.port());
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(*answer, "from the lane");
    EXPECT_EQ(ollama.seen().size(), 4u);
    const json ollama_body = json::parse(ollama.seen()[0].body);
    EXPECT_EQ(ollama_body["model"], "qwen3.5:9b");
    EXPECT_EQ(ollama_body["think"], false);
    EXPECT_EQ(ollama.seen()[0].target, "/api/chat");
    ASSERT_EQ(lane.seen().size(), 1u);
    EXPECT_EQ(lane.seen()[0].target, "/v1/chat/completions");
    EXPECT_EQ(json::parse(lane.seen()[0].body)["messages"][1]["content"], "goal");
  }
  {
    // A choice of a provider not configured here: the lane first, with the model part; Ollama never asked.
    Fixture f;
    ScriptedServer ollama({{500, "{}"}});
    ScriptedServer lane({{200, lane_reply("lane first")}});
    f.point_ollama_at(ollama.port());
    f.set_model("local/tiny");
    EXPECT_EQ(f.call(lane.port()).value_or("x"), "lane first");
    EXPECT_TRUE(ollama.seen().empty());
    EXPECT_EQ(json::parse(lane.seen()[0].body)["model"], "tiny");
  }
}

TEST(SwarmModelCall, FailuresAreTheTextsTheJobRecords) {
  struct Case {
    std::string model;
    std::pair<int, std::string> lane;
    std::string error_start;
  };
  const std::vector<Case> cases = {
      {"local/tiny", {200, "not json"}, "LLM response parse failed: "},
      {"local/tiny", {500, "{}"}, "No compatible LLM backend returned content"},
      {"local/tiny", {200, lane_reply("   ")}, "No compatible LLM backend returned content"},
  };
  for (const auto& c : cases) {
    Fixture f;
    ScriptedServer ollama({{503, "{}"}});
    ScriptedServer lane({c.lane});
    f.point_ollama_at(ollama.port());
    f.set_model(c.model);
    const auto answer = f.call(lane.port());
    ASSERT_FALSE(answer) << c.lane.second;
    EXPECT_TRUE(answer.error().message.starts_with(c.error_start)) << answer.error().message;
  }
  // Nothing listening at all: the lane's own connection failure, after every Ollama port.
  Fixture f;
  uint16_t closed = 0;
  {
    ScriptedServer gone({{200, "{}"}});
    closed = gone.port();
  }
  f.point_ollama_at(closed);
  const auto answer = f.call(closed);
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().message.starts_with("LLM request failed: ")) << answer.error().message;
}

// A chosen provider's failure, error status or unreadable reply ends the call with its text; only
// an empty reply (or a provider that is not enabled) moves on, to the lane with the model's name.
TEST(SwarmModelCall, AChosenProvidersAnswerOrFailureEndsTheCall) {
  struct Case {
    bool enabled;
    std::pair<int, std::string> provider;
    std::string outcome;  // the answer, or the failure text
    bool failed;
    size_t lane_requests;
  };
  const std::string long_body(1000, 'x');
  const std::vector<Case> cases = {
      {true, {200, lane_reply(" remote ")}, " remote ", false, 0},
      {true, {400, long_body}, "Provider acme returned 400 Bad Request: " + long_body.substr(0, 200), true,
       0},
      {true, {200, "not json"}, "Provider response parse failed: ", true, 0},
      {true, {200, lane_reply("  ")}, "from the lane", false, 1},
      {false, {200, lane_reply("never asked")}, "from the lane", false, 1},
  };
  for (const Case& c : cases) {
    Fixture f;
    ScriptedServer provider({c.provider});
    ScriptedServer ollama({{503, "{}"}});
    ScriptedServer lane({{200, lane_reply("from the lane")}});
    f.point_ollama_at(ollama.port());
    ASSERT_TRUE(db::upsert_setting(*f.state->database, nullptr, kOwnerAccountId, "model_providers",
                                   json::array({{{"id", "acme"},
                                                 {"name", "Acme"},
                                                 {"api_url", "http://127.0.0.1:" + std::to_string(provider.port()) + "/v1"},
                                                 {"api_key", "sk-test"},
                                                 {"provider_type", "openai-compat"},
                                                 {"enabled", c.enabled},
                                                 {"models", json::array({"m1"})}}})
                                       .dump())
                    .has_value());
    f.set_model("acme/m1");
    const auto answer = f.call(lane.port());
    const std::string got = answer ? *answer : answer.error().message;
    EXPECT_EQ(!answer, c.failed) << got;
    // A parse failure ends with the parser's own words; every other outcome is exact.
    if (c.outcome.ends_with(": "))
      EXPECT_TRUE(got.starts_with(c.outcome)) << got;
    else
      EXPECT_EQ(got, c.outcome);
    EXPECT_EQ(provider.seen().size(), c.enabled ? 1u : 0u) << got;
    ASSERT_EQ(lane.seen().size(), c.lane_requests) << got;
    if (c.lane_requests > 0) {
      EXPECT_EQ(json::parse(lane.seen()[0].body)["model"], "m1");
    }
  }
}

// The main lane is asked only in its turn on the engine: while other work holds the engine past the
// request's limit nothing is sent to it and the call goes on to the next server, and once the engine
// is free the lane answers. The lane the call falls back on is asked in its turn too.
TEST(SwarmModelCall, TheMainLaneIsAskedOnlyInItsTurnOnTheEngine) {
  struct Case {
    std::string model;  // empty: no choice, so the Ollama ports come first
    bool lane_last;     // the lane is the last resort, and its failure ends the call
  };
  for (const Case& c : {Case{"local/tiny", false}, Case{"", true}}) {
    SCOPED_TRACE(c.model);
    Fixture f;
    ScriptedServer ollama({{500, "{}"}});
    ScriptedServer lane({{200, lane_reply("from the lane")}});
    f.point_ollama_at(ollama.port());
    if (!c.model.empty()) f.set_model(c.model);
    f.state->lanes->ports.main = lane.port();
    lanes::EngineTurnGate& gate = *f.state->lanes->turn_gates.gate(lane.port());
    SwarmModelCall call;
    call.messages = json::array({json{{"role", "user"}, {"content", "goal"}}});
    call.lane_port = lane.port();
    call.local_limit = std::chrono::milliseconds(30);
    const std::string no_turn = fmt::format("the lane on port {} gave no turn within 30 ms", lane.port());
    {
      const std::optional<lanes::EngineTurn> busy = gate.try_acquire(lanes::EngineClaim::whole_port());
      ASSERT_TRUE(busy && busy->held());
      log::Capture capture;
      const Result<std::string> answer = call_swarm_model_blocking(*f.state, call);
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().message,
                c.lane_last ? "LLM request failed: " + no_turn : "No compatible LLM backend returned content");
      EXPECT_TRUE(lane.seen().empty()) << "no prompt reaches an engine that is taken";
      EXPECT_EQ(ollama.seen().size(), 4u) << "the other servers are still asked";
      EXPECT_TRUE(capture.contains("[Swarm] " + no_turn));
    }
    call.local_limit = std::chrono::seconds(10);
    EXPECT_EQ(call_swarm_model_blocking(*f.state, call).value_or("x"), "from the lane");
    EXPECT_EQ(lane.seen().size(), 1u);
    EXPECT_EQ(ollama.seen().size(), c.lane_last ? 8u : 4u);
    EXPECT_EQ(gate.holding(), 0u) << "the turn is given back once the answer is read";
  }
}

TEST(SwarmModelCall, ACutOffCallClosesItsRequest) {
  // The lane holds the request; the limit raises the call's token and the request ends with it.
  Fixture f;
  http::BlockingPool pool("sivo-test-swarm", 1 << 20, 1, {});
  f.state->blocking_pool = &pool;
  std::atomic<bool> closed{false};
  StubHttpServer lane([&](const StubRequest&, StubConnection& c) {
    c.send_head(200, "application/json");
    for (int i = 0; i < 200 && c.send(" "); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    closed = true;
  });
  f.point_ollama_at(lane.port());
  f.set_model("local/tiny");
  SwarmModelCall c;
  c.messages = json::array();
  c.lane_port = lane.port();
  const auto started = std::chrono::steady_clock::now();
  const auto result =
      sivo::testing::run_awaitable(call_swarm_model_within(*f.state, std::move(c), std::chrono::seconds(1)));
  EXPECT_FALSE(result.has_value());
  f.state->blocking_pool = nullptr;
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
  for (int i = 0; i < 100 && !closed; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(closed) << "the held request was not closed";
}

TEST(SwarmJobs, AccountsSeeOnlyTheirJobsAndTheOwnerSeesAll) {
  db::SwarmJob job;
  job.account_id = 7;
  EXPECT_TRUE(swarm_job_visible_to(job, 7));
  EXPECT_TRUE(swarm_job_visible_to(job, kOwnerAccountId));
  EXPECT_FALSE(swarm_job_visible_to(job, 8));
  // A stored job without an account (an older file) is the owner's.
  json stored = db::swarm_job_to_json(job);
  EXPECT_EQ(stored["account_id"], 7);
  stored.erase("account_id");
  const auto loaded = db::swarm_job_from_json(stored);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->account_id, kOwnerAccountId);
  EXPECT_FALSE(swarm_job_visible_to(*loaded, 7));
}

}  // namespace
}  // namespace sivo::swarm
