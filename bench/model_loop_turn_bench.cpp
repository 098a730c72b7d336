// One model-directed build loop turn's own time around stand-ins that answer at once: the request
// body, the reply reading, the build-loop executor's checks and its write through the operator's
// executor (a stand-in that writes the file), the result's fitting, the trace records and the
// history's write elision. Each run is one attempt of 20 turns (the page written, 18 line edits,
// then a run_and_verify whose browser checks pass at once); a turn's time is the attempt's time
// less the stand-ins', over the turns. p50 over 50 runs, printed.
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
#include "operator/builder/model_loop.h"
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

// Browser checks that pass at once: the page renders and its controls work.
class PassingChecks final : public operator_::builder::BrowserChecks {
 public:
  bool has(operator_::builder::WebCheck) const override { return true; }
  boost::asio::awaitable<operator_::builder::CheckResult> render(
      fs::path, bool, bool, std::string, std::string, std::shared_ptr<CancelToken>) const override {
    co_return operator_::builder::CheckResult::pass();
  }
  boost::asio::awaitable<std::optional<std::string>> behavior_probe(
      fs::path, std::shared_ptr<CancelToken>) const override {
    co_return std::nullopt;
  }
};

std::string page_text() {
  std::string page = "<!doctype html>\n<html>\n<head><title>Counter</title></head>\n<body>\n";
  for (int i = 0; i < 40; ++i)
    page += "<p id=\"p" + std::to_string(i) + "\">Paragraph " + std::to_string(i) + "</p>\n";
  page +=
      "<button id=\"b\">Add</button>\n<script>\nlet n = 0;\ndocument.getElementById('b').onclick = () => { n "
      "+= 1; };\n"
      "</script>\n</body>\n</html>\n";
  return page;
}

}  // namespace

int main() {
  constexpr int kRuns = 50;
  constexpr int kEdits = 18;
  sivo::testing::TempDir dir;
  const fs::path page = dir.path() / "index.html";
  std::vector<json> script;
  script.push_back(tool_turn("w", "write_file", {{"path", "index.html"}, {"content", page_text()}}));
  for (int i = 0; i < kEdits; ++i)
    script.push_back(tool_turn(
        "e" + std::to_string(i), "replace_lines",
        {{"path", "index.html"},
         {"first_line", 5 + i},
         {"last_line", 5 + i},
         {"content", "<p id=\"p" + std::to_string(i) + "\">Edited " + std::to_string(i) + "</p>"}}));
  script.push_back(tool_turn("v", "run_and_verify", json::object()));
  MapEnv env;
  std::vector<double> turn_ms;
  double standin_total = 0;
  for (int r = 0; r < kRuns; ++r) {
    fs::remove(page);
    double standin_ms = 0;
    operator_::kernel::KernelPorts ports;
    operator_::testing::KernelScript& scripted = operator_::testing::script_kernel_ports(ports);
    ports.env = &env;
    size_t next = 0;
    scripted.call_model = [&](json) -> boost::asio::awaitable<Result<json>> {
      const auto t0 = BenchClock::now();
      json reply = script[std::min(next++, script.size() - 1)];
      standin_ms += std::chrono::duration<double, std::milli>(BenchClock::now() - t0).count();
      co_return reply;
    };
    scripted.execute_tool = [&](std::shared_ptr<operator_::RunContext>, std::string,
                                json args) -> boost::asio::awaitable<std::string> {
      const auto t0 = BenchClock::now();
      std::ofstream(args["path"].get<std::string>()) << args["content"].get<std::string>();
      standin_ms += std::chrono::duration<double, std::milli>(BenchClock::now() - t0).count();
      co_return "Wrote the file";
    };
    operator_::builder::ModelLoopPorts loop{ports, std::make_shared<const PassingChecks>()};
    auto run = operator_::make_run_context(1, "bench");
    log::Capture quiet;
    const auto t0 = BenchClock::now();
    const operator_::builder::ModelLoopOutcome out =
        sivo::testing::run_awaitable(operator_::builder::run_model_directed_build_loop(
            loop, {.run = run, .model = "m", .request = "a counter page", .target = page}));
    const double total = std::chrono::duration<double, std::milli>(BenchClock::now() - t0).count();
    if (out.status != "done") {
      std::fprintf(stderr, "the loop did not pass: %s\n", out.text.c_str());
      return 1;
    }
    turn_ms.push_back((total - standin_ms) / out.turns);
    standin_total += standin_ms / out.turns;
  }
  std::printf(
      "model-directed build loop turn own time: p50 %.3f ms per turn over %d runs of %d turns; stand-ins "
      "%.3f ms per turn\n",
      p50(turn_ms), kRuns, kEdits + 2, standin_total / kRuns);
  return 0;
}
