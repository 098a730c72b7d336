// Git figures on a 10,000-file repository: `status --porcelain` (clean, then with 100 changed
// files) and `rev-parse HEAD`, through the in-process interpreter and by spawning the git program
// with the same arguments, printing p50/p99 of each.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/process.h"
#include "gitops/gitops.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void git(const fs::path& repo, std::vector<std::string> args) {
  sivo::ProcessSpec spec;
  spec.program = "git";
  spec.args = std::move(args);
  spec.working_dir = repo;
  spec.env = {{"GIT_CONFIG_NOSYSTEM", "1"}, {"LC_ALL", "C"}};
  (void)sivo::run_process(spec);
}

struct Figures {
  double p50_ms, p99_ms;
};

Figures figures(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]};
}

double time_one(const auto& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// The two sides take turns, so a machine that speeds up or slows down mid-run weighs on both.
void report(const char* what, int runs, const fs::path& repo, const std::vector<std::string>& args) {
  const auto in_process = [&] { (void)sivo::gitops::run_git_command(repo, args); };
  const auto program = [&] { git(repo, args); };
  in_process();  // warm caches
  program();
  std::vector<double> mine_ms, theirs_ms;
  for (int i = 0; i < runs; ++i) {
    mine_ms.push_back(time_one(in_process));
    theirs_ms.push_back(time_one(program));
  }
  const Figures mine = figures(mine_ms), theirs = figures(theirs_ms);
  std::printf(
      "%-28s in process p50 %8.3f ms p99 %8.3f ms | git program p50 %8.3f ms p99 %8.3f ms | ratio %.2f\n",
      what, mine.p50_ms, mine.p99_ms, theirs.p50_ms, theirs.p99_ms, mine.p50_ms / theirs.p50_ms);
}

}  // namespace

int main() {
  std::ifstream loadavg("/proc/loadavg");
  std::string load;
  std::getline(loadavg, load);
  std::printf("load average at start: %s\n", load.c_str());
  char pattern[] = "/tmp/sivo_gitops_bench_XXXXXX";
  const fs::path repo = ::mkdtemp(pattern);
  git(repo, {"init", "-q", "-b", "main"});
  git(repo, {"config", "user.name", "Bench"});
  git(repo, {"config", "user.email", "bench@example.com"});
  for (int d = 0; d < 100; ++d) {
    const fs::path dir = repo / ("d" + std::to_string(d));
    fs::create_directories(dir);
    for (int f = 0; f < 100; ++f)
      std::ofstream(dir / ("f" + std::to_string(f) + ".txt")) << "file " << d << "/" << f << "\n";
  }
  git(repo, {"add", "-A"});
  git(repo, {"commit", "-q", "-m", "ten thousand files"});
  git(repo, {"status", "--porcelain"});  // the index's stat data is fresh for both sides

  report("status --porcelain (clean)", 30, repo, {"status", "--porcelain"});
  for (int i = 0; i < 100; ++i)
    std::ofstream(repo / ("d" + std::to_string(i)) / "f0.txt", std::ios::app) << "changed\n";
  report("status --porcelain (100 ch.)", 30, repo, {"status", "--porcelain"});
  report("rev-parse HEAD", 500, repo, {"rev-parse", "HEAD"});
  fs::remove_all(repo);
  return 0;
}
