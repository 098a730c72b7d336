// What the sandbox costs a self-built tool's self-test: the p50 wall time of the same check run
// bare with the interpreter and through the broker (a package copy, bubblewrap without network,
// the cleared environment and the after-run comparison), and their difference. Figures only.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <vector>

#include "core/env.h"
#include "core/private_temp.h"
#include "core/process.h"
#include "core/python_runner.h"
#include "sandbox/sandbox.h"
#include "self_extension/broker.h"

namespace fs = std::filesystem;

namespace {

double p50(std::vector<double> ms) {
  std::ranges::sort(ms);
  return ms.empty() ? 0 : ms[ms.size() / 2];
}

template <class F>
std::vector<double> timed(int rounds, F run) {
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    run();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  return ms;
}

}  // namespace

int main() {
  const fs::path root = fs::temp_directory_path() / fmt::format("sivo-self-extension-bench-{}", ::getpid());
  const fs::path data = root / "data";
  const fs::path tool = root / "tool";
  fs::create_directories(data);
  fs::create_directories(tool);
  std::ofstream(tool / "main.py") << "import sys\nprint(sum(int(a) for a in sys.argv[1:]))\n";
  std::ofstream(tool / "selftest.py")
      << "import subprocess, sys\nout = subprocess.run([sys.executable, 'main.py', '2', '3'], "
         "capture_output=True, "
         "text=True).stdout.strip()\nprint('checked', out)\nsys.exit(0 if out == '5' else 1)\n";
  const sivo::Env& env = sivo::ProcessEnv::instance();
  sivo::sandbox::ShellSandbox sandbox(env, data, env.get("HOME").value_or(""));
  sivo::self_extension::BrokerHost host{&sandbox, *sivo::ensure_private_temp_root(data), 1, &env};
  const auto python = sivo::find_python(env);
  if (!python || !sandbox.layout_for(host.temp_root, 1, false)) {
    fmt::print("self-extension sandbox: not measured (no python3 or no bubblewrap here)\n");
    fs::remove_all(root);
    return 0;
  }
  constexpr int kRounds = 20;
  const auto bare = timed(kRounds, [&] {
    sivo::ProcessSpec spec;
    spec.program = *python;
    spec.args = {"selftest.py"};
    spec.working_dir = tool;
    (void)sivo::run_process(spec);
  });
  const auto contained = timed(kRounds, [&] {
    (void)sivo::self_extension::run_selftest(host, {"python", "selftest.py"}, tool);
  });
  fmt::print("self-test p50 over {} runs: bare {:.1f} ms, in the sandbox {:.1f} ms, overhead {:.1f} ms\n",
             kRounds, p50(bare), p50(contained), p50(contained) - p50(bare));
  fs::remove_all(root);
  return 0;
}
