#include "api/files/undo_routes.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "core/testing/run_awaitable.h"
#include "core/testing/temp_dir.h"
#include "db/testing/db_fixtures.h"
#include "server/app_state.h"
#include "server/auth/audit_log.h"
#include "server/testing/server_fixtures.h"

namespace sivo::api::files {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct UndoRoutesFixture : ::testing::Test {
  sivo::testing::TempDir dir;
  operator_::UndoStore store;
  std::shared_ptr<server::AppState> state =
      server::testing::make_state(server::testing::open_db(dir.file("sivora.db")));
  std::atomic<http::BlockingPool*> no_pool{nullptr};
  server::RouteTable table = undo_routes(std::make_shared<const FilesDeps>(
      FilesDeps{&store, {dir.path()}, "/nonexistent-home", &no_pool, nullptr, state->database.get()}));

  // The route audit rows, oldest first, as "agent tool summary result".
  std::vector<std::string> audit_rows() {
    server::auth::ensure_audit_log_table(*state->database);
    auto guard = state->database->lock_database_connection();
    return db::testing::query_column(guard.get(),
                                     "SELECT agent_id || ' ' || tool_name || ' ' || args_summary || ' ' || "
                                     "result FROM audit_log ORDER BY id");
  }

  json call(const std::string& method, const std::string& path, int64_t account, std::string body = {}) {
    for (auto& route : table) {
      if (route.method != method || route.path != path) continue;
      http::Request request;
      request.method = method;
      request.path = path;
      request.body = std::move(body);
      request.context.account_id = account;
      auto awaited = route.handler(request, *state);
      const http::Response response = sivo::testing::run_awaitable(std::move(awaited));
      EXPECT_EQ(response.status, 200);
      return json::parse(response.body);
    }
    ADD_FAILURE() << "no route " << method << " " << path;
    return {};
  }
};

TEST_F(UndoRoutesFixture, SnapshotUndoRedoAndStatusPerAccount) {
  const fs::path file = dir.write("page.html", "before");
  const json paths = {{"paths", {file.string(), "  ", 5}}};
  const json saved = call("POST", "/api/undo/snapshot", kOwnerAccountId, paths.dump());
  EXPECT_EQ(saved, (json{{"ok", true}, {"paths", {file.string()}}, {"saved", 1}, {"depth", 1}}));
  std::ofstream(file) << "after";

  EXPECT_EQ(call("POST", "/api/undo", 4), (json{{"ok", false}, {"error", "Nothing to undo"}}))
      << "another account's step never serves";
  EXPECT_EQ(call("GET", "/api/undo/status", kOwnerAccountId),
            (json{{"can_undo", true}, {"can_redo", false}, {"depth", 1}}));
  EXPECT_EQ(call("POST", "/api/undo", kOwnerAccountId), (json{{"ok", true}, {"restored", {file.string()}}}));
  std::ifstream in(file);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "before");
  EXPECT_EQ(call("GET", "/api/undo/status", kOwnerAccountId),
            (json{{"can_undo", false}, {"can_redo", true}, {"depth", 0}}));
  EXPECT_EQ(call("POST", "/api/redo", kOwnerAccountId), (json{{"ok", true}, {"restored", {file.string()}}}));
  // Each step that moved is audited with its count; the other account's empty undo is not.
  EXPECT_EQ(audit_rows(), (std::vector<std::string>{"operator undo_snapshot 1 files ok",
                                                    "system undo 1 files ok", "system redo 1 files ok"}));
}

TEST_F(UndoRoutesFixture, SnapshotRefusals) {
  EXPECT_EQ(call("POST", "/api/undo/snapshot", kOwnerAccountId, R"({"paths":["  ",7]})"),
            (json{{"ok", false}, {"error", "paths array is required"}}));
  EXPECT_EQ(call("POST", "/api/undo/snapshot", kOwnerAccountId, R"({"paths":["/etc/hostname"]})"),
            (json{{"ok", false},
                  {"error", "no undo snapshots could be saved for the requested paths"},
                  {"paths", {"/etc/hostname"}}}))
      << "outside the roots nothing is captured";
  EXPECT_EQ(call("POST", "/api/undo", kOwnerAccountId), (json{{"ok", false}, {"error", "Nothing to undo"}}));
  EXPECT_TRUE(audit_rows().empty()) << "refusals leave no audit row";
}

// Which account may take and restore a file where: the node's folders are the owner's alone, a
// live run's folder is its account's alone, and an account without either reaches nothing.
TEST_F(UndoRoutesFixture, EachAccountReachesOnlyItsOwnFoldersAndItsLiveRuns) {
  operator_::LiveRunRoots live;
  auto run = operator_::make_run_context(5, "tidy my notes");
  run->project_folder = dir.path() / "run-of-5";
  fs::create_directories(run->project_folder);
  live.enter(run);
  const auto routes = undo_routes(std::make_shared<const FilesDeps>(
      FilesDeps{&store, {dir.path() / "node"}, "/nonexistent-home", &no_pool, &live, state->database.get()}));
  table = routes;
  const fs::path node_file = dir.write("node/plan.md", "owner's plan");
  const fs::path run_file = dir.write("run-of-5/notes.md", "run's notes");
  struct Case {
    int64_t account;
    fs::path path;
    bool saved;
  };
  const Case cases[] = {
      {kOwnerAccountId, node_file, true},
      {kOwnerAccountId, run_file, false},
      {5, node_file, false},
      {5, run_file, true},
      {6, node_file, false},
      {6, run_file, false},
  };
  for (const auto& c : cases) {
    const json answer =
        call("POST", "/api/undo/snapshot", c.account, json{{"paths", {c.path.string()}}}.dump());
    EXPECT_EQ(answer["ok"], c.saved) << c.account << " " << c.path << " " << answer;
  }

  // A sub-account's undo restores its run's file and leaves the owner's alone.
  call("POST", "/api/undo/snapshot", 5, json{{"paths", {node_file.string(), run_file.string()}}}.dump());
  std::ofstream(node_file) << "owner's second plan";
  std::ofstream(run_file) << "changed notes";
  EXPECT_EQ(call("POST", "/api/undo", 5), (json{{"ok", true}, {"restored", {run_file.string()}}}));
  EXPECT_EQ(sivo::testing::read_file(run_file), "run's notes");
  EXPECT_EQ(sivo::testing::read_file(node_file), "owner's second plan");

  // Once the run is over its folder is the account's no more.
  run.reset();
  std::ofstream(run_file) << "changed again";
  EXPECT_EQ(call("POST", "/api/redo", 5), (json{{"ok", true}, {"restored", json::array()}}));
  EXPECT_EQ(sivo::testing::read_file(run_file), "changed again");
}

}  // namespace
}  // namespace sivo::api::files
