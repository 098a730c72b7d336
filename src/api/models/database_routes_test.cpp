// The database repair against real files: a node on its in-memory fallback whose database path is
// a folder is answered 503 with the new reason; once the path is free the same handle switches to
// the file and later writes land there; an attempt while one runs is refused with 409; and the
// ping answer names the device.
#include "api/models/database_routes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "api/family_deps.h"
#include "core/testing/run_awaitable.h"
#include "core/testing/temp_dir.h"
#include "db/settings_store.h"
#include "db/testing/db_fixtures.h"
#include "http/blocking_pool.h"
#include "lanes/lane_runtime_state.h"
#include "server/app_state.h"
#include "server/database_status.h"

namespace sivo::api::models {
namespace {

using nlohmann::json;
using sivo::testing::run_awaitable;
namespace fs = std::filesystem;

class DatabaseRetryOpen : public ::testing::Test {
 protected:
  void SetUp() override {
    memory_ = db::testing::open_or_die(":memory:");
    server::AppStateInit init;
    init.device_id = "dev-r";
    init.device_name = "bench box";
    init.database = memory_;
    init.lanes = std::make_shared<lanes::LaneRuntimeState>(lanes::LanePorts{.main = 1, .operator_lane = 1});
    init.port = 18123;
    state_ = std::make_shared<server::AppState>(std::move(init));
    state_->node_id = std::string(64, 'c');
    state_->blocking_pool = &pool_;
    routes_ = database_routes(std::make_shared<const ModelsDeps>(models_deps(*state_)));
  }
  void TearDown() override { server::clear_database_ephemeral_state(); }

  std::pair<int, json> call(size_t row, const std::string& method) {
    http::Request request;
    request.method = method;
    request.path = routes_[row].path;
    const http::Response answer = run_awaitable(routes_[row].handler(request, *state_));
    return {answer.status, json::parse(answer.body)};
  }

  sivo::testing::TempDir dir_;
  std::shared_ptr<db::Database> memory_;
  std::shared_ptr<server::AppState> state_;
  http::BlockingPool pool_{"db-retry-pool", 1 << 20, 2, [](std::string_view, std::string_view) {}};
  server::RouteTable routes_;
};

TEST_F(DatabaseRetryOpen, FolderPathFailsThenTheFixedPathTakesTheWrites) {
  const fs::path file = dir_.path() / "sivora.db";
  fs::create_directories(file);  // a folder where the database file belongs
  server::set_database_ephemeral_state({.reason = "DB open error: first", .path = file.string()});
  ASSERT_TRUE(db::upsert_setting(*memory_, nullptr, 1, "note", "typed while in memory"));

  auto [status, body] = call(0, "POST");
  EXPECT_EQ(status, 503) << body.dump();
  EXPECT_EQ(body["error"], "database_ephemeral");
  EXPECT_EQ(body["path"], file.string());
  EXPECT_EQ(body["repair"], "/api/database/retry-open");
  EXPECT_NE(body["reason"], "DB open error: first");
  EXPECT_TRUE(body["reason"].get<std::string>().starts_with("DB open error: ")) << body.dump();
  ASSERT_TRUE(server::read_database_ephemeral_state());
  EXPECT_EQ(server::read_database_ephemeral_state()->reason, body["reason"]);
  EXPECT_TRUE(memory_->is_in_memory());

  fs::remove(file);
  std::tie(status, body) = call(0, "POST");
  EXPECT_EQ(status, 200) << body.dump();
  EXPECT_EQ(body, (json{{"ephemeral", false}, {"ok", true}, {"path", file.string()}, {"state", "database_open"}}));
  EXPECT_FALSE(server::read_database_ephemeral_state());
  EXPECT_FALSE(memory_->is_in_memory());
  EXPECT_EQ(memory_->path(), file.string());

  // The same handle now writes to the file: another connection on it reads the row.
  ASSERT_TRUE(db::upsert_setting(*memory_, nullptr, 1, "note", "written after the repair"));
  {
    auto other = db::testing::open_or_die(file.string());
    EXPECT_EQ(db::read_setting_row(*other, 1, "note"), "written after the repair");
  }
  EXPECT_EQ(db::read_setting_row(*memory_, 1, "note"), "written after the repair");

  std::tie(status, body) = call(0, "POST");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, (json{{"ephemeral", false}, {"ok", true}, {"state", "database_open"}}));
}

TEST_F(DatabaseRetryOpen, AnAttemptWhileOneRunsIsRefused) {
  server::set_database_ephemeral_state({.reason = "r", .path = (dir_.path() / "x.db").string()});
  ASSERT_TRUE(server::begin_database_retry());
  auto [status, body] = call(0, "POST");
  server::end_database_retry();
  EXPECT_EQ(status, 409);
  EXPECT_EQ(body, (json{{"error", "database_retry_in_progress"}, {"ok", false}, {"state", "database_ephemeral"}}));
  EXPECT_TRUE(memory_->is_in_memory());  // nothing was attempted
  EXPECT_EQ(call(0, "POST").first, 200);  // the next one runs
}

// An attempt whose task ended abnormally is a failure like any other: the answer names the path,
// and the record, which the guard and the health report show, holds the new reason.
TEST_F(DatabaseRetryOpen, AnAbnormalEndOfTheTaskKeepsThePathAndTheNewReason) {
  const std::string path = (dir_.path() / "x.db").string();
  server::set_database_ephemeral_state({.reason = "DB open error: first", .path = path});
  const auto [status, body] = retry_open_failed(path, "retry-open task failed: pool stopped");
  EXPECT_EQ(status, 503);
  EXPECT_EQ(body, (json{{"error", "database_ephemeral"},
                        {"ok", false},
                        {"path", path},
                        {"reason", "retry-open task failed: pool stopped"},
                        {"repair", "/api/database/retry-open"},
                        {"state", "database_ephemeral"}}));
  ASSERT_TRUE(server::read_database_ephemeral_state());
  EXPECT_EQ(server::read_database_ephemeral_state()->reason, "retry-open task failed: pool stopped");
  EXPECT_EQ(server::read_database_ephemeral_state()->path, path);
}

// The ping names the device and the node id its HTTPS port shows (what a pairing pins).
TEST_F(DatabaseRetryOpen, PingNamesTheDevice) {
  server::set_database_ephemeral_state({.reason = "r", .path = "/nowhere/x.db"});
  auto [status, body] = call(1, "GET");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, (json{{"device_id", "dev-r"},
                        {"device_name", "bench box"},
                        {"node_id", std::string(64, 'c')},
                        {"ok", true},
                        {"server_port", 18123}}));
}

}  // namespace
}  // namespace sivo::api::models
