// One operator run through the node's own services: the request is pre-read on the tiny model
// lane under the answer schema, the operator's model is found on a scripted lane (OpenAI wire, on
// a loopback socket) by its listing, and the build reaches the operator model call and the tool
// executor through the run: a page request ends with the page written in the run's artifact
// folder and the panel closed with the final reply.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "app/operator_wiring.h"
#include "chat/local/testing/tiny_engine.h"
#include "core/child_process.h"
#include "core/log.h"
#include "core/testing/run_awaitable.h"
#include "core/testing/temp_dir.h"
#include "http/blocking_pool.h"
#include "lanes/lane_runtime_state.h"
#include "lanes/testing/lane_test_ports.h"
#include "operator/entry/operator_run.h"
#include "operator/testing/scripted_operator_lane.h"
#include "server/app_state.h"
#include "server/testing/server_fixtures.h"

namespace sivo::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using operator_::testing::ScriptedOperatorLane;

constexpr const char* kModel = "scripted-operator.gguf";

TEST(OperatorRunLive, APageRequestThroughTheNodesServices) {
  SIVO_REQUIRE_LLAMA_ASSETS();
  sivo::testing::TempDir dir;
  ScriptedOperatorLane lane{kModel, {}};
  auto runtime =
      std::make_shared<lanes::LaneRuntimeState>(lanes::LanePorts{.main = 0, .operator_lane = lane.port()});
  const uint16_t tiny_port = lanes::test_ports::quiet_free_port();
  std::unique_ptr<ChildProcess> tiny(
      chat::testing::start_tiny_engine(tiny_port, 1, dir.path() / "tiny.log", runtime->api_keys));
  ASSERT_TRUE(tiny) << "the tiny lane did not come up";

  server::AppStateInit init;
  init.database = server::testing::open_db(dir.file("sivora.db"));
  init.lanes = runtime;
  auto state = std::make_shared<server::AppState>(std::move(init));
  http::BlockingPool blocking{"sivo-test-block", 1 << 20, 2, {}};
  state->blocking_pool = &blocking;

  const MapEnv env{{"SIVO_LLAMA_SERVER_PORTS", std::to_string(lane.port())}, {"SIVO_REASONING", "off"}};
  operator_::OperatorServices services = node_operator_services(dir.path());
  services.env = &env;
  std::vector<fs::path> build_dirs;
  std::vector<std::string> tool_answers;
  services.build_artifact = [&](server::AppState& st, operator_::BuildArtifactRequest request)
      -> boost::asio::awaitable<operator_::BuildArtifactOutcome> {
    build_dirs.push_back(request.build_dir);
    json body = {{"model", kModel}, {"messages", json::array({{{"role", "user"}, {"content", "go"}}})}};
    Result<json> reply = co_await operator_::call_run_model(st, request.run, std::move(body));
    EXPECT_TRUE(reply) << (reply ? "" : reply.error().message);
    const std::string page = (request.build_dir / "index.html").string();
    std::string tool = "write_file";
    json args = {{"path", page}, {"content", "<!doctype html>\n<html><body><h1>Todo</h1></body></html>\n"}};
    std::string written =
        co_await operator_::run_operator_tool(st, request.run, std::move(tool), std::move(args));
    tool_answers.push_back(written);
    operator_::OperatorResult result;
    result.summary = "Built the todo page.";
    result.iterations = 1;
    result.status = "done";
    result.files_changed.push_back(page);
    co_return operator_::BuildArtifactOutcome{.result = result};
  };
  install_operator_services(*state, std::move(services));

  operator_::OperatorRunRequest request;
  request.account_id = 1;
  request.request = "Make me an interactive todo list page where I can add and tick off items";
  request.model_override = kModel;
  // The run works in a folder of its own, whatever the tiny lane reads the request as: a read of
  // "words only" would otherwise leave it in the process's working folder.
  sivo::testing::TempDir project;
  request.project_dir = project.path().string();
  request.events = std::make_shared<operator_::RunEventSender>();
  request.llama_port = tiny_port;
  log::Capture capture;
  const operator_::OperatorResult result =
      sivo::testing::run_awaitable(operator_::start_operator_run(*state, std::move(request)));

  EXPECT_TRUE(capture.contains("[RequestRead] by=")) << "the tiny lane was asked";
  EXPECT_FALSE(capture.contains("[RequestRead] lane error")) << "and answered";
  ASSERT_EQ(build_dirs.size(), 1u);
  ASSERT_EQ(tool_answers.size(), 1u);
  EXPECT_NE(tool_answers[0].find("OK - wrote"), std::string::npos) << tool_answers[0];
  EXPECT_FALSE(lane.completions().empty()) << "the model call reached the scripted lane";
  const fs::path page = build_dirs[0] / "index.html";
  EXPECT_TRUE(fs::exists(page));
  EXPECT_EQ(result.status, "done") << result.summary;
  EXPECT_EQ(result.files_changed, std::vector<std::string>{page.string()});
}

}  // namespace
}  // namespace sivo::app
