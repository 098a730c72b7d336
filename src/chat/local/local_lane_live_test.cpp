// Direct answers and a whole non-streamed completion against the real
// llama-server with the tiny model. The model's words are noise; what is checked is that the lane
// takes our request bodies as they are.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "chat/local/chat_completion.h"
#include "chat/local/local_answer.h"
#include "chat/local/testing/recorded_pauses.h"
#include "chat/local/testing/tiny_engine.h"
#include "core/child_process.h"
#include "core/http_client.h"
#include "core/json.h"
#include "core/testing/run_awaitable.h"
#include "core/testing/temp_dir.h"
#include "db/database.h"
#include "lanes/lane_api_keys.h"
#include "lanes/lane_probes.h"
#include "lanes/lane_runtime_state.h"
#include "lanes/testing/lane_test_ports.h"
#include "lanes/testing/llama_assets.h"
#include "server/app_state.h"

namespace sivo::chat {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// One engine with two slots, so a decision may take the last slot beside a chat.
class LiveLane : public testing::TinyEngineSuite<LiveLane, 2> {
 protected:
  static std::string url() { return "http://127.0.0.1:" + std::to_string(port_) + "/v1/chat/completions"; }

  HttpClient http_;
  testing::RecordedPauses pauses_;
  LocalReach reach_{.http = http_, .pause = pauses_.pause(), .api_keys = &keys_};
  lanes::PortHolds holds_;
};

TEST_F(LiveLane, ADirectAnswerComesBackFromTheLane) {
  json body = {{"model", "tiny-llama.gguf"},
               {"messages", json::array({{{"role", "user"}, {"content", "Say something."}}})},
               {"stream", false},
               {"max_tokens", 12},
               {"ignore_eos", true}};
  enable_prompt_cache(body);
  auto answer = sivo::testing::run_awaitable(
      answer_with_local_llama(reach_, {.url = url(), .body = body, .attempts = 3, .timeout = 60s}));
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_FALSE(answer->empty());

  // Without its key the lane refuses.
  const std::string key = keys_.key(port_);
  keys_.set(port_, "");
  auto refused = sivo::testing::run_awaitable(
      answer_with_local_llama(reach_, {.url = url(), .body = body, .timeout = 60s}));
  keys_.set(port_, key);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().message.starts_with("llama-server returned 401")) << refused.error().message;
}

TEST_F(LiveLane, ANonStreamedCompletionFallsThroughToTheLane) {
  sivo::testing::TempDir dir;
  auto db = db::Database::open((dir.path() / "sivo.db").string());
  ASSERT_TRUE(db.has_value()) << db.error().message;
  server::AppStateInit init;
  init.database = *db;
  init.lanes = std::make_shared<lanes::LaneRuntimeState>(lanes::LanePorts{.main = port_, .operator_lane = 0});
  server::AppState state(std::move(init));
  state.lanes->api_keys.set(port_, keys_.key(port_));
  CompletionSteps steps = completion_steps_for(state);
  CompletionBackends backends = completion_backends_for(state);
  // No Ollama runs here: its ports lead to a closed port so nothing else on the machine answers.
  const lanes::test_ports::RefusingPort refusing;
  const uint16_t closed = refusing.port();
  backends.reach.base_url = [this, closed](uint16_t p) { return loopback_url(p == port_ ? port_ : closed); };
  backends.reach.pause = pauses_.pause();
  backends.lane_timeout = 60s;
  steps.plan_context = [](std::string_view, json&,
                          std::string_view) -> boost::asio::awaitable<CompletionPlan> {
    co_return CompletionPlan{.max_tokens = 16, .prompt_tokens = 0};
  };
  steps.clean = [](std::string_view t) { return std::string(t); };
  steps.apply_request_sampling_options = [](const json& request, json& body) {
    body["ignore_eos"] = request["ignore_eos"];
  };
  ChatCompletionRequest request{.model = "tiny-llama.gguf",
                                .messages = json::array({{{"role", "user"}, {"content", "Hello"}}}),
                                .request = json{{"ignore_eos", true}}};
  auto result =
      sivo::testing::run_awaitable(complete_chat_without_streaming(state, request, steps, backends));
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_FALSE(result->answer.empty());
  EXPECT_EQ(result->model_label, "tiny-llama.gguf");
}

}  // namespace
}  // namespace sivo::chat
