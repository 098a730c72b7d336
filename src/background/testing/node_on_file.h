// A test node state over a fresh database file in a temporary folder, its blocking work on a real
// runtime's pool, and its tasks stopped at the end: what the tests of the background passes run on.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "core/testing/temp_dir.h"
#include "db/database.h"
#include "db/statement.h"
#include "http/runtime.h"
#include "server/app_state.h"
#include "server/task_runner.h"

namespace sivo::background::testing {

struct NodeOnFile : ::testing::Test {
  void SetUp() override {
    auto opened = db::Database::open((dir.path() / "sivora.db").string());
    ASSERT_TRUE(opened.has_value());
    db = *opened;
    auto created = http::Runtime::create({});
    ASSERT_TRUE(created.has_value());
    runtime = std::move(*created);
    server::AppStateInit init;
    init.database = db;
    state = server::build_app_state(std::move(init));
    state->blocking_pool = &runtime->blocking();
  }
  void TearDown() override {
    if (state) state->tasks->cancel_and_join(std::chrono::seconds(2));
    runtime.reset();
  }
  void sql(const std::string& text) {
    auto writer = db->lock_database_connection();
    ASSERT_TRUE(db::exec_batch(writer.get(), text).has_value()) << text;
  }

  sivo::testing::TempDir dir;
  std::shared_ptr<db::Database> db;
  std::unique_ptr<http::Runtime> runtime;
  std::shared_ptr<server::AppState> state;
};

}  // namespace sivo::background::testing
