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
#include "operator/builder/artifact_build.h"
#include "operator/entry/operator_run.h"
#include "operator/testing/scripted_browser_checks.h"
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
  // The run works in a folder of its own, whatever the tiny lane reads the request as: a read of
  // "words only" would otherwise leave it in the process's working folder.
  sivo::testing::TempDir project;
  const fs::path page = project.path() / "index.html";
  // The operator's model writes the page, then calls it done (the kernel refuses the first claim as
  // unchecked).
  auto complete = [] {
    return ScriptedOperatorLane::turn(
        {ScriptedOperatorLane::tool_call("call_d", "task_complete", {{"summary", "Built the todo page."}})});
  };
  ScriptedOperatorLane lane{
      kModel,
      {ScriptedOperatorLane::turn({ScriptedOperatorLane::tool_call(
           "call_w", "write_file",
           {{"path", page.string()},
            {"content", "<!doctype html>\n<html><body><h1>Todo</h1></body></html>\n"}})}),
       complete(), complete(), complete()}};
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

  // The preview of the finished page is published in the temporary folder, never beside the test.
  const MapEnv env{{"SIVO_LLAMA_SERVER_PORTS", std::to_string(lane.port())},
                   {"SIVO_REASONING", "off"},
                   {"XDG_DATA_HOME", (dir.path() / "share").string()}};
  operator_::OperatorServices services = node_operator_services(*state, dir.path());
  services.env = &env;
  // The browser checks of the build: its page check, which finds the page sound.
  std::vector<fs::path> checked;
  services.browser_checks = operator_::testing::page_check_only(
      [&checked](fs::path page, std::string,
                 std::string) -> boost::asio::awaitable<operator_::kernel::PageCheckVerdict> {
        checked.push_back(page);
        co_return operator_::kernel::PageCheckVerdict{
            .outcome = operator_::kernel::PageCheckVerdict::Outcome::passed};
      });
  install_operator_services(*state, std::move(services));

  operator_::OperatorRunRequest request;
  request.account_id = 1;
  request.request = "Make me an interactive todo list page where I can add and tick off items";
  request.model_override = kModel;
  request.project_dir = project.path().string();
  request.events = std::make_shared<operator_::RunEventSender>();
  request.llama_port = tiny_port;
  log::Capture capture;
  const operator_::OperatorResult result =
      sivo::testing::run_awaitable(operator_::start_operator_run(*state, std::move(request)));

  EXPECT_TRUE(capture.contains("[RequestRead] by=")) << "the tiny lane was asked";
  EXPECT_FALSE(capture.contains("[RequestRead] lane error")) << "and answered";
  const std::vector<json> completions = lane.completions();
  ASSERT_GE(completions.size(), 2u) << "the build's model calls reached the scripted lane";
  // The page was written through the node's tool executor, whose answer the model was given next.
  EXPECT_NE(completions[1].dump().find("OK - wrote"), std::string::npos) << completions[1].dump();
  EXPECT_EQ(checked, std::vector<fs::path>{page}) << "the one build checked its page";
  EXPECT_TRUE(fs::exists(page));
  EXPECT_EQ(result.status, "done") << result.summary;
  EXPECT_EQ(result.files_changed, std::vector<std::string>{page.string()});
}

}  // namespace
}  // namespace sivo::app
