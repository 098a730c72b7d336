#include "api/models/lane_listing.h"

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>
#include <set>

#include "api/common/route_deps.h"
#include "api/models/lane_status.h"
#include "api/models/off_io.h"
#include "api/models/route_lanes.h"
#include "core/json.h"
#include "core/model_ref.h"
#include "core/text.h"
#include "db/settings_store.h"
#include "db/stores/agents.h"
#include "api/models/swarm_gpu_status.h"
#include "core/env_table.h"
#include "core/log.h"
#include <fmt/format.h>
#include "lanes/context_window.h"
#include "lanes/engine_client.h"
#include "lanes/gpu_inventory.h"
#include "lanes/lane_probes.h"
#include "lanes/lane_supervisor.h"
#include "lanes/llama_pid.h"
#include "lanes/local_model_servers.h"
#include "lanes/proc_table.h"

namespace sivo::api::models {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr int64_t kOwner = 1;

template <class T>
std::optional<T> read_number(std::string_view s) {
  s = text::trim(s);
  T v{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

std::vector<std::string_view> csv_fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    const size_t comma = line.find(',', start);
    out.push_back(text::trim(line.substr(start, comma == std::string_view::npos ? comma : comma - start)));
    if (comma == std::string_view::npos) return out;
    start = comma + 1;
  }
}

bool is_operator_role(std::string_view role) { return text::ascii_lower(role).find("operator") != std::string::npos; }

std::optional<std::string> setting_row(db::Database* db, std::string_view key) {
  if (!db) return std::nullopt;
  return db::read_setting_row(*db, kOwner, key);
}

// The owner's agents as stored (none: the built-in ones, whose GPU is "all").
std::vector<db::Agent> stored_agents(db::Database* db) {
  const auto row = setting_row(db, "agents");
  if (!row) return {};
  auto read = db::read_stored_agents(*row);
  return read ? std::move(read->agents) : std::vector<db::Agent>{};
}

// The GPU selection of the agent `id`: its "gpu" unless blank, else "all".
std::string agent_gpu(const std::vector<db::Agent>& agents, std::string_view id) {
  for (const auto& a : agents)
    if (a.id == id && !text::trim(a.gpu).empty()) return a.gpu;
  return "all";
}

json optional_text(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

// The string at model_path, /default_generation_settings/model_path or model of a /props answer,
// trimmed; none when empty.
std::optional<std::string> props_model_path(const json& props) {
  for (const char* pointer : {"/model_path", "/default_generation_settings/model_path", "/model"}) {
    const json::json_pointer ptr(pointer);
    if (!props.contains(ptr) || !props.at(ptr).is_string()) continue;
    std::string path(text::trim(props.at(ptr).get<std::string>()));
    if (path.empty()) return std::nullopt;
    return path;
  }
  return std::nullopt;
}

// The loaded model of a healthy lane: /props, else the first id of /v1/models.
void read_loaded_model(const LaneListingInputs& in, LaneRuntimeRecord& r) {
  if (!in.http) return;
  if (auto props = lanes::fetch_lane_json(*in.http, in.keys, r.port, "/props", 2s)) {
    r.model_path = props_model_path(*props);
    r.loaded_model = lanes::lane_model_path_from_props(*props);
  }
  if (r.loaded_model) return;
  if (auto listing = lanes::fetch_lane_json(*in.http, in.keys, r.port, "/v1/models", 2s))
    r.loaded_model = first_model_id_of_listing(*listing);
}

json lane_entry(const LaneRuntimeRecord& r, const std::optional<LaneReconcileState>& reconciled,
                const json& engine, const std::optional<std::string>& requested,
                const std::optional<std::string>& local) {
  json per_gpu = json::array();
  for (const auto& [idx, mb] : r.per_gpu_vram_mb) per_gpu.push_back({{"gpu_idx", idx}, {"used_memory_mb", mb}});
  const bool op = is_operator_role(r.role);
  return {{"actual_gpu_uuids", r.actual_gpu_uuids},
          {"actual_gpus", r.actual_gpus},
          {"actual_vram_mb", r.actual_vram_mb},
          {"actually_combined", r.actually_combined},
          {"adopted", r.status == "running"},
          {"configured_combined", r.configured_combined},
          {"configured_gpu", r.configured_gpu},
          {"configured_model", r.configured_model},
          {"drift", r.drift},
          {"drift_reason", optional_text(r.drift_reason)},
          {"effective", true},
          {"engine", engine},
          {"gpu_idx", r.actual_gpus.empty() ? json(nullptr) : json(r.actual_gpus.front())},
          {"health", r.status},
          {"id", r.id},
          {"loaded_model", optional_text(r.loaded_model)},
          {"local_model", op ? optional_text(local) : json(nullptr)},
          {"managed", false},
          {"model", optional_text(r.loaded_model)},
          {"model_path", optional_text(r.model_path)},
          {"per_gpu_vram_mb", std::move(per_gpu)},
          {"pid", r.pid ? json(*r.pid) : json(nullptr)},
          {"port", r.port},
          {"reconcile_attempts", reconciled ? reconciled->attempts : 0u},
          {"reconcile_reason", reconciled ? json(reconciled->reason) : json(nullptr)},
          {"reconcile_status", reconciled ? json(reconciled->status) : json(nullptr)},
          {"requested_model", op ? optional_text(requested) : json(nullptr)},
          {"role", r.role},
          {"status", r.status},
          {"type", "llama-server"}};
}

// The model names of the Ollama servers on `ports`, per answering port, and the table of their
// loaded models.
OllamaFacts read_ollama_facts(const LaneListingInputs& in, const std::vector<uint16_t>& ports) {
  OllamaFacts facts;
  if (!in.http) return facts;
  for (uint16_t port : ports) {
    // Our lane key is never sent to a server we did not start.
    auto tags = in.http->fetch_ok(lanes::lane_get_request(nullptr, port, "/api/tags", 2s));
    if (!tags) continue;
    auto body = parse_json(tags->body);
    facts.listed.emplace_back(port, body ? lanes::model_names_from_listing(*body) : std::vector<std::string>{});
  }
  if (facts.listed.empty()) return facts;
  lanes::BackendWindowProbes probes(*in.http, in.http->clock(), in.ollama_ports, nullptr);
  facts.loaded = probes.fetch_ollama_ps();
  return facts;
}

}  // namespace

std::vector<GpuProcessMemory> parse_compute_apps_csv(std::string_view out) {
  std::vector<GpuProcessMemory> rows;
  for (const auto line : text::split_lines(out)) {
    const auto f = csv_fields(line);
    if (f.size() < 3) continue;
    const auto pid = read_number<uint32_t>(f[0]);
    const auto mb = read_number<uint64_t>(f[2]);
    if (!pid || f[1].empty()) continue;
    rows.push_back({*pid, std::string(f[1]), mb.value_or(0)});
  }
  return rows;
}

std::map<std::string, uint32_t> parse_gpu_uuid_csv(std::string_view out) {
  std::map<std::string, uint32_t> map;
  for (const auto line : text::split_lines(out)) {
    const auto f = csv_fields(line);
    if (f.size() < 2) continue;
    if (auto idx = read_number<uint32_t>(f[0]); idx && !f[1].empty()) map.emplace(std::string(f[1]), *idx);
  }
  return map;
}

void fill_lane_gpu_use(LaneRuntimeRecord& r, const std::vector<GpuProcessMemory>& apps,
                       const std::map<std::string, uint32_t>& uuid_index) {
  if (!r.pid) return;
  std::set<uint32_t> gpus;
  std::set<std::string> uuids;
  r.per_gpu_vram_mb.clear();
  r.actual_vram_mb = 0;
  // One pair per row of the process (two rows on one GPU stay two), ordered by GPU index.
  for (const auto& app : apps) {
    if (app.pid != *r.pid) continue;
    uuids.insert(app.gpu_uuid);
    if (auto it = uuid_index.find(app.gpu_uuid); it != uuid_index.end()) {
      gpus.insert(it->second);
      r.per_gpu_vram_mb.emplace_back(it->second, app.used_mb);
      r.actual_vram_mb += app.used_mb;
    }
  }
  std::stable_sort(r.per_gpu_vram_mb.begin(), r.per_gpu_vram_mb.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  r.actual_gpu_uuids.assign(uuids.begin(), uuids.end());
  r.actual_gpus.assign(gpus.begin(), gpus.end());
  r.actually_combined = r.actual_gpus.size() >= 2;
}

namespace {

bool names_every_gpu(std::string_view lowered) {
  return lowered.empty() || lowered == "all" || lowered == "combined" || lowered == "combine" || lowered == "multi";
}

// Every leading copy of the prefix, then every leading colon.
std::string_view drop_prefix(std::string_view s, std::string_view prefix) {
  while (s.starts_with(prefix)) s.remove_prefix(prefix.size());
  while (s.starts_with(':')) s.remove_prefix(1);
  return s;
}

std::string bracketed(const std::vector<uint32_t>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + std::to_string(v[i]);
  return out + "]";
}

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

void sort_unique(std::vector<uint32_t>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

}  // namespace

std::vector<uint32_t> parse_gpu_selection(std::string_view text, uint32_t gpu_count) {
  const std::string lowered = text::ascii_lower(text::trim(text));
  std::vector<uint32_t> out;
  if (names_every_gpu(lowered)) {
    for (uint32_t i = 0; i < gpu_count; ++i) out.push_back(i);
    return out;
  }
  size_t start = 0;
  while (start <= lowered.size()) {
    const size_t cut = lowered.find_first_of(",+", start);
    const size_t end = cut == std::string::npos ? lowered.size() : cut;
    std::string_view piece = text::trim(std::string_view(lowered).substr(start, end - start));
    piece = drop_prefix(drop_prefix(piece, "gpu"), "cuda");
    if (auto v = read_number<uint32_t>(piece)) out.push_back(*v);
    if (cut == std::string::npos) break;
    start = cut + 1;
  }
  return out;
}

bool gpu_selection_is_multi(std::string_view text, uint32_t gpu_count) {
  const std::string lowered = text::ascii_lower(text::trim(text));
  if (lowered == "all" || lowered == "combined" || lowered == "combine" || lowered == "multi") return true;
  return parse_gpu_selection(text, gpu_count).size() > 1;
}

std::vector<PcieGpuRow> parse_pcie_gpu_rows(std::string_view out) {
  std::vector<PcieGpuRow> rows;
  for (const auto line : text::split_lines(out)) {
    const auto f = csv_fields(line);
    if (f.size() < 5) continue;
    const auto index = read_number<uint32_t>(f[0]);
    if (!index) continue;
    rows.push_back({*index, std::string(f[1]), read_number<uint64_t>(f[2]).value_or(0),
                    read_number<uint32_t>(f[3]).value_or(0), read_number<uint32_t>(f[4]).value_or(0)});
  }
  return rows;
}

GpuChoice auto_multi_gpu_choice(const std::vector<uint32_t>& selected, const std::vector<PcieGpuRow>& rows) {
  GpuChoice choice{selected, std::nullopt};
  std::vector<const PcieGpuRow*> candidates;
  for (const auto& row : rows)
    if (std::find(selected.begin(), selected.end(), row.index) != selected.end()) candidates.push_back(&row);
  if (candidates.size() < 2) {
    sort_unique(choice.selected);
    return choice;
  }
  uint64_t max_mem = 0;
  uint32_t max_score = 0;
  for (const auto* c : candidates) {
    max_mem = std::max(max_mem, c->memory_total_mb);
    max_score = std::max(max_score, lanes::gpu_class_score(c->name));
  }
  std::vector<uint32_t> kept;
  std::vector<const PcieGpuRow*> dropped;
  for (const auto* c : candidates) {
    const uint64_t score = lanes::gpu_class_score(c->name);
    const bool passes = c->pcie_gen > 1 && c->pcie_width > 4 &&
                        (max_mem == 0 || saturating_mul(c->memory_total_mb, 100) >= saturating_mul(max_mem, 60)) &&
                        (max_score == 0 || score * 100 >= uint64_t{max_score} * 60);
    if (passes) kept.push_back(c->index);
    else dropped.push_back(c);
  }
  if (!kept.empty() && !dropped.empty()) {
    std::string skipped;
    for (const auto* d : dropped)
      skipped += (skipped.empty() ? "" : "; ") + fmt::format("gpu{} {} ({}MB, pcie gen{} x{})", d->index, d->name,
                                                              d->memory_total_mb, d->pcie_gen, d->pcie_width);
    choice.note = "[GPU] auto multi-GPU selection kept " + bracketed(kept) + " and skipped " + skipped +
                  " \u2014 mismatched cards throttle a split tensor lane. Name the GPUs explicitly (e.g. \"1,2\") to force them.";
  }
  if (kept.empty()) {
    // The one card with the highest weight; of equal weights the later one.
    const PcieGpuRow* best = nullptr;
    uint64_t best_weight = 0;
    for (const auto* c : candidates) {
      uint64_t w = saturating_mul(c->memory_total_mb, lanes::gpu_class_score(c->name));
      w = saturating_mul(w, std::max<uint32_t>(c->pcie_gen, 1));
      w = saturating_mul(w, std::max<uint32_t>(c->pcie_width, 1));
      if (!best || w >= best_weight) {
        best = c;
        best_weight = w;
      }
    }
    choice.selected = {best->index};
  } else {
    choice.selected = std::move(kept);
  }
  sort_unique(choice.selected);
  return choice;
}

std::vector<uint32_t> expected_lane_gpus(std::string_view gpu, const GpuFacts& facts) {
  std::vector<uint32_t> selected = parse_gpu_selection(gpu, facts.gpu_count);
  const std::string lowered = text::ascii_lower(text::trim(gpu));
  const bool every = lowered == "all" || lowered == "combined" || lowered == "combine" || lowered == "multi";
  if (!facts.force_all && selected.size() >= 2 && !facts.pcie.empty() && every) {
    GpuChoice choice = auto_multi_gpu_choice(selected, facts.pcie);
    if (choice.note) log::out(*choice.note);
    return std::move(choice.selected);
  }
  sort_unique(selected);
  return selected;
}

void set_lane_drift(LaneRuntimeRecord& r, const GpuFacts& facts) {
  r.configured_combined = gpu_selection_is_multi(r.configured_gpu, facts.gpu_count);
  std::vector<std::string> reasons;
  if (!text::trim(r.configured_model).empty() && r.loaded_model) {
    std::string loaded = *r.loaded_model;
    if (const size_t slash = loaded.find_last_of("/\\"); slash != std::string::npos) loaded.erase(0, slash + 1);
    if (!text::trim(loaded).empty() && strip_engine_prefix(r.configured_model) != strip_engine_prefix(loaded))
      reasons.push_back("configured model " + r.configured_model + ", loaded " + *r.loaded_model);
  }
  const std::vector<uint32_t> expected = expected_lane_gpus(r.configured_gpu, facts);
  if (expected.empty() || r.actual_gpus.empty()) {
    // Only a process seen on exactly one GPU is "actual single GPU": a lane with no GPU memory at
    // all (a CPU lane, or a machine without GPUs) is not reported as drifting from a combined set.
    if (r.actual_gpus.size() == 1 && r.configured_combined) reasons.push_back("configured combined, actual single GPU");
  } else if (expected != r.actual_gpus) {
    std::string actual;
    for (uint32_t g : r.actual_gpus) actual += (actual.empty() ? "G" : "+G") + std::to_string(g);
    const std::string_view shown = text::trim(r.configured_gpu).empty() ? "all" : std::string_view(r.configured_gpu);
    reasons.push_back("configured GPU " + std::string(shown) + ", actual GPU(s) " + actual);
  }
  if (reasons.empty()) {
    r.drift_reason.reset();
  } else {
    std::string joined;
    for (const auto& reason : reasons) joined += (joined.empty() ? "" : "; ") + reason;
    r.drift_reason = joined;
  }
  r.drift = r.drift_reason.has_value();
}

std::set<uint16_t> self_healing_ports_of(const json& health) {
  std::set<uint16_t> ports;
  const json::json_pointer at("/checks/self_healing");
  if (!health.is_object() || !health.contains(at) || !health.at(at).is_object()) return ports;
  for (const auto& [name, check] : health.at(at).items()) {
    if (!check.is_object()) continue;
    const auto tier = check.find("tier");
    const bool unhealthy_tier = tier != check.end() && tier->is_string() && *tier != "HEALTHY" &&
                                *tier != "DISABLED" && !tier->get<std::string>().empty();
    const auto wedged = check.find("wedged");
    const bool is_wedged = wedged != check.end() && wedged->is_boolean() && wedged->get<bool>();
    if (!unhealthy_tier && !is_wedged) continue;
    if (name.find("llama08b") != std::string::npos) ports.insert(18080);
    else if (name.find("llama9b") != std::string::npos) ports.insert(18081);
  }
  return ports;
}

std::set<uint16_t> self_healing_lane_ports(HttpClient& http, uint16_t port) {
  if (port == 0) return {};
  // The watcher is not one of our lanes: it gets no lane key. Its status is not read: a watcher
  // that is healing a lane may well answer with an error status.
  auto answer = http.fetch(lanes::lane_get_request(nullptr, port, "/health", std::chrono::milliseconds(900)));
  if (!answer) return {};
  auto body = parse_json(answer->body);
  return body ? self_healing_ports_of(*body) : std::set<uint16_t>{};
}

json lane_engine_object(const std::vector<std::string>& args) {
  if (args.empty()) return nullptr;
  const std::string& first = args.front();
  const size_t slash = first.rfind('/');
  const std::string binary = slash == std::string::npos ? first : first.substr(slash + 1);
  const auto option = [&](std::string_view a, std::string_view b) -> std::optional<int64_t> {
    for (size_t i = 0; i < args.size(); ++i)
      if (args[i] == a || args[i] == b) return i + 1 < args.size() ? read_number<int64_t>(args[i + 1]) : std::nullopt;
    return std::nullopt;
  };
  const int64_t gpu_layers = option("-ngl", "--n-gpu-layers").value_or(0);
  int64_t slots = option("-np", "--parallel").value_or(1);
  if (slots < 1) slots = 1;
  const int64_t ctx_total = option("-c", "--ctx-size").value_or(0);
  const bool gpu = gpu_layers >= 1;
  const bool vulkan = binary.find("turnip") != std::string::npos || binary.find("vulkan") != std::string::npos;
  return {{"binary", binary},
          {"ctx_per_slot", ctx_total / slots},
          {"ctx_total", ctx_total},
          {"gpu_layers", gpu_layers},
          {"label", !gpu ? "CPU" : vulkan ? "GPU (Vulkan)" : "GPU"},
          {"slots", slots},
          {"using", gpu ? "gpu" : "cpu"}};
}

std::string lane_reconcile_key(std::string_view role, uint16_t port) {
  std::string key = "gpu_lane_reconcile_";
  for (size_t i = 0; i < role.size();) {
    const unsigned char c = static_cast<unsigned char>(role[i]);
    if (c < 0x80) {
      key += std::isalnum(c) ? static_cast<char>(std::tolower(c)) : '_';
      ++i;
      continue;
    }
    // One "_" per non-ASCII character, whatever its length in bytes.
    key += '_';
    ++i;
    while (i < role.size() && (static_cast<unsigned char>(role[i]) & 0xC0) == 0x80) ++i;
  }
  return key + "_" + std::to_string(port);
}

std::optional<LaneReconcileState> parse_lane_reconcile_state(std::string_view text) {
  auto doc = parse_json(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  const json& j = *doc;
  const auto text_at = [&](const char* k) { return j.contains(k) && j[k].is_string(); };
  const auto uint_at = [&](const char* k) { return j.contains(k) && j[k].is_number_unsigned(); };
  if (!text_at("signature") || !uint_at("attempts") || !text_at("status") || !text_at("reason") ||
      !uint_at("last_attempt_at"))
    return std::nullopt;
  const uint64_t attempts = j["attempts"].get<uint64_t>();
  if (attempts > UINT32_MAX) return std::nullopt;
  return LaneReconcileState{j["signature"].get<std::string>(), static_cast<uint32_t>(attempts),
                            j["status"].get<std::string>(), j["reason"].get<std::string>(),
                            j["last_attempt_at"].get<uint64_t>()};
}

std::string lane_reconcile_state_text(const LaneReconcileState& s) {
  ordered_json j;
  j["signature"] = s.signature;
  j["attempts"] = s.attempts;
  j["status"] = s.status;
  j["reason"] = s.reason;
  j["last_attempt_at"] = s.last_attempt_at;
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<LaneReconcileState> reconcile_lane_state(const std::optional<LaneReconcileState>& stored,
                                                       const LaneRuntimeRecord& r, int64_t now) {
  const std::string signature =
      r.role + "|" + std::to_string(r.port) + "|" + r.configured_model + "|" + r.configured_gpu;
  const uint64_t now_s = now < 0 ? 0 : static_cast<uint64_t>(now);
  if (r.drift) {
    const std::string drift = r.drift_reason.value_or("runtime differs from configured model/GPU");
    if (stored && stored->signature == signature) {
      LaneReconcileState next = *stored;
      const uint64_t elapsed = now_s > stored->last_attempt_at ? now_s - stored->last_attempt_at : 0;
      if (stored->status == "reconciling" && elapsed > 120) {
        next.status = "backed_off";
        next.reason = "still drifting after one reconcile restart attempt: " + drift;
      }
      return next;
    }
    return LaneReconcileState{signature, 1, "backed_off",
                              "drift detected but no owned llama-server process was restarted: " + drift, now_s};
  }
  if (!stored) return std::nullopt;
  return LaneReconcileState{signature, stored->attempts, "matched", "runtime matches configured model/GPU",
                            stored->last_attempt_at};
}

std::vector<LaneRuntimeRecord> collect_lane_runtime_records(const LaneListingInputs& in) {
  const std::string chat_model =
      in.chat_model ? *in.chat_model : setting_row(in.database, "active_model").value_or("");
  const std::string chat_trimmed(text::trim(chat_model));
  const auto agents = stored_agents(in.database);
  std::vector<LaneRuntimeRecord> records;
  records.push_back({.id = "llama-" + std::to_string(in.main_port),
                     .role = "chat",
                     .configured_model = chat_trimmed,
                     .configured_gpu = agent_gpu(agents, "sivo"),
                     .port = in.main_port});
  if (in.operator_port != in.main_port) {
    const std::string stored(text::trim(setting_row(in.database, "operator_model").value_or("")));
    records.push_back({.id = "operator-" + std::to_string(in.operator_port),
                       .role = "operator",
                       .configured_model = stored.empty() ? chat_trimmed : stored,
                       .configured_gpu = agent_gpu(agents, "operator"),
                       .port = in.operator_port});
  }
  for (const auto& lane : in.added_lanes) {
    const bool taken =
        std::any_of(records.begin(), records.end(), [&](const auto& r) { return r.port == lane.port; });
    if (taken) continue;
    records.push_back({.id = lane.id,
                       .role = lane.id,
                       .configured_model = lane.model,
                       .configured_gpu = lane.gpu_idx ? std::to_string(*lane.gpu_idx) : "all",
                       .port = lane.port});
  }

  // The machine's GPUs, read once for all lanes: the count from the larger of nvidia-smi's UUID
  // map and the driver's list; the link facts only where an all-GPU lane may be narrowed.
  const auto smi = [&](std::vector<std::string> args) -> std::optional<std::string> {
    if (!in.nvidia_smi) return std::nullopt;
    args.emplace_back("--format=csv,noheader,nounits");
    return in.nvidia_smi(args);
  };
  std::map<std::string, uint32_t> uuid_index;
  if (const auto ids = smi({"--query-gpu=index,uuid"})) uuid_index = parse_gpu_uuid_csv(*ids);
  GpuFacts gpus;
  gpus.gpu_count = static_cast<uint32_t>(std::max(uuid_index.size(), read_proc_nvidia_gpus(in.proc_gpus).size()));
  gpus.force_all = in.force_all_gpus;
  if (gpus.gpu_count >= 2)
    if (const auto rows = smi({std::string(kPcieQuery)})) gpus.pcie = parse_pcie_gpu_rows(*rows);

  std::optional<std::vector<GpuProcessMemory>> apps;
  for (auto& r : records) {
    const bool healthy = in.keys && in.holds && lanes::probe_loopback_health(*in.keys, *in.holds, r.port);
    r.status = in.self_healing_ports.contains(r.port) ? "recovering" : healthy ? "running" : "stopped";
    if (healthy) read_loaded_model(in, r);
    if (auto it = in.supervised_pids.find(r.port); it != in.supervised_pids.end()) {
      r.pid = it->second;
    } else if (const auto pids = lanes::pids_listening_on(r.port, in.proc); !pids.empty()) {
      r.pid = static_cast<uint32_t>(pids.front());
    }
    if (r.pid && in.nvidia_smi) {
      if (!apps) {
        const auto out = smi({"--query-compute-apps=pid,gpu_uuid,used_memory"});
        apps = out ? parse_compute_apps_csv(*out) : std::vector<GpuProcessMemory>{};
      }
      fill_lane_gpu_use(r, *apps, uuid_index);
    }
    set_lane_drift(r, gpus);
  }
  return records;
}

json gpu_lane_listing(const LaneListingInputs& in) {
  const auto requested = setting_row(in.database, "operator_last_requested_model");
  const auto local = setting_row(in.database, "operator_last_local_model");
  const auto records = collect_lane_runtime_records(in);

  json lanes_out = json::array();
  std::set<uint16_t> lane_ports;
  for (const auto& r : records) {
    lane_ports.insert(r.port);
    std::optional<LaneReconcileState> reconciled;
    if (is_operator_role(r.role) && r.port == in.operator_port && in.database) {
      const std::string key = lane_reconcile_key(r.role, r.port);
      const auto row = setting_row(in.database, key);
      const auto stored = row ? parse_lane_reconcile_state(*row) : std::nullopt;
      reconciled = reconcile_lane_state(stored, r, in.now);
      // A failed write leaves the answer as computed.
      if (reconciled) (void)db::upsert_setting(*in.database, nullptr, kOwner, key, lane_reconcile_state_text(*reconciled));
    }
    std::optional<uint32_t> pid = r.pid;
    if (!pid) pid = lanes::find_llama_pid_for_port(r.port, in.proc);
    const json engine = pid ? lane_engine_object(lanes::read_process_args(*pid, in.proc)) : json(nullptr);
    lanes_out.push_back(lane_entry(r, reconciled, engine, requested, local));
  }

  // Which Ollama server, if any, serves the chat model and the operator's.
  const std::string chat_model(
      text::trim(in.chat_model ? *in.chat_model : setting_row(in.database, "active_model").value_or("")));
  const std::string stored_operator(text::trim(setting_row(in.database, "operator_model").value_or("")));
  const std::string operator_model = stored_operator.empty() ? chat_model : stored_operator;
  std::vector<uint16_t> free_ollama;
  for (uint16_t port : in.ollama_ports)
    if (!lane_ports.contains(port)) free_ollama.push_back(port);
  // A port a lane uses is asked only to find which server serves an Ollama model: its entries
  // are never listed.
  const bool finds_ollama_model = is_ollama_model_name(text::trim(chat_model)) ||
                                  is_ollama_model_name(text::trim(operator_model));
  const OllamaFacts facts = read_ollama_facts(in, finds_ollama_model ? in.ollama_ports : free_ollama);
  const ModelRuntime chat_rt = resolve_model_runtime(chat_model, in.main_port, false, in.main_port, &facts);
  const ModelRuntime op_rt = resolve_model_runtime(operator_model, in.operator_port, false, in.main_port, &facts);

  for (const auto& [port, names] : facts.listed) {
    if (std::find(free_ollama.begin(), free_ollama.end(), port) == free_ollama.end()) continue;
    if (names.empty()) {
      lanes_out.push_back({{"gpu_idx", nullptr},
                           {"id", "ollama-" + std::to_string(port)},
                           {"model", "ollama"},
                           {"port", port},
                           {"status", "running"},
                           {"type", "ollama"}});
      continue;
    }
    for (const auto& name : names) {
      const std::string stripped = strip_engine_prefix(name);
      std::string key = stripped;
      std::replace(key.begin(), key.end(), ':', '_');
      const auto loaded_it = facts.loaded.find(stripped);
      const bool loaded = loaded_it != facts.loaded.end() && loaded_it->second.port == port;
      const bool chat_here = chat_rt.backend == "ollama" && chat_rt.port == port && model_ids_match(name, chat_model);
      const bool op_here =
          op_rt.backend == "ollama" && op_rt.port == port && model_ids_match(name, operator_model);
      const char* role = chat_here && op_here ? "chat+operator" : op_here ? "operator" : chat_here ? "chat" : "installed";
      lanes_out.push_back({{"effective", chat_here || op_here},
                           {"gpu_idx", nullptr},
                           {"id", "ollama-" + std::to_string(port) + "-" + key},
                           {"loaded", loaded},
                           {"model", name},
                           {"port", port},
                           {"role", role},
                           {"status", "running"},
                           {"type", "ollama"}});
    }
  }
  return {{"lanes", std::move(lanes_out)}};
}

std::function<LaneListingInputs()> node_lane_inputs(const ModelsDeps& deps) {
  LaneListingInputs in;
  in.database = deps.database;
  in.main_port = deps.lanes.main_lane_port;
  in.operator_port = deps.lanes.operator_lane_port;
  if (deps.lanes.gpu_lanes) in.added_lanes = deps.lanes.gpu_lanes->list();
  in.ollama_ports = deps.ollama_ports;
  in.now = unix_seconds(deps.lanes.clock->system_now());
  in.nvidia_smi = [](const std::vector<std::string>& args) -> std::optional<std::string> {
    auto out = lanes::run_nvidia_smi(args);
    if (!out || out->exit_code != 0) return std::nullopt;
    return out->out;
  };
  const Env& env = ProcessEnv::instance();
  in.force_all_gpus = env::present(env, "SIVO_GPU_FORCE_INCLUDE_ALL") ? env::on(env, "SIVO_GPU_FORCE_INCLUDE_ALL")
                                                                      : env::on(env, "SIVO_LLAMA_FORCE_ALL_GPUS");
  const auto watcher_port = static_cast<uint16_t>(env::integer(env, "SIVO_SELF_HEALING_WATCH_PORT"));
  return [in = std::move(in), http = deps.lanes.http_client, keys = deps.lanes.api_keys,
          holds = deps.lanes.port_holds, supervisor = route_lanes(deps.lanes), watcher_port] {
    LaneListingInputs filled = in;
    filled.http = http.get();
    if (http) filled.self_healing_ports = self_healing_lane_ports(*http, watcher_port);
    filled.keys = keys.get();
    filled.holds = holds.get();
    if (supervisor)
      for (const auto& lane : supervisor->lane_statuses())
        if (lane.pid) filled.supervised_pids.emplace(lane.port, static_cast<uint32_t>(*lane.pid));
    return filled;
  };
}

namespace {

boost::asio::awaitable<http::Response> get_gpu_lanes(http::Request&, const ModelsDeps& deps) {
  auto resolving = resolved_active_model(deps);
  std::string chat = co_await std::move(resolving);
  auto listing = [make = node_lane_inputs(deps), chat = std::move(chat)] {
    LaneListingInputs in = make();
    in.chat_model = chat;
    return gpu_lane_listing(in);
  };
  json empty{{"lanes", json::array()}};
  const json answer = co_await off_io(deps.lanes.blocking_pool, std::move(listing), std::move(empty));
  co_return http::Response::json(200, dump_json(answer));
}

}  // namespace

server::RouteTable lane_listing_routes(const std::shared_ptr<const ModelsDeps>& deps) {
  return {{.method = "GET",
           .path = "/api/gpu/lanes",
           .handler = common::with_deps(deps, get_gpu_lanes),
           .access = server::RouteAccess::token}};
}

}  // namespace sivo::api::models
