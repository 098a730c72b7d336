// The isolated worktree's cost on a repository of 1,000 files: setting one up (the decision, git
// worktree add of HEAD, the seed scan) and ending it (the evidence: status, stat, changed files,
// the full patch; the patch saved; unlock, remove, prune and the branch deleted), each with one
// changed file. p50 and p90 over 20 rounds, printed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/process.h"
#include "core/time.h"
#include "core/testing/temp_dir.h"
#include "operator/pipeline_steps/worktree_isolation.h"
#include "operator/run/worktree_lifecycle.h"

namespace {

namespace fs = std::filesystem;
using namespace sivo;
using BenchClock = std::chrono::steady_clock;

double percentile(std::vector<double> ms, double q) {
  std::sort(ms.begin(), ms.end());
  return ms[static_cast<size_t>(q * static_cast<double>(ms.size() - 1))];
}

void git(const fs::path& dir, std::vector<std::string> args) {
  ProcessSpec spec;
  spec.program = "git";
  spec.args = std::move(args);
  spec.working_dir = dir;
  spec.env = {{"GIT_CONFIG_NOSYSTEM", "1"},    {"GIT_CONFIG_GLOBAL", "/dev/null"},
              {"GIT_AUTHOR_NAME", "Bench"},    {"GIT_AUTHOR_EMAIL", "bench@example.com"},
              {"GIT_COMMITTER_NAME", "Bench"}, {"GIT_COMMITTER_EMAIL", "bench@example.com"}};
  (void)run_process(spec);
}

}  // namespace

int main() {
  constexpr int kRounds = 20;
  constexpr int kFiles = 1000;
  sivo::testing::TempDir dir;
  const fs::path repo = dir.path() / "repo";
  const fs::path temp = dir.path() / "tmp";
  const fs::path data = dir.path() / "data";
  fs::create_directories(temp);
  fs::create_directories(data);
  for (int i = 0; i < kFiles; ++i) {
    const fs::path file = repo / ("pkg" + std::to_string(i % 20)) / ("module_" + std::to_string(i) + ".py");
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "def f_" << i << "():\n    return " << i << "\n";
  }
  git(repo, {"init", "-q", "-b", "main"});
  git(repo, {"add", "-A"});
  git(repo, {"commit", "-q", "-m", "files"});

  std::vector<double> set_up, removal;
  MapEnv env;
  for (int round = 0; round < kRounds; ++round) {
    const auto t0 = BenchClock::now();
    auto made = operator_::pipeline_steps::prepare_code_worktree_isolation(
        {.task = "fix pkg3/module_3.py", .project_dir = repo, .run_id = "bench" + std::to_string(round)},
        temp, env, {});
    const auto t1 = BenchClock::now();
    auto* iso = std::get_if<operator_::pipeline_steps::CodeWorktreeIsolation>(&made);
    if (iso == nullptr) {
      std::fprintf(stderr, "worktree set-up failed\n");
      return 1;
    }
    std::ofstream(iso->worktree_root / "pkg3" / "module_3.py") << "def f_3():\n    return 33\n";
    operator_::PipelineState state{
        .summary = "bench", .final_status = "done", .files_changed = {"pkg3/module_3.py"}};
    operator_::WorktreeEndInputs end{
        .isolation = *iso, .baseline_status = "", .task = "bench", .data_dir = data, .env = &env,
        .clock = SystemClock::instance()};
    const auto t2 = BenchClock::now();
    operator_::finish_code_worktree(end, state);
    const auto t3 = BenchClock::now();
    if (fs::exists(iso->worktree_root)) {
      std::fprintf(stderr, "worktree was not removed\n");
      return 1;
    }
    set_up.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    removal.push_back(std::chrono::duration<double, std::milli>(t3 - t2).count());
  }
  std::printf("worktree set-up on a %d-file repository: p50 %.1f ms, p90 %.1f ms (%d rounds)\n", kFiles,
              percentile(set_up, 0.5), percentile(set_up, 0.9), kRounds);
  std::printf("worktree evidence and removal (one changed file): p50 %.1f ms, p90 %.1f ms\n",
              percentile(removal, 0.5), percentile(removal, 0.9));
  return 0;
}
