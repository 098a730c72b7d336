#include "api/health/health_report.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "api/family_deps.h"
#include "core/io_thread.h"
#include "core/json.h"
#include "core/testing/run_awaitable.h"
#include "db/database.h"
#include "db/settings_store.h"
#include "http/blocking_pool.h"
#include "lanes/lane_runtime_state.h"
#include "mesh/mesh_sync_state.h"
#include "server/app_state.h"

namespace sivo::api::health {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

HealthReadings gather(const HealthDeps& deps) {
  const StoredModelSettings stored =
      sivo::testing::run_awaitable(read_stored_model_settings(deps, RequestContext{}));
  return gather_health_readings(deps, stored);
}

json report_json(const HealthDeps& deps, const HealthReadings& r) {
  return json::parse(build_health_report(deps, r));
}

class HealthReport : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "sivo_api_XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    server::clear_database_ephemeral_state();
  }
  void TearDown() override {
    server::clear_database_ephemeral_state();
    fs::remove_all(dir_);
  }
  std::shared_ptr<server::AppState> state_with(std::shared_ptr<db::Database> db, uint16_t main_port = 18080,
                                               uint16_t op_port = 18080) {
    server::AppStateInit init;
    init.device_id = "dev-9";
    init.device_name = "Health Box";
    init.database = std::move(db);
    init.lanes = std::make_shared<lanes::LaneRuntimeState>(
        lanes::LanePorts{.main = main_port, .operator_lane = op_port});
    init.port = 18000;
    return std::make_shared<server::AppState>(std::move(init));
  }
  std::shared_ptr<db::Database> file_db() { return *db::Database::open((dir_ / "sivora.db").string()); }

  fs::path dir_;
};

// Every key of the report with its JSON type.
TEST_F(HealthReport, EveryKeyWithItsType) {
  auto state = state_with(file_db());
  const json report = report_json(health_deps(*state), gather(health_deps(*state)));
  using T = json::value_t;
  struct Key {
    const char* pointer;
    T type;
  };
  const Key keys[] = {
      {"/database", T::object},
      {"/database/ephemeral", T::boolean},
      {"/device_id", T::string},
      {"/device_name", T::string},
      {"/engine_warming", T::boolean},
      {"/lane_readiness", T::object},
      {"/lane_readiness/lanes", T::array},
      {"/lane_readiness/ready_state_coverage", T::null},
      {"/lane_readiness/ready_ttl_secs", T::number_unsigned},
      {"/lane_readiness/turns_arrived_not_ready", T::number_unsigned},
      {"/lane_readiness/turns_arrived_ready", T::number_unsigned},
      {"/llama_port", T::number_unsigned},
      {"/mesh_collaborator/available_models", T::array},
      {"/mesh_collaborator/connected_peers", T::number_unsigned},
      {"/mesh_collaborator/mesh_connected", T::boolean},
      {"/mesh_collaborator/total_shared_vram_mb", T::number_unsigned},
      {"/ok", T::boolean},
      {"/operator_llama_port", T::number_unsigned},
      {"/pid", T::number_unsigned},
      {"/preamble_warm", T::boolean},
      {"/public_endpoint", T::string},
      {"/runtime/chat/backend", T::string},
      {"/runtime/chat/configured_model", T::null},
      {"/runtime/chat/configured_port", T::number_unsigned},
      {"/runtime/chat/effective_port", T::number_unsigned},
      {"/runtime/chat/healthy", T::boolean},
      {"/runtime/chat/loaded", T::boolean},
      {"/runtime/chat/model", T::string},
      {"/runtime/operator/backend", T::string},
      {"/runtime/operator/configured_healthy", T::boolean},
      {"/runtime/operator/configured_model", T::null},
      {"/runtime/operator/configured_port", T::number_unsigned},
      {"/runtime/operator/effective_port", T::number_unsigned},
      {"/runtime/operator/fallback_port", T::null},
      {"/runtime/operator/loaded", T::boolean},
      {"/runtime/operator/model", T::string},
      {"/runtime/operator/using_fallback", T::boolean},
      {"/server_port", T::number_unsigned},
      {"/status", T::string},
      {"/uptime_secs", T::number_unsigned},
      {"/version", T::string},
      {"/work_admission/architecture", T::string},
      {"/work_admission/background_active", T::number_unsigned},
      {"/work_admission/background_admitted", T::number_unsigned},
      {"/work_admission/background_available", T::number_unsigned},
      {"/work_admission/background_deferred", T::number_unsigned},
      {"/work_admission/background_slots", T::number_unsigned},
      {"/work_admission/background_yield_reason", T::null},
      {"/work_admission/engine_slot_reading", T::null},
      {"/work_admission/foreground_turns_local", T::number_unsigned},
      {"/work_admission/foreground_turns_provider", T::number_unsigned},
      {"/work_admission/frontdesk_age_ms", T::null},
      {"/work_admission/frontdesk_last_ms", T::number_unsigned},
      {"/work_admission/frontdesk_priority", T::boolean},
      {"/work_admission/frontdesk_turns", T::number_unsigned},
      {"/work_admission/local_engine_slots", T::number_unsigned},
      {"/work_admission/note", T::string},
      {"/work_admission/ok", T::boolean},
      {"/work_admission/operator_foreground_active", T::number_unsigned},
      {"/work_admission/priority_order", T::array},
      {"/work_admission/turns_awaiting_first_token", T::number_unsigned},
  };
  for (const auto& k : keys) {
    const json::json_pointer p(k.pointer);
    ASSERT_TRUE(report.contains(p)) << k.pointer;
    EXPECT_EQ(report.at(p).type(), k.type) << k.pointer << " is " << report.at(p).type_name();
  }
  // The listed keys and no others.
  EXPECT_EQ(report.size(), 18u);
  EXPECT_EQ(report["runtime"]["chat"].size(), 7u);
  EXPECT_EQ(report["runtime"]["operator"].size(), 9u);
  EXPECT_EQ(report["work_admission"].size(), 20u);
  EXPECT_EQ(report["database"], json({{"ephemeral", false}}));
  EXPECT_EQ(report["status"], "healthy");
  EXPECT_EQ(report["version"], "1.3.6");
  EXPECT_EQ(report["device_name"], "Health Box");
  EXPECT_EQ(report["pid"], static_cast<int64_t>(::getpid()));
  EXPECT_EQ(report["lane_readiness"]["ready_ttl_secs"], 600u);
  EXPECT_EQ(report["runtime"]["chat"]["backend"], "llama-server");
  EXPECT_EQ(report["work_admission"]["local_engine_slots"], 1u);
  EXPECT_EQ(report["work_admission"]["priority_order"],
            json({"frontdesk", "short_visible", "operator", "specialist", "background"}));
  EXPECT_EQ(report["mesh_collaborator"], json({{"available_models", json::array()},
                                               {"connected_peers", 0},
                                               {"mesh_connected", false},
                                               {"total_shared_vram_mb", 0}}));
}

// The text is the serialiser's own compact form of the report (keys in ascending byte order,
// texts escaped and invalid UTF-8 replaced as dump_json does), whatever the readings hold.
TEST_F(HealthReport, TextIsTheCompactSortedForm) {
  auto state = state_with(file_db(), 18080, 18090);
  const HealthDeps deps = health_deps(*state);
  HealthReadings base = gather(deps);
  base.now_ms = 2'000'000;
  struct Case {
    const char* name;
    void (*change)(HealthReadings&);
    size_t at_least_bytes = 0;  // a text longer than the writer's first buffer
  };
  const Case cases[] = {
      {"start values", [](HealthReadings&) {}},
      {"an ephemeral database with an odd path",
       [](HealthReadings& r) {
         r.database_ephemeral = server::DatabaseEphemeralState{"disk \"full\"\n",
                                                               "/tmp/a\\b/\xff"
                                                               "db"};
         r.database_file_exists = true;
       }},
      {"an in-memory handle without a record", [](HealthReadings& r) { r.database_in_memory = true; }},
      {"models with quotes, controls and bad UTF-8",
       [](HealthReadings& r) {
         r.active_model = "m\"odel\t\x01.gguf";
         r.operator_model = "op\xc3.gguf";
         r.chat_loaded_model = "grüße.gguf";
         r.operator_loaded_model = "loaded.gguf";
       }},
      {"lanes up",
       [](HealthReadings& r) {
         r.chat_runtime = {.backend = "llama-server", .port = 18080, .healthy = true, .loaded = true};
         r.operator_runtime = {.backend = "llama-server", .port = 18090, .healthy = true, .loaded = true};
         r.snapshot.operator_port_in_use = 18090;
       }},
      {"a fractional coverage",
       [](HealthReadings& r) { r.turns_arrived_ready = 1, r.turns_arrived_not_ready = 2; }},
      {"counters and a slot reading",
       [](HealthReadings& r) {
         r.work.frontdesk_turns = 7;
         r.work.frontdesk_last_ms = 1'999'000;
         r.work.background_yield_reason = "busy \"lane\"";
         r.work.engine_slot_reading = EngineSlotReading{18080, 2, 4, 1'999'990};
       }},
      {"lane records",
       [](HealthReadings& r) {
         r.app_start_ms = 1'000'000;
         r.lane_records.push_back({.ready_at_ms = 1'500'000, .model = "main.gguf", .port = 18080});
         r.lane_records.push_back({.last_loss_at_ms = 1'900'000, .last_loss = "exited", .port = 18090});
       }},
      {"more lane records than the first buffer holds",
       [](HealthReadings& r) {
         r.app_start_ms = 1'000'000;
         for (uint16_t i = 0; i < 40; ++i)
           r.lane_records.push_back({.ready_at_ms = 1'500'000,
                                     .model = std::string(80, 'm') + std::to_string(i) + ".gguf",
                                     .port = static_cast<uint16_t>(18100 + i)});
       },
       8192},
  };
  for (const auto& c : cases) {
    HealthReadings r = base;
    c.change(r);
    const std::string text = build_health_report(deps, r);
    EXPECT_EQ(dump_json(json::parse(text)), text) << c.name;
    EXPECT_GE(text.size(), c.at_least_bytes) << c.name;
  }
}

// On a settings-cache miss the stored model settings are read on the blocking pool, never on the
// io thread that serves the request; once the cache holds them, no pool work is needed at all.
TEST_F(HealthReport, StoredSettingsAreNotReadOnTheIoThread) {
  auto db = file_db();
  auto state = state_with(db);
  ASSERT_TRUE(db::upsert_setting(*db, nullptr, 1, "active_model", "main.gguf"));
  ASSERT_TRUE(db::upsert_setting(*db, nullptr, 1, "operator_model", "op.gguf"));
  http::BlockingPool pool("sivo-test-pool", 1 << 20, 2, http::PanicReporter([](auto, auto) {}));
  const HealthDeps deps = health_deps(*state);
  auto read_on_io_thread = [&] {
    StoredModelSettings stored;
    std::thread io([&] {
      mark_io_thread();
      stored = sivo::testing::run_awaitable(read_stored_model_settings(deps, RequestContext{}));
    });
    io.join();
    return stored;
  };
  struct Case {
    const char* name;
    bool pool;
    bool cached;  // the settings cache holds both keys before the request
    uint64_t io_thread_uses;
  };
  const Case cases[] = {
      {"a miss goes to the pool", true, false, 0},
      {"a hit needs no database", true, true, 0},
      {"a hit needs no database without a pool either", false, true, 0},
      // Without a pool the reads run where they are asked: the count shows it.
      {"a miss without a pool reads inline", false, false, 2},
  };
  for (const auto& c : cases) {
    state->blocking_pool.store(c.pool ? &pool : nullptr);
    db->settings_cache().forget_all();
    if (c.cached) {
      (void)db::get_setting(*db, nullptr, 1, "active_model");
      (void)db::get_setting(*db, nullptr, 1, "operator_model");
    }
    const uint64_t before = db->io_thread_uses();
    const StoredModelSettings stored = read_on_io_thread();
    EXPECT_EQ(stored.active_model, "main.gguf") << c.name;
    EXPECT_EQ(stored.operator_model, "op.gguf") << c.name;
    EXPECT_EQ(db->io_thread_uses() - before, c.io_thread_uses) << c.name;
  }
  state->blocking_pool.store(nullptr);
}

TEST_F(HealthReport, InMemoryDatabase) {
  auto memory = db::Database::open(std::string(db::kInMemoryPath));
  ASSERT_TRUE(memory.has_value());
  const std::string failed = (dir_ / "sivora.db").string();
  std::ofstream(failed) << "not a database";
  server::set_database_ephemeral_state({"file is not a database", failed});
  auto state = state_with(*memory);
  json database = report_json(health_deps(*state), gather(health_deps(*state)))["database"];
  EXPECT_EQ(database, json({{"ephemeral", true},
                            {"file_exists", true},
                            {"path", failed},
                            {"reason", "file is not a database"},
                            {"repair", "/api/database/retry-open"},
                            {"writes", "database_ephemeral"}}));

  // A path that does not exist, and an in-memory handle nobody recorded a reason for.
  server::set_database_ephemeral_state({"gone", (dir_ / "missing.db").string()});
  database = report_json(health_deps(*state), gather(health_deps(*state)))["database"];
  EXPECT_EQ(database["file_exists"], false);
  server::clear_database_ephemeral_state();
  database = report_json(health_deps(*state), gather(health_deps(*state)))["database"];
  EXPECT_EQ(database["ephemeral"], true);
  EXPECT_EQ(database["reason"], "");
}

TEST_F(HealthReport, ModelsComeFromTheSettings) {
  auto db = file_db();
  auto state = state_with(db);
  using Models = std::pair<std::string, std::string>;
  auto models = [&] {
    const json r = report_json(health_deps(*state), gather(health_deps(*state)));
    return Models(r["runtime"]["chat"]["model"], r["runtime"]["operator"]["model"]);
  };
  EXPECT_EQ(models(), Models("", ""));
  ASSERT_TRUE(db::upsert_setting(*db, nullptr, 1, "active_model", "qwen3-8b.gguf"));
  EXPECT_EQ(models(), Models("qwen3-8b.gguf", "qwen3-8b.gguf"));
  ASSERT_TRUE(db::upsert_setting(*db, nullptr, 1, "operator_model", "  "));
  EXPECT_EQ(models().second, "qwen3-8b.gguf");  // blank counts as unset
  ASSERT_TRUE(db::upsert_setting(*db, nullptr, 1, "operator_model", "coder.gguf"));
  EXPECT_EQ(models().second, "coder.gguf");
}

// Each io thread keeps what it last found in the settings cache; a copy never crosses to another
// database, even one opened where the last one was, after the same number of writes.
TEST_F(HealthReport, ADatabaseOpenedAfterAnotherReportsItsOwnSettings) {
  auto models_of = [&](const std::string& file, const std::string& model) {
    auto db = *db::Database::open((dir_ / file).string());
    EXPECT_TRUE(db::upsert_setting(*db, nullptr, 1, "active_model", model));
    EXPECT_TRUE(db::upsert_setting(*db, nullptr, 1, "operator_model", model));
    auto state = state_with(db);
    const HealthDeps deps = health_deps(*state);
    (void)gather(deps);  // the first report fills the cache from the rows
    const json r = report_json(deps, gather(deps));
    return std::pair<std::string, std::string>(r["runtime"]["chat"]["model"],
                                               r["runtime"]["operator"]["model"]);
  };
  for (const auto& [file, model] : {std::pair<std::string, std::string>("a.db", "first.gguf"),
                                    {"b.db", "second.gguf"},
                                    {"a.db", "first.gguf"}}) {
    const auto [chat, op] = models_of(file, model);
    EXPECT_EQ(chat, model) << file;
    EXPECT_EQ(op, model) << file;
  }
}

// A busy poller reuses the last lane runtimes for a moment, but a changed model setting or an
// expired memo reads them afresh.
TEST_F(HealthReport, LaneRuntimesAreReusedBrieflyPerStoredSettings) {
  auto db = file_db();
  auto state = state_with(db, 0, 0);  // no lane port: the snapshot needs no probe
  HealthDeps deps = health_deps(*state);
  int resolutions = 0;
  deps.resolve_active_model = [&resolutions]() -> boost::asio::awaitable<std::string> {
    ++resolutions;
    co_return "resolved-" + std::to_string(resolutions) + ".gguf";
  };
  auto chat_model = [&] {
    HealthReadings r = gather(deps);
    sivo::testing::run_awaitable(read_lane_runtimes(deps, r));
    return report_json(deps, r)["runtime"]["chat"]["model"].get<std::string>();
  };
  EXPECT_EQ(chat_model(), "resolved-1.gguf");
  EXPECT_EQ(chat_model(), "resolved-1.gguf");
  EXPECT_EQ(resolutions, 1);
  ASSERT_TRUE(db::upsert_setting(*db, nullptr, 1, "active_model", "other.gguf"));
  EXPECT_EQ(chat_model(), "resolved-2.gguf");
  ASSERT_TRUE(db::upsert_setting(*db, nullptr, 1, "operator_model", "coder.gguf"));
  EXPECT_EQ(chat_model(), "resolved-3.gguf");
  std::this_thread::sleep_for(kLaneRuntimeMemoTtl + std::chrono::milliseconds(20));
  EXPECT_EQ(chat_model(), "resolved-4.gguf");

  deps.lane_runtime_memo.reset();  // without a memo every report resolves
  chat_model();
  chat_model();
  EXPECT_EQ(resolutions, 6);
}

// The memo is shared by the io threads: what one thread's report read is reused by a report on
// another thread, and once a newer reading is remembered (here after a setting changed) every
// thread's next report shows the newer one, not the copy it kept.
TEST_F(HealthReport, LaneRuntimesReusedAcrossThreadsFollowTheLatestReading) {
  auto db = file_db();
  auto state = state_with(db, 0, 0);
  HealthDeps deps = health_deps(*state);
  std::atomic<int> resolutions = 0;
  deps.resolve_active_model = [&resolutions]() -> boost::asio::awaitable<std::string> {
    const int n = ++resolutions;
    co_return "resolved-" + std::to_string(n) + ".gguf";
  };
  auto chat_model = [&] {
    HealthReadings r = gather(deps);
    sivo::testing::run_awaitable(read_lane_runtimes(deps, r));
    return report_json(deps, r)["runtime"]["chat"]["model"].get<std::string>();
  };
  auto on_other_thread = [&] {
    std::string seen;
    std::thread other([&] { seen = chat_model(); });
    other.join();
    return seen;
  };
  std::string other_first;
  std::string other_second;
  std::thread other([&] {
    other_first = chat_model();  // the other thread remembers first
  });
  other.join();
  EXPECT_EQ(other_first, "resolved-1.gguf");
  EXPECT_EQ(chat_model(), "resolved-1.gguf");  // reused here
  EXPECT_EQ(resolutions.load(), 1);
  ASSERT_TRUE(db::upsert_setting(*db, nullptr, 1, "active_model", "other.gguf"));
  EXPECT_EQ(chat_model(), "resolved-2.gguf");
  EXPECT_EQ(on_other_thread(), "resolved-2.gguf");  // a fresh thread, and the latest reading
  // A thread that kept a copy of the first reading also sees the latest one.
  std::mutex step;
  std::condition_variable turn;
  int phase = 0;
  std::thread keeper([&] {
    other_first = chat_model();
    {
      std::unique_lock lock(step);
      phase = 1;
      turn.notify_all();
      turn.wait(lock, [&] { return phase == 2; });
    }
    other_second = chat_model();
  });
  {
    std::unique_lock lock(step);
    turn.wait(lock, [&] { return phase == 1; });
  }
  ASSERT_TRUE(db::upsert_setting(*db, nullptr, 1, "active_model", "third.gguf"));
  EXPECT_EQ(chat_model(), "resolved-3.gguf");
  {
    std::lock_guard lock(step);
    phase = 2;
  }
  turn.notify_all();
  keeper.join();
  EXPECT_EQ(other_first, "resolved-2.gguf");
  EXPECT_EQ(other_second, "resolved-3.gguf");
  EXPECT_EQ(resolutions.load(), 3);
}

TEST_F(HealthReport, DerivedValues) {
  auto state = state_with(file_db(), 18080, 18090);
  HealthReadings base = gather(health_deps(*state));
  base.now_ms = 1'000'000;
  base.active_model = "main.gguf";
  base.operator_model = "op.gguf";

  struct Case {
    const char* name;
    void (*change)(HealthReadings&);
    const char* pointer;
    json expected;
  };
  const Case cases[] = {
      {"no lane answers: the operator falls back to the main lane", [](HealthReadings&) {},
       "/runtime/operator/fallback_port", 18080},
      {"fallback flag", [](HealthReadings&) {}, "/runtime/operator/using_fallback", true},
      {"coverage", [](HealthReadings& r) { r.turns_arrived_ready = 3, r.turns_arrived_not_ready = 1; },
       "/lane_readiness/ready_state_coverage", 0.75},
      {"loaded model differs", [](HealthReadings& r) { r.chat_loaded_model = "other.gguf"; },
       "/runtime/chat/configured_model", "main.gguf"},
      {"loaded model shown", [](HealthReadings& r) { r.chat_loaded_model = "other.gguf"; },
       "/runtime/chat/model", "other.gguf"},
      {"loaded model equal", [](HealthReadings& r) { r.chat_loaded_model = "main.gguf"; },
       "/runtime/chat/configured_model", nullptr},
      {"warming", [](HealthReadings& r) { r.chat_runtime.healthy = true, r.uptime_secs = 899; },
       "/engine_warming", true},
      {"warm window over", [](HealthReadings& r) { r.chat_runtime.healthy = true, r.uptime_secs = 900; },
       "/engine_warming", false},
      {"warm attempt done",
       [](HealthReadings& r) { r.chat_runtime.healthy = true, r.preamble_warm_attempt_finished = true; },
       "/engine_warming", false},
      {"front desk age", [](HealthReadings& r) { r.work.frontdesk_last_ms = 999'250; },
       "/work_admission/frontdesk_age_ms", 750},
      {"front desk clock went back", [](HealthReadings& r) { r.work.frontdesk_last_ms = 1'000'500; },
       "/work_admission/frontdesk_age_ms", 0},
      {"engine slot reading",
       [](HealthReadings& r) {
         r.work.engine_slot_reading = EngineSlotReading{18080, 1, 2, 999'900};
       },
       "/work_admission/engine_slot_reading",
       json({{"busy_slots", 1}, {"port", 18080}, {"read_ms_ago", 100}, {"total_slots", 2}})},
  };
  for (const auto& c : cases) {
    HealthReadings r = base;
    c.change(r);
    EXPECT_EQ(report_json(health_deps(*state), r).at(json::json_pointer(c.pointer)), c.expected) << c.name;
  }

  auto same_ports = state_with(file_db(), 18080, 18080);
  const json r = report_json(health_deps(*same_ports), gather(health_deps(*same_ports)));
  EXPECT_EQ(r["runtime"]["operator"]["using_fallback"], false);
  EXPECT_EQ(r["runtime"]["operator"]["fallback_port"], nullptr);
}

// The report names the endpoint other devices should use for this one, as the mesh last settled
// it, and "" while there is none.
TEST_F(HealthReport, ThePublicEndpointIsTheMeshsPreferredOne) {
  auto state = state_with(file_db());
  ASSERT_TRUE(state->mesh_sync);
  EXPECT_EQ(report_json(health_deps(*state), gather(health_deps(*state)))["public_endpoint"], "");
  state->mesh_sync->set_preferred_endpoint(" https://desk.example.net:18000 ");
  EXPECT_EQ(report_json(health_deps(*state), gather(health_deps(*state)))["public_endpoint"],
            "https://desk.example.net:18000");
}

}  // namespace
}  // namespace sivo::api::health
