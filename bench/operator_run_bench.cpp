// The operator run's own time from `start_operator_run` to the build call: the pre-read, the lane
// probe against a stand-in lane on a loopback socket, the notes and evidence records, the
// start-up, the dispatch and the artifact folder, with stand-ins that answer at once. p50 over 50
// runs (target: under 20 ms), printed beside the stand-in build's own time.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/testing/run_awaitable.h"
#include "core/testing/temp_dir.h"
#include "lanes/lane_runtime_state.h"
#include "operator/entry/operator_run.h"
#include "operator/testing/scripted_operator_lane.h"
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
  services.select_model = [](server::AppState&, const operator_::RunContext&) {
    return std::string("bench-model.gguf");
  };
  services.ask_decision = [](server::AppState&,
                             operator_::LaneDecisionAsk) -> boost::asio::awaitable<Result<std::string>> {
    co_return std::string(
        R"({"makes":"web_page","interactive":true,"changes_files":true,"how_much":"feature"})");
  };
  services.build_artifact = [&](server::AppState&, operator_::BuildArtifactRequest request)
      -> boost::asio::awaitable<operator_::BuildArtifactOutcome> {
    const auto reached = BenchClock::now();
    to_build_ms.push_back(std::chrono::duration<double, std::milli>(reached - started).count());
    operator_::OperatorResult result;
    result.summary = "built";
    result.status = "done";
    result.files_changed.push_back((request.build_dir / "index.html").string());
    stand_in_ms.push_back(std::chrono::duration<double, std::milli>(BenchClock::now() - reached).count());
    co_return operator_::BuildArtifactOutcome{.result = result};
  };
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
  }
  to_build_ms.erase(to_build_ms.begin());  // the first run warms the connection and the folders
  stand_in_ms.erase(stand_in_ms.begin());
  std::printf("operator run, entry to build call      p50 %9.3f ms  (target < 20 ms, %d runs)\n",
              p50(to_build_ms), kRuns);
  std::printf("stand-in build, its own time           p50 %9.3f ms\n", p50(stand_in_ms));
  return 0;
}
