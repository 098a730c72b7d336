// The one-file fix loop's own time per attempt, pytest left out: a Python file with no tests,
// asked to be run, answered at once with a version that fails at run time, so every attempt
// writes, compiles and runs the file in the node's sandbox before the next one. Printed: the
// attempts, the whole fix, the time per attempt, and the same with the sandboxed children left
// out (the loop alone: prompt, gates, write, revert).
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "core/env.h"
#include "core/testing/run_awaitable.h"
#include "operator/builder/single_file_fix.h"
#include "sandbox/sandbox.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace sivo;
using namespace sivo::operator_::builder;

// The fix's ports: the model always answers with the same broken file; the interpreter runs in the
// node's sandbox, or, with none, stands in for it (the compile passes, the run fails).
class BenchPorts : public FixPorts {
 public:
  BenchPorts(const MapEnv& env, sandbox::ShellSandbox* sandbox, int& attempts)
      : env_(env), sandbox_(sandbox), attempts_(attempts) {}
  const Env& env() const override { return env_; }
  std::string model() const override { return "bench"; }
  boost::asio::awaitable<Result<json>> call_model(json) override {
    ++attempts_;
    co_return json{{"message", {{"content", "raise SystemExit('still broken')\n"}}}};
  }
  boost::asio::awaitable<PythonChildRun> run_python(fs::path folder, std::vector<std::string> args,
                                                    std::chrono::milliseconds limit) override {
    if (!sandbox_) {
      co_return PythonChildRun{.exit_code = args.size() == 1 ? 1 : 0, .err = args.size() == 1 ? "still broken" : ""};
    }
    co_return run_python_in_sandbox(*sandbox_, env_, 1, folder, args, limit);
  }

 private:
  const MapEnv& env_;
  sandbox::ShellSandbox* sandbox_;
  int& attempts_;
};

double run_fix(const fs::path& work, const MapEnv& env, sandbox::ShellSandbox* sandbox, int& attempts) {
  const fs::path file = work / "tool.py";
  std::ofstream(file) << "print('ok')\n";
  attempts = 0;
  BenchPorts ports(env, sandbox, attempts);
  const auto t0 = std::chrono::steady_clock::now();
  const FixOutcome out =
      testing::run_awaitable(fix_single_file(FixRequest{"fix it and run it", file.string()}, ports));
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  if (out.ok) std::printf("unexpected success: %s\n", out.message.c_str());
  return ms;
}

}  // namespace

int main() {
  const fs::path work = fs::temp_directory_path() / ("sivo_fix_bench_" + std::to_string(::getpid()));
  fs::create_directories(work / "data");
  MapEnv env;
  env.set("PATH", "/usr/local/bin:/usr/bin:/bin");
  env.set("SIVO_PYTHON", "/usr/bin/python3");
  sandbox::ShellSandbox sandbox(env, work / "data", (work / "home").string());
  int attempts = 0;
  const double alone = run_fix(work, env, nullptr, attempts);
  std::printf("fix loop alone: attempts=%d total_ms=%.1f per_attempt_ms=%.2f\n", attempts, alone,
              alone / attempts);
  const double sandboxed = run_fix(work, env, &sandbox, attempts);
  std::printf("fix loop with sandboxed compile and run: attempts=%d total_ms=%.1f per_attempt_ms=%.2f%s\n",
              attempts, sandboxed, sandboxed / attempts,
              sandbox.unavailable_reason().empty() ? "" : " (sandbox unavailable)");
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
