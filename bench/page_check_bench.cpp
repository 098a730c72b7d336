// A page check's wall time on a tiny page: the render probe in the machine's Chromium (load,
// settle, screenshot and its measure, verdict) through the long-lived verifier and as a one-shot
// script (staging, node and browser start every time), with the node's default settle of 4 s and
// with none, p50 and max of a few runs; the page-quality audit of the same page; and the
// in-process inline-script syntax gate on a 200 KB page.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/env.h"
#include "operator/verify/page_check.h"

namespace {

namespace fs = std::filesystem;
using BenchClock = std::chrono::steady_clock;
namespace verify = sivo::operator_::verify;

template <class F>
void time_runs(const char* what, int runs, F f) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = BenchClock::now();
    f();
    ms.push_back(std::chrono::duration<double, std::milli>(BenchClock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%-52s p50 %9.1f ms  max %9.1f ms  (%d runs)\n", what, ms[ms.size() / 2], ms.back(), runs);
}

}  // namespace

int main() {
  char pattern[] = "/tmp/sivo_page_check_bench_XXXXXX";
  const fs::path root = ::mkdtemp(pattern);
  fs::create_directories(root / "data");
  fs::create_directories(root / "site");
  const fs::path page = root / "site" / "index.html";
  std::ofstream(page)
      << "<!doctype html><html><head><title>Clicks</title></head><body><h1>Clicks</h1>"
         "<button id=b>0</button><script>let n = 0; b.onclick = () => { b.textContent = ++n; };"
         "</script></body></html>\n";
  auto config =
      verify::browser_probe_config(sivo::ProcessEnv::instance(), root / "data", verify::built_modules_dir());
  if (!config) {
    std::fprintf(stderr, "no probe configuration: %s\n", config.error().message.c_str());
    return 1;
  }
  // Through the long-lived verifier (its browser started once, by the first check) and as a
  // one-shot script (node and browser start every time).
  const struct {
    const char* way;
    bool service;
    int settle_ms;
    int runs;
  } ways[] = {{"long-lived verifier", true, 4000, 3},
              {"long-lived verifier", true, 0, 5},
              {"one-shot script", false, 4000, 3},
              {"one-shot script", false, 0, 5}};
  for (const auto& w : ways) {
    sivo::MapEnv env;
    if (!w.service) env.set("SIVO_DISABLE_PERSISTENT_VERIFIER", "1");
    config->render_settle = std::chrono::milliseconds(w.settle_ms);
    verify::Verifier verifier(*config, env);
    const auto first = verifier.check_page_blocking({.path = page});
    if (!first.passed()) {
      std::fprintf(stderr, "the tiny page did not pass (%s): %s\n", verify::page_outcome_name(first.outcome),
                   first.detail.c_str());
      return 1;
    }
    const std::string what =
        std::string("page check, ") + w.way + ", settle " + std::to_string(w.settle_ms) + " ms";
    time_runs(what.c_str(), w.runs, [&] { (void)verifier.check_page_blocking({.path = page}); });
  }
  {
    config->render_settle = std::chrono::milliseconds(0);
    verify::BrowserProbes probes(*config);
    time_runs("page-quality audit, tiny page (desktop + phone)", 3,
              [&] { (void)verify::run_page_quality_probe(probes, page); });
  }
  std::string big = "<html><body><script>\n";
  while (big.size() < 200'000)
    big += "function f" + std::to_string(big.size()) + "(a, b) { return [a, b].map((x) => x * 2); }\n";
  big += "</script></body></html>\n";
  time_runs("inline-script syntax gate, 200 KB page", 20,
            [&] { (void)verify::inline_script_failure(big, "bench"); });
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
