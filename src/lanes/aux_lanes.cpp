#include "lanes/aux_lanes.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/confined_path.h"
#include "core/env_table.h"
#include "core/log.h"
#include "core/text.h"
#include "lanes/lane_probes.h"
#include "lanes/lane_supervisor.h"
#include "lanes/model_files.h"
#include "lanes/operator_lane.h"

namespace sivo::lanes {
namespace {

namespace fs = std::filesystem;

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// A regular file whose real path lies inside the real `folder`.
bool regular_file_inside(const fs::path& folder, const fs::path& file) {
  std::error_code ec;
  const fs::path real = fs::canonical(file, ec);
  if (ec || !fs::is_regular_file(real, ec)) return false;
  const fs::path root = fs::canonical(folder, ec);
  return !ec && path_is_inside(root, real);
}

size_t shared_leading_tokens(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  size_t n = 0;
  while (n < a.size() && n < b.size() && a[n] == b[n]) ++n;
  return n;
}

}  // namespace

std::vector<std::string> model_name_tokens(std::string_view text_in) {
  std::string t = text::ascii_lower(text_in);
  if (t.ends_with(".gguf")) t.resize(t.size() - 5);
  std::vector<std::string> out;
  std::string run;
  auto flush = [&] {
    if (!run.empty() && run != "mmproj") out.push_back(run);
    run.clear();
  };
  for (char c : t) {
    if (is_alnum(c))
      run += c;
    else
      flush();
  }
  flush();
  return out;
}

bool is_vision_model_name(std::string_view lower) {
  const auto tokens = model_name_tokens(lower);
  if (std::find(tokens.begin(), tokens.end(), "asr") != tokens.end()) return false;
  for (std::string_view w : {"-vl", "vl-", "vision", "llava", "moondream"})
    if (lower.find(w) != std::string_view::npos) return true;
  return false;
}

namespace {

// The first folder holding a model the name test takes and a projector for it: the only projector,
// else the one whose name shares the most leading tokens with the model's.
std::optional<VisionModelPair> find_model_with_projector(const std::vector<fs::path>& folders,
                                                         bool (*is_model_name)(std::string_view)) {
  for (const auto& dir : folders) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    if (ec) continue;
    std::optional<fs::path> model;
    std::vector<fs::path> projectors;
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      const fs::path p = it->path();
      const std::string name = text::ascii_lower(p.filename().string());
      if (!name.ends_with(".gguf") || !regular_file_inside(dir, p)) continue;
      if (name.find("mmproj") != std::string::npos)
        projectors.push_back(p);
      else if (!model && is_model_name(name))
        model = p;
    }
    if (!model || projectors.empty()) continue;
    std::sort(projectors.begin(), projectors.end());
    if (projectors.size() == 1) return VisionModelPair{*model, projectors.front()};
    const auto want = model_name_tokens(model->stem().string());
    std::optional<fs::path> best;
    size_t best_count = 0;
    for (const auto& p : projectors) {
      const size_t n = shared_leading_tokens(want, model_name_tokens(p.stem().string()));
      if (n > best_count) best = p, best_count = n;
    }
    if (best) return VisionModelPair{*model, *best};
  }
  return std::nullopt;
}

}  // namespace

std::optional<VisionModelPair> find_vision_model(const std::vector<fs::path>& folders) {
  return find_model_with_projector(folders, is_vision_model_name);
}

bool is_speech_model_name(std::string_view lower) {
  if (lower.find("mmproj") != std::string_view::npos) return false;
  const auto tokens = model_name_tokens(lower);
  return std::find(tokens.begin(), tokens.end(), "asr") != tokens.end();
}

std::optional<VisionModelPair> find_speech_model(const std::vector<fs::path>& folders) {
  return find_model_with_projector(folders, is_speech_model_name);
}

std::map<std::string, std::string> aux_lane_gpu_env(const Env& env, std::string_view variable) {
  const std::string v(text::trim(env.get(variable).value_or("")));
  if (v.empty() || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) return {};
  return {{"CUDA_DEVICE_ORDER", "PCI_BUS_ID"}, {"CUDA_VISIBLE_DEVICES", v}};
}

namespace {

// A lane's port setting: a whole number 1..65535, else the lane's own port (a value out of range is
// not moved to the nearest port, which would be a privileged one).
uint16_t lane_port_setting(const Env& env, std::string_view name, uint16_t fallback) {
  const std::optional<uint64_t> n = env::whole_number(env, name);
  return n && *n >= 1 && *n <= 65535 ? static_cast<uint16_t>(*n) : fallback;
}

// The file the variable names when it is an existing regular file, else the first of `names`
// found in the models folder.
std::optional<fs::path> named_or_installed_model(const Env& env, std::string_view variable,
                                                 const FolderContext& folders,
                                                 std::initializer_list<const char*> names) {
  if (auto named = env.get(variable); named && !text::trim(*named).empty()) {
    const fs::path file(std::string(text::trim(*named)));
    std::error_code ec;
    if (fs::is_regular_file(file, ec)) return file;
  }
  const fs::path models = app_models_dir(folders);
  for (const char* name : names)
    if (regular_file_inside(models, models / name)) return models / name;
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> find_agentic_model(const Env& env, const FolderContext& folders) {
  if (auto named = env.get("SIVO_AGENTIC_GGUF"); named && !named->empty())
    if (auto file = confined_model_file(folders, *named)) return file;
  const fs::path models = app_models_dir(folders);
  for (const char* name : {"sivo-agentic-big7.Q4_K_M.gguf", "sivo-agentic-1.0.Q4_K_M.gguf"})
    if (regular_file_inside(models, models / name)) return models / name;
  return std::nullopt;
}

std::optional<fs::path> find_tool_gate_model(const Env& env, const FolderContext& folders) {
  return named_or_installed_model(env, "SIVO_TOOLGATE_GGUF", folders,
                                  {"sivo-tools-1.0.Q4_K_M.gguf", "toolgate_gate.Q4_K_M.gguf"});
}

uint16_t vision_lane_port(const Env& env) {
  return lane_port_setting(env, "SIVO_VISION_LLAMA_PORT", kVisionLanePort);
}

uint16_t speech_lane_port(const Env& env) {
  return lane_port_setting(env, "SIVO_SPEECH_LANE_PORT", kSpeechLanePort);
}

uint16_t memory_judge_lane_port(const Env& env) {
  return lane_port_setting(env, "SIVO_MEMORY_JUDGE_PORT", kMemoryJudgeLanePort);
}

uint16_t agentic_lane_port(const Env& env) {
  return lane_port_setting(env, "SIVO_AGENTIC_LANE_PORT", kAgenticLanePort);
}

std::optional<fs::path> find_memory_judge_model(const Env& env, const FolderContext& folders) {
  return named_or_installed_model(env, "SIVO_MEMORY_GGUF", folders, {"sivo-memory-1.0.Q4_K_M.gguf"});
}

std::optional<fs::path> find_prethink_model(const Env& env, const FolderContext& folders) {
  return named_or_installed_model(env, "SIVO_PRETHINK_GGUF", folders,
                                  {"sivo-prethink-1.0.Q4_K_M.gguf", "sivo-router-1.0.Q4_K_M.gguf"});
}

AuxLaneLaunch prethink_lane_launch(const fs::path& model, const Env& env, uint16_t port) {
  return AuxLaneLaunch{.lane_name = "intent-router",
                       .port = port,
                       .model = model,
                       .args = {"-c", "512", "-ngl", "99", "--no-warmup", "-np", "1"},
                       .env = aux_lane_gpu_env(env, "SIVO_AUX_LANE_GPU"),
                       .rounds = 30,
                       .every = env::milliseconds(env, "SIVO_PRETHINK_PROBE_MS"),
                       .start_line = fmt::format("[Sivo-Prethink 1.0] starting intent-router lane on port {}", port)};
}

std::vector<std::string> helper_lane_thread_args(unsigned usable, unsigned machine) {
  if (usable == 0 || machine == 0 || usable >= machine) return {};
  return {"-t", std::to_string(usable)};
}

AuxLaneLaunch vision_lane_launch(const VisionModelPair& pair, const Env& env, uint16_t port) {
  return AuxLaneLaunch{.lane_name = "vision",
                       .port = port,
                       .model = pair.model,
                       .args = {"--mmproj", pair.mmproj.string(), "-ngl", "99", "-c", "4096", "--no-warmup"},
                       .env = aux_lane_gpu_env(env, "SIVO_VISION_LANE_GPU"),
                       .rounds = 120,
                       .every = env::milliseconds(env, "SIVO_VISION_PROBE_MS")};
}

AuxLaneLaunch speech_lane_launch(const VisionModelPair& pair, const Env& env, uint16_t port) {
  const std::string file = pair.model.has_filename() ? pair.model.filename().string() : std::string("gguf");
  return AuxLaneLaunch{
      .lane_name = "speech",
      .port = port,
      .model = pair.model,
      .args = {"--mmproj", pair.mmproj.string(), "-ngl", "99", "-c", "8192", "--no-warmup"},
      .env = aux_lane_gpu_env(env, "SIVO_SPEECH_LANE_GPU"),
      .rounds = 120,
      .start_line = fmt::format("[SpeechLane] starting on port {} with {}", port, file),
      .start_failure_prefix = "[SpeechLane] could not start the engine: ",
      .exited_line = "[SpeechLane] the engine exited before the lane came up - it is probably older than this "
                     "speech model's projector support"};
}

AuxLaneLaunch agentic_lane_launch(const fs::path& model, const Env& env, uint16_t port) {
  return AuxLaneLaunch{.lane_name = "agentic",
                       .port = port,
                       .model = model,
                       .args = {"-c", "2048", "-ngl", "99", "--no-warmup", "-np", "1"},
                       .env = aux_lane_gpu_env(env, "SIVO_AUX_LANE_GPU"),
                       .rounds = 40,
                       .start_line = fmt::format("[Sivo-Agentic 1.0] starting agentic steer lane on port {} ({})",
                                                 port, model.has_filename() ? model.filename().string()
                                                                            : std::string("gguf"))};
}

AuxLaneLaunch tool_gate_lane_launch(const fs::path& model, const Env& env, uint16_t port) {
  AuxLaneLaunch launch = agentic_lane_launch(model, env, port);
  launch.lane_name = "tool gate";
  launch.start_line = fmt::format("[Sivo-Tools 1.0] starting tool-call gate lane on port {} ({})", port,
                                  model.has_filename() ? model.filename().string() : std::string("gguf"));
  return launch;
}

AuxLaneLaunch memory_judge_lane_launch(const fs::path& model, const Env& env, uint16_t port) {
  return AuxLaneLaunch{
      .lane_name = "memory judge",
      .port = port,
      .model = model,
      .args = {"-c", "1024", "-ngl", "99", "--no-warmup", "-np", "1"},
      .env = aux_lane_gpu_env(env, "SIVO_AUX_LANE_GPU"),
      .rounds = 40,
      .start_line = fmt::format("[sivo-memory-1.0] starting memory-judgment lane on port {} ({})", port,
                                model.has_filename() ? model.filename().string() : std::string("gguf"))};
}

bool LaneSupervisor::aux_lane_answers(uint16_t port) {
  // Ours and answering: a live child of this supervisor on the port that passes the keyed probe.
  bool ours = false;
  {
    std::lock_guard lock(lanes_mutex_);
    for (auto& l : lanes_)
      if (l.port == port && l.child && !l.child->try_wait()) ours = true;
  }
  return ours && probe_lane_health(runtime_->api_keys, port);
}

std::optional<uint16_t> LaneSupervisor::ensure_aux_lane(const AuxLaneLaunch& launch) {
  Result<uint16_t> started = start_aux_lane(launch);
  return started ? std::optional<uint16_t>(*started) : std::nullopt;
}

Result<uint16_t> LaneSupervisor::start_aux_lane(const AuxLaneLaunch& launch) {
  const uint16_t port = launch.port;
  if (aux_lane_answers(port)) return port;
  std::shared_ptr<std::mutex> start_lock;
  {
    std::lock_guard lock(aux_mutex_);
    auto& slot = aux_start_locks_[port];
    if (!slot) slot = std::make_shared<std::mutex>();
    start_lock = slot;
  }
  std::lock_guard starting(*start_lock);
  if (aux_lane_answers(port)) return port;
  if (stopping_) return fail("the node is stopping");
  if (!launch.start_line.empty()) {
    log::out(launch.start_line);
  } else {
    log::out(
        fmt::format("[Sivo] starting {} lane on port {} ({})", launch.lane_name, port,
                    launch.model.has_filename() ? launch.model.filename().string() : std::string("gguf")));
  }
  if (auto started = launch_helper_lane(launch.lane_name, launch.model, port, launch.args, launch.env);
      !started) {
    log::err(launch.start_failure_prefix.empty()
                 ? fmt::format("[Sivo] {} lane on port {} could not start: {}", launch.lane_name, port,
                               started.error().message)
                 : launch.start_failure_prefix + started.error().message);
    return fail(fmt::format("its engine could not start: {}", started.error().message));
  }
  for (uint32_t round = 0; round < launch.rounds && !stopping_; ++round) {
    config_.clock->sleep_for(launch.every);
    // An engine that died (a broken projector, a model it cannot load) ends the wait now.
    if (!lane_process_alive(port)) {
      log::err(launch.exited_line.empty()
                   ? fmt::format("[Sivo] {} lane on port {} exited before it answered", launch.lane_name, port)
                   : launch.exited_line);
      return fail("its engine exited before it answered (the node's log says why)");
    }
    if (probe_lane_health(runtime_->api_keys, port)) return port;
  }
  if (stopping_) return fail("the node is stopping");
  const auto waited = std::chrono::duration_cast<std::chrono::seconds>(launch.every * launch.rounds);
  return fail(fmt::format("it is still starting (it did not answer within {} s)", waited.count()));
}

std::optional<uint16_t> LaneSupervisor::ensure_vision_lane() {
  return ensure_vision_lane(vision_lane_port(*config_.env));
}

std::optional<uint16_t> LaneSupervisor::ensure_vision_lane(uint16_t port) {
  Result<uint16_t> started = start_vision_lane(port);
  return started ? std::optional<uint16_t>(*started) : std::nullopt;
}

Result<uint16_t> LaneSupervisor::start_vision_lane() { return start_vision_lane(vision_lane_port(*config_.env)); }

Result<uint16_t> LaneSupervisor::start_vision_lane(uint16_t port) {
  if (aux_lane_answers(port)) return port;
  if (watchdog_readings().media_renders_in_progress() != 0)
    return fail("The vision model waits while a picture or a video is being made; ask again when it is done.");
  auto pair = find_vision_model(model_search_dirs(folders_));
  if (!pair)
    return fail(std::string(kNoVisionModelText));
  if (!is_regular_executable(engine_path()))
    return fail("The local model engine (llama-server) is missing, so the vision model cannot run; run "
                "scripts/setup.");
  Result<uint16_t> started = start_aux_lane(vision_lane_launch(*pair, *config_.env, port));
  if (!started) return fail(fmt::format("The vision model cannot answer now: {}.", started.error().message));
  return started;
}

std::optional<uint16_t> LaneSupervisor::ensure_speech_lane() {
  const uint16_t port = speech_lane_port(*config_.env);
  if (aux_lane_answers(port)) return port;
  if (watchdog_readings().media_renders_in_progress() != 0) return std::nullopt;
  auto pair = find_speech_model(model_search_dirs(folders_));
  if (!pair || !is_regular_executable(engine_path())) return std::nullopt;
  return ensure_aux_lane(speech_lane_launch(*pair, *config_.env, port));
}

bool LaneSupervisor::speech_lane_possible() {
  return aux_lane_answers(speech_lane_port(*config_.env)) || find_speech_model(model_search_dirs(folders_));
}

std::optional<uint16_t> LaneSupervisor::ensure_agentic_lane(uint16_t port) {
  auto model = find_agentic_model(*config_.env, folders_);
  if (!model || !is_regular_executable(engine_path())) return std::nullopt;
  return ensure_aux_lane(agentic_lane_launch(*model, *config_.env, port));
}

std::optional<uint16_t> LaneSupervisor::ensure_tool_gate_lane(uint16_t port) {
  if (aux_lane_answers(port)) return port;
  auto model = find_tool_gate_model(*config_.env, folders_);
  if (!model || !is_regular_executable(engine_path())) return std::nullopt;
  return ensure_aux_lane(tool_gate_lane_launch(*model, *config_.env, port));
}

std::optional<uint16_t> LaneSupervisor::ensure_prethink_lane(uint16_t port) {
  if (aux_lane_answers(port)) return port;
  auto model = find_prethink_model(*config_.env, folders_);
  if (!model || !is_regular_executable(engine_path())) return std::nullopt;
  if (auto up = ensure_aux_lane(prethink_lane_launch(*model, *config_.env, port))) return up;
  // A child that never answered is not kept on the port.
  (void)stop_lane_on_port(port);
  return std::nullopt;
}

std::optional<uint16_t> LaneSupervisor::ensure_memory_judge_lane(uint16_t port) {
  if (aux_lane_answers(port)) return port;
  // One caller at a time decides about a start, so a failure is seen by the callers behind it.
  std::lock_guard starting(judge_start_mutex_);
  if (aux_lane_answers(port)) return port;
  if (!judge_backoff_.may_start(config_.clock->steady_now())) return std::nullopt;
  auto model = find_memory_judge_model(*config_.env, folders_);
  if (!model || !is_regular_executable(engine_path())) return std::nullopt;
  if (auto up = ensure_aux_lane(memory_judge_lane_launch(*model, *config_.env, port))) {
    judge_backoff_.succeeded();
    return up;
  }
  // An engine that never answered is stopped (and reaped) rather than left to linger.
  (void)stop_lane_on_port(port);
  const auto failed_at = config_.clock->steady_now();
  judge_backoff_.failed(failed_at);
  log::err(fmt::format(
      "[sivo-memory-1.0] memory-judgment lane did not answer; next start in {} s",
      std::chrono::duration_cast<std::chrono::seconds>(*judge_backoff_.next_attempt() - failed_at).count()));
  return std::nullopt;
}

}  // namespace sivo::lanes
