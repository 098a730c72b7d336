#include "api/health/health_report.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "api/models/off_io.h"
#include "core/json.h"
#include "core/json_text.h"
#include "core/text.h"
#include "core/time.h"
#include "db/database.h"
#include "db/settings_store.h"
#include "lanes/lane_readiness.h"

namespace sivo::api::health {
namespace {

// What the lane snapshot says when no lane answers its probe: the operator's model is served on
// its own port only when that is the main lane's port, else the main lane stands in.
models::LaneRuntimeSnapshot unprobed_lane_runtime_snapshot(uint16_t llama_port,
                                                           uint16_t operator_llama_port) {
  models::LaneRuntimeSnapshot s;
  s.operator_port_in_use = operator_llama_port == llama_port ? operator_llama_port : llama_port;
  return s;
}

void write_database(JsonText& out, const HealthReadings& r) {
  out.begin_object().key("ephemeral");
  if (!r.database_ephemeral && !r.database_in_memory) {
    out.boolean(false).end_object();
    return;
  }
  const server::DatabaseEphemeralState record =
      r.database_ephemeral.value_or(server::DatabaseEphemeralState{});
  out.boolean(true)
      .key("file_exists")
      .boolean(r.database_ephemeral ? r.database_file_exists : false)
      .key("path")
      .string(record.path)
      .key("reason")
      .string(record.reason)
      .key("repair")
      .string("/api/database/retry-open")
      .key("writes")
      .string("database_ephemeral")
      .end_object();
}

void write_optional_text(JsonText& out, const std::optional<std::string>& v) {
  if (v)
    out.string(*v);
  else
    out.null();
}

// The configured name is shown only beside a loaded model that differs from it.
void write_configured_model(JsonText& out, const std::optional<std::string>& loaded,
                            const std::string& configured) {
  if (loaded && *loaded != configured)
    out.string(configured);
  else
    out.null();
}

uint64_t age_ms(int64_t now_ms, int64_t then_ms) {
  return now_ms > then_ms ? static_cast<uint64_t>(now_ms - then_ms) : 0;
}

void write_work_admission(JsonText& out, const WorkAdmissionReadings& w, int64_t now_ms) {
  out.begin_object()
      .key("architecture")
      .string("sivo_frontdesk_operator_specialists")
      .key("background_active")
      .number(w.background_active)
      .key("background_admitted")
      .number(w.background_admitted)
      .key("background_available")
      .number(w.background_available)
      .key("background_deferred")
      .number(w.background_deferred)
      .key("background_slots")
      .number(w.background_slots)
      .key("background_yield_reason");
  write_optional_text(out, w.background_yield_reason);
  out.key("engine_slot_reading");
  if (w.engine_slot_reading) {
    const auto& e = *w.engine_slot_reading;
    out.begin_object()
        .key("busy_slots")
        .number(e.busy_slots)
        .key("port")
        .number(e.port)
        .key("read_ms_ago")
        .number(age_ms(now_ms, e.read_at_ms))
        .key("total_slots")
        .number(e.total_slots)
        .end_object();
  } else {
    out.null();
  }
  out.key("foreground_turns_local")
      .number(w.foreground_turns_local)
      .key("foreground_turns_provider")
      .number(w.foreground_turns_provider)
      .key("frontdesk_age_ms");
  if (w.frontdesk_last_ms == 0)
    out.null();
  else
    out.number(age_ms(now_ms, w.frontdesk_last_ms));
  out.key("frontdesk_last_ms")
      .number(w.frontdesk_last_ms)
      .key("frontdesk_priority")
      .boolean(true)
      .key("frontdesk_turns")
      .number(w.frontdesk_turns)
      .key("local_engine_slots")
      .number(w.local_engine_slots)
      .key("note")
      .string(
          "A person's turn holds a real slot on a named lane; background work is admitted against the "
          "engine's own capacity and told why when it is not.")
      .key("ok")
      .boolean(true)
      .key("operator_foreground_active")
      .number(w.operator_foreground_active)
      .key("priority_order")
      .begin_array();
  for (const char* name : {"frontdesk", "short_visible", "operator", "specialist", "background"})
    out.string(name);
  out.end_array().key("turns_awaiting_first_token").number(w.turns_awaiting_first_token).end_object();
}

void write_lane_records(JsonText& out, const HealthReadings& r) {
  out.begin_array();
  const uint64_t now = r.now_ms > 0 ? static_cast<uint64_t>(r.now_ms) : 0;
  for (const auto& rec : r.lane_records)
    out.raw(
        dump_json(lanes::lane_readiness_json_of(rec, rec.port, now, r.lane_ready_ttl_ms, r.app_start_ms)));
  out.end_array();
}

// The stored settings as the report reads them, from the cache alone; nothing when the cache does
// not hold one of them.
std::optional<StoredModelSettings> kept_model_settings(db::Database& db, const RequestContext& ctx) {
  auto active = db::find_kept_setting(db, &ctx, kOwnerAccountId, "active_model");
  if (!active) return std::nullopt;
  auto op = db::find_kept_setting(db, &ctx, kOwnerAccountId, "operator_model");
  if (!op) return std::nullopt;
  return StoredModelSettings{.active_model = active->value_or(""), .operator_model = std::move(*op)};
}

StoredModelSettings stored_model_settings(db::Database& db, const RequestContext& ctx) {
  return {.active_model = db::get_setting(db, &ctx, kOwnerAccountId, "active_model").value_or(""),
          .operator_model = db::get_setting(db, &ctx, kOwnerAccountId, "operator_model")};
}

}  // namespace

boost::asio::awaitable<StoredModelSettings> read_stored_model_settings(const HealthDeps& deps,
                                                                       const RequestContext& ctx) {
  if (!deps.database) co_return StoredModelSettings{};
  if (auto kept = kept_model_settings(*deps.database, ctx)) co_return std::move(*kept);
  db::Database& db = *deps.database;
  const RequestContext context = ctx;
  auto read = [&db, context] { return stored_model_settings(db, context); };
  StoredModelSettings unread;
  StoredModelSettings stored = co_await models::off_io(deps.lanes.blocking_pool, read, unread);
  co_return stored;
}

HealthReadings gather_health_readings(const HealthDeps& deps, const StoredModelSettings& stored) {
  HealthReadings r;
  // The node's process id, asked once: the system call per report cost more than the rest of the
  // identity readings together, and the serving process never changes its id.
  static const int64_t pid = static_cast<int64_t>(::getpid());
  r.pid = pid;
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
  r.active_model = stored.active_model;
  const auto& op = stored.operator_model;
  r.operator_model_stored = op && !text::trim(*op).empty();
  r.operator_model = r.operator_model_stored ? *op : r.active_model;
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

std::string build_health_report(const HealthDeps& deps, const HealthReadings& r) {
  const models::ModelRuntime& chat = r.chat_runtime;
  const models::ModelRuntime& op = r.operator_runtime;
  const bool using_fallback =
      op.backend == "llama-server" && r.snapshot.operator_port_in_use != deps.lanes.operator_lane_port;
  const uint64_t arrived = r.turns_arrived_ready + r.turns_arrived_not_ready;

  JsonText out(3072);
  out.begin_object().key("database");
  write_database(out, r);
  out.key("device_id")
      .string(deps.device_id)
      .key("device_name")
      .string(deps.device_name)
      .key("engine_warming")
      .boolean(chat.healthy && !r.preamble_warm_attempt_finished && r.uptime_secs < kEngineWarmingWindowSecs)
      .key("lane_readiness")
      .begin_object()
      .key("lanes");
  write_lane_records(out, r);
  out.key("ready_state_coverage");
  if (arrived > 0)
    out.number(static_cast<double>(r.turns_arrived_ready) / static_cast<double>(arrived));
  else
    out.null();
  out.key("ready_ttl_secs")
      .number(r.lane_ready_ttl_ms / 1000)
      .key("turns_arrived_not_ready")
      .number(r.turns_arrived_not_ready)
      .key("turns_arrived_ready")
      .number(r.turns_arrived_ready)
      .end_object()
      .key("llama_port")
      .number(deps.lanes.main_lane_port)
      .key("mesh_collaborator")
      .begin_object()
      .key("available_models")
      .begin_array()
      .end_array()
      .key("connected_peers")
      .number(0)
      .key("mesh_connected")
      .boolean(false)
      .key("total_shared_vram_mb")
      .number(0)
      .end_object()
      .key("ok")
      .boolean(true)
      .key("operator_llama_port")
      .number(deps.lanes.operator_lane_port)
      .key("pid")
      .number(r.pid)
      .key("preamble_warm")
      .boolean(r.preamble_warm)
      .key("public_endpoint")
      .string(r.public_endpoint)
      .key("runtime")
      .begin_object()
      .key("chat")
      .begin_object()
      .key("backend")
      .string(chat.backend)
      .key("configured_model");
  write_configured_model(out, r.chat_loaded_model, r.active_model);
  out.key("configured_port")
      .number(deps.lanes.main_lane_port)
      .key("effective_port")
      .number(chat.port)
      .key("healthy")
      .boolean(chat.healthy)
      .key("loaded")
      .boolean(chat.loaded)
      .key("model")
      .string(r.chat_loaded_model ? *r.chat_loaded_model : r.active_model)
      .end_object()
      .key("operator")
      .begin_object()
      .key("backend")
      .string(op.backend)
      .key("configured_healthy")
      .boolean(op.healthy)
      .key("configured_model");
  write_configured_model(out, r.operator_loaded_model, r.operator_model);
  out.key("configured_port")
      .number(deps.lanes.operator_lane_port)
      .key("effective_port")
      .number(op.port)
      .key("fallback_port");
  if (using_fallback)
    out.number(r.snapshot.operator_port_in_use);
  else
    out.null();
  out.key("loaded")
      .boolean(op.loaded)
      .key("model")
      .string(r.operator_loaded_model ? *r.operator_loaded_model : r.operator_model)
      .key("using_fallback")
      .boolean(using_fallback)
      .end_object()
      .end_object()
      .key("server_port")
      .number(deps.port)
      .key("status")
      .string("healthy")
      .key("uptime_secs")
      .number(r.uptime_secs)
      .key("version")
      .string(kHealthVersion)
      .key("work_admission");
  write_work_admission(out, r.work, r.now_ms);
  out.end_object();
  return out.take();
}

}  // namespace sivo::api::health
