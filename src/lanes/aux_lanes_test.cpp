// The auxiliary lanes: model-name tokens and vision names, the vision model and projector search,
// GPU pinning, the agentic model kept to the model folders, and starts on demand against a
// stand-in engine script on a real socket: one start for concurrent callers, the per-launch key
// sent by the probe, a dead engine ending the wait at once, and another program on the port never
// used.
#include "core/testing/source_paths.h"
#include "lanes/aux_lanes.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "core/log.h"
#include "core/testing/allowed_cpus.h"
#include "core/testing/temp_dir.h"
#include "core/usable_cores.h"
#include "core/text.h"
#include "lanes/lane_supervisor.h"
#include "lanes/testing/lane_test_ports.h"

namespace sivo::lanes {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Another program's listening socket on a loopback port (this test process), for as long as it lives.
class AuxForeignListener {
 public:
  explicit AuxForeignListener(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 8) == 0;
  }
  ~AuxForeignListener() { ::close(fd_); }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

void touch_aux(const fs::path& p, const std::string& text = "GGUF") {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

TEST(AuxLaneNames, TokensAndVisionNames) {
  EXPECT_EQ(model_name_tokens("Qwen2.5-VL-7B-Q4_K_M.gguf"),
            (std::vector<std::string>{"qwen2", "5", "vl", "7b", "q4", "k", "m"}));
  EXPECT_EQ(model_name_tokens("mmproj-Qwen2.5-VL-7B-f16"),
            (std::vector<std::string>{"qwen2", "5", "vl", "7b", "f16"}));
  struct Case {
    const char* name;
    bool vision;
  };
  const Case cases[] = {{"qwen2.5-vl-7b.gguf", true}, {"llava-1.6.gguf", true},
                        {"moondream2.gguf", true},    {"vl-asr-small.gguf", false},
                        {"qwen3-8b.gguf", false},     {"my-vision-model.gguf", true}};
  for (const auto& c : cases) EXPECT_EQ(is_vision_model_name(c.name), c.vision) << c.name;
}

TEST(AuxLaneNames, VisionSearchTakesTheMatchingProjectorAndSkipsFoldersWithout) {
  sivo::testing::TempDir dir;
  const fs::path a = dir.path() / "a", b = dir.path() / "b";
  touch_aux(a / "qwen2.5-vl-7b.gguf");  // no projector here
  touch_aux(b / "Qwen2.5-VL-7B-Q4_K_M.gguf");
  touch_aux(b / "mmproj-llava-1.6-f16.gguf");
  touch_aux(b / "mmproj-Qwen2.5-VL-7B-f16.gguf");
  touch_aux(b / "notes.txt");
  auto pair = find_vision_model({dir.path() / "missing", a, b});
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->model, b / "Qwen2.5-VL-7B-Q4_K_M.gguf");
  EXPECT_EQ(pair->mmproj, b / "mmproj-Qwen2.5-VL-7B-f16.gguf");
  // A projector that shares no leading token with the model is never taken when there are several.
  sivo::testing::TempDir other;
  touch_aux(other.path() / "llava-7b.gguf");
  touch_aux(other.path() / "mmproj-qwen.gguf");
  touch_aux(other.path() / "mmproj-gemma.gguf");
  EXPECT_FALSE(find_vision_model({other.path()}));
}

TEST(AuxLaneNames, SpeechModelsTheirProjectorAndThePort) {
  struct Case {
    const char* name;
    bool speech;
  };
  const Case cases[] = {{"qwen3-asr-1.7b-q8_0.gguf", true}, {"asr.gguf", true},
                        {"mmproj-qwen3-asr-1.7b-f16.gguf", false}, {"laser-model.gguf", false},
                        {"qwen2.5-vl-7b.gguf", false}};
  for (const auto& c : cases) EXPECT_EQ(is_speech_model_name(c.name), c.speech) << c.name;

  sivo::testing::TempDir dir;
  const fs::path a = dir.path() / "a", b = dir.path() / "b";
  touch_aux(a / "Qwen3-ASR-1.7B-Q8_0.gguf");  // no projector beside it
  touch_aux(b / "Qwen2.5-VL-7B-Q4_K_M.gguf");
  touch_aux(b / "Qwen3-ASR-1.7B-Q8_0.gguf");
  touch_aux(b / "mmproj-Qwen2.5-VL-7B-f16.gguf");
  touch_aux(b / "mmproj-Qwen3-ASR-1.7B-f16.gguf");
  const auto pair = find_speech_model({a, b});
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->model, b / "Qwen3-ASR-1.7B-Q8_0.gguf");
  EXPECT_EQ(pair->mmproj, b / "mmproj-Qwen3-ASR-1.7B-f16.gguf");
  EXPECT_EQ(find_vision_model({a, b})->model, b / "Qwen2.5-VL-7B-Q4_K_M.gguf") << "the vision lane keeps its own";
  EXPECT_FALSE(find_speech_model({a}));

  const struct {
    const char* value;
    uint16_t port;
  } ports[] = {{"", 18094}, {"18201", 18201}, {"0", 18094}, {"70000", 18094}, {"near", 18094}};
  for (const auto& c : ports) EXPECT_EQ(speech_lane_port(MapEnv{{"SIVO_SPEECH_LANE_PORT", c.value}}), c.port) << c.value;
  for (const auto& c : ports)
    EXPECT_EQ(vision_lane_port(MapEnv{{"SIVO_VISION_LLAMA_PORT", c.value}}), c.port == 18094 ? 18099 : c.port)
        << c.value;
  const AuxLaneLaunch launch = speech_lane_launch(*pair, MapEnv{{"SIVO_SPEECH_LANE_GPU", "2"}}, 18201);
  EXPECT_EQ(launch.args, (std::vector<std::string>{"--mmproj", pair->mmproj.string(), "-ngl", "99", "-c", "8192",
                                                   "--no-warmup"}));
  EXPECT_EQ(launch.env.at("CUDA_VISIBLE_DEVICES"), "2");
  EXPECT_EQ(launch.rounds, 120u);
  EXPECT_EQ(launch.start_line, "[SpeechLane] starting on port 18201 with Qwen3-ASR-1.7B-Q8_0.gguf");
}

TEST(AuxLaneNames, GpuPinningAndTheAgenticModel) {
  struct Case {
    const char* value;
    bool pinned;
  };
  const Case cases[] = {{"1", true}, {" 0 ", true}, {"gpu1", false}, {"", false}, {"0,1", false}};
  for (const auto& c : cases) {
    MapEnv env{{"SIVO_AUX_LANE_GPU", c.value}};
    auto vars = aux_lane_gpu_env(env, "SIVO_AUX_LANE_GPU");
    EXPECT_EQ(!vars.empty(), c.pinned) << c.value;
    if (c.pinned) {
      EXPECT_EQ(vars["CUDA_DEVICE_ORDER"], "PCI_BUS_ID");
      EXPECT_EQ(vars["CUDA_VISIBLE_DEVICES"], std::string(text::trim(c.value)));
    }
  }
  sivo::testing::TempDir dir;
  FolderContext f;
  f.data_dir = dir.path();
  const fs::path models = app_models_dir(f);
  touch_aux(models / "sivo-agentic-1.0.Q4_K_M.gguf");
  sivo::testing::TempDir elsewhere;
  touch_aux(elsewhere.path() / "evil.gguf");
  MapEnv env{{"SIVO_AGENTIC_GGUF", (elsewhere.path() / "evil.gguf").string()}};
  EXPECT_EQ(find_agentic_model(env, f), models / "sivo-agentic-1.0.Q4_K_M.gguf");
  env.set("SIVO_AGENTIC_GGUF", models.string());  // a folder
  EXPECT_EQ(find_agentic_model(env, f), models / "sivo-agentic-1.0.Q4_K_M.gguf");
  touch_aux(models / "sivo-agentic-big7.Q4_K_M.gguf");
  EXPECT_EQ(find_agentic_model(env, f), models / "sivo-agentic-big7.Q4_K_M.gguf");
  touch_aux(models / "mine.gguf");
  env.set("SIVO_AGENTIC_GGUF", (models / "mine.gguf").string());
  EXPECT_EQ(find_agentic_model(env, f), models / "mine.gguf");
}

TEST(MemoryJudgeLane, ModelSearchAndLaunch) {
  sivo::testing::TempDir dir;
  FolderContext f;
  f.data_dir = dir.path();
  const fs::path models = app_models_dir(f);
  MapEnv env{{"SIVO_MEMORY_GGUF", (dir.path() / "missing.gguf").string()}};
  EXPECT_FALSE(find_memory_judge_model(env, f));
  touch_aux(models / "sivo-memory-1.0.Q4_K_M.gguf");
  EXPECT_EQ(find_memory_judge_model(env, f), models / "sivo-memory-1.0.Q4_K_M.gguf");
  touch_aux(dir.path() / "mine.gguf");
  env.set("SIVO_MEMORY_GGUF", (dir.path() / "mine.gguf").string());
  EXPECT_EQ(find_memory_judge_model(env, f), dir.path() / "mine.gguf");
  const auto launch = memory_judge_lane_launch(dir.path() / "mine.gguf", MapEnv{{"SIVO_AUX_LANE_GPU", "0"}});
  EXPECT_EQ(launch.port, 18095);
  EXPECT_EQ(launch.args, (std::vector<std::string>{"-c", "1024", "-ngl", "99", "--no-warmup", "-np", "1"}));
  EXPECT_EQ(launch.env.at("CUDA_VISIBLE_DEVICES"), "0");
  EXPECT_EQ(launch.rounds, 40u);
  EXPECT_EQ(launch.start_line, "[sivo-memory-1.0] starting memory-judgment lane on port 18095 (mine.gguf)");
  EXPECT_EQ(memory_judge_lane_port(MapEnv{}), 18095);
  EXPECT_EQ(memory_judge_lane_port(MapEnv{{"SIVO_MEMORY_JUDGE_PORT", "abc"}}), 18095);
  EXPECT_EQ(memory_judge_lane_port(MapEnv{{"SIVO_MEMORY_JUDGE_PORT", "23456"}}), 23456);
  EXPECT_EQ(memory_judge_lane_port(MapEnv{{"SIVO_MEMORY_JUDGE_PORT", "0"}}), 18095);
  EXPECT_EQ(memory_judge_lane_port(MapEnv{{"SIVO_MEMORY_JUDGE_PORT", "70000"}}), 18095);
  const auto agentic = agentic_lane_launch(dir.path() / "sivo-agentic-1.0.Q4_K_M.gguf", MapEnv{}, 18097);
  EXPECT_EQ(agentic.args, (std::vector<std::string>{"-c", "2048", "-ngl", "99", "--no-warmup", "-np", "1"}));
  EXPECT_EQ(agentic.rounds, 40u);
  EXPECT_EQ(agentic.every, std::chrono::milliseconds(500));
  EXPECT_EQ(agentic.start_line,
            "[Sivo-Agentic 1.0] starting agentic steer lane on port 18097 (sivo-agentic-1.0.Q4_K_M.gguf)");
  EXPECT_EQ(agentic_lane_port(MapEnv{}), 18097);
  EXPECT_EQ(agentic_lane_port(MapEnv{{"SIVO_AGENTIC_LANE_PORT", "0"}}), 18097);
  EXPECT_EQ(agentic_lane_port(MapEnv{{"SIVO_AGENTIC_LANE_PORT", "23457"}}), 23457);
}

TEST(MemoryJudgeLane, BackoffDoublesUpToAnHourAndClearsOnSuccess) {
  LaneStartBackoff b;
  const auto t0 = std::chrono::steady_clock::time_point{} + 1000h;
  EXPECT_TRUE(b.may_start(t0));
  const std::chrono::seconds waits[] = {60s, 120s, 240s, 480s, 960s, 1920s, 3600s, 3600s};
  auto now = t0;
  for (auto wait : waits) {
    b.failed(now);
    EXPECT_FALSE(b.may_start(now + wait - 1s)) << wait.count();
    EXPECT_TRUE(b.may_start(now + wait)) << wait.count();
    now += wait;
  }
  b.succeeded();
  EXPECT_TRUE(b.may_start(now));
  b.failed(now);
  EXPECT_EQ(b.next_attempt(), now + 60s);
}

TEST(PrethinkLane, ModelSearchAndLaunch) {
  sivo::testing::TempDir dir;
  FolderContext f;
  f.data_dir = dir.path();
  const fs::path models = app_models_dir(f);
  MapEnv env;
  EXPECT_EQ(find_prethink_model(env, f), std::nullopt);
  touch_aux(models / "sivo-router-1.0.Q4_K_M.gguf");
  EXPECT_EQ(find_prethink_model(env, f), models / "sivo-router-1.0.Q4_K_M.gguf");
  touch_aux(models / "sivo-prethink-1.0.Q4_K_M.gguf");
  EXPECT_EQ(find_prethink_model(env, f), models / "sivo-prethink-1.0.Q4_K_M.gguf");
  // A named file that is not there falls back to the two usual names.
  env.set("SIVO_PRETHINK_GGUF", (dir.path() / "missing.gguf").string());
  EXPECT_EQ(find_prethink_model(env, f), models / "sivo-prethink-1.0.Q4_K_M.gguf");
  touch_aux(dir.path() / "mine.gguf");
  env.set("SIVO_PRETHINK_GGUF", (dir.path() / "mine.gguf").string());
  EXPECT_EQ(find_prethink_model(env, f), dir.path() / "mine.gguf");

  const AuxLaneLaunch launch = prethink_lane_launch(dir.path() / "mine.gguf", env, 18096);
  EXPECT_EQ(launch.args, (std::vector<std::string>{"-c", "512", "-ngl", "99", "--no-warmup", "-np", "1"}));
  EXPECT_EQ(launch.rounds, 30u);
  EXPECT_EQ(launch.every, std::chrono::milliseconds(500));
  EXPECT_EQ(launch.start_line, "[Sivo-Prethink 1.0] starting intent-router lane on port 18096");
}

class AuxLaneStarts : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = dir_.path() / "engine" / "llama-server";
    fs::create_directories(engine_.parent_path());
    fs::copy_file(fs::path(SIVO_LANES_FIXTURES) / "standin_engine.py", engine_);
    ::chmod(engine_.c_str(), 0700);
    env_.set("SIVO_LLAMA_SERVER_BIN", engine_.string());
    FolderContext f;
    f.data_dir = dir_.path();
    models_ = app_models_dir(f);
    touch_aux(models_ / "tiny-vl.gguf");
    LaneConfig c;
    c.data_dir = dir_.path();
    c.env = &env_;
    c.folders = f;
    c.detect_gpus = [] { return std::vector<GpuInfo>{}; };
    c.main_port = test_ports::quiet_free_port();
    lanes_ = std::make_unique<LaneSupervisor>(std::move(c));
    port_ = test_ports::quiet_free_port();
  }
  void TearDown() override { lanes_->shutdown(); }
  size_t starts() const {
    std::ifstream in(engine_.parent_path() / "starts.log");
    size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }

  sivo::testing::TempDir dir_;
  fs::path engine_, models_;
  MapEnv env_;
  std::unique_ptr<LaneSupervisor> lanes_;
  uint16_t port_ = 0;
};

TEST_F(AuxLaneStarts, ConcurrentCallersShareOneStartAndTheLaneKeepsItsKey) {
  touch_aux(models_ / "mmproj-tiny-vl.gguf");
  std::vector<std::future<std::optional<uint16_t>>> callers;
  for (int i = 0; i < 3; ++i)
    callers.push_back(std::async(std::launch::async, [&] { return lanes_->ensure_vision_lane(port_); }));
  for (auto& c : callers) EXPECT_EQ(c.get(), port_);
  EXPECT_EQ(starts(), 1u);
  // The lane is ours: tracked, with the engine arguments of a vision lane.
  bool tracked = false;
  for (const auto& s : lanes_->lane_statuses()) tracked = tracked || (s.port == port_ && s.pid);
  EXPECT_TRUE(tracked);
  std::ifstream in(engine_.parent_path() / "starts.log");
  std::string line;
  std::getline(in, line);
  EXPECT_NE(line.find("--mmproj " + (models_ / "mmproj-tiny-vl.gguf").string()), std::string::npos) << line;
  EXPECT_NE(line.find("--host 127.0.0.1"), std::string::npos);
  EXPECT_NE(line.find("-c 4096 --no-warmup"), std::string::npos);
  // A later call finds it answering and starts nothing.
  EXPECT_EQ(lanes_->ensure_vision_lane(port_), port_);
  EXPECT_EQ(starts(), 1u);
}

TEST(AuxLaneThreads, NamedOnlyForAProcessAllowedFewerCoresThanTheMachineHas) {
  const struct {
    unsigned usable, machine;
    std::vector<std::string> args;
  } cases[] = {{2, 15, {"-t", "2"}}, {1, 4, {"-t", "1"}}, {15, 15, {}}, {16, 15, {}}, {0, 15, {}}, {2, 0, {}}};
  for (const auto& c : cases)
    EXPECT_EQ(helper_lane_thread_args(c.usable, c.machine), c.args) << c.usable << " of " << c.machine;
}

// A supervisor with every core of the machine leaves a helper lane's thread count to the engine;
// one in a process held to a single core starts the engine with one thread.
TEST_F(AuxLaneStarts, AProcessHeldToOneCoreStartsTheEngineWithOneThread) {
  touch_aux(models_ / "mmproj-tiny-vl.gguf");
  const sivo::testing::AllowedCpus allowed = sivo::testing::allowed_cpus(1);
  if (allowed.first.empty() || std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "a single-core machine";
  const auto start_lines = [&] {
    std::ifstream in(engine_.parent_path() / "starts.log");
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  };
  ASSERT_EQ(lanes_->ensure_vision_lane(port_), port_);
  ASSERT_EQ(start_lines().size(), 1u);
  if (usable_cores() == std::thread::hardware_concurrency()) {
    EXPECT_EQ(start_lines()[0].find(" -t "), std::string::npos) << start_lines()[0];
  }

  cpu_set_t before;
  CPU_ZERO(&before);
  ASSERT_EQ(::sched_getaffinity(0, sizeof before, &before), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(allowed.first[0], &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  const uint16_t other = test_ports::quiet_free_port();
  const std::optional<uint16_t> started = lanes_->ensure_vision_lane(other);
  ASSERT_EQ(::sched_setaffinity(0, sizeof before, &before), 0);
  ASSERT_EQ(started, other);
  const std::vector<std::string> lines = start_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("--no-warmup -t 1 "), std::string::npos) << lines[1];
}

// The lane starts once and is used after; a child that never answers is stopped, not left on the
// port.
TEST_F(AuxLaneStarts, ThePrethinkLaneStartsOnceAndANeverReadyChildIsStopped) {
  env_.set("SIVO_PRETHINK_PROBE_MS", "20");
  touch_aux(models_ / "sivo-prethink-1.0.Q4_K_M.gguf");
  EXPECT_EQ(lanes_->ensure_prethink_lane(port_), port_);
  EXPECT_EQ(lanes_->ensure_prethink_lane(port_), port_);
  EXPECT_EQ(starts(), 1u);
  std::ifstream in(engine_.parent_path() / "starts.log");
  std::string line;
  std::getline(in, line);
  EXPECT_NE(line.find("--port " + std::to_string(port_) + " --host 127.0.0.1 -c 512 -ngl 99 --no-warmup -np 1"),
            std::string::npos)
      << line;
  (void)lanes_->stop_lane_on_port(port_);

  touch_aux(models_ / "sivo-prethink-1.0.Q4_K_M.gguf", "loading forever");
  EXPECT_EQ(lanes_->ensure_prethink_lane(port_), std::nullopt);
  EXPECT_EQ(starts(), 2u);
  EXPECT_FALSE(lanes_->lane_process_alive(port_));
  for (const auto& s : lanes_->lane_statuses())
    EXPECT_TRUE(s.port != port_ || !s.pid) << "no child is kept for the port";
}

// The node's callers name no port: the vision lane starts on its port setting.
TEST_F(AuxLaneStarts, TheVisionLaneStartsOnItsPortSetting) {
  env_.set("SIVO_VISION_LLAMA_PORT", std::to_string(port_));
  touch_aux(models_ / "mmproj-tiny-vl.gguf");
  EXPECT_EQ(lanes_->ensure_vision_lane(), port_);
  EXPECT_EQ(starts(), 1u);
  std::ifstream in(engine_.parent_path() / "starts.log");
  std::string line;
  std::getline(in, line);
  EXPECT_NE(line.find("--port " + std::to_string(port_) + " "), std::string::npos) << line;
}

TEST_F(AuxLaneStarts, AnEngineThatDiesEndsTheWaitAtOnce) {
  touch_aux(models_ / "mmproj-tiny-vl.gguf", "broken projector");
  log::Capture capture;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(lanes_->ensure_vision_lane(port_));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // not the 60 s of polls
  EXPECT_TRUE(
      capture.contains(fmt::format("[Sivo] vision lane on port {} exited before it answered", port_)));
}

TEST_F(AuxLaneStarts, AnotherProgramOnThePortIsNeverUsed) {
  touch_aux(models_ / "mmproj-tiny-vl.gguf");
  AuxForeignListener other(port_);
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(lanes_->ensure_vision_lane(port_));
  EXPECT_EQ(starts(), 0u);
}

TEST_F(AuxLaneStarts, NothingStartsDuringAMediaRenderOrWithoutAModel) {
  touch_aux(models_ / "mmproj-tiny-vl.gguf");
  WatchdogReadings rendering;
  rendering.media_renders_in_progress = [] { return uint64_t{1}; };
  lanes_->set_watchdog_readings(rendering);
  EXPECT_FALSE(lanes_->ensure_vision_lane(port_));
  EXPECT_FALSE(lanes_->ensure_agentic_lane(port_));  // no agentic model installed
  EXPECT_EQ(starts(), 0u);
}

// A vision lane that cannot answer says why, in words for the person who sent the picture: no
// model, a render holding the machine, an engine that exited, or a start still going on when the
// probes are over (the lane is left to finish it); one that answers gives its port.
TEST_F(AuxLaneStarts, AVisionLaneThatCannotAnswerSaysWhy) {
  env_.set("SIVO_VISION_PROBE_MS", "10");
  const fs::path projector = models_ / "mmproj-tiny-vl.gguf";
  WatchdogReadings rendering;
  rendering.media_renders_in_progress = [] { return uint64_t{1}; };
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string said;  // empty: the lane answers
  };
  const std::vector<Case> cases = {
      {"no projector beside the model", [] {}, std::string(kNoVisionModelText)},
      {"a render in progress",
       [&] {
         touch_aux(projector);
         lanes_->set_watchdog_readings(rendering);
       },
       "The vision model waits while a picture or a video is being made; ask again when it is done."},
      {"an engine that exits",
       [&] {
         lanes_->set_watchdog_readings(WatchdogReadings{});
         touch_aux(projector, "broken projector");
       },
       "The vision model cannot answer now: its engine exited before it answered (the node's log says why)."},
      {"a start that outlasts the probes",
       [&] {
         touch_aux(projector);
         touch_aux(models_ / "tiny-vl.gguf", "loading forever");
       },
       "The vision model cannot answer now: it is still starting (it did not answer within 1 s)."},
      {"a lane that comes up", [&] { touch_aux(models_ / "tiny-vl.gguf"); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    const uint16_t port = test_ports::quiet_free_port();
    const Result<uint16_t> started = lanes_->start_vision_lane(port);
    if (c.said.empty()) {
      ASSERT_TRUE(started) << started.error().message;
      EXPECT_EQ(*started, port);
    } else {
      ASSERT_FALSE(started) << "port " << *started;
      EXPECT_EQ(started.error().message, c.said);
    }
    EXPECT_EQ(lanes_->ensure_vision_lane(port).has_value(), c.said.empty());
  }
}

// The speech lane on its port setting: nothing starts while a render holds the media slot; then
// one start on the speech model and its projector, logged as the speech lane logs it, that later
// calls find answering; an engine that cannot load the projector is said to have exited.
TEST_F(AuxLaneStarts, TheSpeechLaneStartsOnItsModelOutsideARenderAndSaysSo) {
  env_.set("SIVO_SPEECH_LANE_PORT", std::to_string(port_));
  touch_aux(models_ / "qwen3-asr-0.6b.gguf");
  touch_aux(models_ / "mmproj-qwen3-asr-0.6b.gguf");
  EXPECT_TRUE(lanes_->speech_lane_possible());
  std::atomic<uint64_t> renders{1};
  WatchdogReadings readings;
  readings.media_renders_in_progress = [&renders] { return renders.load(); };
  lanes_->set_watchdog_readings(readings);
  EXPECT_FALSE(lanes_->ensure_speech_lane());
  EXPECT_EQ(starts(), 0u);

  renders = 0;
  log::Capture capture;
  EXPECT_EQ(lanes_->ensure_speech_lane(), port_);
  EXPECT_TRUE(capture.contains(fmt::format("[SpeechLane] starting on port {} with qwen3-asr-0.6b.gguf", port_)));
  std::ifstream in(engine_.parent_path() / "starts.log");
  std::string line;
  std::getline(in, line);
  EXPECT_NE(line.find("-m " + (models_ / "qwen3-asr-0.6b.gguf").string()), std::string::npos) << line;
  EXPECT_NE(line.find("--mmproj " + (models_ / "mmproj-qwen3-asr-0.6b.gguf").string() + " -ngl 99 -c 8192 --no-warmup"),
            std::string::npos)
      << line;
  EXPECT_NE(line.find("--api-key-file"), std::string::npos) << line;
  // Up, it serves even during a render.
  renders = 1;
  EXPECT_EQ(lanes_->ensure_speech_lane(), port_);
  EXPECT_EQ(starts(), 1u);

  lanes_->stop_lane_on_port(port_);
  renders = 0;
  touch_aux(models_ / "mmproj-qwen3-asr-0.6b.gguf", "broken projector");
  EXPECT_FALSE(lanes_->ensure_speech_lane());
  EXPECT_TRUE(capture.contains("[SpeechLane] the engine exited before the lane came up - it is probably older than "
                               "this speech model's projector support"));
}

}  // namespace
}  // namespace sivo::lanes
