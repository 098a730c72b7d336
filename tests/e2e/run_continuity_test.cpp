// Run continuity through the built binary, with the SQLite file edited between two starts as a
// stopped process would have left it: a session still running ends "interrupted" with one closing
// event; an active checkpoint is listed, claimed and queued again in this process as the session
// "resume-<8 hash characters>" under the account of its conversation (not the owner's); a
// checkpoint already resumed twice is left alone. While the node runs, a session silent for longer
// than the progress gap is reaped within one (short) reaper period and a fresh one is not.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "node_harness.h"
#include "operator_node.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Runs fixed SQL on the node's file (the test's own rows; the node may be running).
bool exec_sql(const fs::path& db_file, const std::string& sql) {
  sqlite3* db = nullptr;
  bool ok = false;
  if (sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    // The change triggers ask the node whether a peer's change is being applied: never here.
    sqlite3_create_function(
        db, "sivo_sync_applying", 0, SQLITE_UTF8, nullptr,
        [](sqlite3_context* c, int, sqlite3_value**) { sqlite3_result_int(c, 0); }, nullptr, nullptr);
    char* error = nullptr;
    ok = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) == SQLITE_OK;
    if (error) ADD_FAILURE() << error;
    sqlite3_free(error);
  }
  sqlite3_close(db);
  return ok;
}

std::map<std::string, std::string> continuity_env(const fs::path& data, uint16_t port, uint16_t lane) {
  auto env = operator_node_env(data, port, lane);
  env["SIVO_RESTART_RESUME_DELAY_MS"] = "100";
  env["SIVO_REAPER_PERIOD_MS"] = "300";
  return env;
}

int64_t new_conversation(const OperatorNode& n, const std::string& token, const std::string& title) {
  const auto made = n.call("POST", "/api/conversations", token, json{{"title", title}}.dump());
  return made.second.value("id", int64_t{0});
}

std::string column(const fs::path& db_file, const std::string& sql) {
  const auto values = read_node_column(db_file, sql);
  return values.empty() ? "<none>" : values.front();
}

TEST(RunContinuity, InterruptedWorkIsClosedAndQueuedAgainAfterARestartAndSilentSessionsAreReaped) {
  TempDir work;
  const fs::path data = work.path() / "data";
  const fs::path db_file = data / "sivora.db";
  HeldLane lane;
  TwoAccountTokens tokens;
  int64_t guest_conversation = 0;
  int64_t owner_conversation = 0;
  {
    const uint16_t port = free_port();
    NodeProcess node(continuity_env(data, port, lane.port()), work.path());
    ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
    tokens = sign_in_owner_and_guest(port, node.output());
    ASSERT_FALSE(tokens.guest.empty());
    const OperatorNode n{port};
    guest_conversation = new_conversation(n, tokens.guest, "guest work");
    owner_conversation = new_conversation(n, tokens.owner, "owner work");
    ASSERT_GT(guest_conversation, 0);
    ASSERT_GT(owner_conversation, 0);
  }
  // What a process stopped in the middle of its work leaves behind.
  const std::string g = std::to_string(guest_conversation);
  const std::string o = std::to_string(owner_conversation);
  ASSERT_TRUE(exec_sql(
      db_file,
      "INSERT INTO messages (conversation_id, role, content, created_at) VALUES (" + g +
          ", 'user', 'build me a page', datetime('now')), (" + o +
          ", 'user', 'old work', datetime('now'));"
          "INSERT INTO operator_sessions (id, conversation_id, status, device_id) VALUES ('sess-left', " +
          o +
          ", 'running', 'local');"
          "INSERT INTO operator_resume_states (task_hash, conversation_id, task, phase, iterations, status, "
          "resume_attempts) VALUES ('abcdef1234567890', " +
          g +
          ", 'make a guest page', 'execute', 4, 'active', 0), "
          "('ffff000011112222', " +
          o + ", 'old work twice resumed', 'plan', 1, 'interrupted', 2);"));

  const uint16_t port = free_port();
  NodeProcess node(continuity_env(data, port, lane.port()), work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  ASSERT_TRUE(node.wait_for_line(
      "[Operator] restart-resume REQUEUED (attempt 1) for interrupted run abcdef12: make a guest page", 20s))
      << node.output();
  const std::string out = node.output();
  EXPECT_NE(out.find("[Operator] 1 interrupted run(s) are resumable"), std::string::npos) << out;
  EXPECT_NE(out.find("[Operator]   - phase=execute iters=4: make a guest page"), std::string::npos) << out;
  EXPECT_EQ(out.find("ffff0000"), std::string::npos) << "a run resumed twice is not queued again";

  EXPECT_EQ(column(db_file,
                   "SELECT status || ':' || resume_attempts FROM operator_resume_states WHERE task_hash = "
                   "'abcdef1234567890'"),
            "resuming:1");
  EXPECT_EQ(column(db_file,
                   "SELECT status || ':' || resume_attempts FROM operator_resume_states WHERE task_hash = "
                   "'ffff000011112222'"),
            "interrupted:2");
  EXPECT_EQ(column(db_file, "SELECT status FROM operator_sessions WHERE id = 'sess-left'"), "interrupted");
  EXPECT_EQ(column(db_file,
                   "SELECT COUNT(*) FROM operator_events WHERE session_id = 'sess-left' AND event_type = "
                   "'op_run_finished'"),
            "1");

  // The resumed run works for the account whose conversation it reports to.
  const OperatorNode n{port};
  const auto as_guest = n.call("GET", "/api/operator/status?session_id=resume-abcdef12", tokens.guest);
  EXPECT_EQ(as_guest.first, 200) << as_guest.second;
  EXPECT_EQ(n.call("GET", "/api/operator/status?session_id=resume-abcdef12", tokens.owner).first, 404);
  ASSERT_TRUE(lane.wait_held(30s)) << node.output();

  // A session silent past the gap (its own start two hours ago, no events) and a fresh one.
  ASSERT_TRUE(
      exec_sql(db_file,
               "INSERT INTO operator_sessions (id, conversation_id, status, device_id, created_at) VALUES "
               "('sess-silent', " +
                   o + ", 'running', 'local', datetime('now', '-2 hours')), ('sess-fresh', " + o +
                   ", 'running', 'local', datetime('now'));"));
  ASSERT_TRUE(wait_until(
      [&] {
        return column(db_file, "SELECT status FROM operator_sessions WHERE id = 'sess-silent'") ==
               "interrupted";
      },
      10s))
      << node.output();
  EXPECT_NE(column(db_file, "SELECT summary FROM operator_sessions WHERE id = 'sess-silent'")
                .find("stale-slot reaper"),
            std::string::npos);
  const auto closing = read_node_column(db_file,
                                        "SELECT payload FROM operator_events WHERE session_id = "
                                        "'sess-silent' AND event_type = 'op_run_finished'");
  ASSERT_EQ(closing.size(), 1u);
  EXPECT_NE(closing[0].find("no progress for 2100s"), std::string::npos) << closing[0];
  // The pass that reaped the silent session saw the fresh one too, and left it running.
  EXPECT_EQ(column(db_file, "SELECT status FROM operator_sessions WHERE id = 'sess-fresh'"), "running");
  lane.release();
}

}  // namespace
}  // namespace sivo::e2e

namespace sivo::e2e {
namespace {

// A stored mandate is picked up for the account it is stored under and only in a conversation of
// that account: another account's mandate resumes (its notice lands in its own conversation), and
// an owner's row that names that account's conversation is left alone.
TEST(RunContinuity, StoredMandatesResumeForTheAccountWhoseConversationGaveThem) {
  TempDir work;
  const fs::path data = work.path() / "data";
  HeldLane operator_lane;
  int64_t guest_conversation = 0;
  int64_t owner_conversation = 0;
  {
    const uint16_t port = free_port();
    NodeProcess node(continuity_env(data, port, operator_lane.port()), work.path());
    ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
    const auto tokens = sign_in_owner_and_guest(port, node.output());
    ASSERT_FALSE(tokens.guest.empty());
    const OperatorNode n{port};
    guest_conversation = new_conversation(n, tokens.guest, "guest loop");
    owner_conversation = new_conversation(n, tokens.owner, "owner loop");
    ASSERT_GT(guest_conversation, 0);
    ASSERT_GT(owner_conversation, 0);
  }
  const fs::path db_file = data / "sivora.db";
  const std::string guest_cid = std::to_string(guest_conversation);
  const std::string guest_id = column(db_file, "SELECT user_id FROM conversations WHERE id = " + guest_cid);
  ASSERT_NE(guest_id, "1");
  ASSERT_TRUE(exec_sql(db_file, "INSERT OR REPLACE INTO settings (user_id, key, value) VALUES (" + guest_id +
                                    ", 'continuous_mandate_" + guest_cid + "', '0|keep tidying my notes')"));
  // A row of the owner naming a conversation that is not the owner's.
  ASSERT_TRUE(exec_sql(db_file, "INSERT OR REPLACE INTO settings (user_id, key, value) VALUES (1, "
                                "'continuous_mandate_" + guest_cid + "', 'write into their chat')"));
  // The owner's own mandate, whose conversation already ends with the resume notice (stored with a
  // line break after it): resumed without the notice twice.
  const std::string owner_cid = std::to_string(owner_conversation);
  ASSERT_TRUE(exec_sql(db_file, "INSERT OR REPLACE INTO settings (user_id, key, value) VALUES (1, "
                                "'continuous_mandate_" + owner_cid + "', '0|keep my page tidy');"
                                "INSERT INTO messages (conversation_id, role, content, created_at) VALUES (" +
                                    owner_cid +
                                    ", 'assistant', 'The app restarted, so I''m picking your continuous job "
                                    "back up where it left off. Send any message here to stop the loop.' || "
                                    "char(10), datetime('now'))"));

  const uint16_t port = free_port();
  NodeProcess node(continuity_env(data, port, operator_lane.port()), work.path());
  ASSERT_TRUE(node.wait_for_line("[Continuous] resuming persisted mandate for conv " + guest_cid, 30s))
      << node.output();
  operator_lane.release();
  EXPECT_TRUE(node.wait_for_line("[Continuous] conv " + guest_cid, 30s));
  EXPECT_EQ(count_of(node.output(), "[Continuous] resuming persisted mandate for conv " + guest_cid), 1u)
      << node.output();
  EXPECT_EQ(column(db_file, "SELECT COUNT(*) FROM messages WHERE role = 'assistant' AND conversation_id = " +
                                guest_cid + " AND content LIKE 'The app restarted, so I''m picking%'"),
            "1");
  EXPECT_TRUE(node.wait_for_line("[Continuous] resuming persisted mandate for conv " + owner_cid, 30s))
      << node.output();
  EXPECT_EQ(column(db_file, "SELECT COUNT(*) FROM messages WHERE role = 'assistant' AND conversation_id = " +
                                owner_cid + " AND content LIKE 'The app restarted, so I''m picking%'"),
            "1");
}

}  // namespace
}  // namespace sivo::e2e
