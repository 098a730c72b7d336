// One agent-kernel turn's own time around a stand-in model and executor that answer at once: the
// tool list, the budget, the request body, the reply reading, the tool call's deadline race, the
// result's classification and the turn's pairing. Each run is a kernel run of 20 write turns
// (the page, then scripts beside it) ended by task_complete; a turn's time is the run's time less the
// stand-ins', over the turns. p50 over 50 runs (target: under 5 ms), printed.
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
#include "operator/kernel/agent_kernel.h"
#include "operator/testing/scripted_kernel_ports.h"

namespace {

using namespace sivo;
using BenchClock = std::chrono::steady_clock;
using nlohmann::json;
namespace fs = std::filesystem;

double p50(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

json tool_turn(const std::string& id, const std::string& name, const json& args) {
  return {{"message",
           {{"role", "assistant"},
            {"content", ""},
            {"tool_calls", json::array({{{"id", id},
                                         {"type", "function"},
                                         {"function", {{"name", name}, {"arguments", args.dump()}}}}})}}}};
}

}  // namespace

int main() {
  constexpr int kRuns = 50;
  constexpr int kTurns = 20;
  sivo::testing::TempDir dir;
  const fs::path page = dir.path() / "index.html";
  std::vector<json> script;
  // The page first, then one script beside it per turn: distinct files, so each turn is progress
  // and no rewrite breaker answers in the executor's place.
  for (int i = 0; i < kTurns; ++i) {
    const fs::path file = i == 0 ? page : dir.path() / ("part" + std::to_string(i) + ".js");
    script.push_back(tool_turn(
        "w" + std::to_string(i), "write_file",
        {{"path", file.string()},
         {"content", i == 0 ? "<!doctype html><html><body>" + std::string(2000, 'x') + "</body></html>"
                            : "const part = " + std::to_string(i) + ";\n"}}));
  }
  script.push_back(tool_turn("done", "task_complete", {{"summary", "Built."}}));
  MapEnv env;
  std::vector<double> turn_ms;
  double standin_total = 0;
  for (int r = 0; r < kRuns; ++r) {
    double standin_ms = 0;
    operator_::kernel::KernelPorts ports;
    operator_::testing::KernelScript& scripted = operator_::testing::script_kernel_ports(ports);
    ports.env = &env;
    scripted.call_model = [&](json body) -> boost::asio::awaitable<Result<json>> {
      const auto t0 = BenchClock::now();
      size_t index = 0;
      for (const auto& m : body["messages"])
        if (m.value("role", "") == "assistant") ++index;
      json reply = index < script.size() ? script[index] : script.back();
      standin_ms += std::chrono::duration<double, std::milli>(BenchClock::now() - t0).count();
      co_return reply;
    };
    scripted.execute_tool = [&](std::shared_ptr<operator_::RunContext> run, std::string,
                                json args) -> boost::asio::awaitable<std::string> {
      const auto t0 = BenchClock::now();
      std::ofstream(args["path"].get<std::string>()) << args["content"].get<std::string>();
      run->written_files.add(args["path"].get<std::string>());
      standin_ms += std::chrono::duration<double, std::milli>(BenchClock::now() - t0).count();
      co_return "OK - wrote 2040 bytes";
    };
    scripted.check_page = [](fs::path,
                             std::string) -> boost::asio::awaitable<operator_::kernel::PageCheckVerdict> {
      co_return operator_::kernel::PageCheckVerdict{.outcome =
                                                        operator_::kernel::PageCheckVerdict::Outcome::passed};
    };
    auto run = operator_::make_run_context(1, "bench");
    log::Capture quiet;
    const auto t0 = BenchClock::now();
    const operator_::kernel::KernelOutcome out =
        sivo::testing::run_awaitable(operator_::kernel::run_agent_kernel(
            ports, {.run = run, .raw_goal = "a page", .model = "m", .primary_artifact = page}));
    const double total = std::chrono::duration<double, std::milli>(BenchClock::now() - t0).count();
    if (out.status != "done") {
      std::fprintf(stderr, "kernel run did not finish: %s\n", out.text.c_str());
      return 1;
    }
    turn_ms.push_back((total - standin_ms) / out.turns);
    standin_total += standin_ms / out.turns;
  }
  std::printf(
      "kernel turn own time: p50 %.3f ms per turn over %d runs of %d turns (target < 5 ms); stand-ins %.3f "
      "ms per turn\n",
      p50(turn_ms), kRuns, kTurns + 1, standin_total / kRuns);
  return 0;
}
