#include "lanes/lane_supervisor.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "core/env_table.h"
#include "core/json_depth.h"
#include "core/log.h"
#include "core/text.h"
#include "core/usable_cores.h"
#include "db/database.h"
#include "db/settings_store.h"
#include "lanes/chat_template_tools.h"
#include "lanes/engine_body.h"
#include "lanes/engine_client.h"
#include "lanes/engine_ownership.h"
#include "lanes/engine_flags.h"
#include "lanes/genai_lane.h"
#include "lanes/gguf_metadata.h"
#include "lanes/gpu_inventory.h"
#include "lanes/lane_api_keys.h"
#include "lanes/lane_probes.h"
#include "lanes/lane_readiness.h"
#include "lanes/loopback_socket.h"
#include "lanes/model_files.h"
#include "lanes/port_holds.h"
#include "lanes/proc_table.h"

namespace sivo::lanes {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kAcceleratorPhrases[] = {"failed to initialize cuda",
                                               "cuda error",
                                               "gpu is lost",
                                               "no usable gpu",
                                               "no cuda-capable device",
                                               "cuda initialization error",
                                               "gpu has fallen off the bus",
                                               "unable to determine the device handle",
                                               "compiled without support for gpu offload",
                                               "vk_error",
                                               "vulkan error",
                                               "vulkan: failed",
                                               "failed to initialize vulkan",
                                               "vulkan initialization failed",
                                               "device lost"};

// Vision models load a projector from their folder: the candidate sharing most name tokens wins.
std::optional<std::string> find_mmproj(const fs::path& model_path) {
  const std::string lower = text::ascii_lower(model_path.filename().string());
  bool vision = false;
  for (const char* w : {"-vl", "vl-", "vision", "llava", "moondream"})
    if (lower.find(w) != std::string::npos) vision = true;
  if (!vision) return std::nullopt;
  std::vector<std::string> tokens;
  std::string cur;
  for (char c : lower + " ") {
    if (std::isalnum(static_cast<unsigned char>(c)))
      cur += c;
    else {
      if (cur.size() >= 2) tokens.push_back(cur);
      cur.clear();
    }
  }
  std::optional<std::string> best;
  int best_score = -1;
  std::error_code ec;
  for (fs::directory_iterator it(model_path.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = text::ascii_lower(it->path().filename().string());
    if (!name.ends_with(".gguf") || name.find("mmproj") == std::string::npos) continue;
    int score = 0;
    for (const auto& t : tokens)
      if (name.find(t) != std::string::npos) ++score;
    if (score > best_score) best_score = score, best = it->path().string();
  }
  return best;
}

std::string json_compact(const nlohmann::json& j) {
  try {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (...) {
    return "{}";
  }
}

// A dry run's report of the launch it would make: the command, its folder and environment as one
// summary, and the command as a shell line. The key is a secret: the report shows where it is,
// never what it is.
void log_dry_run_launch(const LaneLaunchRequest& r, uint16_t port, const LaunchFacts& f,
                        const LaunchCommand& cmd) {
  nlohmann::json argv = nlohmann::json::array({f.executable});
  for (const auto& a : cmd.args) argv.push_back(a);
  nlohmann::json envj = nlohmann::json::object();
  for (const auto& [k, v] : cmd.env) envj[k] = v;
  nlohmann::json summary{
      {"argv", argv},
      {"cwd", cmd.working_dir ? nlohmann::json(*cmd.working_dir) : nlohmann::json(nullptr)},
      {"env", envj},
      {"lane", r.lane_name},
      {"port", port}};
  std::string text = json_compact(summary);
  std::vector<std::string> quoted{shell_quote_arg(f.executable)};
  for (const auto& a : cmd.args) quoted.push_back(shell_quote_arg(a == f.api_key ? "<redacted>" : a));
  if (size_t at_key = text.find(f.api_key); at_key != std::string::npos)
    text.replace(at_key, f.api_key.size(), "<redacted>");
  log::out("[Sivo] llama launch dry-run summary: " + text);
  log::out(fmt::format("[Sivo] llama launch dry-run argv_shell: {}", fmt::join(quoted, " ")));
}

}  // namespace

LaneSupervisor::LaneSupervisor(LaneConfig config)
    : config_(std::move(config)),
      runtime_(config_.runtime ? config_.runtime : std::make_shared<LaneRuntimeState>()),
      folders_(config_.folders ? *config_.folders
                               : FolderContext::from_process(config_.data_dir, *config_.env)) {}

LaneSupervisor::~LaneSupervisor() { shutdown(); }

void LaneSupervisor::shutdown() {
  {
    std::lock_guard lock(stop_mutex_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  // Stopping first ends the probes the monitors wait on, so the join below is short.
  stop_all_lanes();
  join_background();
  stop_all_lanes();
}

bool LaneSupervisor::rest(Clock::Duration d) {
  if (stopping_) return false;
  // A test's clock moves on at once when slept on; only the real clock's pause is a wait that the
  // shutdown cuts short.
  if (dynamic_cast<SystemClock*>(config_.clock) == nullptr) {
    config_.clock->sleep_for(d);
    return !stopping_;
  }
  std::unique_lock lock(stop_mutex_);
  return !stop_cv_.wait_for(lock, d, [this] { return stopping_.load(); });
}

fs::path LaneSupervisor::engine_path() const { return llama_server_binary(folders_, *config_.env); }

EngineOwner LaneSupervisor::engine_owner() const {
  std::error_code ec;
  return EngineOwner{.engine = engine_path(),
                     .data_dir = fs::absolute(config_.data_dir, ec),
                     .operator_lane_external = env::on(*config_.env, "SIVO_OPERATOR_LANE_EXTERNAL"),
                     .owner_named_ports = owner_named_engine_ports(*config_.env)};
}

std::optional<std::string> LaneSupervisor::engine_not_ours_on(uint16_t port) {
  const std::vector<pid_t> listeners = pids_listening_on(port);
  if (listeners.empty()) return std::nullopt;
  std::vector<pid_t> children;
  {
    std::lock_guard lock(lanes_mutex_);
    for (const auto& l : lanes_)
      if (l.child) children.push_back(l.child->pid());
  }
  const EngineOwner owner = engine_owner();
  const auto table = process_table_snapshot();
  for (const pid_t pid : listeners) {
    // A child this object holds is ours whatever program it runs (a wrapper that execs the engine).
    if (std::find(children.begin(), children.end(), pid) != children.end()) continue;
    const auto it = std::find_if(table.begin(), table.end(), [&](const ProcessEntry& e) { return e.pid == pid; });
    if (it == table.end() || !is_llama_server(*it)) continue;
    if (auto why = why_not_ours(*it, port, owner)) return fmt::format("pid {}: {}", pid, *why);
  }
  return std::nullopt;
}

fs::path LaneSupervisor::lane_log_path(uint16_t port) const {
  return config_.data_dir / "lanes" / fmt::format("llama-{}.log", port);
}

uint64_t LaneSupervisor::now_ms() const {
  const int64_t ms = unix_millis(config_.clock->system_now());
  return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

std::optional<std::string> LaneSupervisor::read_setting(std::string_view key) {
  if (!config_.database) return std::nullopt;
  return db::read_setting_row(*config_.database, kOwnerAccountId, key);
}

Status LaneSupervisor::write_setting(std::string_view key, std::string_view value) {
  if (!config_.database) return fail("no database");
  return db::upsert_setting(*config_.database, nullptr, kOwnerAccountId, key, value);
}

std::vector<GpuInfo> LaneSupervisor::gpus() {
  return config_.detect_gpus ? config_.detect_gpus() : detect_gpus();
}

LaunchSettings LaneSupervisor::read_launch_settings() {
  LaunchSettings s;
  s.yarn_context_tokens = read_setting("yarn_context_tokens");
  s.chat_context_window_override = read_setting("chat_context_window_override");
  s.chat_context_mode = read_setting("chat_context_mode");
  s.agents = read_setting("agents");
  s.kv_cache_type = read_setting("kv_cache_type");
  s.chat_slots = read_setting("chat_slots");
  s.long_context_cache_reuse_tokens = read_setting("long_context_cache_reuse_tokens");
  s.ngram_speculative_decoding = read_setting("ngram_speculative_decoding");
  s.inference_limits = read_setting("inference_limits");
  s.prefill_ubatch_tokens = read_setting("prefill_ubatch_tokens");
  return s;
}

std::optional<LlamaLaunchSafetyProfile> LaneSupervisor::load_profile(const std::string& key) {
  auto v = read_setting(key);
  return v ? parse_safety_profile(*v) : std::nullopt;
}

Result<LaneLaunchResult> LaneSupervisor::launch_llama_lane(LaneLaunchRequest r) {
  const uint16_t port = r.port;
  // The readiness record notes when this launch began and for which model.
  runtime_->readiness.update(port, [&](LaneReadinessRecord& rec) {
    if (!rec.launch_started_ms) rec.launch_started_ms = now_ms();
    rec.model = r.model;
  });
  // A dry run builds and reports the command without stopping or starting an engine.
  const bool dry_run = env::on(*config_.env, "SIVO_LLAMA_LAUNCH_DRY_RUN") ||
                       (is_operator_lane(r.lane_name) && env::on(*config_.env, "SIVO_OPERATOR_LANE_DRY_RUN"));
  // The port's earlier hold and failure state start over for this launch.
  runtime_->port_holds.reset_lane_port_state(port, config_.clock->steady_now());
  // The lane's running engine, if any, is stopped and forgotten.
  if (!dry_run) {
    std::lock_guard lock(lanes_mutex_);
    for (auto& l : lanes_)
      if (l.lane_name == r.lane_name && l.child) l.child->kill_and_wait();
    std::erase_if(lanes_, [&](const LaneProcess& l) { return l.lane_name == r.lane_name; });
  }
  // The GenAI server serves its own model folder: when one is installed it is tried before
  // llama-server and the requested file are asked for.
  const bool genai_first = !dry_run && find_genai_launch(*config_.env, folders_).has_value();
  const fs::path exe = engine_path();
  std::error_code ec;
  auto resolved = resolve_model_path(folders_, r.model);
  const auto refusal = [&]() -> std::optional<std::string> {
    if (!is_regular_executable(exe)) return fmt::format("llama-server binary not found at: {}", exe.string());
    if (!resolved) return fmt::format("Model not found: {}", r.model);
    return std::nullopt;
  };
  if (!genai_first)
    if (auto why = refusal()) return fail(*why);
  // An engine an earlier run left here holds a key we no longer know; another program
  // here is never ours to end, and an engine started now could not bind the port.
  if (!dry_run) {
    const StaleEngineSweep sweep = stop_stale_engines(port);
    if (!sweep.busy.empty())
      return fail(fmt::format("lane port {} is busy: another program (pid {}) listens there", port,
                              fmt::join(sweep.busy, ", ")));
    adopt_or_clear_lane_port(port, r.model);
    if (auto held = engine_not_ours_on(port)) {
      log::out(fmt::format("[Sivo] lane port {} is held by a llama-server that is not this node's ({}); "
                           "leaving it running",
                           port, *held));
      return fail(fmt::format("lane port {} is held by a llama-server that is not this node's ({})", port, *held));
    }
    if (genai_first)
      if (auto genai = try_genai_lane(r)) return *genai;
  }
  if (auto why = refusal()) return fail(*why);
  const std::string model_path = resolved->string();

  LaunchFacts f;
  f.executable = exe.string();
  f.model_path = model_path;
  f.model_mb = std::max<uint64_t>(model_weights_mb(*resolved), 1);
  f.gpus = gpus();
  if (dry_run && is_operator_lane(r.lane_name))
    for (auto& g : f.gpus) g.free_vram_mb = g.vram_mb;
  f.host.total_mb = read_mem_total_mb();
  f.host.avail_mb = read_mem_available_mb().value_or(f.host.total_mb);
  f.host.cores = usable_cores();
  // The safety profile for this model on this hardware.
  const std::string key = safety_profile_key(r.model, f.gpus, f.host.total_mb);
  std::vector<std::pair<std::string, std::string>> siblings;
  const auto stored = read_setting(key);
  if (!stored || !parse_safety_profile(*stored)) {
    if (config_.database)
      for (auto& row : db::query_settings_like(*config_.database, nullptr, safety_profile_prefix(r.model)))
        siblings.emplace_back(row.key, row.value);
  }
  ProfileAtLaunch at = select_profile_at_launch(key, stored, siblings);
  if (at.copy) {
    if (auto w = write_setting(key, at.copy->second); !w)
      log::err(fmt::format("[Sivo] Failed to copy compatible llama launch safety profile from {} to {}: {}",
                           at.copy->first, key, w.error().message));
  }
  if (at.clear) {
    if (auto w = write_setting(key, ""); !w)
      log::err(
          fmt::format("[Sivo] Failed to clear llama launch safety profile {}: {}", key, w.error().message));
  }
  for (const auto& line : at.log_lines) log::out(line);
  const ProfileChoice choice = profile_book_.choose(port, key, at.profile);
  if (choice.log_line) log::out(*choice.log_line);
  f.profile = choice.profile;
  f.kv_q8_pair = estimate_kv_bytes_per_token(*resolved, r.model, f.model_mb);
  if (auto heads = read_model_head_sizes(*resolved)) {
    f.head_key = heads->key;
    f.head_value = heads->value;
  }
  f.storage_mb_s = measure_storage_throughput(model_path, *config_.clock);
  f.supports = [exe](std::string_view flag) { return engine_supports_flag(exe, flag); };
  // The engine log, deleted before every launch.
  const fs::path engine_log = config_.data_dir / "engine.log";
  fs::remove(engine_log, ec);
  f.engine_log_path = engine_log.string();
  // The private folder where the engine saves and restores its KV slots.
  const fs::path slots_dir = config_.data_dir / "kv-slots";
  fs::create_directories(slots_dir, ec);
  ::chmod(slots_dir.c_str(), 0700);
  if (!ec) f.slot_save_path = slots_dir.string();
  f.mmproj_path = find_mmproj(*resolved);
  // The lane's private folder holds its log and its key file.
  f.api_key = new_lane_api_key();
  if (!dry_run)
    if (auto key_file = write_lane_key_file(port, f.api_key, f.supports("--api-key-file")))
      f.api_key_file = *key_file;
  // A ChatML model whose own template cannot show tools runs with ours, so its tool calls hold.
  if (auto tmpl = lane_chat_template_for(*resolved)) {
    f.chat_template_file = write_lane_chat_template(port, *tmpl);
    if (f.chat_template_file)
      log::out(fmt::format("[Sivo] {} has a chat template without tools; the lane runs with {}", r.model,
                           *f.chat_template_file));
  }

  LaunchCommand cmd = build_launch_command(r, read_launch_settings(), f);
  for (const auto& line : cmd.log) log::out(line);
  {
    std::lock_guard lock(maps_mutex_);
    lane_uses_gpu_[port] = cmd.uses_gpu;
    lane_launch_args_[port] = cmd.args;
  }
  if (cmd.slots.kv_unified) runtime_->engine_kv_unified.store(true);
  // The slot counts the chat's slot plan reads.
  (void)write_setting("chat_slots_effective", std::to_string(cmd.slots.slots));
  (void)write_setting("chat_slots_ceiling", std::to_string(cmd.slots.fit_count));
  // The readiness record takes the new model, slots and window; a model switch clears the old
  // measurement and records why the lane lost it.
  runtime_->readiness.update(port, [&](LaneReadinessRecord& rec) {
    rec.backend = "llama-server";
    if (rec.model && *rec.model != r.model) {
      rec.measurement.reset();
      rec.last_loss = fmt::format("the app switched this lane from {} to {}", *rec.model, r.model);
      rec.last_loss_at_ms = now_ms();
    }
    rec.model = r.model;
    rec.slots = cmd.slots.slots;
    rec.context_window = cmd.slots.slot_window;
  });

  LaneLaunchResult result{cmd.context_tokens, cmd.fit_context_tokens, cmd.adaptive_context, dry_run};
  if (dry_run) {
    log_dry_run_launch(r, port, f, cmd);
    return result;
  }

  runtime_->api_keys.set(port, f.api_key);
  bump_launch_generation(port);
  ChildSpec spec;
  spec.program = exe;
  spec.args = cmd.args;
  if (cmd.working_dir) spec.working_dir = fs::path(*cmd.working_dir);
  for (const auto& [k, v] : cmd.env) spec.env[k] = v;
  spec.stderr_file = lane_log_path(port);
  // The engine dies with the node, and what it writes (its log, saved KV slots) is ours alone.
  spec.parent_death_signal = SIGKILL;
  spec.file_mode_mask = 077;
  auto child = spawner_.spawn(spec);
  if (!child) {
    record_launch_failure(r.model, cmd.context_tokens, "spawn_error: " + child.error().message, port);
    return fail(fmt::format("Failed to spawn llama-server: {}", child.error().message));
  }
  LaneProcess lp;
  lp.lane_name = r.lane_name;
  lp.model_path = model_path;
  lp.gpu_idx = r.gpu_idx;
  lp.startup_grace_secs = startup_grace_secs(model_file_bytes(*resolved), cmd.split);
  lp.port = port;
  if (Status kept = keep_lane_process(std::move(*child), std::move(lp)); !kept)
    return std::unexpected(kept.error());
  return result;
}

Status LaneSupervisor::keep_lane_process(std::unique_ptr<ChildProcess> child, LaneProcess lane) {
  std::lock_guard lock(lanes_mutex_);
  if (stopping_) {
    // The process is going down: an engine started now would outlive it.
    child->kill_and_wait();
    return fail("the app is shutting down");
  }
  // The record of the engines this node started: only those may it signal later, in this run or
  // the next one after a crash.
  StartedEngineRecord(engine_owner().data_dir).note(child->pid());
  lane.child = std::move(child);
  lane.started_at = config_.clock->steady_now();
  lanes_.push_back(std::move(lane));
  return {};
}

std::optional<std::string> LaneSupervisor::write_lane_key_file(uint16_t port, const std::string& key,
                                                               bool supported) {
  std::error_code ec;
  const fs::path private_dir = config_.data_dir / "lanes";
  fs::create_directories(private_dir, ec);
  ::chmod(private_dir.c_str(), 0700);
  if (!supported) return std::nullopt;
  const fs::path key_file = private_dir / fmt::format("llama-{}.key", port);
  const int fd = ::open(key_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::nullopt;
  const bool ok = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size());
  ::close(fd);
  if (!ok) return std::nullopt;
  return key_file.string();
}

std::optional<std::string> LaneSupervisor::write_lane_chat_template(uint16_t port, std::string_view tmpl) {
  std::error_code ec;
  const fs::path private_dir = config_.data_dir / "lanes";
  fs::create_directories(private_dir, ec);
  ::chmod(private_dir.c_str(), 0700);
  // Written beside and renamed over, so a lane starting at the same time never reads half of it.
  const fs::path file = private_dir / "chatml-tools.jinja";
  const fs::path partial = private_dir / fmt::format("chatml-tools.jinja.{}.part", port);
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out.write(tmpl.data(), static_cast<std::streamsize>(tmpl.size()));
    if (!out.flush()) {
      fs::remove(partial, ec);
      return std::nullopt;
    }
  }
  fs::rename(partial, file, ec);
  if (ec) {
    log::err(fmt::format("[Sivo] cannot place the lane's chat template at {}: {}", file.string(), ec.message()));
    fs::remove(partial, ec);
    return std::nullopt;
  }
  return file.string();
}

Status LaneSupervisor::launch_helper_lane(const std::string& lane_name, const fs::path& model_path,
                                          uint16_t port, const std::vector<std::string>& args,
                                          const std::map<std::string, std::string>& env) {
  const fs::path exe = engine_path();
  std::error_code ec;
  if (!is_regular_executable(exe))
    return fail(fmt::format("llama-server binary not found at: {}", exe.string()));
  runtime_->port_holds.reset_lane_port_state(port, config_.clock->steady_now());
  {
    std::lock_guard lock(lanes_mutex_);
    for (auto& l : lanes_)
      if (l.lane_name == lane_name && l.child) l.child->kill_and_wait();
    std::erase_if(lanes_, [&](const LaneProcess& l) { return l.lane_name == lane_name; });
  }
  const StaleEngineSweep sweep = stop_stale_engines(port);
  if (!sweep.busy.empty())
    return fail(fmt::format("lane port {} is busy: another program (pid {}) listens there", port,
                            fmt::join(sweep.busy, ", ")));
  if (auto held = engine_not_ours_on(port)) {
    log::out(fmt::format("[Sivo] lane port {} is held by a llama-server that is not this node's ({}); "
                         "leaving it running",
                         port, *held));
    return fail(fmt::format("lane port {} is held by a llama-server that is not this node's ({})", port, *held));
  }
  const std::string key = new_lane_api_key();
  ChildSpec spec;
  spec.program = exe;
  spec.args = {"-m", model_path.string(), "--port", std::to_string(port), "--host", "127.0.0.1"};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  for (std::string& arg : helper_lane_thread_args(usable_cores(), std::thread::hardware_concurrency()))
    spec.args.push_back(std::move(arg));
  if (auto key_file = write_lane_key_file(port, key, engine_supports_flag(exe, "--api-key-file"))) {
    spec.args.insert(spec.args.end(), {"--api-key-file", *key_file});
  } else {
    spec.args.insert(spec.args.end(), {"--api-key", key});
    // The command line names the data folder either way: that tells this node's engine from
    // another node's of the same build on the same port.
    spec.args.insert(spec.args.end(), {"--slot-save-path", (engine_owner().data_dir / "lanes").string()});
  }
  for (const auto& [name, value] : env) spec.env[name] = value;
  spec.stderr_file = lane_log_path(port);
  spec.parent_death_signal = SIGKILL;
  spec.file_mode_mask = 077;
  runtime_->api_keys.set(port, key);
  bump_launch_generation(port);
  auto child = spawner_.spawn(spec);
  if (!child) return fail(fmt::format("Failed to spawn llama-server: {}", child.error().message));
  LaneProcess lp;
  lp.lane_name = lane_name;
  lp.model_path = model_path.string();
  lp.port = port;
  return keep_lane_process(std::move(*child), std::move(lp));
}

std::optional<LaneLaunchResult> LaneSupervisor::try_genai_lane(const LaneLaunchRequest& r) {
  const auto genai = find_genai_launch(*config_.env, folders_);
  if (!genai) return std::nullopt;
  ChildSpec spec;
  spec.program = genai->server;
  spec.args = genai->args(r.port);
  if (folders_.executable) spec.working_dir = folders_.executable->parent_path();
  spec.parent_death_signal = SIGKILL;
  spec.file_mode_mask = 077;
  auto child = spawner_.spawn(spec);
  if (!child) return std::nullopt;
  // Up to 80 rounds of half a second; a server that has already exited ends the wait at once.
  bool ready = false;
  for (int round = 0; round < 80 && !ready; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if ((*child)->try_wait()) break;
    ready = LoopbackSocket::connect(r.port, std::chrono::milliseconds(250)).has_value();
  }
  if (!ready) {
    (*child)->kill_and_wait();
    return std::nullopt;
  }
  {
    std::lock_guard lock(lanes_mutex_);
    if (stopping_) {
      (*child)->kill_and_wait();
      return std::nullopt;
    }
    std::erase_if(lanes_, [&](const LaneProcess& l) { return l.lane_name == r.lane_name; });
    LaneProcess lp;
    lp.child = std::move(*child);
    lp.lane_name = r.lane_name;
    lp.model_path = genai->model_dir.string();
    lp.started_at = config_.clock->steady_now();
    lp.startup_grace_secs = 30;
    lp.port = r.port;
    lanes_.push_back(std::move(lp));
  }
  {
    std::lock_guard lock(maps_mutex_);
    lane_launch_args_[r.port] = genai->args(r.port);
  }
  log::out(fmt::format("[Sivo] accelerated genai lane '{}' up on port {} ({})", r.lane_name, r.port,
                       genai->model_dir.string()));
  return LaneLaunchResult{r.n_ctx, r.n_ctx, false, false};
}

uint64_t LaneSupervisor::launch_generation(uint16_t port) {
  std::lock_guard lock(maps_mutex_);
  return launch_generation_[port];
}

void LaneSupervisor::bump_launch_generation(uint16_t port) {
  std::lock_guard lock(maps_mutex_);
  ++launch_generation_[port];
}

std::optional<std::string> LaneSupervisor::stop_lane_on_port(uint16_t port) {
  bump_launch_generation(port);
  record_lane_loss(port, "the app stopped this lane", now_ms(), runtime_->readiness);
  std::optional<std::string> last_model;
  bool had_entries = false, had_child = false;
  {
    std::lock_guard lock(lanes_mutex_);
    for (auto& l : lanes_) {
      if (l.port != port) continue;
      had_entries = true;
      if (l.model_path) last_model = std::exchange(l.model_path, std::nullopt);
      if (l.child) {
        had_child = true;
        l.child->kill_and_wait();
        l.child.reset();
      }
    }
  }
  if (had_entries && !had_child && probe_lane_health(runtime_->api_keys, port))
    if (reclaim_lane_port(port) > 0)
      log::out(fmt::format("[Sivo] stopped adopted llama-server process on port {}", port));
  return last_model;
}

void LaneSupervisor::stop_all_lanes() {
  std::vector<uint16_t> ports;
  {
    std::lock_guard lock(lanes_mutex_);
    for (const auto& l : lanes_)
      if (l.child) ports.push_back(l.port);
  }
  for (uint16_t p : ports) stop_lane_on_port(p);
}

bool LaneSupervisor::lane_process_alive(uint16_t port) {
  std::lock_guard lock(lanes_mutex_);
  bool alive = false;
  for (auto& l : lanes_) {
    if (l.port != port || !l.child) continue;
    auto exited = l.child->try_wait();
    if (!exited) {
      alive = true;
      break;
    }
    const std::string tail = text::ascii_lower(read_lane_log_tail(port));
    const bool thermal = exited->exit_code == 75 || tail.find("thermal hard stop") != std::string::npos;
    if (thermal) {
      std::lock_guard maps(maps_mutex_);
      thermal_stops_[port] = config_.clock->steady_now();
      log::out(fmt::format(
          "[Sivo] llama-server lane on port {} stopped itself to cool down (its thermal hard stop, {}) "
          "- a normal restart once the GPU is cool again, not a failure",
          port, exited->describe()));
    } else {
      log::out(fmt::format("[Sivo] llama-server lane on port {} exited: {}", port, exited->describe()));
    }
    // Whatever answers on the port from now on is not this engine: nothing is sent there until the
    // lane comes back and the supervisor has looked at who listens (stranger_on_lane_port).
    runtime_->api_keys.refuse(port, fmt::format("the node's engine on lane port {} exited ({}); the lane "
                                                "has not come back yet",
                                                port, exited->describe()));
    l.child.reset();
    l.model_path.reset();
  }
  return alive;
}

bool LaneSupervisor::thermal_stop_within(uint16_t port, std::chrono::seconds window) {
  std::lock_guard lock(maps_mutex_);
  auto it = thermal_stops_.find(port);
  if (it == thermal_stops_.end()) return false;
  return std::chrono::duration_cast<std::chrono::seconds>(config_.clock->steady_now() - it->second) <= window;
}

bool LaneSupervisor::probe_lane_generation(uint16_t port, std::chrono::seconds read_timeout) {
  const auto start = config_.clock->steady_now();
  bool ok = false;
  bool connected = false;
  if (lane_port_refused(&runtime_->api_keys, port)) return false;
  if (auto sock = LoopbackSocket::connect(port, 30s)) {
    connected = true;
    sock->set_read_timeout(read_timeout);
    sock->set_write_timeout(3s);
    const nlohmann::json body = engine_chat_body(
        {.model = "local",
         .messages = nlohmann::json::array({{{"role", "user"}, {"content", "Reply exactly OK"}}}),
         .stream = false,
         .temperature = 0,
         .max_tokens = 2,
         .n_predict = 2,
         .cache_prompt = false,
         .thinking_off = true});
    const std::string payload = body.dump();
    const std::string req =
        probe_request(
            "POST", engine_chat_path(EngineDialect::openai), "HTTP/1.1", port, runtime_->api_keys.key(port),
            fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n",
                        payload.size())) +
        payload;
    if (!sock->write_all(req)) return false;
    std::string got;
    while (got.size() <= 1048576) {
      auto chunk = sock->read_some(4096);
      if (!chunk || chunk->empty()) break;
      got += *chunk;
      const std::string t = text::lossy_utf8(got);
      if (t.find("\"choices\"") != std::string::npos || t.find("\"error\"") != std::string::npos) {
        // The early stop above only saw the member name; the body is read to its end so it parses.
        while (got.size() <= 1048576) {
          auto more = sock->read_some(4096);
          if (!more || more->empty()) break;
          got += *more;
        }
        break;
      }
    }
    const std::string t = text::lossy_utf8(got);
    const std::string lower = text::ascii_lower(t);
    if (t.starts_with("HTTP/1.1 200") && lower.find("\"error\"") == std::string::npos &&
        lower.find("failed to initialize cuda") == std::string::npos) {
      const size_t at = t.find("\r\n\r\n");
      auto doc = parse_json_or_discarded(text::trim(at == std::string::npos ? t : t.substr(at + 4)));
      const auto ptr = nlohmann::json::json_pointer("/choices/0/message/content");
      if (!doc.is_discarded() && doc.contains(ptr) && doc.at(ptr).is_string())
        ok = !text::trim(doc.at(ptr).get_ref<const std::string&>()).empty();
    }
  }
  if (!connected) return false;
  const uint64_t elapsed = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(config_.clock->steady_now() - start).count());
  const uint64_t now = now_ms();
  runtime_->readiness.update(port, [&](LaneReadinessRecord& rec) {
    if (ok) {
      rec.launch_started_ms.reset();
      if (!rec.ready_at_ms) rec.ready_at_ms = now;
      rec.measurement = LaneTokenMeasurement{std::nullopt, std::nullopt, elapsed, now};
    } else {
      if (rec.measurement || !rec.launch_started_ms) {
        rec.last_loss = "this lane was asked for a token and did not produce one";
        rec.last_loss_at_ms = now;
      }
      rec.measurement.reset();
    }
  });
  return ok;
}

std::string LaneSupervisor::read_lane_log_tail(uint16_t port) {
  const fs::path p = lane_log_path(port);
  std::error_code ec;
  const auto mtime = fs::last_write_time(p, ec);
  if (!ec && fs::file_time_type::clock::now() - mtime > std::chrono::seconds(300)) return {};
  std::ifstream in(p, std::ios::binary);
  if (!in) return {};
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string decoded = text::lossy_utf8(ss.str());
  std::string joined;
  bool first = true;
  for (auto line : text::split_lines(decoded)) {
    if (!first) joined += '\n';
    joined += line;
    first = false;
  }
  if (joined.size() <= 4000) return joined;
  size_t from = joined.size() - 4000;
  while (from < joined.size() && (static_cast<unsigned char>(joined[from]) & 0xC0) == 0x80) ++from;
  return joined.substr(from);
}

bool LaneSupervisor::lane_uses_accelerator(uint16_t port) {
  std::lock_guard lock(maps_mutex_);
  auto it = lane_uses_gpu_.find(port);
  return it == lane_uses_gpu_.end() ? true : it->second;
}

bool LaneSupervisor::lane_log_shows_accelerator_failure(uint16_t port) {
  if (!lane_uses_accelerator(port)) return false;
  const std::string tail = text::ascii_lower(read_lane_log_tail(port));
  for (const char* p : kAcceleratorPhrases)
    if (tail.find(p) != std::string::npos) return true;
  return false;
}

bool LaneSupervisor::accelerator_paused() {
  std::lock_guard lock(pause_mutex_);
  if (!pause_.paused_at) return false;
  const auto backoff = std::chrono::seconds(60 * std::clamp<uint32_t>(pause_.failures, 1, 5));
  return config_.clock->steady_now() - *pause_.paused_at < backoff;
}

std::pair<std::string, uint64_t> LaneSupervisor::accelerator_pause_status() {
  std::lock_guard lock(pause_mutex_);
  const std::string reason =
      pause_.reason.empty() || !pause_.paused_at ? std::string("accelerator_unavailable") : pause_.reason;
  if (!pause_.paused_at) return {reason, 0};
  const auto backoff = std::chrono::seconds(60 * std::clamp<uint32_t>(pause_.failures, 1, 5));
  const auto elapsed = config_.clock->steady_now() - *pause_.paused_at;
  if (elapsed >= backoff) return {reason, 0};
  return {reason,
          static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(backoff - elapsed).count())};
}

void LaneSupervisor::clear_accelerator_pause() {
  std::lock_guard lock(pause_mutex_);
  if (pause_.paused_at || pause_.failures != 0)
    log::out("[Sivo] llama accelerator recovered — clearing pause state");
  pause_ = AcceleratorPause{};
}

std::vector<LaneStatus> LaneSupervisor::lane_statuses() {
  std::lock_guard lock(lanes_mutex_);
  std::vector<LaneStatus> out;
  for (const auto& l : lanes_)
    out.push_back(LaneStatus{l.lane_name, l.port, l.model_path, l.gpu_idx,
                             l.child ? std::optional<pid_t>(l.child->pid()) : std::nullopt});
  return out;
}

std::optional<std::vector<std::string>> LaneSupervisor::lane_launch_args(uint16_t port) {
  std::lock_guard lock(maps_mutex_);
  auto it = lane_launch_args_.find(port);
  if (it == lane_launch_args_.end()) return std::nullopt;
  return it->second;
}

void LaneSupervisor::spawn_background(std::function<void()> body) {
  std::unique_lock lock(threads_mutex_);
  reap_finished(lock);
  ++running_threads_;
  threads_.emplace_back([this, body = std::move(body)] {
    try {
      body();
    } catch (const std::exception& e) {
      log::err(fmt::format("[Sivo] lane background task failed: {}", e.what()));
    }
    std::lock_guard lock(threads_mutex_);
    --running_threads_;
    finished_.push_back(std::this_thread::get_id());
    threads_cv_.notify_all();
  });
}

void LaneSupervisor::reap_finished(std::unique_lock<std::mutex>&) {
  // A thread notes itself finished as the last thing it does under the lock, so joining it here
  // waits only for its return.
  for (const std::thread::id id : finished_) {
    auto it = std::find_if(threads_.begin(), threads_.end(),
                           [&](const std::thread& t) { return t.get_id() == id; });
    if (it == threads_.end()) continue;
    it->join();
    threads_.erase(it);
  }
  finished_.clear();
}

void LaneSupervisor::join_background() {
  std::unique_lock lock(threads_mutex_);
  threads_cv_.wait(lock, [&] { return running_threads_ == 0; });
  reap_finished(lock);
}

bool LaneSupervisor::join_background_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(threads_mutex_);
  return threads_cv_.wait_for(lock, limit, [&] { return running_threads_ == 0; });
}

bool LaneSupervisor::monitoring(uint16_t port) {
  std::lock_guard lock(maps_mutex_);
  auto it = monitors_.find(port);
  return it != monitors_.end() && it->second > 0;
}

void LaneSupervisor::spawn_launch_monitor(std::string model, uint16_t port, LaneLaunchResult result) {
  {
    std::lock_guard lock(maps_mutex_);
    ++monitors_[port];
  }
  spawn_background([this, model = std::move(model), port, result] {
    run_launch_monitor(model, port, result.context_tokens, result.fit_context_tokens,
                       result.adaptive_context);
    std::lock_guard lock(maps_mutex_);
    --monitors_[port];
  });
}

}  // namespace sivo::lanes
