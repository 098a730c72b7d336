// Operator shell and search figures: `true` through the bash tool (screen, sandbox, runner) against
// `bash -lc true` spawned directly, and search_content over 50,000 files with ripgrep against the
// built-in walk; p50/p99 of each. Also the time from a cancel to the tool's answer.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/private_temp.h"
#include "core/process.h"
#include "operator/code_search/code_search.h"
#include "operator/run/run_context.h"
#include "operator/shell/background_shell.h"
#include "sandbox/sandbox.h"
#include "operator/tools/shell_tools.h"

namespace {

namespace fs = std::filesystem;
using BenchClock = std::chrono::steady_clock;

struct Figures {
  double p50_ms, p99_ms;
};

template <class F>
Figures time_runs(int runs, F f) {
  std::vector<double> ms;
  f();
  for (int i = 0; i < runs; ++i) {
    const auto t0 = BenchClock::now();
    f();
    ms.push_back(std::chrono::duration<double, std::milli>(BenchClock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]};
}

void print(const char* what, Figures f) {
  std::printf("%-40s p50 %9.3f ms  p99 %9.3f ms\n", what, f.p50_ms, f.p99_ms);
}

}  // namespace

int main() {
  char pattern[] = "/tmp/sivo_shell_bench_XXXXXX";
  const fs::path root = ::mkdtemp(pattern);
  const fs::path data = root / "data", home = root / "home", project = root / "project";
  fs::create_directories(data);
  fs::create_directories(home);
  fs::create_directories(project);

  sivo::ManualClock clock;
  sivo::sandbox::ShellSandbox sandbox(sivo::ProcessEnv::instance(), data, home);
  sivo::operator_::BackgroundShellJobs jobs;
  const sivo::operator_::ShellToolServices services{sandbox, jobs, clock, nullptr, false, home.string()};
  auto run = sivo::operator_::make_run_context(1, "bench");
  const nlohmann::json args = {{"command", "true"}};
  const Figures tool = time_runs(
      200, [&] { (void)sivo::operator_::run_shell_tool(services, *run, "bash", args, project, project); });
  const Figures direct = time_runs(50, [&] {
    sivo::ProcessSpec spec;
    spec.program = "bash";
    spec.args = {"-lc", "true"};
    spec.working_dir = project;
    (void)sivo::run_process(spec);
  });
  // The same direct spawn with the environment the tool gives its child (the allow-listed
  // variables, HOME the account's folder in the private temporary root): what is left between the
  // two is the screen, the sandbox and the tool's own work, not the user's login profile.
  const auto temp_root = sivo::ensure_private_temp_root(data);
  const auto account_home = temp_root ? sivo::sandbox::sandbox_account_home(*temp_root, run->account_id)
                                      : std::optional<fs::path>();
  if (!account_home) {
    std::fprintf(stderr, "no private temporary root under %s\n", data.c_str());
    return 1;
  }
  const Figures same_env = time_runs(200, [&] {
    sivo::ProcessSpec spec;
    spec.program = "bash";
    spec.args = {"-lc", "true"};
    spec.working_dir = project;
    spec.allow_listed_env = true;
    spec.env["HOME"] = account_home->string();
    (void)sivo::run_process(spec);
  });
  // The very bubblewrap call the tool makes, spawned directly: the sandbox's own share.
  const auto layout = sandbox.layout_for(project, run->account_id);
  if (!layout) {
    std::fprintf(stderr, "bubblewrap cannot run here\n");
    return 1;
  }
  const Figures bwrap_only = time_runs(200, [&] {
    sivo::ProcessSpec spec;
    spec.program = layout->bwrap;
    spec.args = sivo::sandbox::sandbox_arguments(*layout, project, {"/usr/bin/bash", "-lc", "true"});
    spec.allow_listed_env = true;
    spec.env["HOME"] = account_home->string();
    spec.env["TMPDIR"] = "/tmp";
    (void)sivo::run_process(spec);
  });
  print("bash tool `true` (sandboxed)", tool);
  print("the tool's bwrap call spawned directly", bwrap_only);
  print("bash -lc true spawned directly", direct);
  print("bash -lc true, the tool's environment", same_env);
  std::printf("overhead p50 against the same environment: %.3f ms (sandbox %.3f ms, tool %.3f ms)\n",
              tool.p50_ms - same_env.p50_ms, bwrap_only.p50_ms - same_env.p50_ms,
              tool.p50_ms - bwrap_only.p50_ms);

  // From the cancel to the tool's answer, a `sleep 29` that has been running for 300 ms.
  std::vector<double> cancel_ms;
  for (int i = 0; i < 10; ++i) {
    auto cancelled = sivo::operator_::make_run_context(1, "bench");
    BenchClock::time_point asked;
    std::thread canceller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      asked = BenchClock::now();
      cancelled->cancel();
    });
    (void)sivo::operator_::run_shell_tool(services, *cancelled, "bash", {{"command", "sleep 29"}}, project,
                                          project);
    const auto answered = BenchClock::now();
    canceller.join();
    cancel_ms.push_back(std::chrono::duration<double, std::milli>(answered - asked).count());
  }
  std::sort(cancel_ms.begin(), cancel_ms.end());
  print("cancel to answer (sleep 29)", Figures{cancel_ms[cancel_ms.size() / 2], cancel_ms.back()});

  const fs::path tree = root / "tree";
  for (int i = 0; i < 50000; ++i) {
    const fs::path p = tree / ("d" + std::to_string(i / 500)) / ("f" + std::to_string(i) + ".txt");
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "line one\nsome text " << i << "\nneedle_" << (i % 1000 == 0 ? "hit" : "miss")
                     << "\n";
  }
  sivo::operator_::ContentSearchRequest request;
  request.pattern = "needle_hit";
  request.path = tree;
  sivo::MapEnv with_rg{{"PATH", "/usr/bin:/bin"}};
  sivo::MapEnv without_rg{{"PATH", "/nonexistent"}};
  print("search_content 50,000 files, ripgrep",
        time_runs(5, [&] { (void)sivo::operator_::run_content_search(request, with_rg); }));
  print("search_content 50,000 files, built-in",
        time_runs(5, [&] { (void)sivo::operator_::run_content_search(request, without_rg); }));
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
