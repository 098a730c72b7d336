#include "autonomy/agent_runs.h"

#include <gtest/gtest.h>

#include <set>

#include "db/settings_store.h"
#include "db/stores/agents.h"
#include "db/testing/db_fixtures.h"

namespace sivo::autonomy {
namespace {

using db::testing::FreshDbTest;
using nlohmann::json;

AgentRun run_of(std::string id, std::string status, uint64_t started) {
  AgentRun run;
  run.run_id = std::move(id);
  run.agent_id = "writer";
  run.status = std::move(status);
  run.input_summary = "draft the note";
  run.started_at = started;
  run.issue_ids = {"i1"};
  return run;
}

TEST(AgentRuns, RecordsKeepTheirKeyOrderAndReadAllOrNothing) {
  const AgentRun run = run_of("run_writer_1", "done", 10);
  const std::string text = nlohmann::ordered_json::array({agent_run_json(run)}).dump();
  EXPECT_EQ(text.find("\"run_id\""), 2u);
  EXPECT_LT(text.find("\"issue_ids\""), text.find("\"model\""));
  const auto back = parse_agent_runs(text);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].run_id, "run_writer_1");
  EXPECT_EQ(back[0].issue_ids, std::vector<std::string>{"i1"});

  json without_model = json::parse(text);
  without_model[0].erase("model");
  without_model[0].erase("model_reason");
  EXPECT_EQ(parse_agent_runs(without_model.dump()).size(), 1u) << "model and its reason may be missing";
  json without_issues = json::parse(text);
  without_issues[0].erase("issue_ids");
  without_issues.push_back(json::parse(text)[0]);
  EXPECT_TRUE(parse_agent_runs(without_issues.dump()).empty()) << "one bad record empties the list";
  EXPECT_TRUE(parse_agent_runs("not json").empty());
}

TEST(AgentRuns, IdsStayDistinctWithinOneMillisecond) {
  std::atomic<uint64_t> counter{0};
  std::set<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.insert(new_agent_run_id("writer", 1700000000123, counter));
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_EQ(*ids.begin(), "run_writer_1700000000123_1");
}

TEST_F(FreshDbTest, RunsLeftRunningAreClosedAtStartAndTheirAgentIsIdle) {
  save_agent_runs(*db_, kOwnerAccountId, "writer",
                  {run_of("r1", "done", 5), run_of("r2", "running", 100), run_of("r3", "running", 150)});
  db::Agent writer;
  writer.id = "writer";
  writer.name = "Writer";
  writer.status = "running";
  writer.gpu = "all";
  db::Agent quiet = writer;
  quiet.id = "quiet";
  quiet.status = "idle";
  ASSERT_TRUE(db::upsert_setting(*db_, nullptr, kOwnerAccountId, "agents",
                                 db::agents_to_json({writer, quiet}).value()));

  EXPECT_EQ(close_agent_runs_left_running(*db_, 200), 2u);
  const auto runs = load_agent_runs(*db_, kOwnerAccountId, "writer");
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0].status, "done");
  EXPECT_EQ(runs[1].status, "interrupted");
  EXPECT_EQ(runs[1].ended_at, 200u);
  EXPECT_EQ(runs[1].duration_sec, 100u);
  EXPECT_EQ(runs[2].status, "interrupted");
  const auto agents = db::read_stored_agents(db::read_setting_row(*db_, kOwnerAccountId, "agents").value());
  ASSERT_TRUE(agents);
  EXPECT_EQ(agents->agents[0].status, "idle");
  EXPECT_EQ(agents->agents[1].status, "idle");
  EXPECT_EQ(close_agent_runs_left_running(*db_, 300), 0u) << "a second start finds nothing open";
}

}  // namespace
}  // namespace sivo::autonomy
