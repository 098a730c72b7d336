// The notes bundle's write: the six files of a notes app filled from their templates and written
// into a fresh folder, and the same write over an existing bundle (the data file kept). p50 of
// each over many runs, printed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "operator/builder/bundles/app_bundles.h"

namespace {

namespace fs = std::filesystem;
using BenchClock = std::chrono::steady_clock;

std::vector<std::string> notes_paths(const fs::path& root) {
  return {(root / "package.json").string(), (root / "server.js").string(), (root / "public/index.html").string(),
          (root / "public/styles.css").string(), (root / "public/app.js").string()};
}

double p50(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

}  // namespace

int main() {
  char pattern[] = "/tmp/sivo_app_bundle_bench_XXXXXX";
  const char* made = ::mkdtemp(pattern);
  if (!made) return 1;
  const fs::path root = made;
  constexpr int kRuns = 200;
  std::vector<double> fresh, rerun, plan;
  for (int i = 0; i < kRuns; ++i) {
    const fs::path app = root / ("app" + std::to_string(i));
    const std::vector<std::string> paths = notes_paths(app);
    std::vector<std::string> written;
    auto t0 = BenchClock::now();
    const auto first = sivo::operator_::bundles::write_notes_app_bundle("a notes app", paths, written);
    fresh.push_back(std::chrono::duration<double, std::milli>(BenchClock::now() - t0).count());
    written.clear();
    t0 = BenchClock::now();
    const auto second = sivo::operator_::bundles::write_notes_app_bundle("a notes app", paths, written);
    rerun.push_back(std::chrono::duration<double, std::milli>(BenchClock::now() - t0).count());
    t0 = BenchClock::now();
    const auto planned = sivo::operator_::bundles::plan_notes_app_bundle("a notes app", paths);
    plan.push_back(std::chrono::duration<double, std::milli>(BenchClock::now() - t0).count());
    if (!first.ok || !second.ok || planned.files.size() != 6) {
      std::fprintf(stderr, "write failed: %s / %s\n", first.message.c_str(), second.message.c_str());
      return 1;
    }
  }
  std::printf("notes bundle, templates filled only: p50 %.3f ms\n", p50(plan));
  std::printf("notes bundle write, fresh folder (6 files): p50 %.3f ms\n", p50(fresh));
  std::printf("notes bundle write, over an existing bundle (data kept): p50 %.3f ms\n", p50(rerun));
  fs::remove_all(root);
  return 0;
}
