// Operator lane services built from an application state: a whole operator model call reaches the
// state's operator lane (a scripted lane here) through the state's client and records the lane's
// window in the state's lanes.
#include "operator/model/app_operator_lanes.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/testing/temp_dir.h"
#include "db/database.h"
#include "db/settings_store.h"
#include "lanes/lane_runtime_state.h"
#include "operator/model/app_operator_call.h"
#include "operator/model/operator_local_route.h"
#include "operator/model/operator_state.h"
#include "operator/testing/operator_fixtures.h"
#include "server/app_state.h"

namespace sivo::operator_ {
namespace {

using namespace testing;

TEST(AppOperatorLanes, CallReachesTheStatesOperatorLane) {
  StubHttpServer lane([](const StubRequest& req, StubConnection& conn) {
    if (req.target == "/props") {
      conn.send_response(200, "application/json", R"({"n_ctx":3072})");
    } else if (req.target == "/v1/models") {
      conn.send_response(200, "application/json", R"({"data":[{"id":"m.gguf"}]})");
    } else {
      conn.send_response(
          200, "application/json",
          R"({"choices":[{"message":{"role":"assistant","content":"from the operator lane"}}]})");
    }
  });
  log::Capture capture;
  sivo::testing::TempDir dir;
  auto db = db::Database::open(dir.file("sivora.db"));
  ASSERT_TRUE(db.has_value());
  server::AppStateInit init;
  init.device_id = "dev";
  init.database = *db;
  init.lanes =
      std::make_shared<lanes::LaneRuntimeState>(lanes::LanePorts{.main = 0, .operator_lane = lane.port()});
  server::AppState state(std::move(init));
  providers::ProviderRuntime runtime(2);
  MapEnv env;
  auto lanes = operator_lane_services(state, env, SystemClock::instance());
  EXPECT_EQ(lanes.operator_lane_port, lane.port());
  EXPECT_EQ(lanes.prepare.db, db->get());

  providers::ProviderCallContext pctx{*state.http_client, runtime, env, SystemClock::instance(), {}};
  LocalLanePorts ports(lanes, std::string("m.gguf"));
  OperatorCallServices services{pctx, operator_state(state).activity, **db, nullptr, ports};
  // The call's own lane port is dead; the operator lane answers first.
  auto reply = call_operator_model(
      services, json{{"messages", json::array({{{"role", "user"}, {"content", "hi"}}})}}, 1);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ((*reply)["message"]["content"], "from the operator lane");
  EXPECT_EQ(state.lanes->lane_windows.lookup(1), 0u) << "the call's lane port was measured and found dead";
  EXPECT_EQ(db::get_setting(**db, nullptr, 1, "operator_last_local_model"), "m.gguf");
  // No agents are stored: the built-in operator agent's context mode applies.
  EXPECT_TRUE(capture.contains("context_mode=max context_override=None"));
}

// A request naming no model is traced under the operator's default model, chosen as the selection
// chooses it for a run: here the largest suitable file of the node's models folder.
TEST(AppOperatorLanes, ARequestWithoutAModelIsTracedUnderTheNodesOperatorModel) {
  StubHttpServer lane([](const StubRequest&, StubConnection& conn) {
    conn.send_response(200, "application/json",
                       R"({"choices":[{"message":{"role":"assistant","content":"done"}}]})");
  });
  sivo::testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "models");
  for (const char* name : {"Qwen3-8B-Q4_K_M.gguf", "Qwen3-14B-Q4_K_M.gguf", "flux-dev-12B.gguf"})
    std::ofstream(dir.path() / "models" / name) << "x";
  auto db = db::Database::open(dir.file("sivora.db"));
  ASSERT_TRUE(db.has_value());
  server::AppStateInit init;
  init.device_id = "dev";
  init.database = *db;
  init.lanes =
      std::make_shared<lanes::LaneRuntimeState>(lanes::LanePorts{.main = 0, .operator_lane = lane.port()});
  server::AppState state(std::move(init));
  MapEnv env;
  log::Capture capture;
  (void)call_operator_model_for_run(state, env, SystemClock::instance(), nullptr,
                                    json{{"messages", json::array({{{"role", "user"}, {"content", "hi"}}})}});
  EXPECT_TRUE(capture.contains("[ReqTelemetry] model=Qwen3-14B-Q4_K_M.gguf "));
}

}  // namespace
}  // namespace sivo::operator_
