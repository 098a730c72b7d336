#include "background/background_tasks.h"

#include <fmt/format.h>

#include "background/autonomy_daemon.h"
#include "background/commitment_reader.h"
#include "background/conversation_mirror.h"
#include "background/lane_upkeep.h"
#include "background/lane_warmup.h"
#include "background/memory_filing.h"
#include "background/memory_upkeep.h"
#include "background/mesh_sync.h"
#include "background/reminder_delivery.h"
#include "background/restart_resume.h"
#include "background/screen_awareness.h"
#include "background/session_reaper.h"
#include "background/staged_self_update.h"
#include "background/wal_checkpoints.h"
#include "background/world_sense.h"
#include "chat/state/chat_state.h"
#include "core/code_pages.h"
#include "core/env_table.h"
#include "core/free_memory.h"
#include "core/log.h"
#include "db/upgrades.h"
#include "operator/door/jobs.h"
#include "server/app_state.h"
#include "server/background_seams.h"
#include "server/blocking_work.h"
#include "server/serve_steps.h"

namespace sivo::background {
namespace {

using server::AppState;
using server::BackgroundTask;
using server::TaskScope;
using server::TaskStage;
using Body = boost::asio::awaitable<void> (*)(std::shared_ptr<AppState>);

// Device-wide tasks run for the owner's account.
constexpr int64_t kDeviceOwner = 1;

BackgroundTask device_task(std::string name, TaskStage stage, Body body) {
  return BackgroundTask{
      std::move(name), kDeviceOwner, stage,
      [body](std::shared_ptr<AppState> state, TaskScope&) { return body(std::move(state)); }};
}

// The operator job pump is woken once at start, whoever starts it first: jobs queued before a
// kick (none survive a restart's sweep, but a job launched while the node started) are taken up.
boost::asio::awaitable<void> start_operator_job_worker_once(std::shared_ptr<AppState> state) {
  if (state->operator_job_worker_started.exchange(true)) co_return;
  operator_::kick_operator_job_pump(*state);
  co_return;
}

// The preamble warm has finished once it returns or throws, whatever the outcome: from then on the
// health report no longer calls the engine warming.
boost::asio::awaitable<void> warm_preamble_then_mark_finished(std::shared_ptr<AppState> state,
                                                              TaskScope& scope) {
  struct MarkFinished {
    AppState& state;
    ~MarkFinished() { state.preamble_warm_finished.store(true); }
  } mark{*state};
  boost::asio::awaitable<void> warming = run_preamble_warm(state, scope);
  co_await std::move(warming);
}

// The memory consolidation, once per start: after the device row (so the owner's row exists), on
// the blocking pool, so neither the open nor the listener waits for it.
boost::asio::awaitable<void> consolidate_memory_once(std::shared_ptr<AppState> state) {
  if (!state->database) co_return;
  std::shared_ptr<db::Database> database = state->database;
  std::function<bool()> job = [database, clock = state->auth.clock, device = state->device_id] {
    db::consolidate_memory(*database, *clock, device);
    return true;
  };
  co_await server::run_blocking_work(*state, std::move(job));
}

// Start runs much code once (opening and upgrading the database, building the route table, the
// warm-ups); the kernel keeps those pages, and large runs of their neighbours, resident in the node
// for as long as it runs. A while after serving begins they are dropped once: what the node runs
// from then on brings its own pages back.
boost::asio::awaitable<void> release_start_code_pages(std::shared_ptr<AppState> state, TaskScope& scope) {
  const std::chrono::milliseconds after = env::milliseconds(*state->auth.env, "SIVO_START_CODE_RELEASE_MS");
  if (after.count() == 0) co_return;
  if (!co_await scope.sleep(after)) co_return;
  const CodePagesRelease release = release_read_only_file_pages();
  log::out(fmt::format("[Sivo] start code released: {} kB resident in {} code and constant segments, {} kB after",
                       release.before_kb, release.regions, release.after_kb));
}


// A chat turn runs much code once more (the context, the stream, the stores) and leaves freed
// memory in the allocator's arenas of the threads it ran on; the kernel keeps those code pages, with
// large runs of their neighbours, resident for as long as the node runs, and the allocator keeps
// what it freed. Once no turn has run for a whole window after one did, both are given back, once
// per quiet spell: a trim of every arena and a drop of the code and constant pages, which the next
// turn brings back from the file cache. A window in which a turn began or was running never counts
// as quiet, so the release always follows the turn's end by at least one window.
boost::asio::awaitable<void> release_memory_at_rest(std::shared_ptr<AppState> state, TaskScope& scope) {
  const std::chrono::milliseconds window = env::milliseconds(*state->auth.env, "SIVO_REST_RELEASE_MS");
  if (window.count() == 0) co_return;
  const chat::InflightTurnRegistry& turns = chat::chat_state(*state).turns->inflight;
  constexpr uint64_t kBusy = UINT64_MAX;
  uint64_t released_after = turns.frontdesk_turns();
  uint64_t last_look = released_after;
  for (;;) {
    if (!co_await scope.sleep(window)) co_return;
    const uint64_t count = turns.frontdesk_turns();
    const uint64_t look = turns.inflight_count() > 0 ? kBusy : count;
    const bool quiet = look != kBusy && look == last_look;
    last_look = look;
    if (!quiet || count == released_after) continue;
    released_after = count;
    // Both walk the whole process (every arena, /proc/self/smaps): not on an io thread.
    std::function<CodePagesRelease()> release = [] {
      (void)release_free_memory(0);
      return release_read_only_file_pages();
    };
    const CodePagesRelease released = co_await server::run_blocking_work(*state, std::move(release));
    log::out(fmt::format("[Sivo] at rest after a chat: {} kB resident in {} code and constant segments, {} kB "
                         "after; the allocator trimmed",
                         released.before_kb, released.regions, released.after_kb));
  }
}
}  // namespace

server::BackgroundTaskList node_background_tasks(const Env& env) {
  server::BackgroundTaskList tasks;
  tasks.push_back(
      BackgroundTask{"run_wal_checkpoints", kDeviceOwner, TaskStage::before_listening, run_wal_checkpoints});
  tasks.push_back(
      device_task("run_operator_job_worker", TaskStage::before_listening, start_operator_job_worker_once));
  tasks.push_back(device_task("run_paired_device_contact_check", TaskStage::before_listening,
                              server::run_paired_device_contact_check));
  tasks.push_back(BackgroundTask{"reap_stale_local_operator_sessions", kDeviceOwner,
                                 TaskStage::before_listening, reap_stale_local_operator_sessions});
  tasks.push_back(
      BackgroundTask{"run_restart_resume", kDeviceOwner, TaskStage::before_listening, run_restart_resume});
  tasks.push_back(
      BackgroundTask{"run_peer_mesh_sync", kDeviceOwner, TaskStage::before_listening, mesh_peer_sync_loop});
  tasks.push_back(BackgroundTask{"conversation_mirror_task", kDeviceOwner, TaskStage::before_listening,
                                 [](std::shared_ptr<AppState> state, TaskScope&) {
                                   // The mirror's receiver is the server's own, not a client's:
                                   // subscribe (at its start, before serving), then count it.
                                   server::AppEventReceiver receiver = state->app_events.subscribe();
                                   state->app_event_internal_receivers.store(1);
                                   return conversation_mirror_task(std::move(state), std::move(receiver));
                                 }});

  tasks.push_back(device_task("consolidate_memory", TaskStage::after_listening, consolidate_memory_once));
  tasks.push_back(BackgroundTask{"run_preamble_warm", kDeviceOwner, TaskStage::after_listening,
                                 warm_preamble_then_mark_finished});
  tasks.push_back(BackgroundTask{"run_reminder_delivery", kDeviceOwner, TaskStage::after_listening,
                                 run_reminder_delivery});
  tasks.push_back(BackgroundTask{"run_staged_self_update_task", kDeviceOwner, TaskStage::after_listening,
                                 run_staged_update_install});
  tasks.push_back(BackgroundTask{"run_ollama_idle_eviction", kDeviceOwner, TaskStage::after_listening,
                                 run_ollama_idle_eviction});
  tasks.push_back(BackgroundTask{"run_idle_lane_context_reprobe", kDeviceOwner, TaskStage::after_listening,
                                 run_idle_lane_context_reprobe});
  tasks.push_back(BackgroundTask{"run_screen_awareness_offers", kDeviceOwner, TaskStage::after_listening,
                                 run_screen_awareness_offers});
  tasks.push_back(BackgroundTask{"run_world_sense", kDeviceOwner, TaskStage::after_listening, run_world_sense});
  tasks.push_back(
      BackgroundTask{"run_autonomy_daemon", kDeviceOwner, TaskStage::after_listening, run_autonomy_daemon});
  tasks.push_back(BackgroundTask{"run_prefix_cache_warmup", kDeviceOwner, TaskStage::after_listening,
                                 run_prefix_cache_warmup});

  if (server::librarian_enabled(env)) {
    tasks.push_back(BackgroundTask{"run_memory_librarian_task", kDeviceOwner, TaskStage::after_prethink,
                                   run_memory_upkeep});
    tasks.push_back(
        BackgroundTask{chat::kMemoryFilingTask, kDeviceOwner, TaskStage::after_prethink, run_memory_filing});
  }
  tasks.push_back(
      BackgroundTask{"run_commitment_reader", kDeviceOwner, TaskStage::after_prethink, run_commitment_reader});
  tasks.push_back(BackgroundTask{"release_start_code_pages", kDeviceOwner, TaskStage::after_prethink,
                                 release_start_code_pages});
  tasks.push_back(BackgroundTask{"release_memory_at_rest", kDeviceOwner, TaskStage::after_prethink,
                                 release_memory_at_rest});
  return tasks;
}

}  // namespace sivo::background
