// The lanes this process runs: the list of lane processes (children we started), their launch
// with the decided command, the watch until the first token, failure and health learning into
// the safety profile, stop and port clean-up (our own engine only, found through /proc), the main
// lane's autostart, reload after a model switch and restart requests. One object per node,
// held in the slot of the node's lane records that the server's routes and the chat read.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/child_process.h"
#include "core/child_spawner.h"
#include "core/env.h"
#include "core/result.h"
#include "core/time.h"
#include "lanes/aux_lanes.h"
#include "lanes/engine_ownership.h"
#include "lanes/gpu_selection.h"
#include "lanes/lane_runtime_state.h"
#include "lanes/lane_start_backoff.h"
#include "lanes/launch_command.h"
#include "lanes/launch_profile_book.h"
#include "lanes/model_folders.h"
#include "lanes/operator_lane.h"
#include "lanes/safety_profile.h"
#include "lanes/watchdog_readings.h"

namespace sivo::db {
class Database;
}

namespace sivo::lanes {

struct ProcessEntry;  // proc_table.h

// How long a stale engine has after SIGTERM before SIGKILL.
inline constexpr std::chrono::milliseconds kStaleEngineGrace{1500};

struct LaneConfig {
  std::filesystem::path data_dir;
  std::shared_ptr<db::Database> database;  // may be null: settings read as absent, writes skipped
  const Env* env = &ProcessEnv::instance();
  Clock* clock = &SystemClock::instance();
  std::optional<FolderContext> folders;               // from the process when absent
  std::function<std::vector<GpuInfo>()> detect_gpus;  // nvidia-smi when absent
  uint16_t main_port = 18080;
  // What the node knows about its lanes; the application state holds the same one. A fresh one
  // when absent.
  std::shared_ptr<LaneRuntimeState> runtime;
};

struct LaneProcess {
  std::unique_ptr<ChildProcess> child;
  std::string lane_name;
  std::optional<std::string> model_path;
  std::optional<uint32_t> gpu_idx;
  std::chrono::steady_clock::time_point started_at;
  uint32_t startup_grace_secs = 90;
  uint16_t port = 0;
  bool flag = false;
};

struct LaneLaunchResult {
  uint32_t context_tokens = 0;
  uint32_t fit_context_tokens = 0;
  bool adaptive_context = false;
  bool dry_run = false;
};

// Success without message (nothing started), success with a text, or failure with the launch's
// error text.
struct AutostartOutcome {
  bool ok = true;
  std::optional<std::string> message;
  std::string error;
};

// A copy of one lane entry for status reports.
// What a look for engines left on a lane port found: the engines of ours it stopped, and the
// processes of other programs listening there (left running; the port is busy).
struct StaleEngineSweep {
  std::vector<pid_t> stopped;
  std::vector<pid_t> busy;
};

struct LaneStatus {
  std::string lane_name;
  uint16_t port = 0;
  std::optional<std::string> model_path;
  std::optional<uint32_t> gpu_idx;
  std::optional<pid_t> pid;
};

class LaneSupervisor {
 public:
  explicit LaneSupervisor(LaneConfig config);
  LaneSupervisor(const LaneSupervisor&) = delete;
  LaneSupervisor& operator=(const LaneSupervisor&) = delete;
  // Waits for monitors and restart threads and stops every lane this object started.
  ~LaneSupervisor();

  const LaneConfig& config() const { return config_; }
  const FolderContext& folders() const { return folders_; }
  LaneRuntimeState& runtime() const { return *runtime_; }
  std::filesystem::path engine_path() const;
  // What tells this node's engines from every other process (engine_ownership.h).
  EngineOwner engine_owner() const;
  // Why a llama-server listening on the port may not be signalled by this node (the first such
  // listener's pid and reason); none when every llama-server listening there is ours, or none listens.
  std::optional<std::string> engine_not_ours_on(uint16_t port);
  // Whether the engine listening on the port may be taken as this node's lane, decided when a
  // lane is adopted or comes back: it may when the owner named it, when a child this node holds
  // owns every listening socket there, or when it demands the key this node holds for the port.
  // None then, or when nothing listens; otherwise the reason, which is logged once, written as the
  // lane's loss and kept as the port's refusal in the node's lane keys (nothing is sent there).
  std::optional<std::string> stranger_on_lane_port(uint16_t port);
  // Lane logs live in a private folder of the data folder (0700), one file per port.
  std::filesystem::path lane_log_path(uint16_t port) const;

  Result<LaneLaunchResult> launch_llama_lane(LaneLaunchRequest request);
  // A small helper lane with a fixed command (the decision lane): the engine on `port` with the
  // model and the given arguments, on loopback with a per-launch key, tracked, reaped and stopped
  // with the others. An engine of ours left on the port is stopped first; another program there
  // makes the launch fail.
  Status launch_helper_lane(const std::string& lane_name, const std::filesystem::path& model_path,
                            uint16_t port, const std::vector<std::string>& args,
                            const std::map<std::string, std::string>& env = {});
  // An auxiliary lane on demand (vision, agentic): its port when our engine there answers, else
  // one start at a time per port (a second caller waits for the first one's outcome) and a wait
  // that checks the engine each round, so one that died ends the wait at once. A server on the
  // port that is not our engine is never used or stopped.
  std::optional<uint16_t> ensure_aux_lane(const AuxLaneLaunch& launch);
  // The same, or why the lane cannot answer: its engine could not start, exited, or is still
  // starting when the probes are over (it is left to finish, so a later call may find it up).
  Result<uint16_t> start_aux_lane(const AuxLaneLaunch& launch);
  // The vision lane (none during a media render unless it already answers), on its port setting
  // or the given port, and the agentic lane.
  std::optional<uint16_t> ensure_vision_lane();
  std::optional<uint16_t> ensure_vision_lane(uint16_t port);
  // The vision lane, or a sentence for the person saying why it cannot answer now (a render holds
  // the machine, no vision model, no engine, or the lane's start failed or is still going on).
  Result<uint16_t> start_vision_lane();
  Result<uint16_t> start_vision_lane(uint16_t port);
  std::optional<uint16_t> ensure_agentic_lane(uint16_t port = kAgenticLanePort);
  // The speech lane on its port setting: our keyed engine there when it answers, else started on
  // a speech model and its projector (none during a media render, without the model or the engine).
  std::optional<uint16_t> ensure_speech_lane();
  // Whether the speech lane could serve: it answers, or a speech model is installed.
  bool speech_lane_possible();
  // The tool gate lane (none without its model or the engine).
  std::optional<uint16_t> ensure_tool_gate_lane(uint16_t port = kToolGateLanePort);
  // The intent-router lane of the pre-think model (none without its model or the engine); a start
  // that never answers is stopped, so no child is left on the port.
  std::optional<uint16_t> ensure_prethink_lane(uint16_t port);
  // The memory judge lane (none without its model or the engine). A start that never answers is
  // stopped, and further starts back off (LaneStartBackoff) until one succeeds.
  std::optional<uint16_t> ensure_memory_judge_lane(uint16_t port = kMemoryJudgeLanePort);

  // Stops what we hold on the port; returns the model path of the last stopped entry.
  std::optional<std::string> stop_lane_on_port(uint16_t port);
  void stop_all_lanes();
  bool lane_process_alive(uint16_t port);
  // Ends every engine process listening on the port that this node started (engine_ownership.h);
  // never another node's engine nor another program.
  size_t reclaim_lane_port(uint16_t port);
  size_t adopt_or_clear_lane_port(uint16_t port, const std::optional<std::string>& wanted);
  // Stops every engine of ours on the port that this object did not start (one an earlier run of
  // the node on this data folder left behind, with a key we no longer know): SIGTERM, SIGKILL
  // after `grace`, and waits until it is gone. Any other program on the port is left alone and
  // reported busy.
  StaleEngineSweep stop_stale_engines(uint16_t port, std::chrono::milliseconds grace = kStaleEngineGrace);
  // At start: the sweep on every lane port that something listens on (one look at the socket
  // tables for all of them, one process snapshot shared by the busy ones, none when all are free);
  // when it stopped the main lane's engine, that lane is launched afresh in the background. An
  // engine that has not bound its port yet is met by the sweep of the launch on that port.
  void reclaim_stale_engines_at_start(const std::vector<uint16_t>& ports);
  bool wait_for_lane_port_quiet(uint16_t port, std::chrono::seconds limit);

  bool probe_lane_generation(uint16_t port, std::chrono::seconds read_timeout);
  std::string read_lane_log_tail(uint16_t port);
  bool lane_uses_accelerator(uint16_t port);
  bool lane_log_shows_accelerator_failure(uint16_t port);
  bool thermal_stop_within(uint16_t port, std::chrono::seconds window);

  // Accelerator pause.
  bool accelerator_paused();
  std::pair<std::string, uint64_t> accelerator_pause_status();
  void clear_accelerator_pause();

  std::optional<std::string> choose_autostart_model();
  std::optional<std::string> pick_default_local_model();
  // Brings a model file into the models folder and answers its name there; none when it could not.
  using ChatModelFetch = std::function<std::optional<std::string>(const std::filesystem::path& models_dir)>;
  // A node whose model folders hold no vision model takes the set-up's (`install_setup_vision_model`)
  // first. A node that has no chat model yet (no model chosen, none installed that the autostart would
  // take) adopts one in the background and starts its chat lane on it: the set-up's preferred
  // converted chat model from the engine cache, linked (else copied) into the models folder, else what
  // `fetch` brings. The adopted file becomes the chosen model (`active_model`), so later starts take it at
  // once. Nothing happens when a model is chosen or installed already.
  void adopt_first_chat_model(ChatModelFetch fetch);
  // The set-up's chat model in the models folder: the first of kSetupChatModelPreference the engine
  // cache holds, linked, else copied; its name, or none when the cache holds none or it could not
  // be placed.
  std::optional<std::string> install_setup_chat_model(const std::filesystem::path& models_dir);
  // The set-up's vision model and its projector (SmolVLM-256M-Instruct) in the models folder, linked,
  // else copied, when no model folder holds a vision model yet and the engine cache holds both;
  // true when it placed them.
  bool install_setup_vision_model(const std::filesystem::path& models_dir);
  AutostartOutcome autostart_llama_lane(uint16_t port);
  // The model switch's background reload of the main lane (runs on a thread of its own).
  void reload_main_lane();
  // At most one restart thread at a time; a second request while one runs is dropped.
  void request_llama_restart(uint16_t port, const std::string& reason);
  void ensure_chat_lane_running(const std::string& reason);
  // Starts the main lane's watchdog thread (once), with the readings set before; it ends with
  // this object.
  void start_main_lane_watchdog();
  // The operator lane's autostart at start-up, in the background (nothing for an external lane).
  void start_operator_lane();
  // The operator lane's watchdog on the operator port (once).
  void start_operator_lane_watchdog();
  // What the watchdogs and the idle pass read of the node (set before they start).
  void set_watchdog_readings(WatchdogReadings readings);
  WatchdogReadings watchdog_readings();
  // Tells the node a lane is loading now (a launch waiting for its engine, a restart asked for or
  // just ended): a chat request that waited through it did not wait because the machine slept.
  void note_lane_loading_now();

  // The operator lane: its autostart and the pieces its watchdog shares.
  OperatorAutostartResult autostart_operator_lane(uint16_t port);
  std::optional<std::string> resolve_operator_model();
  std::optional<std::string> adopt_existing_operator_lane(uint16_t port);
  bool operator_lane_shares_main(const std::vector<GpuInfo>& gpus, const GpuIndices& usable,
                                 const std::string& model);
  // True while a lane entry of the port is younger than its cold-load grace.
  bool lane_in_startup_grace(uint16_t port);
  // True while a live engine of ours on the port serves `model` (resolved like a launch) and is
  // younger than its cold-load grace: started and, unless it answers already, still loading.
  bool lane_still_loading(uint16_t port, const std::string& model);

  // The VRAM idle unload: its window in minutes (0: off) and the pass the main watchdog runs each
  // tick (demand wake, idle clocks, parking, unparking).
  uint64_t idle_unload_minutes();
  void vram_idle_pass(uint16_t main_port, const WatchdogReadings& readings);
  // The GPUs lanes are placed on (the injected detector, else nvidia-smi).
  std::vector<GpuInfo> gpus();

  void run_launch_monitor(std::string model, uint16_t port, uint32_t context_tokens,
                          uint32_t fit_context_tokens, bool adaptive_context);
  std::optional<LlamaLaunchSafetyProfile> record_launch_failure(const std::string& model,
                                                                uint32_t context_tokens,
                                                                const std::string& reason, uint16_t port);
  void record_healthy_launch(const std::string& model, uint32_t context_tokens, uint32_t fit_context_tokens);

  std::vector<LaneStatus> lane_statuses();
  // The engine arguments of the last launch on the port (nothing when we launched none there).
  std::optional<std::vector<std::string>> lane_launch_args(uint16_t port);
  // Waits until every background thread started so far has ended (monitors, restarts, reloads).
  void join_background();
  // The same with a limit; false when some thread still runs when it passes.
  bool join_background_for(std::chrono::milliseconds limit);
  // For a process that is going down: no lane starts from here on (a launch under way stops its
  // engine again), every lane is stopped, and the background threads are waited for.
  void shutdown();
  // Waits `d` on the supervisor's clock, or only until the supervisor starts stopping; false once
  // it is stopping. The background loops wait through this, so a shutdown does not sit out their
  // pauses.
  bool rest(Clock::Duration d);
  // True while a launch monitor watches the port.
  bool monitoring(uint16_t port);

  std::optional<std::string> read_setting(std::string_view key);
  Status write_setting(std::string_view key, std::string_view value);

  // The settings rows a launch reads, as they stand now.
  LaunchSettings read_launch_settings();

 private:
  // The sweep of one port over a process snapshot taken by the caller.
  StaleEngineSweep stop_stale_engines_in(uint16_t port, std::chrono::milliseconds grace,
                                         const std::vector<ProcessEntry>& table);
  void spawn_background(std::function<void()> body);
  // The autostart with autostart_mutex_ held by the caller.
  AutostartOutcome autostart_llama_lane_held(uint16_t port);
  // The key of a launch in a 0600 file of the private lanes folder, when the engine reads one;
  // none: the key goes on the command line.
  std::optional<std::string> write_lane_key_file(uint16_t port, const std::string& key, bool supported);
  // The chat template a lane on `port` runs with, written to the private lanes folder; its path, or
  // none when it could not be written (the lane then runs with the model's own).
  std::optional<std::string> write_lane_chat_template(uint16_t port, std::string_view tmpl);
  // Keeps a spawned engine as `lane`, started now; once the node is stopping the engine is killed
  // instead (it would outlive the node) and the launch fails.
  Status keep_lane_process(std::unique_ptr<ChildProcess> child, LaneProcess lane);
  // The GenAI server for the lane when one and its model folder are present and it accepts
  // connections within 40 s; nothing (and nothing left running) otherwise.
  std::optional<LaneLaunchResult> try_genai_lane(const LaneLaunchRequest& r);
  void spawn_launch_monitor(std::string model, uint16_t port, LaneLaunchResult result);
  bool aux_lane_answers(uint16_t port);
  uint64_t now_ms() const;
  std::optional<LlamaLaunchSafetyProfile> load_profile(const std::string& key);

  // Every engine is started from this thread, which ends only with this object, so the engines'
  // parent-death signal fires when the node dies and not when some worker thread retires.
  ChildSpawner spawner_;
  LaneConfig config_;
  std::shared_ptr<LaneRuntimeState> runtime_;
  FolderContext folders_;

  std::mutex lanes_mutex_;
  std::vector<LaneProcess> lanes_;

  std::mutex maps_mutex_;
  std::map<uint16_t, bool> lane_uses_gpu_;
  std::map<uint16_t, std::vector<std::string>> lane_launch_args_;
  std::map<uint16_t, std::chrono::steady_clock::time_point> thermal_stops_;
  std::map<uint16_t, int> monitors_;
  // Moves on at every spawn and stop of the port's lane, so a monitor notices that the lane it
  // watched was replaced or stopped by the app (which is not a launch failure).
  std::map<uint16_t, uint64_t> launch_generation_;
  uint64_t launch_generation(uint16_t port);
  void bump_launch_generation(uint16_t port);

  struct AcceleratorPause {
    std::string reason;
    std::optional<std::chrono::steady_clock::time_point> paused_at;
    std::optional<uint16_t> port;
    uint32_t failures = 0;
  };
  std::mutex pause_mutex_;
  AcceleratorPause pause_;
  LaunchProfileBook profile_book_;

  std::atomic<bool> restart_in_flight_{false};
  // Held for the whole of an autostart of the main lane.
  std::mutex autostart_mutex_;
  std::atomic<bool> watchdog_started_{false};
  std::atomic<bool> operator_watchdog_started_{false};
  std::mutex readings_mutex_;
  WatchdogReadings readings_;
  // The idle pass's clock per lane port: when the lane was last seen in use.
  std::mutex aux_mutex_;
  std::map<uint16_t, std::shared_ptr<std::mutex>> aux_start_locks_;
  std::mutex judge_start_mutex_;
  LaneStartBackoff judge_backoff_;  // guarded by judge_start_mutex_
  std::mutex idle_mutex_;
  std::map<uint16_t, std::chrono::steady_clock::time_point> idle_clock_;
  std::atomic<bool> stopping_{false};
  // Set with stopping_ under stop_mutex_, so a rest() that checked it cannot miss the wake-up.
  std::mutex stop_mutex_;
  std::condition_variable stop_cv_;
  // Joins the background threads that have ended; the caller holds threads_mutex_.
  void reap_finished(std::unique_lock<std::mutex>& held);

  std::mutex threads_mutex_;
  std::condition_variable threads_cv_;
  // Every background thread this supervisor started and has not joined yet; one that ends notes
  // its id in finished_, and the next spawn or the shutdown joins it.
  std::vector<std::thread> threads_;
  std::vector<std::thread::id> finished_;
  size_t running_threads_ = 0;
};

}  // namespace sivo::lanes
