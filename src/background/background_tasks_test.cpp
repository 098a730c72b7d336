#include "background/background_tasks.h"

#include <gtest/gtest.h>

#include <thread>

#include "http/runtime.h"
#include "server/app_state.h"

namespace sivo::background {
namespace {

using namespace std::chrono_literals;
using server::TaskStage;

std::vector<std::string> names_of(const server::BackgroundTaskList& tasks, TaskStage stage) {
  std::vector<std::string> out;
  for (const auto& t : tasks)
    if (t.stage == stage) out.push_back(t.name);
  return out;
}

TEST(NodeBackgroundTasks, ListsTheTasksInTheirStartOrderWithTheLibrarianSwitch) {
  const MapEnv env{};
  const auto tasks = node_background_tasks(env);
  EXPECT_EQ(
      names_of(tasks, TaskStage::before_listening),
      (std::vector<std::string>{"run_wal_checkpoints", "run_operator_job_worker",
                                "run_paired_device_contact_check", "reap_stale_local_operator_sessions",
                                "run_restart_resume", "run_peer_mesh_sync", "conversation_mirror_task"}));
  EXPECT_EQ(names_of(tasks, TaskStage::after_listening),
            (std::vector<std::string>{"consolidate_memory", "run_preamble_warm", "run_reminder_delivery",
                                      "run_staged_self_update_task",
                                      "run_ollama_idle_eviction", "run_idle_lane_context_reprobe",
                                      "run_screen_awareness_offers", "run_world_sense", "run_autonomy_daemon",
                                      "run_prefix_cache_warmup"}));
  EXPECT_EQ(
      names_of(tasks, TaskStage::after_prethink),
      (std::vector<std::string>{"run_memory_librarian_task", "run_memory_filing", "run_commitment_reader",
                                "release_start_code_pages", "release_memory_at_rest"}));
  for (const auto& t : tasks) {
    EXPECT_EQ(t.owner, 1) << t.name;
    EXPECT_TRUE(t.body) << t.name;
  }
  const MapEnv off{{"SIVO_LIBRARIAN", "off"}};
  EXPECT_EQ(names_of(node_background_tasks(off), TaskStage::after_prethink),
            (std::vector<std::string>{"run_commitment_reader", "release_start_code_pages",
                                      "release_memory_at_rest"}));
}

TEST(NodeBackgroundTasks, StartedTheyCountTheMirrorsReceiverAndMarkTheWarmFinished) {
  auto runtime = http::Runtime::create({});
  ASSERT_TRUE(runtime.has_value());
  auto state = server::build_app_state(server::AppStateInit{});
  ManualClock clock;
  for (auto& task : node_background_tasks(MapEnv{}))
    state->tasks->start(**runtime, clock, state, std::move(task));
  // The mirror subscribed when it was started, before anything else ran.
  EXPECT_EQ(state->app_event_internal_receivers.load(), 1u);
  EXPECT_EQ(state->app_events.receiver_count(), 1u);
  // No lane answers here (the node's main port is 0): the preamble warm waits its ten minutes on
  // the manual clock, then ends and marks itself finished.
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until && !state->preamble_warm_finished.load()) {
    clock.advance(1s);
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_TRUE(state->preamble_warm_finished.load());
  EXPECT_FALSE(state->preamble_warm.load());
  EXPECT_TRUE(state->operator_job_worker_started.load());
  // Cancelled, every task ends within the bound: the mirror with the closed bus, the sleepers at once.
  state->app_events.close();
  EXPECT_TRUE(state->tasks->cancel_and_join(5s).empty());
  EXPECT_EQ(state->app_event_internal_receivers.load(), 0u);
  for (const auto& s : state->tasks->statuses()) EXPECT_NE(s.state, server::TaskState::panicked) << s.name;
}

}  // namespace
}  // namespace sivo::background
