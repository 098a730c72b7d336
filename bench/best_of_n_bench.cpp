// Best-of-N's own time per attempt around stand-ins that answer at once: a page whose check
// always finds the same fault, so each attempt climbs the failure-signature ladder to its top
// and the run makes all its attempts before it ships the best one "partial". An attempt's time
// is the run's time less the stand-ins', over the attempts. p50 over 30 runs, printed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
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

double since(BenchClock::time_point t0) {
  return std::chrono::duration<double, std::milli>(BenchClock::now() - t0).count();
}

}  // namespace

int main() {
  constexpr int kRuns = 30;
  constexpr uint32_t kAttempts = 3;
  MapEnv env;
  env.set("SIVO_BUILD_BEST_OF_N", std::to_string(kAttempts));
  std::vector<double> attempt_ms;
  double turns_total = 0;
  for (int r = 0; r < kRuns; ++r) {
    sivo::testing::TempDir dir;
    const fs::path page = dir.path() / "index.html";
    double standin_ms = 0;
    size_t calls = 0;
    operator_::kernel::KernelPorts ports;
    operator_::testing::KernelScript& scripted = operator_::testing::script_kernel_ports(ports);
    ports.env = &env;
    // The first turn of an attempt writes the page; later turns edit it and claim completion.
    scripted.call_model = [&](json body) -> boost::asio::awaitable<Result<json>> {
      const auto t0 = BenchClock::now();
      const size_t i = calls++;
      const std::string mark = "/* v" + std::to_string(i) + " */";
      json reply;
      if (body["messages"].size() <= 3)
        reply = tool_turn(
            "w" + std::to_string(i), "write_file",
            {{"path", page.string()},
             {"content", "<!doctype html><html><body><script>" + mark + "</script></body></html>"}});
      else if (i % 2 == 0)
        reply = tool_turn(
            "e" + std::to_string(i), "str_replace",
            {{"path", page.string()}, {"old_string", "<script>"}, {"new_string", "<script>" + mark}});
      else
        reply = tool_turn("d" + std::to_string(i), "task_complete", {{"summary", "Done."}});
      standin_ms += since(t0);
      co_return reply;
    };
    scripted.execute_tool = [&](std::shared_ptr<operator_::RunContext> run, std::string tool,
                                json args) -> boost::asio::awaitable<std::string> {
      const auto t0 = BenchClock::now();
      // The ladder's research steps (a web search) find nothing; only the page's own edits touch it.
      if (tool != "str_replace" && tool != "write_file") {
        standin_ms += since(t0);
        co_return "No results.";
      }
      const std::string path = args["path"].get<std::string>();
      if (tool == "str_replace") {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        std::string body = text.str();
        const std::string old = args["old_string"].get<std::string>();
        if (const size_t at = body.find(old); at != std::string::npos)
          body.replace(at, old.size(), args["new_string"].get<std::string>());
        std::ofstream(path) << body;
      } else {
        std::ofstream(path) << args["content"].get<std::string>();
      }
      run->written_files.add(path);
      standin_ms += since(t0);
      co_return "OK";
    };
    scripted.check_page = [&](fs::path,
                              std::string) -> boost::asio::awaitable<operator_::kernel::PageCheckVerdict> {
      co_return operator_::kernel::PageCheckVerdict{
          .outcome = operator_::kernel::PageCheckVerdict::Outcome::failed,
          .errors = {"pressing Space does not make the bird jump"}};
    };
    auto run = operator_::make_run_context(1, "bench");
    log::Capture quiet;
    const auto t0 = BenchClock::now();
    const operator_::kernel::KernelOutcome out =
        sivo::testing::run_awaitable(operator_::kernel::run_agent_kernel(
            ports, {.run = run, .raw_goal = "a flappy bird game", .model = "m", .primary_artifact = page}));
    const double total = since(t0);
    if (out.status != "partial" ||
        out.text.find(std::to_string(kAttempts) + " independent attempt(s)") == std::string::npos) {
      std::fprintf(stderr, "the run did not ship its best attempt: %s %s\n", out.status.c_str(),
                   out.text.c_str());
      return 1;
    }
    attempt_ms.push_back((total - standin_ms) / kAttempts);
    turns_total += static_cast<double>(out.turns) / kAttempts;
  }
  std::printf(
      "best-of-N own time: p50 %.3f ms per attempt over %d runs of %u attempts (%.1f turns per attempt)\n",
      p50(attempt_ms), kRuns, kAttempts, turns_total / kRuns);
  return 0;
}
