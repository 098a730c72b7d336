#include "operator/jobs/follow_jobs.h"

#include <gtest/gtest.h>

#include "core/testing/temp_dir.h"
#include "db/stores/conversations.h"
#include "db/stores/operator_events.h"
#include "db/stores/operator_sessions.h"
#include "db/stores/users.h"
#include "operator/jobs/operator_jobs.h"
#include "server/app_state.h"
#include "server/testing/server_fixtures.h"

namespace sivo::operator_ {
namespace {

using nlohmann::json;

json stored(const json& payload, const std::string& session) {
  return json{{"payload", payload}, {"session_id", session}, {"event_type", payload.value("type", "")}};
}

TEST(FollowOperatorJob, TheSessionsEndIsItsNewestFinalizedClosingEvent) {
  const json finished = {{"type", "op_run_finished"}, {"finalized", true},
                         {"status", "cancelled"},     {"summary", " stopped "},
                         {"iterations", 4},           {"files_changed", {"/a", 3, "/b"}}};
  json other_run = finished;
  other_run["task_id"] = "t";
  const json pass_error = {{"type", "op_error"}, {"error", "max depth reached"}};
  const json thinking = {{"type", "op_thinking"}, {"label", "retrying"}};
  const json closing_error = {{"type", "op_error"},
                              {"error", "lane down"},
                              {"summary", "lane down"},
                              {"files_changed", json::array()},
                              {"status", "failed"}};
  const struct {
    const char* name;
    json events;
    std::optional<std::string> status;
  } cases[] = {
      {"none", json::array(), std::nullopt},
      {"finished", json::array({stored(finished, "s")}), "cancelled"},
      {"not finalized", json::array({stored({{"type", "op_run_finished"}, {"status", "done"}}, "s")}),
       std::nullopt},
      {"another run's", json::array({stored(other_run, "s")}), std::nullopt},
      {"still finalizing", json::array({stored(finished, "s"), stored({{"type", "op_finalizing"}}, "s")}),
       std::nullopt},
      {"the run's closing error", json::array({stored(closing_error, "s")}), "failed"},
      // A pass's own op_error (its error alone) does not end the run that goes on after it.
      {"a pass's error", json::array({stored(pass_error, "s")}), std::nullopt},
      {"a pass's error, then work", json::array({stored(pass_error, "s"), stored(thinking, "s")}),
       std::nullopt},
      {"a pass's error, then the run's end",
       json::array({stored(pass_error, "s"), stored(thinking, "s"),
                    stored({{"type", "op_panel_done"}, {"finalized", true}, {"status", "done"}}, "s")}),
       "done"},
      {"a pass's error, then the run's closing error",
       json::array({stored(pass_error, "s"), stored(closing_error, "s")}), "failed"},
      {"panel done without a word",
       json::array({stored({{"type", "op_panel_done"}, {"finalized", true}}, "s")}), "done"},
      // Status words that are not terminal as written are read as what they mean.
      {"a passed run",
       json::array({stored({{"type", "op_run_finished"}, {"finalized", true}, {"status", "passed"}}, "s")}),
       "done"},
      {"a nested word",
       json::array({stored(
           {{"type", "op_run_finished"}, {"finalized", true}, {"result", {{"status", "Needs_Input"}}}},
           "s")}),
       "error"},
      {"the build loop's own words",
       json::array({stored({{"type", "op_run_finished"},
                            {"finalized", true},
                            {"status", "finished-ish"},
                            {"summary", "MODEL_DIRECTED_BUILD_INCOMPLETE: hit the 60-turn bound"}},
                           "s")}),
       "incomplete"},
      {"a summary that is a word",
       json::array({stored({{"type", "op_panel_done"}, {"finalized", true}, {"summary", "Timeout"}}, "s")}),
       "timeout"},
  };
  for (const auto& c : cases) {
    const auto outcome = find_session_outcome(c.events, " s ");
    EXPECT_EQ(outcome ? std::optional(outcome->status) : std::nullopt, c.status) << c.name;
  }
  const auto outcome = find_session_outcome(json::array({stored(finished, "s")}), "s");
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->summary, "stopped");
  EXPECT_EQ(outcome->iterations, 4u);
  EXPECT_EQ(outcome->files_changed, (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(
      find_session_outcome(json::array({stored(closing_error, "s")}), "s").value_or(OperatorResult{}).summary,
      "lane down");
  // The verdict is read at the top, else in the result, and only when it reads as a verdict.
  const json verdict = {{"stopped_at", "ship gate"}, {"attempts", 2}};
  const struct {
    const char* name;
    json extra;
    std::optional<json> verdict;
  } verdicts[] = {
      {"at the top", {{"verdict", verdict}}, verdict},
      {"in the result", {{"result", {{"verdict", verdict}}}}, verdict},
      {"as the six values", {{"verdict", {nullptr, true, "done", 1, false, nullptr}}},
       json({nullptr, true, "done", 1, false, nullptr})},
      {"unreadable at the top, read in the result",
       {{"verdict", {{"attempts", "two"}}}, {"result", {{"verdict", verdict}}}}, verdict},
      {"unreadable", {{"verdict", {{"attempts", "two"}}}}, std::nullopt},
  };
  for (const auto& v : verdicts) {
    json payload = finished;
    payload.update(v.extra);
    const auto read = find_session_outcome(json::array({stored(payload, "s")}), "s");
    ASSERT_TRUE(read) << v.name;
    EXPECT_EQ(read->verdict, v.verdict) << v.name;
  }
}

// A node state on a database file with its owner and one conversation.
struct FollowNode {
  sivo::testing::TempDir dir;
  server::AppState state{[this] {
    server::AppStateInit init;
    init.database = server::testing::open_db(dir.file("sivora.db"));
    return init;
  }()};
  db::Database& db = *state.database;
  const int64_t owner = db::get_or_create_user_id(db, "owner").value_or(0);
  const int64_t conversation = db::insert_conversation_row(db, nullptr, "work").value_or(0);
};

TEST(FollowOperatorJob, OpenRecordsTakeTheOutcomeTheirStoredEventsShow) {
  FollowNode n;
  ASSERT_EQ(n.owner, 1);
  server::AppState& state = n.state;
  db::Database& db = n.db;
  const int64_t conversation = n.conversation;
  ASSERT_TRUE(db::create_operator_session(db, "task-1", conversation, "t", "dev"));
  ASSERT_TRUE(db::create_operator_session(db, "task-2", conversation, "t", "dev"));
  ASSERT_TRUE(db::create_operator_session(db, "task-3", conversation, "t", "dev"));
  OperatorJobs& jobs = operator_jobs(state);
  jobs.book.write([&](SessionBook& book) {
    book.sessions["a"] =
        OperatorSessionEntry{.task_id = "task-1", .status = "cancelling", .conversation_id = conversation};
    book.sessions["b"] =
        OperatorSessionEntry{.task_id = "task-2", .status = "running", .conversation_id = conversation};
    book.sessions["c"] = OperatorSessionEntry{
        .task_id = "task-3", .status = "running", .conversation_id = conversation, .worker_closing = true};
  });
  // The third run's worker has stored its closing, whose summary is the closing line, and is about
  // to settle the entry with the run's own result: the follow leaves the entry to it.
  ASSERT_TRUE(db::save_operator_event(db, conversation, "task-3",
                                      {{"type", "op_run_finished"},
                                       {"finalized", true},
                                       {"status", "partial"},
                                       {"summary", "I wrote the program."},
                                       {"session_id", "task-3"}}));
  ASSERT_TRUE(db::save_operator_event(
      db, conversation, "task-1",
      {{"type", "op_run_finished"}, {"finalized", true}, {"status", "cancelled"}, {"session_id", "task-1"}}));
  // The second run's plan read failed and the run went on: its error alone closes nothing.
  ASSERT_TRUE(db::save_operator_event(db, conversation, "task-2",
                                      {{"type", "op_error"}, {"error", "could not read the plan"}}));
  follow_operator_job(state);
  const SessionBook book = jobs.book.snapshot();
  EXPECT_EQ(book.sessions.at("a").status, "cancelled");
  ASSERT_TRUE(book.sessions.at("a").result.has_value());
  EXPECT_EQ(book.sessions.at("b").status, "running") << "a session with no closing event stays open";
  EXPECT_TRUE(db::operator_session_finished(db, "task-1"));
  EXPECT_FALSE(db::operator_session_finished(db, "task-2"));
  EXPECT_EQ(book.sessions.at("c").status, "running") << "the worker settles its own entry";
  EXPECT_FALSE(book.sessions.at("c").result.has_value());
  EXPECT_FALSE(db::operator_session_finished(db, "task-3"));
  // A worker that ended without settling hands the entry back: the stored closing then ends it.
  jobs.book.write([](SessionBook& b) { b.sessions.at("c").worker_closing = false; });
  follow_operator_job(state);
  const SessionBook after = jobs.book.snapshot();
  EXPECT_EQ(after.sessions.at("c").status, "partial");
  ASSERT_TRUE(after.sessions.at("c").result.has_value());
  EXPECT_EQ(after.sessions.at("c").result->summary, "I wrote the program.");
  EXPECT_TRUE(db::operator_session_finished(db, "task-3"));
}

// While the live record still says running, the build loop's own closing report (stored before the
// run's finalize) gives it its status, words, files and turns; an older report, one without a
// status and a record that is no longer running are not taken.
TEST(FollowOperatorJob, TheBuildLoopsOwnReportEndsARunningRecord) {
  FollowNode n;
  ASSERT_EQ(n.owner, 1);
  server::AppState& state = n.state;
  db::Database& db = n.db;
  const int64_t conversation = n.conversation;
  OperatorJobs& jobs = operator_jobs(state);
  jobs.live.write([&](std::optional<OperatorRecord>& slot) {
    slot = OperatorRecord{
        .session_id = "run-1", .task = "build", .status = "running", .conversation_id = conversation};
  });
  EXPECT_FALSE(adopt_build_loop_outcome(state)) << "nothing stored yet";
  const auto loop_report = [&](json extra) {
    json e = {{"type", "op_run_finished"}, {"scope", "model_directed_build_loop"}, {"session_id", "run-1"}};
    e.update(extra);
    ASSERT_TRUE(db::save_operator_event(db, conversation, "run-1", e));
  };
  loop_report({{"status", "done"}, {"summary", "older"}});
  loop_report({{"status", "partial"},
               {"summary", " two pages left "},
               {"files_changed", {"/w/a.html", 7}},
               {"turns", 12}});
  loop_report({{"summary", "no word here"}});
  ASSERT_TRUE(
      db::save_operator_event(db, conversation, "run-1", {{"type", "op_run_finished"}, {"status", "error"}}));

  const std::optional<OperatorRecord> adopted = adopt_build_loop_outcome(state);
  ASSERT_TRUE(adopted);
  EXPECT_EQ(adopted->status, "partial");
  const OperatorRecord live = *jobs.live.snapshot();
  EXPECT_EQ(live.status, "partial");
  ASSERT_TRUE(live.outcome);
  EXPECT_EQ(live.outcome->summary, "two pages left");
  EXPECT_EQ(live.outcome->files_changed, std::vector<std::string>{"/w/a.html"});
  EXPECT_EQ(live.outcome->iterations, 12u);
  EXPECT_FALSE(adopt_build_loop_outcome(state)) << "a record no longer running is left alone";
}

}  // namespace
}  // namespace sivo::operator_
