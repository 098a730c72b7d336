// Two nodes in one process: each application state keeps its own operator activity and its own
// lane windows, so a call counted or a window learned on one node is not seen by the other. The
// reach of a node finds that node's own operator values, sandbox, data folder and bearer.
#include "operator/model/operator_state.h"

#include <gtest/gtest.h>

#include "db/testing/db_fixtures.h"
#include "lanes/lane_runtime_state.h"
#include "operator/model/operator_bearer.h"
#include "operator/run/operator_services.h"
#include "server/app_state.h"
#include "server/auth/subject_user.h"
#include "server/auth/token_checks.h"

namespace sivo::operator_ {
namespace {

TEST(OperatorState, TwoStatesKeepApartTheirActivityAndLaneWindows) {
  server::AppState first{server::AppStateInit{}};
  server::AppState second{server::AppStateInit{}};
  EXPECT_EQ(&operator_state(first), &operator_state(first)) << "created once per state";
  EXPECT_NE(&operator_state(first), &operator_state(second));

  ManualClock clock;
  {
    OperatorModelCallMark mark(operator_state(first).activity, clock);
    EXPECT_EQ(operator_state(first).activity.calls_in_flight.load(), 1u);
    EXPECT_EQ(operator_state(second).activity.calls_in_flight.load(), 0u);
  }
  EXPECT_EQ(operator_state(first).activity.calls_in_flight.load(), 0u);

  first.lanes->lane_windows.store(18080, 8192);
  EXPECT_EQ(first.lanes->lane_windows.lookup(18080), 8192u);
  EXPECT_EQ(second.lanes->lane_windows.lookup(18080), std::nullopt);
}

// What the operator's services reach through a node's reach is that node's own: the operator
// values the state holds, the sandbox the state's callers get, the folder of its database file,
// and a bearer its own token checks accept for the account. A node in memory has no data folder
// and so no sandbox; a reach of no node has none of them.
TEST(OperatorState, TheReachOfANodeFindsItsOwnValuesSandboxAndBearer) {
  db::testing::TwoAccountDb accounts;
  server::AppStateInit init;
  init.database = accounts.db;
  init.jwt_secret = "reach-test-signing-secret-0123456789abcdef";
  server::AppState on_disk{std::move(init)};
  server::AppStateInit memory_init;
  memory_init.database = db::testing::open_or_die(":memory:");
  server::AppState in_memory{std::move(memory_init)};
  MapEnv env;
  env.set("HOME", accounts.dir.path().string());

  const NodeReach reach = node_reach(on_disk);
  EXPECT_EQ(operator_state(reach), &operator_state(on_disk));
  EXPECT_NE(operator_state(reach), &operator_state(in_memory));
  EXPECT_EQ(node_data_dir(reach), accounts.dir.path());
  sandbox::ShellSandbox* sandbox = node_shell_sandbox(reach, env);
  ASSERT_NE(sandbox, nullptr);
  EXPECT_EQ(node_shell_sandbox(on_disk), sandbox) << "one sandbox per node, however it is reached";
  EXPECT_EQ(node_shell_sandbox(reach), sandbox);

  const std::string bearer = operator_bearer_header(reach, accounts.other.account_id);
  ASSERT_TRUE(bearer.starts_with("Bearer ")) << bearer;
  const auto subject = server::auth::verify_access_token(*accounts.db, on_disk.jwt_secret, bearer.substr(7),
                                                         on_disk.auth.now_seconds());
  ASSERT_TRUE(subject);
  EXPECT_EQ(server::auth::resolve_subject_user_id(*accounts.db, *subject).value_or(-1),
            accounts.other.account_id);

  const NodeReach memory_reach = node_reach(in_memory);
  EXPECT_EQ(operator_state(memory_reach), &operator_state(in_memory));
  EXPECT_TRUE(node_data_dir(memory_reach).empty());
  EXPECT_EQ(node_shell_sandbox(memory_reach, env), nullptr);
  EXPECT_EQ(operator_bearer_header(memory_reach, accounts.owner.account_id), "")
      << "no signing secret: no bearer";

  const NodeReach none;
  EXPECT_EQ(operator_state(none), nullptr);
  EXPECT_TRUE(node_data_dir(none).empty());
  EXPECT_EQ(node_shell_sandbox(none, env), nullptr);
  EXPECT_EQ(node_shell_sandbox(none), nullptr);
  EXPECT_EQ(operator_bearer_header(none, accounts.owner.account_id), "");
}

}  // namespace
}  // namespace sivo::operator_
