// Operator file tool figures: read_file and write_file through the whole tool executor (argument
// check, consent label, role rules, path mapping, screens, audit row, undo snapshot) over a node's
// state with a real database, beside the same tool bodies called directly and plain file calls;
// p50/p99 of each, and the executor's prologue per read_file (executor minus direct body). The
// atomic write alone (a new file, its fsync, the rename over the target) is the floor every
// write_file stands on: on a busy disk its fsync is most of the tool's time.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/confined_path.h"
#include "db/database.h"
#include "lanes/lane_runtime_state.h"
#include "operator/model/app_tool_services.h"
#include "operator/model/operator_state.h"
#include "operator/run/run_context.h"
#include "operator/tools/file_tools.h"
#include "operator/tools/tool_executor.h"
#include "server/app_state.h"

namespace {

namespace fs = std::filesystem;
using BenchClock = std::chrono::steady_clock;
using nlohmann::json;

struct Figures {
  double p50_ms, p99_ms, cpu_ms;  // cpu_ms: the process's processor time per call, averaged
};

double process_cpu_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

template <class F>
Figures time_runs(int runs, F f) {
  std::vector<double> ms;
  f(-1);
  const double cpu0 = process_cpu_ms();
  for (int i = 0; i < runs; ++i) {
    const auto t0 = BenchClock::now();
    f(i);
    ms.push_back(std::chrono::duration<double, std::milli>(BenchClock::now() - t0).count());
  }
  const double cpu = (process_cpu_ms() - cpu0) / runs;
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)], cpu};
}

void print(const char* what, Figures f) {
  std::printf("%-44s p50 %9.3f ms  p99 %9.3f ms  cpu %7.3f ms\n", what, f.p50_ms, f.p99_ms, f.cpu_ms);
}

}  // namespace

int main() {
  char pattern[] = "/tmp/sivo_file_tools_bench_XXXXXX";
  const fs::path root = ::mkdtemp(pattern);
  const fs::path data = root / "data", project = root / "project";
  fs::create_directories(data);
  fs::create_directories(project);
  std::string page;
  for (int i = 0; i < 400; ++i) page += "<p>line " + std::to_string(i) + " of the bench page</p>\n";
  std::ofstream(project / "page.txt") << page;

  auto db = sivo::db::Database::open((data / "sivora.db").string());
  if (!db) {
    std::fprintf(stderr, "database: %s\n", db.error().message.c_str());
    return 1;
  }
  sivo::server::AppStateInit init;
  init.device_id = "bench";
  init.database = *db;
  init.lanes = std::make_shared<sivo::lanes::LaneRuntimeState>();
  sivo::server::AppState state(std::move(init));
  sivo::MapEnv env{{"HOME", (root / "home").string()}, {"SIVO_TOOL_GATE_DISABLE", "1"}};
  auto& clock = sivo::SystemClock::instance();
  auto services = sivo::operator_::operator_tool_services(state, env, clock);
  auto run = sivo::operator_::make_run_context(1, "bench the file tools");
  run->project_folder = project;
  sivo::operator_::ToolExecution execution{*run};
  const sivo::operator_::FileToolScope scope{project, data, run->request, (root / "home").string()};

  const json read_args = {{"path", "page.txt"}};
  const Figures exec_read = time_runs(500, [&](int) {
    (void)sivo::operator_::execute_operator_tool(services, execution, {"read_file", read_args});
  });
  const Figures body_read =
      time_runs(500, [&](int) { (void)sivo::operator_::run_read_file({read_args, scope, run.get()}); });
  const Figures plain_read = time_runs(500, [&](int) {
    std::ifstream in(project / "page.txt");
    std::stringstream s;
    s << in.rdbuf();
  });

  auto write_args = [&](int i) {
    return json{{"path", "out.txt"}, {"content", page + "<p>version " + std::to_string(i) + "</p>\n"}};
  };
  const Figures exec_write = time_runs(300, [&](int i) {
    (void)sivo::operator_::execute_operator_tool(services, execution, {"write_file", write_args(i)});
  });
  const Figures body_write = time_runs(
      300, [&](int i) { (void)sivo::operator_::run_write_file({write_args(i), scope, run.get()}); });
  const Figures plain_write = time_runs(300, [&](int i) {
    std::ofstream(project / "plain.txt") << page << i;
  });
  const Figures atomic_write = time_runs(300, [&](int i) {
    (void)sivo::write_confined_file(project, "atomic.txt", write_args(i)["content"].get<std::string>());
  });

  print("read_file through the executor", exec_read);
  print("read_file body called directly", body_read);
  print("plain ifstream read", plain_read);
  std::printf("executor prologue per read_file p50: %.3f ms (target < 1 ms)\n", exec_read.p50_ms - body_read.p50_ms);
  print("write_file through the executor (undo step)", exec_write);
  print("write_file body called directly", body_write);
  print("plain ofstream write", plain_write);
  print("atomic write alone (fsync, rename)", atomic_write);
  std::printf("write_file with its undo snapshot p50: %.3f ms (target < 5 ms); minus the atomic write: %+.3f ms\n",
              exec_write.p50_ms, exec_write.p50_ms - atomic_write.p50_ms);
  fs::remove_all(root);
  return 0;
}
