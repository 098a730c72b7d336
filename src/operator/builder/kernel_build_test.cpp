// The kernel build's guard of a ship-gate file: a file the kernel left gutted or unparseable is
// put back as it was before the run, the run is no longer done, and the panel is told of the
// file's change back; a file the kernel left sound stays as it left it.
#include <gtest/gtest.h>

#include <fstream>

#include "core/testing/run_awaitable.h"
#include "core/whole_file.h"
#include "operator/builder/artifact_build.h"
#include "operator/kernel/agent_kernel.h"
#include "operator/testing/kernel_run_kit.h"
#include "operator/testing/scripted_model_turns.h"

namespace sivo::operator_::builder {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;

TEST(KernelBuild, AShipGateTheKernelBrokeIsPutBackAndTheRunIsPartial) {
  const std::string sound = "{\"levels\": [1, 2, 3]}";
  struct Case {
    std::string left;  // the ship gate as the kernel's run leaves it
    bool restored;
  };
  const std::vector<Case> cases{{"{\"levels\": [1, 2", true}, {"{\"levels\": [4]}", false}};
  for (const Case& c : cases) {
    testing::KernelRunKit kit("make a page", 4096);
    const fs::path page = kit.dir.path() / "site" / "index.html";
    const fs::path gate = kit.dir.path() / "site" / "levels.json";
    fs::create_directories(gate.parent_path());
    std::ofstream(gate) << sound;
    std::vector<json> bodies;
    const std::vector<json> script{
        testing::kernel_turn({testing::tool_call(
            "c1", "write_file",
            {{"path", page.string()},
             {"content", "<!doctype html><html><body><button>0</button></body></html>"}})}),
        testing::kernel_turn({testing::tool_call("c2", "write_file", {{"path", gate.string()}, {"content", c.left}})}),
        testing::kernel_turn({testing::tool_call("c3", "task_complete", {{"summary", "Built the page."}})})};
    kit.scripted.call_model = [&](json body) -> asio::awaitable<Result<json>> {
      if (auto reply = testing::scripted_turn(body, script, bodies, {})) co_return *reply;
      co_return json{{"message", {{"role", "assistant"}, {"content", "done"}}}};
    };
    kit.scripted.execute_tool = [](std::shared_ptr<RunContext> call_run, std::string tool,
                                   json args) -> asio::awaitable<std::string> {
      if (tool == "write_file")
        co_return "OK - wrote " + std::to_string(testing::write_as_executor(*call_run, args)) + " bytes";
      co_return "(exit code 0)";
    };
    kit.scripted.check_page = [](fs::path, std::string) -> asio::awaitable<kernel::PageCheckVerdict> {
      co_return kernel::PageCheckVerdict{.outcome = kernel::PageCheckVerdict::Outcome::passed};
    };
    kit.scripted.ship_checks.look = [](fs::path) -> asio::awaitable<kernel::ShipPageLook> {
      co_return kernel::ShipPageLook{};
    };
    const kernel::KernelOutcome out = sivo::testing::run_awaitable(run_kernel_build(
        kit.ports,
        kernel::KernelRequest{.run = kit.run, .raw_goal = "index.html with a button", .model = "m",
                              .primary_artifact = page},
        gate));
    EXPECT_EQ(read_whole_file(gate), c.restored ? sound : c.left);
    EXPECT_EQ(out.status, c.restored ? "partial" : "done") << out.text;
    bool told = false;
    for (const json& e : kit.run->events->drain())
      told |= e.value("type", "") == "tool_result" && e.value("path", "") == gate.string() &&
              e.value("diff", "").find("+ " + sound) != std::string::npos;
    EXPECT_EQ(told, c.restored);
  }
}

}  // namespace
}  // namespace sivo::operator_::builder
