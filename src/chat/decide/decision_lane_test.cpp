// The decision lane's model choice, its engine arguments and its health probe against stand-ins.
#include "chat/decide/decision_lane.h"

#include <gtest/gtest.h>

#include <fstream>

#include "chat/local/testing/local_fixtures.h"
#include "core/testing/temp_dir.h"

namespace sivo::chat {
namespace {

using namespace testing;
namespace fs = std::filesystem;

void touch_model(const fs::path& path) { std::ofstream(path) << "gguf"; }

TEST(DecisionLaneModel, TheVariableThenTheSmallModelsInOrder) {
  TempDir dir;
  const fs::path models = dir.path() / "models";
  fs::create_directories(models);
  MapEnv env;
  EXPECT_EQ(find_decision_lane_model(env, models), std::nullopt);
  touch_model(models / "Qwen3.5-2B-Q4_K_M.gguf");
  EXPECT_EQ(find_decision_lane_model(env, models), models / "Qwen3.5-2B-Q4_K_M.gguf");
  touch_model(models / "Qwen3.5-0.8B-Q4_K_M.gguf");
  EXPECT_EQ(find_decision_lane_model(env, models), models / "Qwen3.5-0.8B-Q4_K_M.gguf");
  // A chosen file that is missing is passed over; one that exists wins.
  env.set("SIVO_DECISION_GGUF", (dir.path() / "absent.gguf").string());
  EXPECT_EQ(find_decision_lane_model(env, models), models / "Qwen3.5-0.8B-Q4_K_M.gguf");
  touch_model(dir.path() / "mine.gguf");
  env.set("SIVO_DECISION_GGUF", (dir.path() / "mine.gguf").string());
  EXPECT_EQ(find_decision_lane_model(env, models), dir.path() / "mine.gguf");
}

TEST(DecisionLaneArgs, SmallWindowTwoSlotsNoReasoning) {
  EXPECT_EQ(decision_lane_args(), (std::vector<std::string>{"-c", "4096", "-ngl", "99", "--no-warmup", "-np", "2",
                                                            "--reasoning", "off"}));
}

TEST(DecisionLaneHealth, AnyTwoHundredIsHealthy) {
  HttpClient http;
  LocalReach reach{.http = http};
  FixedLane ok{.status = 204, .body = ""};
  FixedLane loading{.status = 503, .body = "{\"error\":\"loading\"}"};
  EXPECT_TRUE(run_awaitable(probe_decision_lane_health(reach, ok.server.port())));
  EXPECT_EQ(ok.server.requests().at(0).target, "/health");
  EXPECT_FALSE(run_awaitable(probe_decision_lane_health(reach, loading.server.port())));
  EXPECT_FALSE(run_awaitable(probe_decision_lane_health(reach, dead_port())));
}

}  // namespace
}  // namespace sivo::chat
