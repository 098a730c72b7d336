// The operator's local-lane call against the real llama-server with the tiny model: a streamed
// reply comes back through the whole operator model call, a stream that passes its output
// allowance is cut and marked as a runaway, and a whole reply carries the native tool catalogue.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/child_process.h"
#include "core/log.h"
#include "core/testing/temp_dir.h"
#include "db/database.h"
#include "lanes/lane_probes.h"
#include "lanes/testing/lane_test_ports.h"
#include "lanes/testing/llama_assets.h"
#include "operator/model/operator_local_route.h"

namespace sivo::operator_ {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view kModel = "tiny-llama.gguf";

class OperatorLaneLiveTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    port_ = lanes::test_ports::quiet_free_port();
    ChildSpec spec;
    spec.program = lanes::lane_assets::llama_server_for_tests();
    spec.args = {"-m",      lanes::lane_assets::tiny_model_for_tests().string(),
                 "--alias", std::string(kModel),
                 "--host",  "127.0.0.1",
                 "--port",  std::to_string(port_),
                 "-c",      "2048",
                 "-np",     "1",
                 "-t",      "2"};
    auto child = ChildProcess::spawn(spec);
    if (!child) return;
    engine_ = std::move(*child).release();
    const auto until = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < until &&
           !lanes::probe_lane_health(lanes::LaneApiKeys{}, port_)) {
      if (engine_->try_wait()) break;
      std::this_thread::sleep_for(100ms);
    }
  }
  static void TearDownTestSuite() {
    delete engine_;
    engine_ = nullptr;
  }

  void SetUp() override {
    SIVO_REQUIRE_LLAMA_ASSETS();
    ASSERT_TRUE(engine_ && lanes::probe_lane_health(lanes::LaneApiKeys{}, port_))
        << "the engine did not come up on " << port_;
    auto opened = db::Database::open(dir_.file("sivora.db"));
    ASSERT_TRUE(opened.has_value());
    db_ = *opened;
    env_.set("SIVO_REASONING", "off");
  }

  Result<json> call(const json& body) {
    OperatorLaneServices lanes{http_, SystemClock::instance(), env_, OperatorLocalRequestServices{env_}};
    lanes.prepare.db = db_.get();
    lanes.prepare.activity = &activity_;
    lanes.lane_windows = &windows_;
    lanes.operator_lane_port = port_;
    providers::ProviderCallContext pctx{http_, runtime_, env_, SystemClock::instance(), {}};
    LocalLanePorts ports(lanes, std::string(kModel));
    OperatorCallServices services{pctx, activity_, *db_, nullptr, ports};
    return call_operator_model(services, body, port_);
  }

  static json streamed_body(uint32_t max_tokens) {
    return json{{"model", kModel},
                {"max_tokens", max_tokens},
                {"temperature", 0.8},
                {"tools", json::array()},
                {"tool_choice", "none"},
                {"_telemetry_quiet_stream", true},
                {"messages",
                 json::array({{{"role", "system"}, {"content", "You are a helpful operator."}},
                              {{"role", "user"}, {"content", "Write a long story about a lighthouse."}}})}};
  }

  static inline uint16_t port_ = 0;
  static inline ChildProcess* engine_ = nullptr;
  log::Capture capture_;
  sivo::testing::TempDir dir_;
  std::shared_ptr<db::Database> db_;
  HttpClient http_;
  providers::ProviderRuntime runtime_{2};
  OperatorModelActivity activity_;
  lanes::LaneWindowCache windows_;
  MapEnv env_;
};

TEST_F(OperatorLaneLiveTest, StreamsAReplyFromTheLane) {
  auto reply = call(streamed_body(64));
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ((*reply)["message"]["role"], "assistant");
  ASSERT_TRUE((*reply)["message"]["content"].is_string());
  ASSERT_TRUE(reply->contains("usage")) << reply->dump();
  EXPECT_GT((*reply)["usage"]["completion_tokens"].get<int>(), 0);
  EXPECT_FALSE(reply->contains("runaway_cut"));
  EXPECT_EQ(activity_.context_window.load(), 2048u) << "the lane's own window";
}

TEST_F(OperatorLaneLiveTest, StreamPastItsAllowanceIsCut) {
  json body = streamed_body(1024);
  body["_stream_output_char_budget"] = 60;
  auto reply = call(body);
  ASSERT_TRUE(reply) << reply.error().message;
  ASSERT_TRUE(reply->contains("runaway_cut")) << reply->dump();
  EXPECT_EQ((*reply)["runaway_cut"]["reason"], "it passed this turn's output budget of 60 characters");
  EXPECT_GT((*reply)["runaway_cut"]["chars"].get<uint64_t>(), 60u);
  EXPECT_NE((*reply)["message"]["content"].get<std::string>().find("[Sivo cut this output after"),
            std::string::npos);
  EXPECT_TRUE(capture_.contains("[agent_kernel] runaway cut at ~"));
}

// Without a stream and with the operator's native tool catalogue added by the preparation.
TEST_F(OperatorLaneLiveTest, WholeReplyWithTheNativeTools) {
  json body{{"model", kModel},
            {"max_tokens", 32},
            {"messages", json::array({{{"role", "system"}, {"content", "You are a helpful operator."}},
                                      {{"role", "user"}, {"content", "List the files."}}})}};
  auto reply = call(body);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_FALSE((*reply)["message"]["content"].get<std::string>().empty());
  EXPECT_GT((*reply)["usage"]["completion_tokens"].get<int>(), 0);
  EXPECT_TRUE(capture_.contains(
      "[OperatorTrace] requested_model=tiny-llama.gguf local_model=tiny-llama.gguf prompt_tokens="));
  EXPECT_TRUE(capture_.contains("adaptive_num_ctx=Some(2048)"));
}

}  // namespace
}  // namespace sivo::operator_
