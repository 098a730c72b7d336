#include "app/desktop/bridge.h"

#include <sched.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "api/models/smart_defaults_registry.h"
#include "core/log.h"
#include "core/request_context.h"
#include "core/text.h"
#include "lanes/engine_flags.h"
#include "lanes/gpu_inventory.h"
#include "lanes/gpu_selection.h"
#include "lanes/lane_probes.h"
#include "lanes/lane_runtime_state.h"
#include "lanes/lane_supervisor.h"
#include "lanes/model_files.h"
#include "media/image/media_runtime_control.h"
#include "media/image/media_state.h"

namespace sivo::app::desktop {
namespace {

namespace fs = std::filesystem;

constexpr const char* kHeartbeatModel = "Qwen3.5-0.8B-Q4_K_M.gguf";
constexpr uint32_t kLanePortFirst = 18080;
constexpr uint32_t kLanePortLast = 18199;
constexpr size_t kMaxLaneNameBytes = 32;

// A refused argument: the key and the command, as the page's developer needs them.
struct ArgumentError {
  std::string text;
};

std::string argument_error(std::string_view command, std::string_view key, std::string_view why) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(why);
}

class Arguments {
 public:
  Arguments(std::string_view command, const nlohmann::json& args) : command_(command), args_(args) {}

  const std::optional<std::string>& error() const { return error_; }

  std::string text(std::string_view key) {
    const auto* v = find(key);
    if (!v) return refuse(key, "missing required key"), std::string();
    if (!v->is_string()) return refuse(key, "expected a string"), std::string();
    return v->get<std::string>();
  }
  std::optional<std::string> optional_text(std::string_view key) {
    const auto* v = find(key);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_string()) return refuse(key, "expected a string"), std::nullopt;
    return v->get<std::string>();
  }
  bool boolean(std::string_view key) {
    const auto* v = find(key);
    if (!v) return refuse(key, "missing required key"), false;
    if (!v->is_boolean()) return refuse(key, "expected a boolean"), false;
    return v->get<bool>();
  }
  // An unsigned integer of at most `max`.
  uint32_t unsigned_value(std::string_view key, uint64_t max) {
    const auto* v = find(key);
    if (!v) return refuse(key, "missing required key"), 0;
    return unsigned_of(key, *v, max).value_or(0);
  }
  std::optional<uint32_t> optional_unsigned(std::string_view key, uint64_t max) {
    const auto* v = find(key);
    if (!v || v->is_null()) return std::nullopt;
    return unsigned_of(key, *v, max);
  }
  int32_t signed32(std::string_view key) {
    const auto* v = find(key);
    if (!v) return refuse(key, "missing required key"), 0;
    if (!v->is_number_integer()) return refuse(key, "expected an integer"), 0;
    const auto n = v->get<int64_t>();
    if (v->is_number_unsigned() &&
        v->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
      return refuse(key, "out of range"), 0;
    if (n < std::numeric_limits<int32_t>::min() || n > std::numeric_limits<int32_t>::max())
      return refuse(key, "out of range"), 0;
    return static_cast<int32_t>(n);
  }
  std::optional<std::vector<uint32_t>> optional_u32_list(std::string_view key) {
    const auto* v = find(key);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_array()) return refuse(key, "expected an array"), std::nullopt;
    std::vector<uint32_t> out;
    for (const auto& item : *v) {
      auto n = unsigned_of(key, item, std::numeric_limits<uint32_t>::max());
      if (!n) return std::nullopt;
      out.push_back(*n);
    }
    return out;
  }
  void refuse(std::string_view key, std::string_view why) {
    if (!error_) error_ = argument_error(command_, key, why);
  }

 private:
  const nlohmann::json* find(std::string_view key) const {
    if (!args_.is_object()) return nullptr;
    auto it = args_.find(std::string(key));
    return it == args_.end() ? nullptr : &*it;
  }
  std::optional<uint32_t> unsigned_of(std::string_view key, const nlohmann::json& v, uint64_t max) {
    if (!v.is_number_integer()) return refuse(key, "expected an unsigned integer"), std::nullopt;
    if (!v.is_number_unsigned() && v.get<int64_t>() < 0) return refuse(key, "out of range"), std::nullopt;
    if (v.get<uint64_t>() > max) return refuse(key, "out of range"), std::nullopt;
    return static_cast<uint32_t>(v.get<uint64_t>());
  }

  std::string command_;
  const nlohmann::json& args_;
  std::optional<std::string> error_;
};

nlohmann::ordered_json lane_status_json(const std::string& name, uint16_t port,
                                const std::optional<std::string>& model, std::optional<uint32_t> gpu,
                                bool running, bool healthy) {
  nlohmann::ordered_json j;
  j["running"] = running;
  j["port"] = port;
  j["url"] = "http://127.0.0.1:" + std::to_string(port);
  j["model_path"] = model ? nlohmann::ordered_json(*model) : nlohmann::ordered_json(nullptr);
  j["healthy"] = healthy;
  j["lane_name"] = name;
  j["gpu_idx"] = gpu ? nlohmann::ordered_json(*gpu) : nlohmann::ordered_json(nullptr);
  return j;
}

BridgeAnswer no_lanes() { return BridgeAnswer::failure("the local model lanes are not running yet"); }

// The launch, then (unless it was a dry run) the launch monitor over the fresh engine on a thread
// of its own that keeps the supervisor alive; the answer does not wait for the lane to be ready.
BridgeAnswer start_lane_with(const BridgeContext& context, lanes::LaneLaunchRequest request) {
  if (!context.lanes) return no_lanes();
  const std::string model = request.model;
  const uint16_t port = request.port;
  auto launched = context.lanes->launch_llama_lane(std::move(request));
  if (!launched) return BridgeAnswer::failure(launched.error().message);
  if (!launched->dry_run)
    std::thread([lanes = context.lanes, model, port, result = *launched] {
      lanes->run_launch_monitor(model, port, result.context_tokens, result.fit_context_tokens,
                                result.adaptive_context);
    }).detach();
  return BridgeAnswer::success(nullptr);
}

// Every lane entry of that name is stopped (its entry stays, without a model).
void stop_lanes_named(lanes::LaneSupervisor& supervisor, const std::string& name) {
  std::vector<uint16_t> ports;
  for (const auto& lane : supervisor.lane_statuses())
    if (lane.lane_name == name && std::find(ports.begin(), ports.end(), lane.port) == ports.end())
      ports.push_back(lane.port);
  for (uint16_t port : ports) supervisor.stop_lane_on_port(port);
}

// The lane commands' shared checks: a lane name, a model file inside the models folder, a port
// in the lane range, a plain tensor split.
std::optional<std::string> check_lane_request(const BridgeContext& context, std::string_view command,
                                              lanes::LaneLaunchRequest& request) {
  if (!valid_lane_name(request.lane_name))
    return argument_error(command, "laneName", "expected [A-Za-z0-9_-]{1,32}");
  auto model = confined_model_file(context.models_dir, request.model);
  if (!model) return argument_error(command, "modelFilename", "not a .gguf file in the models folder");
  request.model = model->string();
  const uint16_t server = context.server_port ? context.server_port() : 0;
  if (!valid_lane_port(request.port, server)) return argument_error(command, "port", "not a lane port");
  if (request.tensor_split && !valid_tensor_split(*request.tensor_split))
    return argument_error(command, "tensorSplit", "expected digits, '.' and ','");
  return std::nullopt;
}

nlohmann::json list_models_json(const fs::path& folder) {
  struct Listed {
    std::string name;
    uint64_t mb;
    std::string path;
  };
  std::vector<Listed> listed;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const auto& path = it->path();
    if (path.extension() != ".gguf" || !lanes::is_primary_model_file(path)) continue;
    listed.push_back({text::lossy_utf8(path.filename().string()), lanes::model_weights_mb(path),
                      text::lossy_utf8(path.string())});
  }
  std::stable_sort(listed.begin(), listed.end(),
                   [](const Listed& a, const Listed& b) { return a.mb > b.mb; });
  nlohmann::json out = nlohmann::json::array();
  for (const auto& l : listed) {
    nlohmann::ordered_json j;
    j["filename"] = l.name;
    j["size_mb"] = l.mb;
    j["path"] = l.path;
    out.push_back(nlohmann::json(j));
  }
  return out;
}

BridgeAnswer delete_model(const fs::path& folder, const std::string& filename) {
  std::error_code ec;
  const fs::path file = fs::canonical(folder / filename, ec);
  if (ec) return BridgeAnswer::failure(ec.message());
  const fs::path root = fs::canonical(folder, ec);
  if (ec) return BridgeAnswer::failure(ec.message());
  auto [r, f] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
  if (r != root.end()) return BridgeAnswer::failure("Path traversal blocked");
  // A model is a file: the folder itself or a subfolder (removed by fs::remove when empty) is not.
  if (fs::is_directory(file, ec))
    return BridgeAnswer::failure(std::make_error_code(std::errc::is_a_directory).message());
  if (!fs::remove(file, ec) || ec)
    return BridgeAnswer::failure(ec ? ec.message() : "cannot remove " + file.string());
  return BridgeAnswer::success(nullptr);
}

std::string cpu_brand() {
  std::ifstream in("/proc/cpuinfo");
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("model name")) continue;
    const auto colon = line.find(':');
    if (colon != std::string::npos) return std::string(text::trim(std::string_view(line).substr(colon + 1)));
  }
  return "Unknown CPU";
}

// The fixed recommendation by memory (MiB), with and without a GPU.
std::pair<std::string, std::string> fallback_model_recommendation(uint64_t memory_mb, bool gpu) {
  struct Row {
    uint64_t at_least;
    const char* id;
    const char* reason;
  };
  static constexpr Row kGpu[] = {{30000, "qwen3.5-27b", "fits in GPU VRAM with headroom"},
                                 {20000, "qwen3.5-14b", "good fit for your GPU VRAM"},
                                 {12000, "qwen3.5-9b", "great fit — ~5.3 GB on GPU"},
                                 {6000, "qwen3.5-4b", "~2.5 GB — fast on your GPU"},
                                 {3000, "qwen3.5-2b", "~1.3 GB — very fast on GPU"},
                                 {0, "qwen3.5-0.8b", "~510 MB — instant on GPU"}};
  static constexpr Row kCpu[] = {{24000, "qwen3.5-27b", "~17 GB model — great quality"},
                                 {12000, "qwen3.5-14b", "~9 GB model — good quality"},
                                 {5500, "qwen3.5-4b", "~2.5 GB model — balanced"},
                                 {2000, "qwen3.5-2b", "~1.3 GB model — lightweight"},
                                 {0, "qwen3.5-0.8b", "~510 MB model — ultra-light"}};
  for (const auto& row : gpu ? std::span<const Row>(kGpu) : std::span<const Row>(kCpu))
    if (memory_mb >= row.at_least) return {row.id, row.reason};
  return {"qwen3.5-0.8b", gpu ? "~510 MB — instant on GPU" : "~510 MB model — ultra-light"};
}

// The smart-defaults registry's chat model for one place (RAM, VRAM and free VRAM in MiB); nothing
// when no chat model of the registry fits it.
std::optional<std::pair<std::string, std::string>> registry_model_recommendation(
    const api::models::SmartDefaultsRegistry& registry, uint64_t ram_mb, uint64_t vram_mb,
    uint64_t free_vram_mb, bool gpu) {
  const api::models::DeviceProfile device{
      .device_class = std::string(api::models::classify_device_by_memory(ram_mb, vram_mb)),
      .ram_mb = ram_mb,
      .vram_mb = vram_mb,
      // The GPU budget a model must fit: the free memory, or the whole when the free figure is 0.
      .biggest_vram_mb = free_vram_mb,
      .gpu = gpu};
  const auto pick = api::models::select_smart_default(registry.models, "chat", device);
  if (!pick) return std::nullopt;
  return std::pair{pick->model_id, pick->reason};
}

// The logical processors this process may run on; failing that, those the system lists, those
// /proc/cpuinfo names, those /sys calls online; at least 1.
uint64_t usable_cpu_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  if (const long listed = ::sysconf(_SC_NPROCESSORS_CONF); listed > 0) return static_cast<uint64_t>(listed);
  uint64_t named = 0;
  std::ifstream cpuinfo("/proc/cpuinfo");
  for (std::string line; std::getline(cpuinfo, line);)
    if (const size_t at = line.find_first_not_of(" \t");
        at != std::string::npos && std::string_view(line).substr(at).starts_with("processor"))
      ++named;
  if (named > 0) return named;
  std::ifstream online("/sys/devices/system/cpu/online");
  std::string list;
  std::getline(online, list);
  return std::max<uint64_t>(count_cpu_list(list), 1);
}

// The budget a model shared by the default GPUs must fit: the sum of their usable memory when
// the model is split over them, else the largest; every GPU's largest when none is named.
uint64_t machine_gpu_budget(const std::vector<lanes::GpuInfo>& gpus, const lanes::GpuIndices& indices, bool split) {
  uint64_t sum = 0, largest = 0, any = 0;
  for (uint32_t i : indices) {
    if (i >= gpus.size()) continue;
    const uint64_t usable = lanes::usable_memory_after_reserve(gpus[i].vram_mb, gpus[i].free_vram_mb);
    sum += usable;
    largest = std::max(largest, usable);
  }
  if (sum == 0 && largest == 0) {
    for (const auto& g : gpus) any = std::max(any, lanes::usable_memory_after_reserve(g.vram_mb, g.free_vram_mb));
    return any;
  }
  return split ? sum : largest;
}

BridgeAnswer system_info(const BridgeContext& context) {
  const auto registry = api::models::load_smart_defaults_registry(*context.env);
  // The pick of a place: the registry's when it has a fitting chat model, else the fixed table.
  const auto recommend = [&registry](uint64_t ram_mb, uint64_t vram_mb, bool gpu, uint64_t fallback_mb) {
    if (auto pick = registry_model_recommendation(registry, ram_mb, vram_mb, vram_mb, gpu)) return *pick;
    return fallback_model_recommendation(fallback_mb, gpu);
  };
  struct sysinfo os {};
  uint64_t total = ::sysinfo(&os) == 0 ? (static_cast<uint64_t>(os.totalram) * os.mem_unit) >> 20 : 0;
  if (total == 0) total = lanes::read_mem_total_mb();
  if (total == 0) total = 1024;
  uint64_t free_mb = lanes::read_mem_available_mb().value_or(0);
  if (free_mb == 0) free_mb = std::max<uint64_t>(total / 2, 1);
  const uint64_t cores = usable_cpu_cores();
  const std::vector<lanes::GpuInfo> gpus =
      context.lanes ? context.lanes->gpus() : std::vector<lanes::GpuInfo>{};
  const std::string brand = cpu_brand();

  nlohmann::json gpu_list = nlohmann::json::array();
  nlohmann::json lanes_json = nlohmann::json::array();
  bool all_flash = !gpus.empty();
  const auto ports = gpu_lane_ports(gpus.size());
  for (size_t i = 0; i < gpus.size(); ++i) {
    const auto& g = gpus[i];
    const uint64_t usable = g.free_vram_mb ? g.free_vram_mb : g.vram_mb;
    all_flash = all_flash && g.supports_flash_attn;
    gpu_list.push_back({{"name", g.name},
                        {"vram_mb", g.vram_mb},
                        {"free_vram_mb", g.free_vram_mb},
                        {"sm_version", g.sm_version},
                        {"supports_flash_attn", g.supports_flash_attn}});
    const auto [id, reason] = recommend(total, usable, true, usable);
    lanes_json.push_back(
        {{"lane_name", "gpu" + std::to_string(i)},
         {"gpu_idx", i},
         {"device_name", g.name + " (" + std::to_string(g.vram_mb / 1024) + "GB total, " +
                             std::to_string(usable / 1024) + "GB free)"},
         {"vram_mb", g.vram_mb},
         {"recommended_model_id", id},
         {"recommended_n_gpu_layers", -1},
         {"recommendation_reason", std::to_string(usable / 1024) + "GB free VRAM — " + reason},
         {"supports_flash_attn", g.supports_flash_attn},
         {"default_enabled", usable >= 4096},
         {"port", ports[i]}});
  }
  const auto [cpu_id, cpu_reason] = recommend(free_mb, 0, false, free_mb);
  lanes_json.push_back(
      {{"lane_name", "cpu"},
       {"gpu_idx", nullptr},
       {"device_name",
        brand + " (" + std::to_string(cores) + " cores, " + std::to_string(free_mb / 1024) + "GB free RAM)"},
       {"vram_mb", free_mb},
       {"recommended_model_id", cpu_id},
       {"recommended_n_gpu_layers", 0},
       {"recommendation_reason", std::to_string(free_mb / 1024) + "GB free RAM — " + cpu_reason},
       {"supports_flash_attn", false},
       {"default_enabled", gpus.empty()},
       {"port", 18090}});
  const lanes::GpuIndices indices = lanes::default_gpu_indices(gpus);
  const std::optional<std::string> split = gpus.empty() ? std::nullopt : lanes::tensor_split_for(gpus, indices);
  const uint64_t budget = machine_gpu_budget(gpus, indices, split.has_value());
  const auto [model_id, reason] =
      gpus.empty() ? recommend(free_mb, 0, false, free_mb) : recommend(total, budget, true, budget);
  nlohmann::json info{{"cpu_brand", brand},
                      {"cpu_cores", cores},
                      {"total_ram_mb", total},
                      {"free_ram_mb", free_mb},
                      {"gpus", gpu_list},
                      {"has_cuda", !gpus.empty()},
                      {"has_metal", false},
                      {"platform", "linux/x86_64"},
                      {"recommended_model_id", model_id},
                      {"recommended_n_gpu_layers", gpus.empty() ? 0 : -1},
                      {"recommendation_reason", reason},
                      {"recommended_tensor_split", split ? nlohmann::json(*split) : nlohmann::json(nullptr)},
                      {"recommended_flash_attn", all_flash},
                      {"lane_recommendations", lanes_json},
                      {"missing_engine_features", lanes::engine_missing_features()}};
  return BridgeAnswer::success(std::move(info));
}

BridgeAnswer lane_statuses(const BridgeContext& context, std::optional<std::string> only) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  if (!context.lanes) {
    if (only)
      return BridgeAnswer::success(lane_status_json("gpu0", 18080, std::nullopt, std::nullopt, false, false));
    return BridgeAnswer::success(out);
  }
  for (const auto& lane : context.lanes->lane_statuses()) {
    if (only && lane.lane_name != *only) continue;
    // A child that ended on its own is reaped here (without waiting) and reported stopped.
    const bool running = lane.pid.has_value() && context.lanes->lane_process_alive(lane.port);
    const bool healthy = running && lanes::probe_lane_health(context.lanes->runtime().api_keys, lane.port);
    auto status =
        lane_status_json(lane.lane_name, lane.port, lane.model_path, lane.gpu_idx, running, healthy);
    if (only) return BridgeAnswer::success(status);
    out.push_back(status);
  }
  if (only)
    return BridgeAnswer::success(lane_status_json(*only, 18080, std::nullopt, std::nullopt, false, false));
  return BridgeAnswer::success(out);
}

// One of the media runtime control's steps, run to its end on this (the call's own) thread; its
// blocking parts go to the node's blocking pool as they do for the routes.
Result<nlohmann::json> run_media_control(boost::asio::awaitable<Result<nlohmann::json>> step) {
  boost::asio::io_context io;
  std::optional<Result<nlohmann::json>> outcome;
  boost::asio::co_spawn(io, std::move(step), [&outcome](std::exception_ptr failed, Result<nlohmann::json> done) {
    if (failed)
      outcome = std::unexpected(Error{"the media runtime control failed"});
    else
      outcome = std::move(done);
  });
  io.run();
  if (!outcome) return std::unexpected(Error{"the media runtime control did not finish"});
  return std::move(*outcome);
}

BridgeAnswer node_not_started() {
  return BridgeAnswer::failure("the node has not started yet; try again in a moment");
}

// The page's start: the runtime's one port or none, an installed media model by name, then the
// control's restart on it for the owner (which stops what runs, launches and waits for it to
// answer, in turn with the renders).
BridgeAnswer start_media_runtime_with(const BridgeContext& context, const std::string& model_filename,
                                      std::optional<uint32_t> port) {
  if (!context.node) return node_not_started();
  server::AppState& state = *context.node;
  media::MediaState& media = media::media_state(state);
  if (port && *port != media.runtime.port())
    return BridgeAnswer::failure(
        fmt::format("Local media runtime uses fixed localhost port {}.", media.runtime.port()));
  if (!media::find_media_model_by_name(media::media_model_dirs(state), model_filename))
    return BridgeAnswer::failure("Media model not found: " + model_filename);
  Result<nlohmann::json> restarted =
      run_media_control(media::restart_native_media_runtime(state, model_filename, kOwnerAccountId));
  if (!restarted) return BridgeAnswer::failure(restarted.error().message);
  return BridgeAnswer::success(nullptr);
}

// The page's stop always succeeds; a runtime that would not let go of its port is logged.
BridgeAnswer stop_media_runtime_of(const BridgeContext& context) {
  if (!context.node) return BridgeAnswer::success(nullptr);
  Result<nlohmann::json> released = run_media_control(media::release_media_runtime(*context.node));
  if (!released) log::err("[Sivo] media runtime stop from the window: " + released.error().message);
  return BridgeAnswer::success(nullptr);
}

BridgeAnswer media_runtime_status_of(const BridgeContext& context) {
  if (!context.node)
    return BridgeAnswer::success(nlohmann::json(media::media_runtime_status_record(
        media::kDefaultMediaRuntimePort, false, std::nullopt, false)));
  return BridgeAnswer::success(nlohmann::json(media::media_runtime_status(*context.node)));
}

bool media_runtime_available(const BridgeContext& context) {
  if (!context.node) return false;
  std::error_code ec;
  return fs::exists(media::media_state(*context.node).runtime.config().executable, ec);
}

}  // namespace

bool valid_lane_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxLaneNameBytes) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

uint64_t count_cpu_list(std::string_view list) {
  uint64_t count = 0;
  std::string_view rest = text::trim(list);
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    const auto number = [](std::string_view v) -> std::optional<uint64_t> {
      uint64_t n = 0;
      const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      if (v.empty() || ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
      return n;
    };
    const size_t dash = item.find('-');
    if (dash == std::string_view::npos) {
      if (number(item)) ++count;
    } else if (const auto a = number(item.substr(0, dash)), b = number(item.substr(dash + 1)); a && b && *b >= *a) {
      count += *b - *a + 1;
    }
  }
  return count;
}

bool valid_tensor_split(std::string_view split) {
  return std::all_of(split.begin(), split.end(),
                     [](char c) { return (c >= '0' && c <= '9') || c == '.' || c == ','; });
}

bool valid_lane_port(uint32_t port, uint16_t server_port) {
  return port >= kLanePortFirst && port <= kLanePortLast && port != server_port;
}

std::vector<uint16_t> gpu_lane_ports(size_t count) {
  std::vector<uint16_t> ports;
  // The node keeps 18082 for its decision lane and 18090 to 18099 for the processor lane and the
  // media runtime.
  for (uint32_t port = kLanePortFirst; ports.size() < count; ++port)
    if (port != 18082 && (port < 18090 || port > 18099)) ports.push_back(static_cast<uint16_t>(port));
  return ports;
}

std::optional<fs::path> confined_model_file(const fs::path& models_dir, std::string_view filename) {
  if (filename.empty()) return std::nullopt;
  std::error_code ec;
  const fs::path root = fs::canonical(models_dir, ec);
  if (ec) return std::nullopt;
  const fs::path file = fs::canonical(root / fs::path(std::string(filename)), ec);
  if (ec || !fs::is_regular_file(file, ec) || file.extension() != ".gguf") return std::nullopt;
  auto [r, f] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
  if (r != root.end() || f == file.end()) return std::nullopt;
  return file;
}

const std::vector<std::string_view>& bridge_command_names() {
  static const std::vector<std::string_view> names = {"get_system_info",
                                                      "get_models_dir",
                                                      "has_heartbeat_model",
                                                      "heartbeat_model_path",
                                                      "list_models",
                                                      "delete_model",
                                                      "get_build_info",
                                                      "get_server_port",
                                                      "download_model",
                                                      "start_lane",
                                                      "stop_lane",
                                                      "stop_all_lanes",
                                                      "get_all_lane_statuses",
                                                      "start_llama_server",
                                                      "stop_llama_server",
                                                      "get_llama_status",
                                                      "is_llama_server_available",
                                                      "start_media_runtime",
                                                      "stop_media_runtime",
                                                      "get_media_runtime_status",
                                                      "is_media_runtime_available"};
  return names;
}

BridgeAnswer invoke_bridge_command(const BridgeContext& context, std::string_view command,
                                   const nlohmann::json& args) {
  Arguments a(command, args);
  const fs::path models = context.models_dir;
  const fs::path heartbeat = models / kHeartbeatModel;

  if (command == "get_system_info") return system_info(context);
  if (command == "get_models_dir") return BridgeAnswer::success(text::lossy_utf8(models.string()));
  if (command == "has_heartbeat_model") {
    std::error_code ec;
    return BridgeAnswer::success(fs::exists(heartbeat, ec));
  }
  if (command == "heartbeat_model_path") {
    std::error_code ec;
    return BridgeAnswer::success(fs::exists(heartbeat, ec) ? nlohmann::json(text::lossy_utf8(heartbeat.string()))
                                                           : nlohmann::json());
  }
  if (command == "list_models") return BridgeAnswer::success(list_models_json(models));
  if (command == "delete_model") {
    const std::string filename = a.text("filename");
    if (a.error()) return BridgeAnswer::failure(*a.error());
    return delete_model(models, filename);
  }
  if (command == "get_build_info")
    return BridgeAnswer::success({{"version", "1.3.6"}, {"profile", "release"}, {"edition", "2021"}});
  if (command == "get_server_port")
    return BridgeAnswer::success(context.server_port ? context.server_port() : 0);
  if (command == "download_model") {
    const std::string url = a.text("url");
    const std::string filename = a.text("filename");
    if (a.error()) return BridgeAnswer::failure(*a.error());
    if (!context.download_model)
      return BridgeAnswer::failure("the node has not started yet; try again in a moment");
    const auto emit = context.emit;
    auto failed = context.download_model(url, filename, [&emit](const nlohmann::ordered_json& progress) {
      if (emit)
        emit("download-progress", progress.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    });
    if (failed) return BridgeAnswer::failure(*failed);
    return BridgeAnswer::success(nullptr);
  }
  if (command == "start_lane") {
    lanes::LaneLaunchRequest request;
    request.lane_name = a.text("laneName");
    request.model = a.text("modelFilename");
    request.gpu_idx = a.optional_unsigned("gpuIdx", std::numeric_limits<uint32_t>::max());
    request.n_gpu_layers = a.signed32("nGpuLayers");
    request.n_ctx = a.unsigned_value("nCtx", std::numeric_limits<uint32_t>::max());
    request.port = static_cast<uint16_t>(a.unsigned_value("port", 65535));
    request.flash_attn = a.boolean("flashAttn");
    request.tensor_split = a.optional_text("tensorSplit");
    request.visible_gpu_indices = a.optional_u32_list("visibleGpuIndices");
    request.main_gpu = a.optional_unsigned("mainGpu", std::numeric_limits<uint32_t>::max());
    if (a.error()) return BridgeAnswer::failure(*a.error());
    if (auto refused = check_lane_request(context, command, request)) return BridgeAnswer::failure(*refused);
    return start_lane_with(context, std::move(request));
  }
  if (command == "stop_lane") {
    const std::string name = a.text("laneName");
    if (a.error()) return BridgeAnswer::failure(*a.error());
    if (context.lanes) stop_lanes_named(*context.lanes, name);
    return BridgeAnswer::success(nullptr);
  }
  if (command == "stop_all_lanes") {
    if (context.lanes) context.lanes->stop_all_lanes();
    return BridgeAnswer::success(nullptr);
  }
  if (command == "get_all_lane_statuses") return lane_statuses(context, std::nullopt);
  if (command == "start_llama_server") {
    lanes::LaneLaunchRequest request;
    request.lane_name = "gpu0";
    request.model = a.text("modelFilename");
    request.n_gpu_layers = a.signed32("nGpuLayers");
    request.n_ctx = a.unsigned_value("nCtx", std::numeric_limits<uint32_t>::max());
    request.port = static_cast<uint16_t>(a.unsigned_value("port", 65535));
    request.tensor_split = a.optional_text("tensorSplit");
    request.flash_attn = a.boolean("flashAttn");
    if (a.error()) return BridgeAnswer::failure(*a.error());
    if (request.n_gpu_layers != 0) {
      request.gpu_idx = 0;
      request.main_gpu = 0;
    }
    if (auto refused = check_lane_request(context, command, request)) return BridgeAnswer::failure(*refused);
    return start_lane_with(context, std::move(request));
  }
  if (command == "stop_llama_server") {
    if (context.lanes) stop_lanes_named(*context.lanes, "gpu0");
    return BridgeAnswer::success(nullptr);
  }
  if (command == "get_llama_status") return lane_statuses(context, std::string("gpu0"));
  if (command == "is_llama_server_available") {
    if (!context.lanes) return BridgeAnswer::success(false);
    return BridgeAnswer::success(lanes::is_regular_executable(context.lanes->engine_path()));
  }
  if (command == "start_media_runtime") {
    const std::string model = a.text("modelFilename");
    const std::optional<uint32_t> port = a.optional_unsigned("port", 65535);
    if (a.error()) return BridgeAnswer::failure(*a.error());
    return start_media_runtime_with(context, model, port);
  }
  if (command == "stop_media_runtime") return stop_media_runtime_of(context);
  if (command == "get_media_runtime_status") return media_runtime_status_of(context);
  if (command == "is_media_runtime_available") return BridgeAnswer::success(media_runtime_available(context));
  return BridgeAnswer::failure("unknown command `" + std::string(command) + "`");
}

}  // namespace sivo::app::desktop
