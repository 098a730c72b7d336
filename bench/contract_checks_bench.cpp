// The contract checks after a run that matches none of them: the node's whole table over a run's
// outcome (each check's recognition of the request, and the work folder where one gets that far),
// with nothing run. Prints the median and the 90th percentile of one pass over 2000 runs of four
// request shapes, each in a project folder holding the file the run wrote.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/testing/run_awaitable.h"
#include "core/testing/temp_dir.h"
#include "operator/contracts/contract_phases.h"
#include "server/app_state.h"

namespace {

using Steady = std::chrono::steady_clock;
namespace fs = std::filesystem;

}  // namespace

int main() {
  using namespace sivo::operator_;
  sivo::testing::TempDir dir;
  const fs::path project = dir.path() / "project";
  fs::create_directories(project);
  std::ofstream(project / "report.py") << "print('report')\n";
  sivo::server::AppState state{sivo::server::AppStateInit{}};
  const std::vector<std::string> requests = {
      "Write report.py that prints a summary of sales.csv",
      // A word count, but no argument phrase: the word-count check stops at its recognition.
      "Write report.py that counts the words of notes.txt and prints them",
      "Make a landing page for a bakery with a menu and opening hours",
      "Fix the bug in report.py so the tests pass",
  };
  constexpr int kRuns = 2000;
  std::vector<double> micros;
  micros.reserve(kRuns);
  for (int i = 0; i < kRuns; ++i) {
    auto run = std::make_shared<RunContext>();
    run->request = requests[static_cast<size_t>(i) % requests.size()];
    run->core_request = run->request;
    run->project_folder = project;
    OperatorResult result;
    result.status = "incomplete";
    result.summary = "wrote report.py";
    result.files_changed = {(project / "report.py").string()};
    const auto began = Steady::now();
    sivo::testing::run_awaitable(contracts::run_post_run_contracts(state, run, result, {}));
    micros.push_back(std::chrono::duration<double, std::micro>(Steady::now() - began).count());
    if (result.status != "incomplete") {
      std::fprintf(stderr, "a run matching no check changed its status: %s\n", result.status.c_str());
      return 1;
    }
  }
  std::sort(micros.begin(), micros.end());
  std::printf("contract checks on a run matching none: p50 %.1f us, p90 %.1f us over %d runs\n",
              micros[micros.size() / 2], micros[micros.size() * 9 / 10], kRuns);
  return 0;
}
