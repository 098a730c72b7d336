// The gameplay verifier's wall time on the shipped snake page (Chromium plays it: start, keys,
// clicks, the sustained watch, the input and idle runs, the control sweep), p50 and max of a few
// runs; and the repair of the faulty snake (the deterministic rewrite, then a region edit from a
// scripted model answer), its whole time beside the time its browser checks took, so the loop's
// own time is what is left.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/env.h"
#include "core/testing/run_awaitable.h"
#include "operator/builder/web_repair.h"
#include "operator/testing/scripted_web_repair_ports.h"
#include "operator/testing/snake_pages.h"
#include "operator/verify/gameplay_verifier.h"
#include "operator/verify/page_check.h"

namespace {

namespace fs = std::filesystem;
using BenchClock = std::chrono::steady_clock;
namespace verify = sivo::operator_::verify;
namespace builder = sivo::operator_::builder;
using nlohmann::json;

double ms_since(BenchClock::time_point t0) {
  return std::chrono::duration<double, std::milli>(BenchClock::now() - t0).count();
}

}  // namespace

int main() {
  char pattern[] = "/tmp/sivo_gameplay_bench_XXXXXX";
  const fs::path root = ::mkdtemp(pattern);
  fs::create_directories(root / "data");
  fs::create_directories(root / "site");
  auto config =
      verify::browser_probe_config(sivo::ProcessEnv::instance(), root / "data", verify::built_modules_dir());
  if (!config) {
    std::fprintf(stderr, "no probe configuration: %s\n", config.error().message.c_str());
    return 1;
  }
  config->render_settle = std::chrono::milliseconds(300);
  sivo::MapEnv env;
  env.set("SIVO_DISABLE_PERSISTENT_VERIFIER", "1");
  verify::Verifier verifier(*config, env);
  verify::GameplayVerifier gameplay(verifier.probes());

  const fs::path shipped = root / "site" / "snake.html";
  std::ofstream(shipped) << sivo::operator_::testing::repaired_snake_page();
  std::vector<double> runs;
  for (int i = 0; i < 3; ++i) {
    const auto t0 = BenchClock::now();
    const verify::GameplayVerdict v = gameplay.run_blocking(shipped, nullptr);
    runs.push_back(ms_since(t0));
    if (!v.passed()) {
      std::fprintf(stderr, "the shipped snake did not pass: %s\n", v.detail.c_str());
      return 1;
    }
  }
  std::sort(runs.begin(), runs.end());
  std::printf("%-52s p50 %9.1f ms  max %9.1f ms  (%zu runs)\n", "gameplay verifier, shipped snake page",
              runs[runs.size() / 2], runs.back(), runs.size());

  // The repair loop on the faulty snake, its browser checks run in line.
  const fs::path faulty = root / "site" / "faulty.html";
  std::ofstream(faulty) << sivo::operator_::testing::faulty_snake_page();
  BenchClock::duration check_time{};
  sivo::operator_::testing::ScriptedWebRepairPorts ports;
  ports.check_time = &check_time;
  ports.script.render = [&](fs::path p, bool expect_canvas, bool) -> boost::asio::awaitable<builder::CheckResult> {
    const verify::PageVerdict v = verifier.check_page_blocking({.path = p, .expect_canvas = expect_canvas});
    co_return builder::CheckResult(v);
  };
  ports.script.gameplay = [&](fs::path p) -> boost::asio::awaitable<builder::CheckResult> {
    const verify::GameplayVerdict v = gameplay.run_blocking(p, nullptr);
    builder::CheckResult played = v;
    if (played.passed()) played.detail.clear();
    co_return played;
  };
  ports.script.call_model = [](json) -> boost::asio::awaitable<sivo::Result<json>> {
    co_return json{{"message", {{"content", sivo::operator_::testing::snake_loop_search_replace()}}}};
  };
  std::vector<std::string> repairs;
  const auto first = gameplay.run_blocking(faulty, nullptr);
  const auto t0 = BenchClock::now();
  auto repaired = sivo::testing::run_awaitable(
      builder::repair_web_artifact(ports, {.model = "scripted",
                                         .task = "make a snake game",
                                         .path = faulty,
                                         .content = sivo::operator_::testing::faulty_snake_page(),
                                         .failure = first.detail,
                                         .is_game = true,
                                         .check_gameplay = true,
                                         .repairs = &repairs}));
  const double total = ms_since(t0);
  const double chromium = std::chrono::duration<double, std::milli>(check_time).count();
  if (!repaired) {
    std::fprintf(stderr, "the faulty snake was not repaired\n");
    return 1;
  }
  std::printf("%-52s %9.1f ms\n", "repair loop, faulty snake, whole", total);
  std::printf("%-52s %9.1f ms\n", "  of it in the browser checks (Chromium)", chromium);
  std::printf("%-52s %9.1f ms\n", "  the loop's own time", total - chromium);
  for (const auto& r : repairs) std::printf("  repair: %s\n", r.c_str());
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
