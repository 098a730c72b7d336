// The supervisor against the real engine and the tiny model: the main lane starts, becomes ready
// and answers; a second lane runs beside it; a killed lane is noticed and restarted by the
// watchdog; a broken model is classified and not relaunched; stopping leaves no process behind;
// an engine an earlier run left is stopped while another program's port is left busy; the
// engine's files are private.
// The suite starts one main lane that its tests share; each test also runs alone (ctest runs every
// test in a process of its own).
#include "lanes/lane_supervisor.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "core/child_process.h"
#include "core/log.h"
#include "core/process.h"
#include "core/testing/temp_dir.h"
#include "db/database.h"
#include "db/settings_store.h"
#include "lanes/engine_ownership.h"
#include "lanes/lane_api_keys.h"
#include "lanes/lane_probes.h"
#include "lanes/lane_readiness.h"
#include "lanes/loopback_socket.h"
#include "lanes/main_lane_watchdog.h"
#include "lanes/port_holds.h"
#include "lanes/proc_table.h"
#include "lanes/testing/lane_test_ports.h"
#include "lanes/testing/llama_assets.h"

namespace sivo::lanes {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every test runs in a process of its own under a CTest limit of 300 s; no wait of the suite may
// reach past this budget, so a stuck engine fails a test with a message instead of a time-out.
const auto kProcessStart = std::chrono::steady_clock::now();
constexpr auto kProcessBudget = 270s;

std::chrono::milliseconds budget_left(std::chrono::milliseconds cap = 1000s) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(kProcessStart + kProcessBudget -
                                                                          std::chrono::steady_clock::now());
  return std::clamp(left, 0ms, cap);
}

// Polls `done` every 50 ms until it holds or `limit` (and the process budget) runs out.
template <class F>
bool wait_until(F done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + budget_left(limit);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

uint16_t free_port() { return test_ports::quiet_free_port(); }

// Engine processes of ours still running on any of the ports.
std::vector<pid_t> engines_on(const std::vector<uint16_t>& ports) {
  std::vector<pid_t> out;
  for (const auto& p : process_table_snapshot())
    for (uint16_t port : ports)
      if (is_lane_engine_on_port(p, port)) out.push_back(p.pid);
  return out;
}

std::string dump(const log::Capture& c) {
  std::string out;
  for (const auto& l : c.lines()) out += l.text + "\n";
  return out;
}

// Captured lines that contain `needle`.
size_t count_of(const log::Capture& c, std::string_view needle) {
  size_t n = 0;
  for (const auto& l : c.lines()) n += l.text.find(needle) != std::string::npos ? 1 : 0;
  return n;
}

std::string raw_get(uint16_t port, const std::string& target, const std::string& key) {
  auto sock = LoopbackSocket::connect(port, 1s);
  if (!sock) return {};
  sock->set_read_timeout(5s);
  sock->write_all(probe_request("GET", target, "HTTP/1.1", port, key, "Connection: close\r\n"));
  std::string all;
  while (auto got = sock->read_some(4096)) {
    if (got->empty()) break;
    all += *got;
  }
  return all;
}

class LaneSupervisorLive : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    fs::create_directories(dir_->path() / "models");
    fs::copy_file(lane_assets::tiny_model_for_tests(), dir_->path() / "models" / "tiny-llama.gguf");
    env_ = new MapEnv{{"SIVO_LLAMA_SERVER_BIN", lane_assets::llama_server_for_tests().string()}};
    auto db = db::Database::open((dir_->path() / "sivora.db").string());
    ASSERT_TRUE(db);
    db_ = new std::shared_ptr<db::Database>(*db);
    ASSERT_TRUE(db::upsert_setting(**db, nullptr, kOwnerAccountId, "active_model", "tiny-llama.gguf"));
    main_port_ = free_port();
    LaneConfig c;
    c.data_dir = dir_->path();
    c.database = *db_;
    c.env = env_;
    FolderContext f;
    f.data_dir = dir_->path();
    c.folders = f;
    c.detect_gpus = [] { return std::vector<GpuInfo>{}; };
    c.main_port = main_port_;
    lanes_ = new LaneSupervisor(std::move(c));
    log::Capture capture;
    outcome_ = new AutostartOutcome(lanes_->autostart_llama_lane(main_port_));
    wait_ready(main_port_);
    start_log_ = new std::string(dump(capture));
  }
  static void TearDownTestSuite() {
    delete lanes_;
    delete outcome_;
    delete start_log_;
    delete db_;
    delete env_;
    delete dir_;
  }
  void SetUp() override {
    SIVO_REQUIRE_LLAMA_ASSETS();
    // A test that left the main lane down must not take the following ones with it.
    if (!probe_lane_health(lanes_->runtime().api_keys, main_port_)) {
      lanes_->autostart_llama_lane(main_port_);
      ASSERT_TRUE(wait_ready(main_port_, 100s)) << "the main lane did not come back";
    }
  }

  // Waits for the launch monitor to see the first token (the readiness record says so) and for
  // the lane to answer; generous, because on a loaded machine the tiny model takes a while, but
  // never past the process budget.
  static bool wait_ready(uint16_t port, std::chrono::milliseconds limit = 150s) {
    const auto until = std::chrono::steady_clock::now() + budget_left(limit);
    auto left = [&] {
      return std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(
                               until - std::chrono::steady_clock::now()));
    };
    lanes_->join_background_for(left());
    return wait_until([&] { return probe_lane_health(lanes_->runtime().api_keys, port); }, left());
  }

  // Runs the launch monitor of a lane on a thread of its own and waits for it within the budget;
  // past it the lane is stopped, which ends the monitor, and the test fails.
  static void monitor_within(const std::string& model, uint16_t port, const LaneLaunchResult& launched,
                             bool adaptive, std::chrono::milliseconds limit) {
    auto done = std::async(std::launch::async, [&] {
      lanes_->run_launch_monitor(model, port, launched.context_tokens, launched.fit_context_tokens, adaptive);
    });
    if (done.wait_for(budget_left(limit)) != std::future_status::ready) {
      ADD_FAILURE() << "the launch monitor of port " << port << " was still running after its limit";
      lanes_->stop_lane_on_port(port);
    }
    done.get();
  }

  static inline testing::TempDir* dir_ = nullptr;
  static inline MapEnv* env_ = nullptr;
  static inline std::shared_ptr<db::Database>* db_ = nullptr;
  static inline LaneSupervisor* lanes_ = nullptr;
  static inline uint16_t main_port_ = 0;
  static inline AutostartOutcome* outcome_ = nullptr;
  static inline std::string* start_log_ = nullptr;
};

TEST_F(LaneSupervisorLive, MainLaneStartsBecomesReadyAndAnswers) {
  ASSERT_TRUE(outcome_->ok) << outcome_->error;
  EXPECT_EQ(outcome_->message, "tiny-llama.gguf");
  ASSERT_TRUE(probe_lane_health(lanes_->runtime().api_keys, main_port_));
  const std::string& started = *start_log_;
  EXPECT_NE(started.find("[Sivo] Autostarting llama-server with model: tiny-llama.gguf"), std::string::npos);
  EXPECT_NE(
      started.find("[Sivo] Autostart: 0 GPU(s) detected, usable=None, tensor_split=None, flash_attn=false"),
      std::string::npos);

  // The monitor's generation probe made the lane ready.
  auto ready =
      lane_readiness_json(main_port_, static_cast<uint64_t>(unix_millis(std::chrono::system_clock::now())),
                          600000, 0, lanes_->runtime().readiness);
  EXPECT_EQ(ready["state"], "ready") << ready.dump();
  EXPECT_EQ(ready["model"], "tiny-llama.gguf");
  EXPECT_EQ(ready["backend"], "llama-server");
  EXPECT_EQ(probe_lane_model(lanes_->runtime().api_keys, main_port_),
            "tiny-llama.gguf");  // --alias: the file name, not a path
  EXPECT_GE(probe_llama_slots(lanes_->runtime().api_keys, main_port_).value_or(0), 2048u);
  EXPECT_TRUE(lanes_->probe_lane_generation(main_port_, 30s));
  // The adaptive launch taught the profile a good window.
  EXPECT_NE(started.find("[Sivo] Learned llama context profile llama_runtime_safety:tiny-llama.gguf:"),
            std::string::npos);
  // A second autostart adopts the healthy lane instead of starting another.
  log::Capture capture;
  const AutostartOutcome again = lanes_->autostart_llama_lane(main_port_);
  EXPECT_EQ(again.message, fmt::format("existing llama-server on port {}", main_port_));

  // Safety: without the per-launch key the lane refuses; it listens on loopback only.
  EXPECT_NE(raw_get(main_port_, "/props", "").find("401"), std::string::npos);
  EXPECT_NE(raw_get(main_port_, "/props", lanes_->runtime().api_keys.key(main_port_)).find("200 OK"),
            std::string::npos);
  std::ifstream tcp("/proc/net/tcp");
  std::stringstream ss;
  ss << tcp.rdbuf();
  EXPECT_FALSE(listening_inodes(ss.str(), main_port_).empty());
  EXPECT_NE(ss.str().find(fmt::format("0100007F:{:04X} 00000000:0000 0A", main_port_)), std::string::npos);
  // Its log sits in a private folder of the data folder.
  struct stat st {};
  ASSERT_EQ(::stat((dir_->path() / "lanes").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::exists(lanes_->lane_log_path(main_port_)));
}

TEST_F(LaneSupervisorLive, SecondLaneRunsBesideTheMainLane) {
  ASSERT_TRUE(probe_lane_health(lanes_->runtime().api_keys, main_port_));
  const uint16_t helper = free_port();
  LaneLaunchRequest r{.lane_name = "helper", .model = "tiny-llama.gguf", .port = helper};
  auto launched = lanes_->launch_llama_lane(r);
  ASSERT_TRUE(launched) << launched.error().message;
  EXPECT_FALSE(launched->dry_run);
  monitor_within("tiny-llama.gguf", helper, *launched, false, 150s);
  EXPECT_TRUE(probe_lane_health(lanes_->runtime().api_keys, helper));
  EXPECT_TRUE(probe_lane_health(lanes_->runtime().api_keys, main_port_));
  EXPECT_NE(lanes_->runtime().api_keys.key(helper), lanes_->runtime().api_keys.key(main_port_));
  EXPECT_EQ(engines_on({main_port_, helper}).size(), 2u);

  EXPECT_EQ(lanes_->stop_lane_on_port(helper), (dir_->path() / "models" / "tiny-llama.gguf").string());
  EXPECT_TRUE(engines_on({helper}).empty());
  EXPECT_EQ(lane_readiness_json(helper, 0, 600000, 0, lanes_->runtime().readiness)["last_loss"],
            "the app stopped this lane");
}

TEST_F(LaneSupervisorLive, KilledLaneIsNoticedAndRestartedByTheWatchdog) {
  ASSERT_TRUE(probe_lane_health(lanes_->runtime().api_keys, main_port_));
  std::optional<pid_t> pid;
  int live = 0;
  for (const auto& s : lanes_->lane_statuses())
    if (s.port == main_port_ && s.pid) {
      pid = s.pid;
      ++live;
    }
  ASSERT_EQ(live, 1) << "one engine process of ours per port";
  log::Capture capture;
  ASSERT_EQ(::kill(-*pid, SIGKILL), 0);
  // The engine must really be gone before the watchdog looks; a machine under load can take a while.
  wait_until(
      [&] {
        return !probe_lane_health(lanes_->runtime().api_keys, main_port_) && engines_on({main_port_}).empty();
      },
      15s);
  ASSERT_TRUE(engines_on({main_port_}).empty()) << "killed pid " << *pid << " still has engines";
  ASSERT_FALSE(probe_lane_health(lanes_->runtime().api_keys, main_port_));

  ManualClock clock;
  MainLaneWatchdog watchdog(*lanes_, main_port_, clock);
  // An idle lane is left alone for two failed checks, then waits out the 90 s cool-down.
  int ticks = 0;
  while (!capture.contains("restarting local model runtime") && ticks < 60) {
    clock.advance(watchdog.tick());
    ++ticks;
  }
  EXPECT_TRUE(
      capture.contains(fmt::format("[Sivo] llama-server lane on port {} exited: signal: 9", main_port_)));
  EXPECT_TRUE(capture.contains(
      fmt::format("[Sivo] llama watchdog: restarting local model runtime on port {} after", main_port_)));
  EXPECT_GE(ticks, 3);
  ASSERT_TRUE(capture.contains("restarting local model runtime")) << dump(capture);
  EXPECT_TRUE(wait_ready(main_port_));
  EXPECT_TRUE(
      capture.contains("[Sivo] llama watchdog restart requested (health_check_failed): tiny-llama.gguf"));
  EXPECT_EQ(engines_on({main_port_}).size(), 1u);
}

TEST_F(LaneSupervisorLive, BrokenModelIsClassifiedAndNotRelaunched) {
  {
    std::ifstream in(lane_assets::tiny_model_for_tests(), std::ios::binary);
    std::string head(100000, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    std::ofstream(dir_->path() / "models" / "broken.gguf", std::ios::binary) << head;
  }
  const uint16_t port = free_port();
  log::Capture capture;
  LaneLaunchRequest r{.lane_name = "broken", .model = "broken.gguf", .port = port};
  auto launched = lanes_->launch_llama_lane(r);
  ASSERT_TRUE(launched) << launched.error().message;
  // The engine's exit ends the watch at once, not its 600 s deadline.
  monitor_within("broken.gguf", port, *launched, true, 120s);
  EXPECT_TRUE(
      capture.contains(fmt::format("[Sivo] llama-server lane on port {} exited: exit status: 1", port)));
  EXPECT_TRUE(capture.contains(fmt::format(
      "[Sivo] Ignoring non-actionable llama launch timeout on port {}: reason=autostart_health_timeout "
      "classified=launch_timeout",
      port)))
      << dump(capture);
  // The engine's own words stay in the lane's log. (Its "no usable GPU" warning reads as an
  // accelerator failure, which a CPU lane turns into a plain launch time-out.)
  EXPECT_NE(lanes_->read_lane_log_tail(port).find("failed to load model"), std::string::npos);
  const auto rec = lane_readiness_json(port, 0, 600000, 0, lanes_->runtime().readiness);
  EXPECT_EQ(rec["state"], "unproven");
  EXPECT_EQ(rec["last_loss"], "the lane's process exited before it produced a token");
  // Nothing relaunched it.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(engines_on({port}).empty());
  EXPECT_FALSE(lanes_->lane_process_alive(port));

  // A model that does not exist is refused before anything starts.
  r.model = "absent.gguf";
  auto missing = lanes_->launch_llama_lane(r);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Model not found: absent.gguf");
}

TEST_F(LaneSupervisorLive, DryRunSpawnsNothingAndHidesTheKey) {
  MapEnv env{{"SIVO_LLAMA_SERVER_BIN", lane_assets::llama_server_for_tests().string()},
             {"SIVO_LLAMA_LAUNCH_DRY_RUN", " Yes "}};
  LaneConfig c = lanes_->config();
  c.env = &env;
  LaneSupervisor dry(std::move(c));
  const uint16_t port = free_port();
  log::Capture capture;
  LaneLaunchRequest r{.lane_name = "gpu0", .model = "tiny-llama.gguf", .port = port};
  auto launched = dry.launch_llama_lane(r);
  ASSERT_TRUE(launched);
  EXPECT_TRUE(launched->dry_run);
  EXPECT_TRUE(capture.contains("[Sivo] llama launch dry-run summary: {\"argv\":[\""));
  EXPECT_TRUE(capture.contains("--api-key\",\"<redacted>\""));
  EXPECT_TRUE(capture.contains("[Sivo] llama launch dry-run argv_shell: "));
  EXPECT_TRUE(engines_on({port}).empty());
  EXPECT_TRUE(
      probe_lane_health(lanes_->runtime().api_keys, main_port_));  // the dry run left the main lane alone
}

// A launch that gives a many-slot lane one shared KV pool says so to the node at once: the chat's
// slot plan reads the flag before any slot file is ever saved.
TEST_F(LaneSupervisorLive, AManySlotLaunchWithOneKvPoolSetsTheNodeFlag) {
  MapEnv env{{"SIVO_LLAMA_SERVER_BIN", lane_assets::llama_server_for_tests().string()},
             {"SIVO_LLAMA_LAUNCH_DRY_RUN", "1"}};
  LaneConfig c = lanes_->config();
  c.env = &env;
  c.runtime = nullptr;
  c.detect_gpus = [] { return std::vector<GpuInfo>{GpuInfo{"RTX A", 24576, 24000, 89, true}}; };
  LaneSupervisor dry(std::move(c));
  log::Capture capture;
  LaneLaunchRequest r{
      .lane_name = "gpu0", .model = "tiny-llama.gguf", .gpu_idx = 0, .n_gpu_layers = 99, .port = free_port()};
  ASSERT_TRUE(dry.launch_llama_lane(r));
  ASSERT_TRUE(capture.contains("[Sivo] Multi-slot (unified KV): ")) << dump(capture);
  ASSERT_TRUE(capture.contains("\"--kv-unified\"")) << dump(capture);
  EXPECT_TRUE(dry.runtime().engine_kv_unified.load());
}

TEST_F(LaneSupervisorLive, EngineLeftByAnEarlierRunIsStoppedAndAForeignListenerIsLeftBusy) {
  const uint16_t stale_port = free_port();
  const uint16_t foreign_port = free_port();
  // An engine that an earlier run of this data folder started, with a key nobody knows now.
  const fs::path key_file = dir_->path() / "lanes" / fmt::format("llama-{}.key", stale_port);
  std::ofstream(key_file) << "0123456789abcdef";
  ChildSpec stale_spec;
  stale_spec.program = lanes_->engine_path();
  stale_spec.args = {"-m",
                     (dir_->path() / "models" / "tiny-llama.gguf").string(),
                     "--port",
                     std::to_string(stale_port),
                     "--host",
                     "127.0.0.1",
                     "--api-key-file",
                     key_file.string(),
                     "--no-warmup"};
  auto stale = ChildProcess::spawn(stale_spec);
  ASSERT_TRUE(stale) << stale.error().message;
  // That run recorded the engine as one it started, as every launch does.
  StartedEngineRecord(dir_->path()).note((*stale)->pid());
  // Another program listening on a lane port.
  ChildSpec foreign_spec;
  foreign_spec.program = find_program("python3").value_or("/usr/bin/python3");
  foreign_spec.args = {"-m", "http.server", "--bind", "127.0.0.1", std::to_string(foreign_port)};
  auto foreign = ChildProcess::spawn(foreign_spec);
  ASSERT_TRUE(foreign) << foreign.error().message;
  ASSERT_TRUE(wait_until([&] { return !pids_listening_on(foreign_port).empty(); }, 20s));
  ASSERT_TRUE(wait_until([&] { return !engines_on({stale_port}).empty(); }, 20s));

  log::Capture capture;
  const StaleEngineSweep swept = lanes_->stop_stale_engines(stale_port);
  EXPECT_EQ(swept.stopped, std::vector<pid_t>{(*stale)->pid()});
  EXPECT_TRUE(swept.busy.empty());
  // Ended (on SIGTERM the engine may leave with an exit status of its own) and collected. The sweep
  // waits a bounded time after its SIGKILL; an engine on a starved machine may take longer to go.
  EXPECT_TRUE(wait_until([&] { return (*stale)->try_wait().has_value(); }, 30s))
      << "the stale engine still runs";
  EXPECT_TRUE(engines_on({stale_port}).empty());
  EXPECT_TRUE(capture.contains(
      fmt::format("[Sivo] stopped a llama-server that an earlier run left on port {} (pid {})", stale_port,
                  (*stale)->pid())));

  // The other program is never ours to end: reported busy, and a launch there is refused.
  const StaleEngineSweep busy = lanes_->stop_stale_engines(foreign_port);
  EXPECT_TRUE(busy.stopped.empty());
  EXPECT_EQ(busy.busy, std::vector<pid_t>{(*foreign)->pid()});
  LaneLaunchRequest r{.lane_name = "helper", .model = "tiny-llama.gguf", .port = foreign_port};
  auto launched = lanes_->launch_llama_lane(r);
  ASSERT_FALSE(launched);
  EXPECT_NE(launched.error().message.find(fmt::format("lane port {} is busy", foreign_port)),
            std::string::npos);
  EXPECT_FALSE((*foreign)->try_wait()) << "the foreign listener was ended";
  EXPECT_TRUE(
      capture.contains(fmt::format("[Sivo] lane port {} is busy: pid {}", foreign_port, (*foreign)->pid())));

  // The lane this object started is never taken for a stale one.
  EXPECT_TRUE(lanes_->stop_stale_engines(main_port_).stopped.empty());
  EXPECT_TRUE(probe_lane_health(lanes_->runtime().api_keys, main_port_));
}

TEST_F(LaneSupervisorLive, EngineFilesArePrivate) {
  // An older engine log with a looser mode: the launch's engine writes a private one.
  std::ofstream(dir_->path() / "engine.log") << "old";
  ::chmod((dir_->path() / "engine.log").c_str(), 0644);
  const uint16_t port = free_port();
  LaneLaunchRequest r{.lane_name = "helper", .model = "tiny-llama.gguf", .port = port};
  auto launched = lanes_->launch_llama_lane(r);
  ASSERT_TRUE(launched) << launched.error().message;
  monitor_within("tiny-llama.gguf", port, *launched, false, 150s);
  ASSERT_TRUE(probe_lane_health(lanes_->runtime().api_keys, port));
  // The engine's own log (--log-file) and the lane's stderr log; saved slots go to a private folder.
  for (const fs::path& p : {dir_->path() / "engine.log", lanes_->lane_log_path(port)}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << p;
  }
  struct stat st {};
  ASSERT_EQ(::stat((dir_->path() / "kv-slots").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  lanes_->stop_lane_on_port(port);
}

TEST_F(LaneSupervisorLive, StoppingLeavesNoProcessBehind) {
  const auto before = engines_on({main_port_});
  ASSERT_EQ(before.size(), 1u);
  lanes_->stop_all_lanes();
  EXPECT_TRUE(engines_on({main_port_}).empty());
  EXPECT_FALSE(fs::exists(fmt::format("/proc/{}", before.front())));
  EXPECT_FALSE(probe_lane_health(lanes_->runtime().api_keys, main_port_));
}

// The GenAI lane on a stand-in server (the real one is an outside program): with a server and a
// model folder present the lane runs the server, not llama-server; a server that exits at once
// ends the wait at once and the lane falls back to llama-server.
TEST_F(LaneSupervisorLive, GenaiServerServesTheLaneAndADeadOneFallsBackAtOnce) {
  const fs::path folder = dir_->path() / "genai-model";
  fs::create_directories(folder);
  std::ofstream(folder / "genai_config.json") << "{}";
  const fs::path listening = dir_->path() / "genai-listening";
  std::ofstream(listening)
      << "#!/usr/bin/env python3\n"
         "import os, socket, sys\n"
         "if not os.path.exists(os.path.join(sys.argv[1], 'genai_config.json')): sys.exit(3)\n"
         "s = socket.socket()\n"
         "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
         "s.bind(('127.0.0.1', int(sys.argv[2])))\n"
         "s.listen(8)\n"
         "while True:\n"
         "    c, _ = s.accept()\n"
         "    c.close()\n";
  const fs::path dying = dir_->path() / "genai-dying";
  std::ofstream(dying) << "#!/bin/sh\nexit 1\n";
  ::chmod(listening.c_str(), 0700);
  ::chmod(dying.c_str(), 0700);

  MapEnv env{{"SIVO_LLAMA_SERVER_BIN", lane_assets::llama_server_for_tests().string()},
             {"SIVO_GENAI_SERVER", listening.string()},
             {"SIVO_GENAI_MODEL", folder.string()}};
  LaneConfig c = lanes_->config();
  c.env = &env;
  LaneSupervisor genai(std::move(c));
  const uint16_t port = free_port();
  log::Capture capture;
  auto launched =
      genai.launch_llama_lane({.lane_name = "genai0", .model = "tiny-llama.gguf", .n_ctx = 0, .port = port});
  ASSERT_TRUE(launched) << launched.error().message;
  EXPECT_EQ(launched->context_tokens, 0u);
  EXPECT_EQ(launched->fit_context_tokens, 0u);
  EXPECT_TRUE(capture.contains(
      fmt::format("[Sivo] accelerated genai lane 'genai0' up on port {} ({})", port, folder.string())));
  std::optional<pid_t> server_pid;
  for (const auto& lane : genai.lane_statuses())
    if (lane.port == port) {
      EXPECT_EQ(lane.model_path, folder.string());
      server_pid = lane.pid;
    }
  ASSERT_TRUE(server_pid);
  EXPECT_TRUE(engines_on({port}).empty()) << "no llama-server beside the GenAI server";
  EXPECT_EQ(genai.lane_launch_args(port), (std::vector<std::string>{folder.string(), std::to_string(port)}));
  genai.stop_lane_on_port(port);
  EXPECT_NE(::kill(*server_pid, 0), 0) << "the stopped server is gone";

  env.set("SIVO_GENAI_SERVER", dying.string());
  const auto start = std::chrono::steady_clock::now();
  auto fallback = genai.launch_llama_lane({.lane_name = "genai0", .model = "tiny-llama.gguf", .port = port});
  ASSERT_TRUE(fallback) << fallback.error().message;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "the wait ended when the server exited";
  EXPECT_EQ(engines_on({port}).size(), 1u) << "llama-server serves the lane instead";
  genai.stop_lane_on_port(port);
  EXPECT_TRUE(engines_on({port}).empty());

  // The server serves its own folder: neither llama-server nor the requested file is needed for
  // it, and without it their absence is what the launch says.
  env.set("SIVO_GENAI_SERVER", listening.string());
  env.set("SIVO_LLAMA_SERVER_BIN", (dir_->path() / "no-llama-server").string());
  auto own_folder = genai.launch_llama_lane({.lane_name = "genai0", .model = "not-installed.gguf", .port = port});
  ASSERT_TRUE(own_folder) << own_folder.error().message;
  genai.stop_lane_on_port(port);
  env.set("SIVO_GENAI_SERVER", (dir_->path() / "no-genai-server").string());
  auto without = genai.launch_llama_lane({.lane_name = "genai0", .model = "not-installed.gguf", .port = port});
  ASSERT_FALSE(without);
  EXPECT_TRUE(without.error().message.starts_with("llama-server binary not found at: ")) << without.error().message;
}

// Autostart around a lane that is loading. The engine takes three seconds before it starts loading (a wrapper
// that sleeps, then execs the real engine in the same process), so a lane is reliably caught while it loads.
// A data folder holding the tiny model as the active one, and the lane configuration of a
// supervisor on a free port that starts `engine`.
struct TinyLaneFolder {
  testing::TempDir dir;
  MapEnv env;
  std::shared_ptr<db::Database> db;
  uint16_t port = free_port();

  void prepare(const fs::path& engine) {
    fs::create_directories(dir.path() / "models");
    fs::copy_file(lane_assets::tiny_model_for_tests(), dir.path() / "models" / "tiny-llama.gguf");
    env.set("SIVO_LLAMA_SERVER_BIN", engine.string());
    auto opened = db::Database::open((dir.path() / "sivora.db").string());
    ASSERT_TRUE(opened);
    db = *opened;
    ASSERT_TRUE(db::upsert_setting(*db, nullptr, kOwnerAccountId, "active_model", "tiny-llama.gguf"));
  }
  LaneConfig config() {
    LaneConfig c;
    c.data_dir = dir.path();
    c.database = db;
    c.env = &env;
    FolderContext f;
    f.data_dir = dir.path();
    c.folders = f;
    c.detect_gpus = [] { return std::vector<GpuInfo>{}; };
    c.main_port = port;
    return c;
  }
};

// The pid of the engine the supervisor runs on `port`, if any.
std::optional<pid_t> live_engine_pid(LaneSupervisor& lanes, uint16_t port) {
  std::optional<pid_t> pid;
  for (const auto& s : lanes.lane_statuses())
    if (s.port == port && s.pid) pid = s.pid;
  return pid;
}

TEST(LaneSupervisorLoading, AutostartLeavesALoadingLaneAloneAndRelaunchesADeadOne) {
  SIVO_REQUIRE_LLAMA_ASSETS();
  TinyLaneFolder folder;
  const fs::path slow = folder.dir.path() / "slow-engine";
  std::ofstream(slow) << "#!/bin/sh\ncase \" $* \" in *\" --port \"*) sleep 3 ;; esac\nexec '"
                      << lane_assets::llama_server_for_tests().string() << "' \"$@\"\n";
  ::chmod(slow.c_str(), 0700);
  ASSERT_NO_FATAL_FAILURE(folder.prepare(slow));
  const uint16_t port = folder.port;
  LaneSupervisor lanes(folder.config());
  const auto live_pid = [&] { return live_engine_pid(lanes, port); };

  // A lane the idle unload had parked: starting it takes it off the parked list.
  lanes.runtime().parked.park(port);
  log::Capture capture;
  const AutostartOutcome first = lanes.autostart_llama_lane(port);
  ASSERT_TRUE(first.ok) << first.error;
  ASSERT_EQ(first.message, "tiny-llama.gguf");
  EXPECT_FALSE(lanes.runtime().parked.port_is_parked(port));
  const auto loading = live_pid();
  ASSERT_TRUE(loading);
  ASSERT_FALSE(probe_lane_health(lanes.runtime().api_keys, port)) << "the engine answered before it loaded";
  // Asked again while it loads (a turn or a watchdog tick that found the lane not serving yet):
  // the loading engine is kept, not replaced by a second launch.
  const AutostartOutcome again = lanes.autostart_llama_lane(port);
  EXPECT_TRUE(again.ok) << again.error;
  EXPECT_EQ(again.message, fmt::format("llama-server on port {} still loading", port));
  EXPECT_EQ(live_pid(), loading);
  EXPECT_EQ(count_of(capture, "[Sivo] llama-server spawned on port"), 1u) << dump(capture);
  ASSERT_TRUE(wait_until([&] { return probe_lane_health(lanes.runtime().api_keys, port); }, 120s))
      << dump(capture);
  EXPECT_EQ(live_pid(), loading);
  EXPECT_EQ(engines_on({port}).size(), 1u);

  // An engine that died inside its grace is not "loading": the next autostart launches anew.
  // The engine leaves /proc's listings a moment before the kernel reports its exit: the wait is
  // for the supervisor's own sight of the exit, as a later turn would meet it.
  ASSERT_EQ(::kill(*loading, SIGKILL), 0);
  ASSERT_TRUE(wait_until([&] { return engines_on({port}).empty() && !lanes.lane_process_alive(port); }, 15s));
  const AutostartOutcome relaunched = lanes.autostart_llama_lane(port);
  EXPECT_EQ(relaunched.message, "tiny-llama.gguf") << dump(capture);
  const auto fresh = live_pid();
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh, loading);
  EXPECT_EQ(count_of(capture, "[Sivo] llama-server spawned on port"), 2u) << dump(capture);

  // Two autostarts at once (a model switch's reload and a turn's restart request): one launch,
  // and the key kept for the port is the key of the engine that serves it.
  lanes.stop_lane_on_port(port);
  ASSERT_TRUE(wait_until([&] { return engines_on({port}).empty(); }, 15s));
  auto a = std::async(std::launch::async, [&] { return lanes.autostart_llama_lane(port); });
  auto b = std::async(std::launch::async, [&] { return lanes.autostart_llama_lane(port); });
  EXPECT_TRUE(a.get().ok);
  EXPECT_TRUE(b.get().ok);
  EXPECT_EQ(count_of(capture, "[Sivo] llama-server spawned on port"), 3u) << dump(capture);
  ASSERT_TRUE(wait_until([&] { return probe_lane_health(lanes.runtime().api_keys, port); }, 120s))
      << dump(capture);
  EXPECT_EQ(engines_on({port}).size(), 1u);
  EXPECT_NE(raw_get(port, "/props", lanes.runtime().api_keys.key(port)).find("200 OK"), std::string::npos);
  lanes.shutdown();
  EXPECT_TRUE(engines_on({port}).empty());
}

// An engine that has answered has loaded: when it stops answering inside its grace (as a process
// killed a moment ago does before the kernel reports its exit; here one held stopped, so the
// moment lasts), the next autostart launches anew instead of waiting on a load that is over.
TEST(LaneSupervisorLoading, ALaneThatHasAnsweredIsNotLoadingOnceItStopsAnswering) {
  SIVO_REQUIRE_LLAMA_ASSETS();
  TinyLaneFolder folder;
  ASSERT_NO_FATAL_FAILURE(folder.prepare(lane_assets::llama_server_for_tests()));
  const uint16_t port = folder.port;
  LaneSupervisor lanes(folder.config());
  const auto live_pid = [&] { return live_engine_pid(lanes, port); };
  log::Capture capture;
  ASSERT_TRUE(lanes.autostart_llama_lane(port).ok);
  // The launch monitor's token marks the lane ready.
  ASSERT_TRUE(wait_until(
      [&] {
        const auto record = lanes.runtime().readiness.lookup(port);
        return record && record->measurement && !record->launch_started_ms;
      },
      120s))
      << dump(capture);
  const auto answered = live_pid();
  ASSERT_TRUE(answered);
  ASSERT_EQ(::kill(*answered, SIGSTOP), 0);
  ASSERT_TRUE(lanes.lane_process_alive(port));
  const AutostartOutcome again = lanes.autostart_llama_lane(port);
  EXPECT_EQ(again.message, "tiny-llama.gguf") << dump(capture);
  EXPECT_NE(live_pid(), answered);
  EXPECT_EQ(count_of(capture, "[Sivo] llama-server spawned on port"), 2u) << dump(capture);
  ASSERT_TRUE(wait_until([&] { return probe_lane_health(lanes.runtime().api_keys, port); }, 120s))
      << dump(capture);
  lanes.shutdown();
  EXPECT_TRUE(engines_on({port}).empty());
}

// The background loops pause through rest(): on a test's clock it moves the clock on; on the real
// clock the shutdown ends a pause at once, so stopping a node never sits out a watchdog's interval
// (an hour's pause here: a rest the shutdown did not wake fails the wait below).
TEST(LaneSupervisorRest, APauseMovesATestClockAndEndsAtTheShutdown) {
  testing::TempDir dir;
  MapEnv env;
  const auto config = [&](Clock* clock) {
    LaneConfig c;
    c.data_dir = dir.path();
    c.env = &env;
    c.clock = clock;
    c.detect_gpus = [] { return std::vector<GpuInfo>{}; };
    c.main_port = free_port();
    return c;
  };

  ManualClock manual;
  LaneSupervisor on_test_clock(config(&manual));
  const auto before = manual.steady_now();
  EXPECT_TRUE(on_test_clock.rest(30s));
  EXPECT_EQ(manual.steady_now() - before, 30s);
  on_test_clock.shutdown();
  EXPECT_FALSE(on_test_clock.rest(30s));
  EXPECT_EQ(manual.steady_now() - before, 30s) << "a stopped supervisor does not pause";

  LaneSupervisor on_real_clock(config(&SystemClock::instance()));
  // The watchdogs pause a whole interval at a time, from their first tick on.
  on_real_clock.start_main_lane_watchdog();
  on_real_clock.start_operator_lane_watchdog();
  std::future<bool> resting = std::async(std::launch::async, [&] { return on_real_clock.rest(1h); });
  std::future<void> stopped = std::async(std::launch::async, [&] { on_real_clock.shutdown(); });
  ASSERT_EQ(stopped.wait_for(60s), std::future_status::ready) << "the shutdown waited out a pause";
  ASSERT_EQ(resting.wait_for(60s), std::future_status::ready) << "the shutdown did not end the pause";
  EXPECT_FALSE(resting.get());
}

}  // namespace
}  // namespace sivo::lanes
