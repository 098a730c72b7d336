// The operator run's own time from `start_operator_run` to its build's first model call: the
// pre-read, the lane probe against a stand-in lane on a loopback socket, the notes and evidence
// records, the start-up, the dispatch, the artifact folder and the build's kernel set-up, with
// stand-ins for the node's seams (the decision lane, the model call, the tool executor, the page
// check) that answer at once. p50 over 50 runs (target: under 20 ms), printed beside the time the
// build's kernel takes from its first model call to the run's end on those stand-ins.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/testing/run_awaitable.h"
#include "core/testing/temp_dir.h"
#include "lanes/lane_runtime_state.h"
#include "operator/builder/artifact_build.h"
#include "operator/entry/operator_run.h"
#include "operator/testing/operator_fixtures.h"
#include "operator/testing/scripted_browser_checks.h"
#include "operator/testing/scripted_operator_lane.h"
#include "operator/testing/scripted_services.h"
#include "server/app_state.h"

namespace {

using namespace sivo;
using BenchClock = std::chrono::steady_clock;
using nlohmann::json;

double p50(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

}  // namespace

int main() {
  constexpr int kRuns = 50;
  sivo::testing::TempDir dir;
  operator_::testing::ScriptedOperatorLane lane{"bench-model.gguf", {}};
  server::AppStateInit init;
  init.lanes =
      std::make_shared<lanes::LaneRuntimeState>(lanes::LanePorts{.main = 0, .operator_lane = lane.port()});
  server::AppState state(std::move(init));

  BenchClock::time_point started;
  std::vector<double> to_build_ms, stand_in_ms;
  operator_::OperatorServices services = operator_::default_operator_services();
  services.data_dir = dir.path();
  operator_::testing::script_models(services).model = [](const operator_::RunContext&) {
    return std::string("bench-model.gguf");
  };
  operator_::testing::script_decisions(services).ask =
      [](operator_::LaneDecisionAsk) -> boost::asio::awaitable<Result<std::string>> {
    co_return std::string(
        R"({"makes":"web_page","interactive":true,"changes_files":true,"how_much":"feature"})");
  };
  // The build's kernel at the model seam: its first call writes the page it is locked to, every
  // later one claims completion; the starter breakdown and the other asks get a plain answer.
  BenchClock::time_point reached;
  operator_::testing::ScriptedRunCalls& calls = operator_::testing::script_calls(services);
  calls.model = [&](std::shared_ptr<operator_::RunContext> run, json body) -> boost::asio::awaitable<Result<json>> {
    if (!body.contains("tools") || body["tools"].empty())
      co_return json{{"message", {{"role", "assistant"}, {"content", "ok"}}}};
    size_t turn = 0;
    for (const auto& m : body["messages"])
      if (m.value("role", "") == "assistant") ++turn;
    if (turn == 0) {
      reached = BenchClock::now();
      to_build_ms.push_back(std::chrono::duration<double, std::milli>(reached - started).count());
      co_return operator_::testing::tool_call_reply("w", "write_file",
                                                    {{"path", (run->project_folder / "index.html").string()},
                                                     {"content", "<!doctype html><h1>Todo</h1>"}});
    }
    co_return operator_::testing::tool_call_reply("d", "task_complete", {{"summary", "built"}});
  };
  calls.tool = [](std::shared_ptr<operator_::RunContext> call_run, std::string tool, json args) -> boost::asio::awaitable<std::string> {
    if (tool != "write_file") co_return "OK - ran " + tool;
    const std::string path = args.value("path", "");
    std::ofstream(path) << args.value("content", "");
    call_run->written_files.add(path);
    co_return "OK - wrote " + path;
  };
  services.browser_checks = operator_::testing::page_check_only(
      [](std::filesystem::path, std::string,
         std::string) -> boost::asio::awaitable<operator_::kernel::PageCheckVerdict> {
        co_return operator_::kernel::PageCheckVerdict{
            .outcome = operator_::kernel::PageCheckVerdict::Outcome::passed};
      });
  operator_::install_operator_services(state, std::move(services));

  log::Capture quiet;
  for (int i = 0; i <= kRuns; ++i) {
    operator_::OperatorRunRequest request;
    request.account_id = 1;
    request.request = "Make me an interactive todo list page, number " + std::to_string(i);
    request.events = std::make_shared<operator_::RunEventSender>();
    request.llama_port = lane.port();
    started = BenchClock::now();
    (void)sivo::testing::run_awaitable(operator_::start_operator_run(state, std::move(request)));
    stand_in_ms.push_back(std::chrono::duration<double, std::milli>(BenchClock::now() - reached).count());
  }
  to_build_ms.erase(to_build_ms.begin());  // the first run warms the connection and the folders
  stand_in_ms.erase(stand_in_ms.begin());
  std::printf(
      "operator run, entry to the build's first model call  p50 %9.3f ms  (target < 20 ms, %d runs)\n",
      p50(to_build_ms), kRuns);
  std::printf("the build's kernel on stand-in seams, to the run's end p50 %9.3f ms\n", p50(stand_in_ms));
  return 0;
}
