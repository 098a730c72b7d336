// The local route: candidate ports per dialect, probing and the switch to the app's lane, and
// whole operator model calls whose local route runs against a scripted llama-server lane.
#include "operator/model/operator_local_route.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/log.h"
#include "core/testing/temp_dir.h"
#include "db/database.h"
#include "db/settings_store.h"
#include "db/testing/db_fixtures.h"
#include "operator/testing/operator_fixtures.h"

namespace sivo::operator_ {
namespace {

// Sources whose lane window is never known, so the route does not probe the lane for one.
struct UnknownLaneWindow final : OperatorLocalSources {
  bool has_lane_window() const override { return true; }
};

using namespace testing;

TEST(OperatorLocalRoute, CandidatePorts) {
  struct Case {
    bool ollama;
    uint16_t operator_port, lane_port;
    std::string model;
    std::optional<uint16_t> resolved;
    std::optional<std::string> reserved;
    std::vector<uint16_t> want;
  };
  const Case cases[] = {
      {false, 18080, 18080, "m.gguf", std::nullopt, std::nullopt, {18080}},
      {false, 18081, 18080, "m.gguf", std::nullopt, std::nullopt, {18081, 18080}},
      {true, 18080, 18080, "qwen3:8b", std::nullopt, std::nullopt, {11437, 11434, 11436, 11435}},
      {true, 18080, 18080, "qwen3:32b", std::nullopt, "11434", {11437, 11436, 11435, 11434}},
      {true, 18080, 18080, "ollama/qwen3:32b", 11436, std::nullopt, {11436, 11434, 11437, 11435}},
  };
  for (const auto& c : cases) {
    MapEnv env;
    if (c.reserved) env.set("SIVO_CHAT_RESERVED_OLLAMA_PORT", *c.reserved);
    EXPECT_EQ(operator_candidate_ports(c.ollama, c.operator_port, c.lane_port, c.model, c.resolved, env),
              c.want)
        << c.model;
  }
}

class LaneChoiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lane_ = std::make_unique<StubHttpServer>([this](const StubRequest& req, StubConnection& conn) {
      {
        std::lock_guard lock(mutex_);
        targets_.push_back(req.target);
      }
      if (req.target == "/api/ps") {
        conn.send_response(200, "application/json", R"({"models":[]})");
      } else if (req.target == "/api/tags") {
        conn.send_response(200, "application/json", R"({"models":[]})");
      } else if (req.target == "/v1/models") {
        conn.send_response(200, "application/json", R"({"data":[{"id":"tiny.gguf"}]})");
      } else {
        conn.send_response(404, "text/plain", "no");
      }
    });
    dead_ = "http://127.0.0.1:1";  // nothing listens there: refused
    env_.set("SIVO_OPERATOR_DEBUG", "1");
  }
  OperatorLaneChoice choose(bool ollama, const std::string& model, uint16_t lane_port) {
    OperatorLaneServices s{http_, SystemClock::instance(), env_, OperatorLocalRequestServices{env_}};
    s.base_url = [this](uint16_t port) { return live_ports_.contains(port) ? lane_->url() : dead_; };
    s.operator_lane_port = 18081;
    OperatorCallRoute route;
    route.local_model = model;
    route.wants_ollama = ollama;
    return choose_operator_lanes(s, route, lane_port);
  }

  log::Capture capture_;
  std::mutex mutex_;
  std::vector<std::string> targets_;
  std::unique_ptr<StubHttpServer> lane_;
  std::string dead_;
  std::set<uint16_t> live_ports_;
  HttpClient http_;
  MapEnv env_;
};

TEST_F(LaneChoiceTest, LlamaServerDialect) {
  live_ports_ = {18080};
  auto choice = choose(false, "m.gguf", 18080);
  EXPECT_FALSE(choice.ollama);
  EXPECT_EQ(choice.ports, std::vector<uint16_t>{18080});
  EXPECT_TRUE(capture_.contains("[OperatorDebug] Alive ports: [18080]"));

  live_ports_ = {18080, 18081};
  EXPECT_EQ(choose(false, "m.gguf", 18080).ports, (std::vector<uint16_t>{18081, 18080}));

  // Nothing alive: the call's lane port is still tried.
  live_ports_.clear();
  EXPECT_EQ(choose(false, "m.gguf", 18082).ports, std::vector<uint16_t>{18082});
}

TEST_F(LaneChoiceTest, OllamaDialectAndTheSwitchToTheAppsLane) {
  live_ports_ = {11437};
  auto choice = choose(true, "qwen3:8b", 18080);
  EXPECT_TRUE(choice.ollama);
  EXPECT_EQ(choice.ports, std::vector<uint16_t>{11437});

  live_ports_ = {18080};
  choice = choose(true, "qwen3:8b", 18080);
  EXPECT_FALSE(choice.ollama);
  EXPECT_EQ(choice.ports, std::vector<uint16_t>{18080});
  EXPECT_TRUE(capture_.contains(
      "[OperatorModelSelect] 'qwen3:8b' is an Ollama tag but no Ollama lane is alive here - running on the "
      "app's lane 18080"));

  live_ports_.clear();
  choice = choose(true, "qwen3:8b", 18080);
  EXPECT_TRUE(choice.ollama);
  EXPECT_EQ(choice.ports, std::vector<uint16_t>{11434});
}

// ---------------------------------------------------------------------------------------------
// Whole calls through the operator model call.

class LocalRouteCallTest : public db::testing::FreshDbTest {
 protected:
  void SetUp() override {
    lane_ = std::make_unique<StubHttpServer>([this](const StubRequest& req, StubConnection& conn) {
      if (req.target == "/v1/models") {
        conn.send_response(200, "application/json", R"({"data":[{"id":"tiny.gguf"}]})");
      } else if (req.target == "/props") {
        conn.send_response(200, "application/json", R"({"default_generation_settings":{"n_ctx":4096}})");
      } else {
        {
          std::lock_guard lock(mutex_);
          chats_.push_back(json::parse(req.body));
        }
        conn.send_response(chat_status_, "application/json", chat_answer_);
      }
    });
  }

  Result<json> call(const json& body) {
    OperatorLaneServices lanes{http_, clock_, env_, OperatorLocalRequestServices{env_}};
    lanes.prepare.db = db_.get();
    lanes.prepare.activity = &activity_;
    lanes.lane_windows = &windows_;
    lanes.operator_lane_port = lane_->port();
    providers::ProviderCallContext pctx{http_, runtime_, env_, clock_, {}};
    LocalLanePorts ports(lanes, std::string("tiny.gguf"));
    OperatorCallServices services{pctx, activity_, *db_, nullptr, ports};
    return call_operator_model(services, body, lane_->port());
  }

  log::Capture capture_;
  std::mutex mutex_;
  std::vector<json> chats_;
  int chat_status_ = 200;
  std::string chat_answer_;
  std::unique_ptr<StubHttpServer> lane_;
  SystemClock& clock_ = SystemClock::instance();
  HttpClient http_;
  providers::ProviderRuntime runtime_{2};
  OperatorModelActivity activity_;
  lanes::LaneWindowCache windows_;
  MapEnv env_;
};

TEST_F(LocalRouteCallTest, ReplyFromTheLane) {
  chat_answer_ =
      json{{"choices", json::array({{{"message", {{"role", "assistant"}, {"content", "listed"}}}}})},
           {"usage", {{"total_tokens", 12}}}}
          .dump();
  auto reply = call(json{{"messages", json::array({{{"role", "user"}, {"content", "list the files"}}})}});
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(*reply, (json{{"message", {{"role", "assistant"}, {"content", "listed"}}},
                          {"usage", {{"total_tokens", 12}}}}));
  ASSERT_EQ(chats_.size(), 1u);
  EXPECT_EQ(chats_[0]["model"], "tiny.gguf");
  EXPECT_EQ(chats_[0]["id_slot"], 0);
  EXPECT_FALSE(chats_[0].contains("options"));
  EXPECT_EQ(activity_.context_window.load(), 4096u) << "the lane's window bounds the call";
  EXPECT_EQ(db::get_setting(*db_, nullptr, 1, "operator_last_local_model"), "tiny.gguf");
  EXPECT_EQ(activity_.calls_in_flight.load(), 0u);
}

TEST_F(LocalRouteCallTest, LaneFailureBecomesTheCallsError) {
  chat_status_ = 500;
  chat_answer_ = R"({"error":"boom"})";
  auto reply = call(json{{"model", "tiny.gguf"},
                         {"_model_fallback_attempt", true},
                         {"messages", json::array({{{"role", "user"}, {"content", "hi"}}})}});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message,
            fmt::format(R"(Model tiny.gguf failed: OpenAI /v1 on :{} returned 500: {{"error":"boom"}})",
                        lane_->port()));
}

// An Ollama tag goes to the Ollama server that answers (here a stand-in behind port 11437) in
// Ollama's native chat shape, and Ollama's whole reply comes back with its message cleaned.
TEST(LocalRouteOllama, TagIsServedByTheLiveOllamaServer) {
  std::mutex mutex;
  std::vector<json> chats;
  StubHttpServer ollama([&](const StubRequest& req, StubConnection& conn) {
    if (req.target == "/api/chat") {
      {
        std::lock_guard lock(mutex);
        chats.push_back(json::parse(req.body));
      }
      conn.send_response(200, "application/json",
                         R"({"model":"qwen3:8b","done":true,"eval_count":7,)"
                         R"("message":{"role":"assistant","content":"<think>x</think> ready "}})");
    } else {
      conn.send_response(200, "application/json", R"({"models":[]})");
    }
  });
  log::Capture capture;
  sivo::testing::TempDir dir;
  auto db = db::Database::open(dir.file("sivora.db"));
  ASSERT_TRUE(db.has_value());
  HttpClient http;
  providers::ProviderRuntime runtime(2);
  MapEnv env;
  OperatorLaneServices lanes{http, SystemClock::instance(), env, OperatorLocalRequestServices{env}};
  lanes.base_url = [&](uint16_t port) {
    return port == 11437 ? ollama.url() : std::string("http://127.0.0.1:1");
  };
  lanes.operator_lane_port = 1;
  lanes.prepare.sources = std::make_shared<UnknownLaneWindow>();
  providers::ProviderCallContext pctx{http, runtime, env, SystemClock::instance(), {}};
  OperatorModelActivity activity;
  LocalLanePorts ports(lanes, std::string());
  OperatorCallServices services{pctx, activity, **db, nullptr, ports};
  auto reply = call_operator_model(
      services,
      json{{"model", "qwen3:8b"}, {"messages", json::array({{{"role", "user"}, {"content", "hi"}}})}}, 1);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ((*reply)["message"]["content"], "ready");
  EXPECT_EQ((*reply)["eval_count"], 7);
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_EQ(chats[0]["model"], "qwen3:8b");
  EXPECT_TRUE(chats[0]["options"].contains("num_ctx"));
}

// Nothing answers anywhere: one request still goes to the call's lane port, the lane does not
// come back within the recovery wait (on a manual clock), and its failure is the call's detail.
TEST(LocalRouteDeadLanes, TheLanePortsFailureBecomesTheDetail) {
  log::Capture capture;
  sivo::testing::TempDir dir;
  auto db = db::Database::open(dir.file("sivora.db"));
  ASSERT_TRUE(db.has_value());
  ManualClock clock;
  HttpClient http(clock);
  providers::ProviderRuntime runtime(2);
  MapEnv env{{"SIVO_OPERATOR_LANE_RECOVERY_WAIT_SECS", "5"}};
  OperatorLaneServices lanes{http, clock, env, OperatorLocalRequestServices{env}};
  lanes.operator_lane_port = 1;  // nothing listens on port 1
  lanes.prepare.sources = std::make_shared<UnknownLaneWindow>();
  providers::ProviderCallContext pctx{http, runtime, env, clock, {}};
  OperatorModelActivity activity;
  LocalLanePorts ports(lanes, std::string("m.gguf"));
  OperatorCallServices services{pctx, activity, **db, nullptr, ports};
  auto reply = call_operator_model(
      services, json{{"messages", json::array({{{"role", "user"}, {"content", "hi"}}})}}, 1);
  ASSERT_FALSE(reply);
  const std::string& error = reply.error().message;
  EXPECT_TRUE(error.starts_with(
      "The local model lane for m.gguf is recovering. Please try again in a moment. Detail: "
      "OpenAI-compatible endpoint on port 1 failed during connection failure: "))
      << error;
  EXPECT_NE(
      error.find("local llama-server lane on port 1 did not recover within 5s after connection failure"),
      std::string::npos)
      << error;
  EXPECT_TRUE(capture.contains("[OperatorLlamaRecovery] port 1 local lane interrupted (connection failure)"));
}

}  // namespace
}  // namespace sivo::operator_
