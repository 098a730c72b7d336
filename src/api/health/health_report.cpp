#include "api/health/health_report.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/text.h"
#include "core/time.h"
#include "db/database.h"
#include "db/settings_store.h"
#include "lanes/lane_readiness.h"

namespace sivo::api::health {
namespace {

using nlohmann::json;

// What the lane snapshot says when no lane answers its probe: the operator's model is served on
// its own port only when that is the main lane's port, else the main lane stands in.
models::LaneRuntimeSnapshot unprobed_lane_runtime_snapshot(uint16_t llama_port,
                                                           uint16_t operator_llama_port) {
  models::LaneRuntimeSnapshot s;
  s.operator_port_in_use = operator_llama_port == llama_port ? operator_llama_port : llama_port;
  return s;
}

json database_json(const HealthReadings& r) {
  if (!r.database_ephemeral && !r.database_in_memory) return json{{"ephemeral", false}};
  const server::DatabaseEphemeralState record =
      r.database_ephemeral.value_or(server::DatabaseEphemeralState{});
  return json{{"ephemeral", true},
              {"file_exists", r.database_ephemeral ? r.database_file_exists : false},
              {"path", record.path},
              {"reason", record.reason},
              {"repair", "/api/database/retry-open"},
              {"writes", "database_ephemeral"}};
}

json optional_text(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

// The configured name is shown only beside a loaded model that differs from it.
json configured_model(const std::optional<std::string>& loaded, const std::string& configured) {
  if (loaded && *loaded != configured) return configured;
  return nullptr;
}

uint64_t age_ms(int64_t now_ms, int64_t then_ms) {
  return now_ms > then_ms ? static_cast<uint64_t>(now_ms - then_ms) : 0;
}

json work_admission_json(const WorkAdmissionReadings& w, int64_t now_ms) {
  json engine = nullptr;
  if (w.engine_slot_reading) {
    const auto& e = *w.engine_slot_reading;
    engine = json{{"busy_slots", e.busy_slots},
                  {"port", e.port},
                  {"read_ms_ago", age_ms(now_ms, e.read_at_ms)},
                  {"total_slots", e.total_slots}};
  }
  return json{
      {"architecture", "sivo_frontdesk_operator_specialists"},
      {"background_active", w.background_active},
      {"background_admitted", w.background_admitted},
      {"background_available", w.background_available},
      {"background_deferred", w.background_deferred},
      {"background_slots", w.background_slots},
      {"background_yield_reason", optional_text(w.background_yield_reason)},
      {"engine_slot_reading", engine},
      {"foreground_turns_local", w.foreground_turns_local},
      {"foreground_turns_provider", w.foreground_turns_provider},
      {"frontdesk_age_ms",
       w.frontdesk_last_ms == 0 ? json(nullptr) : json(age_ms(now_ms, w.frontdesk_last_ms))},
      {"frontdesk_last_ms", w.frontdesk_last_ms},
      {"frontdesk_priority", true},
      {"frontdesk_turns", w.frontdesk_turns},
      {"local_engine_slots", w.local_engine_slots},
      {"note",
       "A person's turn holds a real slot on a named lane; background work is admitted against the engine's "
       "own "
       "capacity and told why when it is not."},
      {"ok", true},
      {"operator_foreground_active", w.operator_foreground_active},
      {"priority_order", json::array({"frontdesk", "short_visible", "operator", "specialist", "background"})},
      {"turns_awaiting_first_token", w.turns_awaiting_first_token},
  };
}

json lane_records_json(const HealthReadings& r) {
  json lanes = json::array();
  const uint64_t now = r.now_ms > 0 ? static_cast<uint64_t>(r.now_ms) : 0;
  for (const auto& rec : r.lane_records)
    lanes.push_back(lanes::lane_readiness_json_of(rec, rec.port, now, r.lane_ready_ttl_ms, r.app_start_ms));
  return lanes;
}

}  // namespace

HealthReadings gather_health_readings(const HealthDeps& deps, const RequestContext& ctx) {
  HealthReadings r;
  r.pid = static_cast<int64_t>(::getpid());
  const auto up = std::chrono::steady_clock::now() - deps.started;
  r.uptime_secs = up.count() > 0
                      ? static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(up).count())
                      : 0;
  r.now_ms = unix_millis(std::chrono::system_clock::now());
  // The mesh's preferred public endpoint stays "".

  r.database_ephemeral = server::read_database_ephemeral_state();
  r.database_in_memory = deps.database && deps.database->is_in_memory();
  if (r.database_ephemeral) {
    std::error_code ec;
    r.database_file_exists = std::filesystem::exists(r.database_ephemeral->path, ec);
  }

  r.snapshot = unprobed_lane_runtime_snapshot(deps.lanes.main_lane_port, deps.lanes.operator_lane_port);
  if (deps.database) {
    r.active_model = db::get_setting(*deps.database, &ctx, kOwnerAccountId, "active_model").value_or("");
    auto op = db::get_setting(*deps.database, &ctx, kOwnerAccountId, "operator_model");
    r.operator_model_stored = op && !text::trim(*op).empty();
    r.operator_model = r.operator_model_stored ? *op : r.active_model;
  }
  r.chat_runtime = models::resolve_model_runtime(r.active_model, deps.lanes.main_lane_port, false,
                                                 deps.lanes.main_lane_port);
  r.operator_runtime = models::resolve_model_runtime(r.operator_model, deps.lanes.operator_lane_port, false,
                                                     deps.lanes.main_lane_port);

  r.lane_ready_ttl_ms = lanes::lane_ready_ttl_ms();
  const lanes::LaneReadinessMap& readiness = deps.readiness;
  for (uint16_t port : readiness.ports()) {
    auto rec = readiness.lookup(port);
    if (rec) r.lane_records.push_back(*rec);
  }
  if (deps.start_time_ms > 0) r.app_start_ms = static_cast<uint64_t>(deps.start_time_ms);
  r.preamble_warm = deps.preamble_warm.load();
  r.preamble_warm_attempt_finished = deps.preamble_warm_finished.load();
  if (deps.turn_counters) {
    const TurnCounters c = deps.turn_counters();
    r.work.frontdesk_turns = c.frontdesk_turns;
    r.work.frontdesk_last_ms = c.frontdesk_last_ms;
    r.work.foreground_turns_local = c.foreground_turns_local;
    r.work.foreground_turns_provider = c.foreground_turns_provider;
    r.work.turns_awaiting_first_token = c.turns_awaiting_first_token;
    if (c.background) {
      r.work.background_active = c.background->active;
      r.work.background_admitted = c.background->admitted;
      r.work.background_deferred = c.background->deferred;
      r.work.background_slots = c.background->slots;
      r.work.background_available =
          c.background->slots > c.background->active ? c.background->slots - c.background->active : 0;
      r.work.background_yield_reason = c.background->yield_reason;
    }
    r.turns_arrived_ready = c.turns_arrived_ready;
    r.turns_arrived_not_ready = c.turns_arrived_not_ready;
  }
  return r;
}

namespace {

bool reuse_lane_runtimes(LaneRuntimeMemo& memo, HealthReadings& r, const std::string& stored_active,
                         const std::string& stored_operator) {
  std::lock_guard lock(memo.mutex);
  if (!memo.last || memo.last->stored_active_model != stored_active ||
      memo.last->stored_operator_model != stored_operator ||
      std::chrono::steady_clock::now() - memo.last->taken >= kLaneRuntimeMemoTtl)
    return false;
  const LaneRuntimeMemo::Entry& e = *memo.last;
  r.snapshot = e.snapshot;
  r.active_model = e.active_model;
  r.operator_model = e.operator_model;
  r.chat_runtime = e.chat_runtime;
  r.operator_runtime = e.operator_runtime;
  r.chat_loaded_model = e.chat_loaded_model;
  r.operator_loaded_model = e.operator_loaded_model;
  return true;
}

void remember_lane_runtimes(LaneRuntimeMemo& memo, const HealthReadings& r, std::string stored_active,
                            std::string stored_operator, std::chrono::steady_clock::time_point taken) {
  std::lock_guard lock(memo.mutex);
  memo.last = LaneRuntimeMemo::Entry{.taken = taken,
                                     .stored_active_model = std::move(stored_active),
                                     .stored_operator_model = std::move(stored_operator),
                                     .snapshot = r.snapshot,
                                     .active_model = r.active_model,
                                     .operator_model = r.operator_model,
                                     .chat_runtime = r.chat_runtime,
                                     .operator_runtime = r.operator_runtime,
                                     .chat_loaded_model = r.chat_loaded_model,
                                     .operator_loaded_model = r.operator_loaded_model};
}

}  // namespace

boost::asio::awaitable<void> read_lane_runtimes(const HealthDeps& deps, HealthReadings& r) {
  // The stored settings as gather_health_readings read them key the memo: a changed model setting
  // is seen by the very next report.
  const std::string stored_active = r.active_model;
  const std::string stored_operator = r.operator_model_stored ? r.operator_model : std::string();
  if (deps.lane_runtime_memo &&
      reuse_lane_runtimes(*deps.lane_runtime_memo, r, stored_active, stored_operator))
    co_return;
  // Stamped before the reads, so a slow read is not reused for longer than the memo's time.
  const auto taken = std::chrono::steady_clock::now();
  if (deps.resolve_active_model) {
    r.active_model = co_await deps.resolve_active_model();
    // The operator's model follows the chat model unless one of its own is stored.
    if (!r.operator_model_stored) r.operator_model = r.active_model;
  }
  r.snapshot = co_await models::lane_runtime_snapshot(deps.lanes);
  r.chat_runtime = models::resolve_model_runtime(r.active_model, deps.lanes.main_lane_port,
                                                 r.snapshot.main_lane_healthy, deps.lanes.main_lane_port);
  r.operator_runtime =
      models::resolve_model_runtime(r.operator_model, deps.lanes.operator_lane_port,
                                    r.snapshot.operator_lane_healthy, deps.lanes.main_lane_port);
  // Loaded models are read from a llama-server lane only when it answers.
  if (r.chat_runtime.backend == "llama-server" && r.chat_runtime.healthy)
    r.chat_loaded_model =
        co_await models::lane_loaded_model(deps.lanes, *deps.lanes.http_client, r.chat_runtime.port);
  if (r.operator_runtime.backend == "llama-server" &&
      (r.operator_runtime.healthy || r.snapshot.operator_port_in_use != deps.lanes.operator_lane_port))
    r.operator_loaded_model = co_await models::lane_loaded_model(deps.lanes, *deps.lanes.http_client,
                                                                 r.snapshot.operator_port_in_use);
  if (deps.lane_runtime_memo)
    remember_lane_runtimes(*deps.lane_runtime_memo, r, stored_active, stored_operator, taken);
}

json build_health_report(const HealthDeps& deps, const HealthReadings& r) {
  const models::ModelRuntime& chat = r.chat_runtime;
  const models::ModelRuntime& op = r.operator_runtime;
  const bool using_fallback =
      op.backend == "llama-server" && r.snapshot.operator_port_in_use != deps.lanes.operator_lane_port;

  const uint64_t arrived = r.turns_arrived_ready + r.turns_arrived_not_ready;
  json coverage = nullptr;
  if (arrived > 0) coverage = static_cast<double>(r.turns_arrived_ready) / static_cast<double>(arrived);

  return json{
      {"database", database_json(r)},
      {"device_id", deps.device_id},
      {"device_name", deps.device_name},
      {"engine_warming",
       chat.healthy && !r.preamble_warm_attempt_finished && r.uptime_secs < kEngineWarmingWindowSecs},
      {"lane_readiness",
       {{"lanes", lane_records_json(r)},
        {"ready_state_coverage", coverage},
        {"ready_ttl_secs", r.lane_ready_ttl_ms / 1000},
        {"turns_arrived_not_ready", r.turns_arrived_not_ready},
        {"turns_arrived_ready", r.turns_arrived_ready}}},
      {"llama_port", deps.lanes.main_lane_port},
      {"mesh_collaborator",
       {{"available_models", json::array()},
        {"connected_peers", 0},
        {"mesh_connected", false},
        {"total_shared_vram_mb", 0}}},
      {"ok", true},
      {"operator_llama_port", deps.lanes.operator_lane_port},
      {"pid", r.pid},
      {"preamble_warm", r.preamble_warm},
      {"public_endpoint", r.public_endpoint},
      {"runtime",
       {{"chat",
         {{"backend", chat.backend},
          {"configured_model", configured_model(r.chat_loaded_model, r.active_model)},
          {"configured_port", deps.lanes.main_lane_port},
          {"effective_port", chat.port},
          {"healthy", chat.healthy},
          {"loaded", chat.loaded},
          {"model", r.chat_loaded_model.value_or(r.active_model)}}},
        {"operator",
         {{"backend", op.backend},
          {"configured_healthy", op.healthy},
          {"configured_model", configured_model(r.operator_loaded_model, r.operator_model)},
          {"configured_port", deps.lanes.operator_lane_port},
          {"effective_port", op.port},
          {"fallback_port", using_fallback ? json(r.snapshot.operator_port_in_use) : json(nullptr)},
          {"loaded", op.loaded},
          {"model", r.operator_loaded_model.value_or(r.operator_model)},
          {"using_fallback", using_fallback}}}}},
      {"server_port", deps.port},
      {"status", "healthy"},
      {"uptime_secs", r.uptime_secs},
      {"version", kHealthVersion},
      {"work_admission", work_admission_json(r.work, r.now_ms)},
  };
}

}  // namespace sivo::api::health
