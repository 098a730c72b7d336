// The execute phase's own time per tool step around a stand-in model and executor that answer at
// once: the run-state note, the request body with its tool list, the reply's native calls, the
// landed-change bookkeeping, the result events and the tool messages. Each run is a code task of
// 30 steps (a read, then an edit, in turn) ended by task_complete; a step's time is the run's time
// less the stand-ins', over the steps. p50 over 50 runs, printed.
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
#include "operator/execute/execute_phase.h"
#include "operator/testing/scripted_execute_ports.h"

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
  constexpr int kSteps = 30;
  std::vector<double> step_ms;
  for (int r = 0; r < kRuns; ++r) {
    sivo::testing::TempDir dir;
    std::ofstream(dir.path() / "calc.py") << "def add(a, b):\n    return a - b\n";
    std::vector<json> script;
    for (int i = 0; i < kSteps; ++i) {
      if (i % 2 == 0)
        script.push_back(tool_turn("r" + std::to_string(i), "read_file", {{"path", "calc.py"}}));
      else
        script.push_back(tool_turn("w" + std::to_string(i), "write_file",
                                   {{"path", "part" + std::to_string(i) + ".py"}, {"content", "x = 1\n"}}));
    }
    script.push_back(tool_turn("done", "task_complete", {{"summary", "Fixed."}}));
    auto run = operator_::make_run_context(1, "fix calc.py");
    double standin_ms = 0;
    MapEnv env;
    operator_::execute::ExecuteInputs in;
    auto& ports_script = sivo::operator_::testing::script_execute_ports(in);
    in.request = "fix calc.py";
    in.worktree_root = dir.path();
    in.model = "m";
    in.ports->env = &env;
    ports_script.call_model = [&](json body) -> boost::asio::awaitable<Result<json>> {
      const auto t0 = BenchClock::now();
      size_t index = 0;
      for (const auto& m : body["messages"])
        if (m.value("role", "") == "assistant") ++index;
      json reply = index < script.size() ? script[index] : script.back();
      standin_ms += std::chrono::duration<double, std::milli>(BenchClock::now() - t0).count();
      co_return reply;
    };
    ports_script.execute_tool = [&](std::string tool, json args,
                                std::string) -> boost::asio::awaitable<std::string> {
      const auto t0 = BenchClock::now();
      std::string out = "def add(a, b):\n    return a - b\n";
      if (tool == "write_file") {
        const fs::path path = dir.path() / args["path"].get<std::string>();
        std::ofstream(path) << args["content"].get<std::string>();
        run->written_files.add(path.string());
        out = "OK - wrote 6 bytes";
      }
      standin_ms += std::chrono::duration<double, std::milli>(BenchClock::now() - t0).count();
      co_return out;
    };
    log::Capture quiet;
    const auto t0 = BenchClock::now();
    const auto outcome =
        sivo::testing::run_awaitable(operator_::execute::run_execute_phase(std::move(in), *run));
    const double total = std::chrono::duration<double, std::milli>(BenchClock::now() - t0).count();
    if (outcome.end != operator_::execute::ExecuteEnd::completed) {
      std::fprintf(stderr, "run %d ended %s: %s\n", r,
                   std::string(operator_::execute::execute_end_name(outcome.end)).c_str(),
                   outcome.text.c_str());
      return 1;
    }
    step_ms.push_back((total - standin_ms) / (kSteps + 1));
  }
  std::printf("execute phase own time per tool step: p50 %.3f ms over %d runs of %d steps\n", p50(step_ms),
              kRuns, kSteps + 1);
  return 0;
}
