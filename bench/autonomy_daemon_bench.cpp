// The autonomy daemon's own cost: one idle cycle (the daemon switched off: its record, the model
// health check, nothing else), one scheduled-task tick over 200 stored tasks (reading them from
// SQLite and choosing the due ones) and one forced long-horizon tick of a project with 200 tasks
// (its checkpoint episode, ledger and resume packet written). Prints the median and the worst of
// each, in milliseconds.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "autonomy/projects.h"
#include "background/autonomy_daemon.h"
#include "core/log.h"
#include "db/database.h"
#include "db/statement.h"
#include "db/stores/scheduled_tasks.h"
#include "http/runtime.h"
#include "server/app_state.h"
#include "server/task_runner.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
constexpr int kTasks = 200;
constexpr int kRounds = 50;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void report(const char* what, std::vector<double> times) {
  std::sort(times.begin(), times.end());
  std::printf("%-44s median %8.3f ms   worst %8.3f ms   (%zu rounds)\n", what, times[times.size() / 2],
              times.back(), times.size());
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / ("sivo-daemon-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto opened = sivo::db::Database::open((dir / "sivora.db").string());
  if (!opened) return 1;
  std::shared_ptr<sivo::db::Database> db = *opened;
  {
    auto writer = db->lock_database_connection();
    (void)sivo::db::exec_batch(writer.get(),
                               "INSERT OR IGNORE INTO users (id, username) VALUES (1, 'owner')");
  }
  const char* schedules[] = {"* * * * *", "*/15 * * * *", "0 9 * * 1", "30 2 * * *", "manual"};
  for (int i = 0; i < kTasks; ++i)
    (void)sivo::db::insert_task(*db, nullptr, "task " + std::to_string(i), schedules[i % 5],
                                "report health status", true);

  // The tick: the stored tasks read and the due ones chosen for a one-minute window.
  std::vector<double> ticks;
  const sivo::server::DaemonState daemon;
  size_t due = 0;
  for (int round = 0; round < kRounds; ++round) {
    const auto start = Clock::now();
    const auto listed = sivo::db::list_scheduled_tasks(*db, nullptr);
    const int64_t now = 1704067200 + round * 60;
    due = sivo::background::due_scheduled_tasks(listed ? *listed : nlohmann::json(), daemon, now - 60, now)
              .size();
    ticks.push_back(ms_since(start));
  }

  // The project tick: a project of 200 tasks, ticked (forced) once a round.
  std::vector<double> project_ticks;
  {
    sivo::RequestContext owner;
    owner.account_id = 1;
    sivo::autonomy::ProjectLocks locks;
    const sivo::autonomy::ProjectServices services{*db, owner, sivo::SystemClock::instance(),
                                                   sivo::ProcessEnv::instance(), locks};
    nlohmann::json phases = nlohmann::json::array();
    for (int i = 0; i < kTasks; ++i)
      phases.push_back({{"id", "phase-" + std::to_string(i)},
                        {"name", "Phase " + std::to_string(i)},
                        {"acceptance", nlohmann::json::array({"step " + std::to_string(i) + " is done"})}});
    (void)sivo::autonomy::create_autonomy_project(services,
                                                  {{"id", "bench"}, {"mission", "a large mission"}, {"phases", phases}});
    const auto never = [](const std::string&) -> std::optional<uint64_t> { return std::nullopt; };
    for (int round = 0; round < kRounds; ++round) {
      const auto start = Clock::now();
      (void)sivo::autonomy::run_long_horizon_tick(services, true, never);
      project_ticks.push_back(ms_since(start));
    }
  }

  // Idle cycles, run by the node's task runner as the daemon runs them.
  auto runtime = sivo::http::Runtime::create({});
  if (!runtime) return 1;
  sivo::server::AppStateInit init;
  init.database = db;
  auto state = sivo::server::build_app_state(std::move(init));
  state->blocking_pool = &(*runtime)->blocking();
  auto cycles = std::make_shared<std::vector<double>>();
  std::atomic<bool> done{false};
  state->tasks->start(**runtime, sivo::SystemClock::instance(), state,
                      sivo::server::BackgroundTask{
                          "daemon_bench", 1, sivo::server::TaskStage::after_listening,
                          [cycles, &done](std::shared_ptr<sivo::server::AppState> held,
                                          sivo::server::TaskScope& scope) -> boost::asio::awaitable<void> {
                            sivo::background::DaemonLoop loop;
                            for (int round = 0; round < kRounds; ++round) {
                              const auto start = Clock::now();
                              auto cycle = sivo::background::run_daemon_cycle(held, scope, loop);
                              co_await std::move(cycle);
                              cycles->push_back(ms_since(start));
                            }
                            done = true;
                          }});
  while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  state->tasks->cancel_and_join(std::chrono::seconds(5));
  runtime->reset();

  std::printf("%d stored tasks, %zu due in the measured minute\n", kTasks, due);
  report("scheduled-task tick over 200 tasks", ticks);
  report("idle daemon cycle (switched off)", *cycles);
  report("long-horizon tick, project of 200 tasks", project_ticks);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
