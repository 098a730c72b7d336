#include "api/health/health_report.h"

#include <unistd.h>

#include <charconv>
#include <chrono>
#include <concepts>
#include <cstring>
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

// The report is written as runs of constant text (keys, punctuation and the fixed members, each
// run joined ahead of time) between the values read for the request: a health poller asks many
// times a second, and the constant runs are most of the text. Keys stay in ascending byte order,
// so the text is what dump_json writes for the same document. The text is written straight into
// the answer's buffer: a constant run's length is known where it is written, so its copy is a few
// moves of fixed size instead of a call to append it.
class ReportText {
 public:
  explicit ReportText(size_t reserve_bytes) { grow(reserve_bytes); }
  template <size_t N>
  [[gnu::always_inline]] ReportText& lit(const char (&constant)[N]) {
    put(constant, N - 1);
    return *this;
  }
  ReportText& lit(std::string_view text) {
    put(text.data(), text.size());
    return *this;
  }
  ReportText& str(std::string_view value) {
    if (json_plain_ascii(value)) {
      char* at = room(value.size() + 2);
      *at = '"';
      std::memcpy(at + 1, value.data(), value.size());
      at[value.size() + 1] = '"';
      used_ += value.size() + 2;
      return *this;
    }
    std::string escaped;
    append_json_string(escaped, value);
    return lit(escaped);
  }
  ReportText& boolean(bool value) { return value ? lit("true") : lit("false"); }
  ReportText& null() { return lit("null"); }
  template <std::integral T>
  requires(!std::same_as<T, bool>) ReportText& num(T value) {
    char* at = room(24);
    used_ = static_cast<size_t>(std::to_chars(at, at + 24, value).ptr - out_.data());
    return *this;
  }
  ReportText& opt_str(const std::optional<std::string>& value) { return value ? str(*value) : null(); }
  std::string take() {
    out_.resize(used_);
    return std::move(out_);
  }

 private:
  // The buffer's bytes past `used_` are not yet written: it grows without filling them. The writes
  // are inlined into the report's code, so that each constant run's copy has its length fixed.
  [[gnu::noinline]] void grow(size_t size) {
    out_.resize_and_overwrite(size, [](char*, size_t n) { return n; });
  }
  [[gnu::always_inline]] char* room(size_t bytes) {
    if (out_.size() - used_ < bytes) grow(std::max(out_.size() * 2, used_ + bytes));
    return out_.data() + used_;
  }
  [[gnu::always_inline]] void put(const char* bytes, size_t size) {
    std::memcpy(room(size), bytes, size);
    used_ += size;
  }

  std::string out_;
  size_t used_ = 0;
};

void write_database(ReportText& out, const HealthReadings& r) {
  if (!r.database_ephemeral && !r.database_in_memory) {
    out.lit(R"({"ephemeral":false})");
    return;
  }
  const server::DatabaseEphemeralState record =
      r.database_ephemeral.value_or(server::DatabaseEphemeralState{});
  out.lit(R"({"ephemeral":true,"file_exists":)")
      .boolean(r.database_ephemeral ? r.database_file_exists : false)
      .lit(R"(,"path":)")
      .str(record.path)
      .lit(R"(,"reason":)")
      .str(record.reason)
      .lit(R"(,"repair":"/api/database/retry-open","writes":"database_ephemeral"})");
}

// The configured name is shown only beside a loaded model that differs from it.
void write_configured_model(ReportText& out, const std::optional<std::string>& loaded,
                            const std::string& configured) {
  if (loaded && *loaded != configured)
    out.str(configured);
  else
    out.null();
}

uint64_t age_ms(int64_t now_ms, int64_t then_ms) {
  return now_ms > then_ms ? static_cast<uint64_t>(now_ms - then_ms) : 0;
}

void write_work_admission(ReportText& out, const WorkAdmissionReadings& w, int64_t now_ms) {
  out.lit(R"({"architecture":"sivo_frontdesk_operator_specialists","background_active":)")
      .num(w.background_active)
      .lit(R"(,"background_admitted":)")
      .num(w.background_admitted)
      .lit(R"(,"background_available":)")
      .num(w.background_available)
      .lit(R"(,"background_deferred":)")
      .num(w.background_deferred)
      .lit(R"(,"background_slots":)")
      .num(w.background_slots)
      .lit(R"(,"background_yield_reason":)")
      .opt_str(w.background_yield_reason)
      .lit(R"(,"engine_slot_reading":)");
  if (w.engine_slot_reading) {
    const auto& e = *w.engine_slot_reading;
    out.lit(R"({"busy_slots":)")
        .num(e.busy_slots)
        .lit(R"(,"port":)")
        .num(e.port)
        .lit(R"(,"read_ms_ago":)")
        .num(age_ms(now_ms, e.read_at_ms))
        .lit(R"(,"total_slots":)")
        .num(e.total_slots)
        .lit("}");
  } else {
    out.null();
  }
  out.lit(R"(,"foreground_turns_local":)")
      .num(w.foreground_turns_local)
      .lit(R"(,"foreground_turns_provider":)")
      .num(w.foreground_turns_provider)
      .lit(R"(,"frontdesk_age_ms":)");
  if (w.frontdesk_last_ms == 0)
    out.null();
  else
    out.num(age_ms(now_ms, w.frontdesk_last_ms));
  out.lit(R"(,"frontdesk_last_ms":)")
      .num(w.frontdesk_last_ms)
      .lit(R"(,"frontdesk_priority":true,"frontdesk_turns":)")
      .num(w.frontdesk_turns)
      .lit(R"(,"local_engine_slots":)")
      .num(w.local_engine_slots)
      .lit(R"(,"note":"A person's turn holds a real slot on a named lane; background work is admitted )"
           R"(against the engine's own capacity and told why when it is not.","ok":true,)"
           R"("operator_foreground_active":)")
      .num(w.operator_foreground_active)
      .lit(R"(,"priority_order":["frontdesk","short_visible","operator","specialist","background"],)"
           R"("turns_awaiting_first_token":)")
      .num(w.turns_awaiting_first_token)
      .lit("}");
}

void write_lane_records(ReportText& out, const HealthReadings& r) {
  out.lit("[");
  const uint64_t now = r.now_ms > 0 ? static_cast<uint64_t>(r.now_ms) : 0;
  bool first = true;
  for (const auto& rec : r.lane_records) {
    if (!first) out.lit(",");
    first = false;
    out.lit(
        dump_json(lanes::lane_readiness_json_of(rec, rec.port, now, r.lane_ready_ttl_ms, r.app_start_ms)));
  }
  out.lit("]");
}

// The stored settings as the report reads them, from the cache alone; nothing when the cache does
// not hold one of them. Each io thread keeps a copy of what it last found, used while the cache's
// stamp stays: the health report is asked many times a second from every io thread, and the
// cache's lock, shared by them all, cost more than the rest of the look-up.
std::optional<StoredModelSettings> kept_model_settings(db::Database& db, const RequestContext& ctx) {
  struct ThreadCopy {
    uint64_t stamp = 0;
    int64_t account_id = 0;
    StoredModelSettings settings;
  };
  thread_local ThreadCopy copy;
  const int64_t account_id = resolve_account_id(kOwnerAccountId, &ctx);
  // Read before the look-up, so that a copy never outlives a write that the look-up missed.
  const uint64_t stamp = db.settings_cache().stamp();
  if (copy.stamp == stamp && copy.account_id == account_id) return copy.settings;
  auto active = db::find_kept_setting(db, &ctx, kOwnerAccountId, "active_model");
  if (!active) return std::nullopt;
  auto op = db::find_kept_setting(db, &ctx, kOwnerAccountId, "operator_model");
  if (!op) return std::nullopt;
  StoredModelSettings found{.active_model = active->value_or(""), .operator_model = std::move(*op)};
  copy = ThreadCopy{.stamp = stamp, .account_id = account_id, .settings = found};
  return found;
}

StoredModelSettings stored_model_settings(db::Database& db, const RequestContext& ctx) {
  return {.active_model = db::get_setting(db, &ctx, kOwnerAccountId, "active_model").value_or(""),
          .operator_model = db::get_setting(db, &ctx, kOwnerAccountId, "operator_model")};
}

}  // namespace

std::optional<StoredModelSettings> kept_stored_model_settings(const HealthDeps& deps,
                                                              const RequestContext& ctx) {
  if (!deps.database) return StoredModelSettings{};
  return kept_model_settings(*deps.database, ctx);
}

boost::asio::awaitable<StoredModelSettings> read_stored_model_settings(const HealthDeps& deps,
                                                                       const RequestContext& ctx) {
  if (auto kept = kept_stored_model_settings(deps, ctx)) co_return std::move(*kept);
  db::Database& db = *deps.database;
  const RequestContext context = ctx;
  auto read = [&db, context] { return stored_model_settings(db, context); };
  StoredModelSettings unread;
  StoredModelSettings stored = co_await models::off_io(deps.lanes.blocking_pool, read, unread);
  co_return stored;
}

HealthReadings gather_health_readings(const HealthDeps& deps, const StoredModelSettings& stored,
                                      bool resolve_unprobed_lanes) {
  HealthReadings r;
  // The node's process id, asked once: the system call per report cost more than the rest of the
  // identity readings together, and the serving process never changes its id.
  static const int64_t pid = static_cast<int64_t>(::getpid());
  r.pid = pid;
  // `started` is the state's own start, read on the steady clock itself; the uptime is read on
  // that same clock, so a test's manual clock cannot make it negative.
  const auto up = std::chrono::steady_clock::now() - deps.started;
  r.uptime_secs = up.count() > 0
                      ? static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(up).count())
                      : 0;
  r.now_ms = unix_millis(deps.lanes.clock->system_now());
  if (deps.preferred_endpoint) r.public_endpoint = deps.preferred_endpoint();

  r.database_ephemeral = server::read_database_ephemeral_state();
  r.database_in_memory = deps.database && deps.database->is_in_memory();
  if (r.database_ephemeral) {
    std::error_code ec;
    r.database_file_exists = std::filesystem::exists(r.database_ephemeral->path, ec);
  }

  r.active_model = stored.active_model;
  const auto& op = stored.operator_model;
  r.operator_model_stored = op && !text::trim(*op).empty();
  r.operator_model = r.operator_model_stored ? *op : r.active_model;
  if (resolve_unprobed_lanes) {
    r.snapshot = unprobed_lane_runtime_snapshot(deps.lanes.main_lane_port, deps.lanes.operator_lane_port);
    r.chat_runtime = models::resolve_model_runtime(r.active_model, deps.lanes.main_lane_port, false,
                                                   deps.lanes.main_lane_port);
    r.operator_runtime = models::resolve_model_runtime(r.operator_model, deps.lanes.operator_lane_port,
                                                       false, deps.lanes.main_lane_port);
  }

  r.lane_ready_ttl_ms = deps.lane_ready_ttl_ms;
  const lanes::LaneReadinessMap& readiness = deps.readiness;
  r.lane_records = readiness.records();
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
                         const std::string& stored_operator, std::chrono::steady_clock::time_point now) {
  // This thread's copy of the memo's latest entry, refreshed under the memo's lock only when a
  // newer one was remembered.
  struct ThreadCopy {
    uint64_t generation = 0;
    std::optional<LaneRuntimeMemo::Entry> entry;
  };
  thread_local ThreadCopy copy;
  const uint64_t latest = memo.generation.load(std::memory_order_acquire);
  if (latest == 0) return false;
  if (copy.generation != latest) {
    std::lock_guard lock(memo.mutex);
    copy.entry = memo.last;
    copy.generation = memo.generation.load(std::memory_order_relaxed);
  }
  if (!copy.entry || copy.entry->stored_active_model != stored_active ||
      copy.entry->stored_operator_model != stored_operator || now - copy.entry->taken >= kLaneRuntimeMemoTtl)
    return false;
  const LaneRuntimeMemo::Entry& e = *copy.entry;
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
  static std::atomic<uint64_t> last_generation{0};
  std::lock_guard lock(memo.mutex);
  memo.generation.store(last_generation.fetch_add(1, std::memory_order_relaxed) + 1,
                        std::memory_order_release);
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

bool reuse_recent_lane_runtimes(const HealthDeps& deps, HealthReadings& r) {
  if (!deps.lane_runtime_memo) return false;
  // The stored settings as gather_health_readings read them key the memo: a changed model setting
  // is seen by the very next report.
  const std::string stored_active = r.active_model;
  const std::string stored_operator = r.operator_model_stored ? r.operator_model : std::string();
  return reuse_lane_runtimes(*deps.lane_runtime_memo, r, stored_active, stored_operator,
                             deps.lanes.clock->steady_now());
}

boost::asio::awaitable<void> read_lane_runtimes(const HealthDeps& deps, HealthReadings& r) {
  if (reuse_recent_lane_runtimes(deps, r)) co_return;
  const std::string stored_active = r.active_model;
  const std::string stored_operator = r.operator_model_stored ? r.operator_model : std::string();
  // Stamped before the reads, so a slow read is not reused for longer than the memo's time.
  const auto taken = deps.lanes.clock->steady_now();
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

  ReportText out(3072);
  out.lit(R"({"database":)");
  write_database(out, r);
  out.lit(R"(,"device_id":)")
      .str(deps.device_id)
      .lit(R"(,"device_name":)")
      .str(deps.device_name)
      .lit(R"(,"engine_warming":)")
      .boolean(chat.healthy && !r.preamble_warm_attempt_finished && r.uptime_secs < kEngineWarmingWindowSecs)
      .lit(R"(,"lane_readiness":{"lanes":)");
  write_lane_records(out, r);
  out.lit(R"(,"ready_state_coverage":)");
  if (arrived > 0)
    out.lit(
        dump_json(nlohmann::json(static_cast<double>(r.turns_arrived_ready) / static_cast<double>(arrived))));
  else
    out.null();
  out.lit(R"(,"ready_ttl_secs":)")
      .num(r.lane_ready_ttl_ms / 1000)
      .lit(R"(,"turns_arrived_not_ready":)")
      .num(r.turns_arrived_not_ready)
      .lit(R"(,"turns_arrived_ready":)")
      .num(r.turns_arrived_ready)
      .lit(R"(},"llama_port":)")
      .num(deps.lanes.main_lane_port)
      .lit(R"(,"mesh_collaborator":{"available_models":[],"connected_peers":0,"mesh_connected":false,)"
           R"("total_shared_vram_mb":0},"ok":true,"operator_llama_port":)")
      .num(deps.lanes.operator_lane_port)
      .lit(R"(,"pid":)")
      .num(r.pid)
      .lit(R"(,"preamble_warm":)")
      .boolean(r.preamble_warm)
      .lit(R"(,"public_endpoint":)")
      .str(r.public_endpoint)
      .lit(R"(,"runtime":{"chat":{"backend":)")
      .str(chat.backend)
      .lit(R"(,"configured_model":)");
  write_configured_model(out, r.chat_loaded_model, r.active_model);
  out.lit(R"(,"configured_port":)")
      .num(deps.lanes.main_lane_port)
      .lit(R"(,"effective_port":)")
      .num(chat.port)
      .lit(R"(,"healthy":)")
      .boolean(chat.healthy)
      .lit(R"(,"loaded":)")
      .boolean(chat.loaded)
      .lit(R"(,"model":)")
      .str(r.chat_loaded_model ? *r.chat_loaded_model : r.active_model)
      .lit(R"(},"operator":{"backend":)")
      .str(op.backend)
      .lit(R"(,"configured_healthy":)")
      .boolean(op.healthy)
      .lit(R"(,"configured_model":)");
  write_configured_model(out, r.operator_loaded_model, r.operator_model);
  out.lit(R"(,"configured_port":)")
      .num(deps.lanes.operator_lane_port)
      .lit(R"(,"effective_port":)")
      .num(op.port)
      .lit(R"(,"fallback_port":)");
  if (using_fallback)
    out.num(r.snapshot.operator_port_in_use);
  else
    out.null();
  out.lit(R"(,"loaded":)")
      .boolean(op.loaded)
      .lit(R"(,"model":)")
      .str(r.operator_loaded_model ? *r.operator_loaded_model : r.operator_model)
      .lit(R"(,"using_fallback":)")
      .boolean(using_fallback)
      .lit(R"(}},"server_port":)")
      .num(deps.port)
      .lit(R"(,"status":"healthy","uptime_secs":)")
      .num(r.uptime_secs)
      .lit(R"(,"version":)")
      .str(kHealthVersion)
      .lit(R"(,"work_admission":)");
  write_work_admission(out, r.work, r.now_ms);
  out.lit("}");
  return out.take();
}

}  // namespace sivo::api::health
