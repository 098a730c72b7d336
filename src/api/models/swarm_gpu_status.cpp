#include "api/models/swarm_gpu_status.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include "api/common/route_deps.h"
#include "api/models/installed_models.h"
#include "api/models/lane_listing.h"
#include "api/models/route_lanes.h"
#include "api/models/off_io.h"
#include "core/json.h"
#include "core/model_ref.h"
#include "core/text.h"

namespace sivo::api::models {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kCsvFormat = "--format=csv,noheader,nounits";
constexpr std::string_view kMismatchAdvice =
    "Reboot after the driver update, or stop GPU jobs and reload the NVIDIA modules.";

std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t comma = line.find(',');
    out.push_back(text::trim(line.substr(0, comma)));
    if (comma == std::string_view::npos) return out;
    line.remove_prefix(comma + 1);
  }
}

template <class T>
std::optional<T> number_of(std::string_view piece) {
  T value{};
  const auto [ptr, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  if (ec != std::errc() || ptr != piece.data() + piece.size() || piece.empty()) return std::nullopt;
  return value;
}

std::string read_text(const fs::path& file) {
  std::ifstream in(file);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The first word after "Kernel Module" on the first line that has one, trailing commas removed.
std::optional<std::string> kernel_module_version(const fs::path& version_file) {
  const std::string text = read_text(version_file);
  for (std::string_view line : text::split_lines(text)) {
    const size_t at = line.find("Kernel Module");
    if (at == std::string_view::npos) continue;
    std::string_view rest = text::trim(line.substr(at + 13));
    if (rest.empty()) continue;
    std::string_view word = rest.substr(0, rest.find_first_of(" \t"));
    while (!word.empty() && word.back() == ',') word.remove_suffix(1);
    return std::string(word);
  }
  return std::nullopt;
}

std::optional<std::string> nvml_version(std::string_view text) {
  for (std::string_view line : text::split_lines(text)) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (text::to_lower(text::trim(line.substr(0, colon))) != "nvml library version") continue;
    const std::string_view value = text::trim(line.substr(colon + 1));
    if (!value.empty()) return std::string(value);
  }
  return std::nullopt;
}

GpuTelemetryRow degraded_card(const ProcNvidiaGpu& gpu, std::string reason) {
  GpuTelemetryRow card;
  card.index = gpu.device_minor;
  card.name = gpu.model.empty() ? "NVIDIA GPU " + std::to_string(gpu.device_minor) : gpu.model;
  card.degraded_reason = std::move(reason);
  if (!gpu.gpu_uuid.empty()) card.uuid = gpu.gpu_uuid;
  if (!gpu.bus_location.empty()) card.bus = gpu.bus_location;
  return card;
}

template <class T>
json or_null(const std::optional<T>& value) {
  return value ? json(*value) : json(nullptr);
}

json card_json(const GpuTelemetryRow& card) {
  json out{{"online", true},
           {"name", card.name},
           {"vram_total_mb", card.vram_total_mb},
           {"vram_used_mb", card.vram_used_mb},
           {"vram_free_mb", card.vram_free_mb},
           {"gpu_util", card.gpu_util},
           {"temperature", card.temperature},
           {"power_draw", card.power_draw},
           {"loaded_model", or_null(card.loaded_model)},
           {"loaded_model_verified", card.loaded_model_verified},
           {"model_source", or_null(card.model_source)},
           {"model_scope", or_null(card.model_scope)},
           {"runtime_port", or_null(card.runtime_port)},
           {"telemetry_available", !card.degraded_reason.has_value()}};
  if (card.degraded_reason) out["degraded_reason"] = *card.degraded_reason;
  if (card.uuid) out["uuid"] = *card.uuid;
  if (card.bus) out["bus"] = *card.bus;
  return out;
}

// The cards when the telemetry query cannot list any: one run per GPU the driver lists.
std::vector<GpuTelemetryRow> driver_listed_cards(const SwarmGpuStatusInputs& in) {
  std::vector<GpuTelemetryRow> cards;
  for (const ProcNvidiaGpu& gpu : read_proc_nvidia_gpus(in.proc_gpus)) {
    auto run = in.nvidia_smi({"-i", std::to_string(gpu.device_minor), std::string(kGpuTelemetryQuery),
                              std::string(kCsvFormat)});
    if (!run) {
      cards.push_back(degraded_card(gpu, "GPU present; telemetry unavailable: " + run.error().message));
      continue;
    }
    if (run->exit_code == 0) {
      for (GpuTelemetryRow row : parse_gpu_telemetry_rows(run->out)) {
        if (!gpu.gpu_uuid.empty()) row.uuid = gpu.gpu_uuid;
        if (!gpu.bus_location.empty()) row.bus = gpu.bus_location;
        cards.push_back(std::move(row));
      }
      continue;
    }
    std::string said;
    for (std::string_view part : {text::trim(run->out), text::trim(run->err)}) {
      if (part.empty()) continue;
      if (!said.empty()) said += '\n';
      said += part;
    }
    cards.push_back(degraded_card(gpu, telemetry_failure_reason(text::trim(said), in.driver_version)));
  }
  return cards;
}

}  // namespace

std::vector<GpuTelemetryRow> parse_gpu_telemetry_rows(std::string_view out) {
  std::vector<GpuTelemetryRow> rows;
  for (std::string_view line : text::split_lines(out)) {
    const auto f = fields_of(line);
    if (f.size() < 8) continue;
    const auto index = number_of<uint32_t>(f[0]);
    if (!index) continue;
    GpuTelemetryRow row;
    row.index = *index;
    row.name = std::string(f[1]);
    row.vram_total_mb = number_of<uint64_t>(f[2]).value_or(0);
    row.vram_used_mb = number_of<uint64_t>(f[3]).value_or(0);
    row.vram_free_mb = number_of<uint64_t>(f[4]).value_or(0);
    row.gpu_util = number_of<uint32_t>(f[5]).value_or(0);
    row.temperature = number_of<uint32_t>(f[6]).value_or(0);
    row.power_draw = number_of<float>(f[7]).value_or(0.0F);
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<ProcNvidiaGpu> read_proc_nvidia_gpus(const fs::path& root) {
  std::vector<ProcNvidiaGpu> gpus;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    ProcNvidiaGpu gpu;
    std::optional<uint32_t> minor;
    const std::string info = read_text(it->path() / "information");
    for (std::string_view line : text::split_lines(info)) {
      const size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      const std::string_view key = text::trim(line.substr(0, colon));
      const std::string_view value = text::trim(line.substr(colon + 1));
      if (key == "Model") gpu.model = value;
      else if (key == "GPU UUID") gpu.gpu_uuid = value;
      else if (key == "Bus Location") gpu.bus_location = value;
      else if (key == "Device Minor") minor = number_of<uint32_t>(value);
    }
    if (!minor) continue;
    gpu.device_minor = *minor;
    gpus.push_back(std::move(gpu));
  }
  std::stable_sort(gpus.begin(), gpus.end(),
                   [](const auto& a, const auto& b) { return a.device_minor < b.device_minor; });
  return gpus;
}

std::string telemetry_failure_reason(std::string_view said, const fs::path& version_file) {
  if (text::to_lower(said).find("driver/library version mismatch") != std::string::npos) {
    const auto kernel = kernel_module_version(version_file);
    const auto nvml = nvml_version(said);
    const std::string lead = "NVIDIA telemetry unavailable: ";
    if (kernel && nvml)
      return lead + "loaded kernel module " + *kernel + " does not match NVML userspace " + *nvml +
             ". Reboot after the driver update, or stop GPU jobs and reload the NVIDIA modules before relying "
             "on VRAM/util telemetry.";
    std::string what = "nvidia-smi reports a driver/library mismatch";
    if (nvml) what += " against NVML userspace " + *nvml;
    else if (kernel) what += " while the loaded kernel module is " + *kernel;
    return lead + what + ". " + std::string(kMismatchAdvice);
  }
  if (!said.empty()) return "GPU present; telemetry unavailable: " + std::string(said);
  return "GPU present; telemetry unavailable because nvidia-smi returned no data.";
}

json swarm_gpu_status(const SwarmGpuStatusInputs& in) {
  std::vector<GpuTelemetryRow> cards;
  if (auto run = in.nvidia_smi({std::string(kGpuTelemetryQuery), std::string(kCsvFormat)});
      run && run->exit_code == 0)
    cards = parse_gpu_telemetry_rows(run->out);
  if (cards.empty()) cards = driver_listed_cards(in);
  std::stable_sort(cards.begin(), cards.end(), [](const auto& a, const auto& b) { return a.index < b.index; });
  cards.erase(std::unique(cards.begin(), cards.end(), [](const auto& a, const auto& b) { return a.index == b.index; }),
              cards.end());
  for (const LaneGpuAssignment& lane : in.assignments)
    for (GpuTelemetryRow& card : cards)
      if (card.index == lane.gpu_index) {
        card.loaded_model = lane.model;
        card.loaded_model_verified = true;
        card.model_source = "lane_runtime_truth";
        card.model_scope = lane.role;
        card.runtime_port = lane.port;
      }
  json gpus = json::object();
  for (const GpuTelemetryRow& card : cards) gpus["gpu" + std::to_string(card.index)] = card_json(card);
  if (cards.empty())
    gpus["local"] = json{{"online", true},
                         {"name", "Local"},
                         {"vram_total_mb", 0},
                         {"vram_used_mb", 0},
                         {"vram_free_mb", 0},
                         {"gpu_util", nullptr},
                         {"cpu_util", nullptr},
                         {"temperature", 0},
                         {"power_draw", 0},
                         {"loaded_model", nullptr},
                         {"loaded_model_verified", false}};
  return json{{"status", "ready"},
              {"running_jobs", in.running_jobs},
              {"queued_jobs", in.queued_jobs},
              {"gpus", std::move(gpus)}};
}

std::vector<json> swarm_models_list(std::vector<json> catalogue, const std::optional<json>& tags) {
  for (json& entry : catalogue)
    if (entry.is_object()) entry.erase("path");
  const size_t listed = catalogue.size();
  if (tags && tags->is_object() && tags->contains("models") && (*tags)["models"].is_array())
    for (const json& model : (*tags)["models"]) {
      if (!model.is_object() || !model.contains("name") || !model["name"].is_string()) continue;
      const std::string name = model["name"].get<std::string>();
      if (name.empty()) continue;
      const bool known = std::any_of(catalogue.begin(), catalogue.begin() + static_cast<std::ptrdiff_t>(listed),
                                     [&](const json& e) { return e.is_object() && e.value("name", "") == name; });
      if (known) continue;
      const auto size = model.find("size");
      const bool whole = size != model.end() && size->is_number_integer() &&
                         (size->is_number_unsigned() || size->get<int64_t>() >= 0);
      catalogue.push_back(json{{"name", name}, {"size", whole ? size->get<uint64_t>() : 0}});
    }
  return catalogue;
}

void mark_swarm_models(std::vector<json>& models, const std::vector<std::string>& served, std::string_view active) {
  for (json& entry : models) {
    if (!entry.is_object()) continue;
    const std::string name = entry.contains("name") && entry["name"].is_string() ? entry["name"].get<std::string>() : "";
    const bool is_served =
        std::any_of(served.begin(), served.end(), [&](const std::string& s) { return model_ids_match(s, name); });
    entry["served"] = is_served;
    entry["active"] = model_ids_match(active, name);
    if (!is_served && is_local_model_id(name))
      entry["status_hint"] = "Installed locally, but not loaded by the active runtime.";
  }
}

json swarm_models_answer(const json& gpu_status, std::vector<json> models) {
  std::string card = "local";
  if (gpu_status.contains("gpus") && gpu_status["gpus"].is_object() && !gpu_status["gpus"].empty())
    card = gpu_status["gpus"].begin().key();
  return json{{"gpus", {{card, {{"models", std::move(models)}}}}}};
}

namespace {

// The swarm GPU status as the node has it: the job table counted, then the lanes and nvidia-smi
// asked on the blocking pool.
boost::asio::awaitable<json> node_swarm_gpu_status(const ModelsDeps& deps) {
  SwarmGpuStatusInputs in;
  // The job table is only counted: its lock is released before any tool or lane is probed, so
  // the table's writers never wait on a slow nvidia-smi.
  if (deps.swarm_jobs)
    deps.swarm_jobs->read([&](const std::map<uint64_t, json>& table) {
      for (const auto& [id, job] : table) {
        const auto status = job.find("status");
        if (status == job.end() || !status->is_string()) continue;
        if (*status == "running") ++in.running_jobs;
        else if (*status == "queued") ++in.queued_jobs;
      }
    });
  in.nvidia_smi = lanes::run_nvidia_smi;
  // A step that fails still answers the counts, with the "local" card.
  SwarmGpuStatusInputs bare{.running_jobs = in.running_jobs, .queued_jobs = in.queued_jobs};
  bare.nvidia_smi = [](const std::vector<std::string>&) -> Result<lanes::NvidiaSmiOutput> {
    return fail("not run");
  };
  bare.proc_gpus.clear();
  json fallback = swarm_gpu_status(bare);
  auto build = [in = std::move(in), make = node_lane_inputs(deps)]() mutable {
    for (const LaneRuntimeRecord& lane : collect_lane_runtime_records(make())) {
      if (!lane.loaded_model) continue;
      for (uint32_t gpu : lane.actual_gpus)
        in.assignments.push_back({.model = *lane.loaded_model, .role = lane.role, .gpu_index = gpu, .port = lane.port});
    }
    return swarm_gpu_status(in);
  };
  co_return co_await off_io(deps.lanes.blocking_pool, std::move(build), std::move(fallback));
}

boost::asio::awaitable<http::Response> get_swarm_gpus(http::Request&, const ModelsDeps& deps) {
  const json answer = co_await node_swarm_gpu_status(deps);
  co_return http::Response::json(200, dump_json(answer));
}

boost::asio::awaitable<http::Response> get_swarm_models(http::Request&, const ModelsDeps& deps) {
  auto read = [folders = route_folders(deps.lanes), client = deps.lanes.http_client, ports = deps.ollama_ports] {
    std::vector<json> catalogue = scan_installed_models(folders);
    std::optional<json> tags;
    if (client && !ports.empty()) {
      HttpRequest ask;
      ask.url = "http://127.0.0.1:" + std::to_string(ports.front()) + "/api/tags";
      ask.no_proxy = true;
      ask.total_timeout = std::chrono::seconds(3);
      if (auto answer = client->fetch(std::move(ask)))
        if (auto parsed = parse_json(answer->body)) tags = std::move(*parsed);
    }
    return swarm_models_list(std::move(catalogue), tags);
  };
  std::vector<json> models = co_await off_io(deps.lanes.blocking_pool, std::move(read), std::vector<json>{});
  const std::vector<std::string> served = co_await list_local_server_models(deps);
  // Awaited in a statement of its own: g++ 12 miscompiles an await inside a conditional expression.
  std::string active = active_model(deps.database);
  if (deps.resolve_active_model) active = co_await deps.resolve_active_model();
  mark_swarm_models(models, served, active);
  const json status = co_await node_swarm_gpu_status(deps);
  co_return http::Response::json(200, dump_json(swarm_models_answer(status, std::move(models))));
}

}  // namespace

server::RouteTable swarm_gpu_routes(const std::shared_ptr<const ModelsDeps>& deps) {
  server::RouteTable table;
  // The lanes, their programs and the GPUs name what runs on the machine: a credential reads them.
  for (const char* path : {"/swarm/status", "/api/swarm/status", "/swarm/gpus", "/api/swarm/gpus"})
    table.push_back({.method = "GET", .path = path, .handler = common::with_deps(deps, get_swarm_gpus)});
  // The installed models name the device's files: a credential is needed to read them.
  for (const char* path : {"/swarm/models", "/api/swarm/models", "/swarm/models/detailed", "/api/swarm/models/detailed"})
    table.push_back({.method = "GET", .path = path, .handler = common::with_deps(deps, get_swarm_models)});
  return table;
}

}  // namespace sivo::api::models
