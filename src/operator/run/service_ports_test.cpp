// The seams' plain answers, which a node or a test that overrides only part of a seam relies on,
// and the model call through a table that may have no calls.
#include "operator/run/service_ports.h"

#include <gtest/gtest.h>

#include "core/testing/run_awaitable.h"
#include "core/testing/temp_dir.h"
#include "db/stores/users.h"
#include "db/testing/db_fixtures.h"
#include "operator/run/operator_services.h"
#include "operator/testing/scripted_services.h"
#include "server/app_state.h"
#include "server/testing/server_fixtures.h"

namespace sivo::operator_ {
namespace {

using nlohmann::json;
using sivo::testing::run_awaitable;

TEST(ServicePorts, TheModelCallFailsWithoutCallsAndGoesThroughThemWithCalls) {
  const std::shared_ptr<RunContext> run = make_run_context(1, "a page");
  const Result<json> none = run_awaitable(call_model_through(nullptr, run, json{{"model", "m"}}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "no model call is installed in this node");

  auto calls = std::make_shared<testing::ScriptedRunCalls>();
  std::vector<std::pair<std::string, json>> seen;
  calls->model = [&seen](std::shared_ptr<RunContext> asked,
                         json body) -> boost::asio::awaitable<Result<json>> {
    seen.emplace_back(asked->run_id, body);
    co_return json{{"message", {{"content", "ok"}}}};
  };
  const Result<json> reply = run_awaitable(call_model_through(calls, run, json{{"model", "m"}}));
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["message"]["content"], "ok");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, run->run_id);
  EXPECT_EQ(seen[0].second, (json{{"model", "m"}}));
}

// A seam overridden in part answers the rest as a node without them: no model, the configured
// port, one worker; nothing kept or read; no check, patch or context; no report, reply or link.
TEST(ServicePorts, ThePlainAnswersAreTheOnesOfANodeWithoutTheSeam) {
  server::AppState state{server::AppStateInit{}};
  const NodeReach node = node_reach(state);
  const std::shared_ptr<RunContext> run = make_run_context(1, "a page");
  ModelChoice models;
  EXPECT_EQ(models.select_model(node, *run), "");
  const Result<uint16_t> port = run_awaitable(models.resolve_model_port(node, "m", 8123));
  ASSERT_TRUE(port);
  EXPECT_EQ(*port, 8123);
  EXPECT_EQ(models.worker_slots(node), 1u);

  RunStores stores;
  stores.store_learning(node, kOwnerAccountId, "lessons", "kept nowhere");
  EXPECT_TRUE(stores.take_inbox(node, *run).empty());
  EXPECT_EQ(stores.local_policy_block(node), "");

  CodeChecks checks;
  EXPECT_FALSE(checks.final_cargo_check({"src/main.rs"}, std::nullopt)) << "the cargo gate could not run";
  EXPECT_EQ(checks.read_latest_step_patch("/tmp/wt", "abc"), "");
  EXPECT_EQ(checks.semantic_nav_context("/tmp/project", "rename foo"), "");

  RunReports reports;
  EXPECT_FALSE(reports.final_report(FinalReportAsk{.request = "a page", .answer = "done"}));
  EXPECT_FALSE(reports.rich_final_reply(RichReplyAsk{}));
  EXPECT_FALSE(reports.preview_link(ProcessEnv::instance(), {"/tmp/index.html"}));
  EXPECT_FALSE(rich_reply_composer(nullptr)) << "without reports the reply is the plain one";
  auto composing = std::make_shared<RunReports>();
  const RichReplyComposer composer = rich_reply_composer(composing);
  ASSERT_TRUE(composer);
  EXPECT_FALSE(composer(RichReplyAsk{}));

  testing::ScriptedDecisionLane lane;
  EXPECT_FALSE(run_awaitable(lane.tag_request("a clip of my cat")));
}

// The run folder's own table keeps what a run learns and searches the lanes for its model.
TEST(ServicePorts, TheRunFoldersTableHasItsStoresAndModelChoiceOnly) {
  const OperatorServices services = default_operator_services();
  EXPECT_TRUE(std::dynamic_pointer_cast<MemoryRunStores>(services.stores));
  EXPECT_TRUE(std::dynamic_pointer_cast<LaneModelChoice>(services.models));
  EXPECT_FALSE(services.calls);
  EXPECT_FALSE(services.routes);
  EXPECT_FALSE(services.decisions);
  EXPECT_FALSE(services.web);
  EXPECT_FALSE(services.code_checks);
  EXPECT_FALSE(services.reports);
  EXPECT_FALSE(services.starter);
}

// A table reaches the node it is installed in, and only that one: two nodes given copies of one
// table each keep what their runs learn in their own database.
TEST(ServicePorts, AnInstalledTableReachesItsOwnNode) {
  sivo::testing::TempDir dir;
  server::AppState first{server::AppStateInit{}};
  server::AppState second{server::AppStateInit{}};
  first.database = server::testing::open_db(dir.file("first.db"));
  second.database = server::testing::open_db(dir.file("second.db"));
  for (server::AppState* node : {&first, &second})
    ASSERT_EQ(db::get_or_create_user_id(*node->database, "owner").value(), kOwnerAccountId);
  const OperatorServices table = default_operator_services();
  EXPECT_EQ(table.node.database(), nullptr) << "a table not installed reaches no node";
  install_operator_services(first, table);
  install_operator_services(second, table);
  const std::shared_ptr<OperatorServices> in_first = operator_services(first);
  const std::shared_ptr<OperatorServices> in_second = operator_services(second);
  EXPECT_EQ(in_first->node.database(), first.database.get());
  EXPECT_EQ(in_second->node.database(), second.database.get());
  EXPECT_EQ(in_first->node.runs, &operator_runs(first));
  in_first->stores->store_learning(in_first->node, kOwnerAccountId, "lessons", "kept in the first");
  in_second->stores->store_learning(in_second->node, kOwnerAccountId, "lessons", "kept in the second");
  EXPECT_EQ(db::testing::query_text(*first.database, "SELECT value FROM memory WHERE agent_id = 'operator'"),
            "kept in the first");
  EXPECT_EQ(db::testing::query_text(*second.database, "SELECT value FROM memory WHERE agent_id = 'operator'"),
            "kept in the second");
}

}  // namespace
}  // namespace sivo::operator_
