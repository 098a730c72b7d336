// Operator events and sessions on real database files: redacted storage, ordered replay, trace
// files, terminal checks, and finishing a session closing its resume states.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "core/json.h"
#include "db/stores/conversations.h"
#include "db/stores/operator_events.h"
#include "db/stores/operator_sessions.h"
#include "db/stores/users.h"
#include "db/testing/db_fixtures.h"

namespace sivo::db {
namespace {

using nlohmann::json;
using namespace testing;  // the folder's test helpers

struct OperatorDb {
  TempDir dir;
  std::shared_ptr<Database> db = open_or_die(dir.file("sivora.db"));
  int64_t conv = 0;
  int64_t conv2 = 0;
  OperatorDb() {
    (void)get_or_create_user_id(*db, "owner");
    conv = insert_conversation_row(*db, nullptr, "ops").value();
    conv2 = insert_conversation_row(*db, nullptr, "ops2").value();
  }
  std::string text(const std::string& sql) { return query_text(db->lock_database_connection().get(), sql); }
  int64_t count(const std::string& sql) { return query_int(db->lock_database_connection().get(), sql); }
  void exec(const std::string& sql) { exec_ok(db->lock_database_connection().get(), sql); }
  std::vector<std::string> trace_lines(const std::string& key, int64_t c) {
    std::ifstream in(dir.path() / ".sivora" / "operator_traces" /
                     ("conversation_" + std::to_string(c) + "_" + key + ".jsonl"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
};

// Where a conversation's last build ran: the newest run that announced a folder or listed changed
// files, its announced folder before the files' shared folder; other conversations never count.
TEST(OperatorEvents, TheLastBuildFolderIsTheNewestRunsAnnouncedOrSharedFolder) {
  OperatorDb t;
  EXPECT_EQ(last_conversation_build_folder(*t.db, t.conv), std::nullopt);
  auto save = [&](int64_t conv, const char* session, const json& payload) {
    ASSERT_TRUE(save_operator_event(*t.db, conv, session, payload).has_value());
  };
  // A run that built in an announced folder, then listed one file deep inside it.
  save(t.conv, "a", json{{"type", "op_thinking"}, {"label", "Building it in /w/site"}, {"build_dir", "/w/site"}});
  save(t.conv, "a", json{{"type", "op_panel_done"}, {"files_changed", {"/w/site/public/app.js"}}});
  EXPECT_EQ(last_conversation_build_folder(*t.db, t.conv), std::filesystem::path("/w/site"));
  // A later run that listed files only: the deepest folder holding all of them; a run that changed
  // nothing does not count. A newest run whose files name no folder leaves none known.
  save(t.conv, "b",
       json{{"type", "op_panel_done"},
            {"files_changed", {"/w/timer/package.json", "/w/timer/public/index.html", "/w/timer/data/x.json"}}});
  save(t.conv, "c", json{{"type", "op_panel_done"}, {"files_changed", json::array()}});
  EXPECT_EQ(last_conversation_build_folder(*t.db, t.conv), std::filesystem::path("/w/timer"));
  save(t.conv, "d", json{{"type", "op_error"}, {"status", "error"}, {"files_changed", {"notes.txt"}}});
  EXPECT_EQ(last_conversation_build_folder(*t.db, t.conv), std::nullopt);
  // Another conversation's build is its own.
  save(t.conv2, "e", json{{"type", "op_panel_done"}, {"files_changed", {"/x/y/z.txt"}}});
  EXPECT_EQ(last_conversation_build_folder(*t.db, t.conv2), std::filesystem::path("/x/y"));
  EXPECT_EQ(last_conversation_build_folder(*t.db, t.conv), std::nullopt);
}

TEST(OperatorEvents, StoredRedactedReplayedInOrderAndTraced) {
  OperatorDb t;
  json filed;
  OperatorEventSinks sinks{t.dir.path(),
                           [&](const json& payload, int64_t, std::string_view) { filed = payload; }};
  const json secret{
      {"type", "op_step_progress"}, {"api_key", "sk-live-123"}, {"log", "ok\nAuthorization: Bearer x"}};
  ASSERT_TRUE(save_operator_event(*t.db, t.conv, "  abc  ", secret, sinks));
  ASSERT_TRUE(save_operator_event(*t.db, t.conv, "abc", json{{"type", 7}}, sinks));
  ASSERT_TRUE(save_operator_event(*t.db, t.conv, "", json{{"note", "no type"}}, sinks));
  ASSERT_TRUE(save_operator_event(*t.db, 0, "abc", secret, sinks));
  ASSERT_TRUE(save_operator_event(*t.db, -5, "abc", secret, sinks));

  const std::string stored = t.text("SELECT payload FROM operator_events ORDER BY id LIMIT 1");
  EXPECT_EQ(stored.find("sk-live-123"), std::string::npos) << stored;
  EXPECT_NE(stored.find("[REDACTED]"), std::string::npos) << stored;
  EXPECT_NE(stored.find("[redacted sensitive-looking output line]"), std::string::npos) << stored;
  EXPECT_EQ(dump_json(filed).find("sk-live-123"), std::string::npos)
      << "the filing sees only the redacted event";
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM operator_events"), 3);

  auto all = get_operator_events(*t.db, t.conv);
  ASSERT_TRUE(all.has_value()) << all.error().message;
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0]["event_type"], "op_step_progress");
  EXPECT_EQ((*all)[0]["session_id"], "abc");
  EXPECT_EQ((*all)[1]["event_type"], "unknown");
  EXPECT_EQ((*all)[2]["payload"]["note"], "no type");
  auto session = get_operator_events(*t.db, t.conv, " abc ");
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(session->size(), 2u);
  EXPECT_TRUE(get_operator_events(*t.db, t.conv, "nothing")->empty());

  t.exec("INSERT INTO operator_events (conversation_id, session_id, event_type, payload) VALUES (" +
         std::to_string(t.conv) + ", 'abc', 'x', 'plain text')");
  EXPECT_EQ(get_operator_events(*t.db, t.conv, "abc")->size(), 2u) << "a payload that is not JSON is skipped";

  const auto lines = t.trace_lines("abc", t.conv);
  ASSERT_EQ(lines.size(), 2u);
  const json first = json::parse(lines[0]);
  EXPECT_EQ(first["event_type"], "op_step_progress");
  EXPECT_EQ(first["payload"]["api_key"], "[REDACTED]");
  EXPECT_EQ(t.trace_lines("no_session", t.conv).size(), 1u);
}

TEST(OperatorEvents, TraceSessionKeys) {
  struct Case {
    std::string id;
    std::string key;
  };
  const Case cases[] = {{"", "no_session"},     {"   ", "no_session"},
                        {"run/42:α", "run_42"}, {":::", "default"},
                        {"a-b_c", "a-b_c"},     {std::string(200, 'k'), std::string(96, 'k')}};
  for (const Case& c : cases) EXPECT_EQ(operator_trace_session_key(c.id), c.key) << c.id;
}

TEST(OperatorEvents, TerminalEventPerConversationAndSession) {
  OperatorDb t;
  ASSERT_TRUE(save_operator_event(*t.db, t.conv, "s1", json{{"type", "op_panel_done"}}));
  ASSERT_TRUE(save_operator_event(*t.db, t.conv, "s2", json{{"type", "op_step_progress"}}));
  EXPECT_TRUE(session_has_terminal_operator_event(*t.db, t.conv, " s1 ").value());
  EXPECT_FALSE(session_has_terminal_operator_event(*t.db, t.conv2, "s1").value());
  EXPECT_FALSE(session_has_terminal_operator_event(*t.db, t.conv, "s2").value());
  EXPECT_FALSE(session_has_terminal_operator_event(*t.db, t.conv, "  ").value());
  // A pass's error alone leaves the run open; the run's closing error, with its status, ends it.
  ASSERT_TRUE(save_operator_event(*t.db, t.conv, "s3", json{{"type", "op_error"}, {"error", "plan unread"}}));
  EXPECT_FALSE(session_has_terminal_operator_event(*t.db, t.conv, "s3").value());
  ASSERT_TRUE(save_operator_event(*t.db, t.conv, "s3",
                                  json{{"type", "op_error"}, {"error", "stopped"}, {"status", "failed"}}));
  EXPECT_TRUE(session_has_terminal_operator_event(*t.db, t.conv, "s3").value());
}

TEST(OperatorSessions, CreateReviveAndCutTitle) {
  OperatorDb t;
  ASSERT_TRUE(create_operator_session(*t.db, " s1 ", t.conv, "first", "dev"));
  t.exec(
      "UPDATE operator_sessions SET created_at = '2020-01-01 00:00:00', summary = 'kept', status = 'done'");
  ASSERT_TRUE(create_operator_session(*t.db, "s1", t.conv, std::string(300, 't'), "dev2"));
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM operator_sessions"), 1);
  EXPECT_EQ(
      t.text("SELECT id || '|' || status || '|' || summary || '|' || created_at || '|' || device_id FROM "
             "operator_sessions"),
      "s1|running|kept|2020-01-01 00:00:00|dev2");
  EXPECT_EQ(t.text("SELECT title FROM operator_sessions"), std::string(240, 't') + "…[truncated 60 chars]");
  ASSERT_TRUE(create_operator_session(*t.db, "   ", t.conv, "x", "d"));
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM operator_sessions"), 1);
  auto views = get_operator_sessions(*t.db, t.conv);
  ASSERT_TRUE(views.has_value());
  ASSERT_EQ(views->size(), 1u);
  EXPECT_EQ((*views)[0]["conversation_id"], t.conv);
  EXPECT_TRUE(get_operator_sessions(*t.db, t.conv2)->empty());
}

// The device's running row is this device's newest that still runs, in the account's own
// conversations: another device's row, an ended row and another account's row are not it.
TEST(OperatorSessions, TheDevicesRunningRowIsItsNewestOfTheAccount) {
  OperatorDb t;
  const int64_t other = get_or_create_user_id(*t.db, "guest").value();
  RequestContext guest;
  guest.account_id = other;
  const int64_t guest_conv = insert_conversation_row(*t.db, &guest, "theirs").value();
  ASSERT_TRUE(create_operator_session(*t.db, "older", t.conv, "older run", "dev"));
  ASSERT_TRUE(create_operator_session(*t.db, "newer", t.conv2, "newer run", "dev"));
  ASSERT_TRUE(create_operator_session(*t.db, "elsewhere", t.conv, "other device", "dev2"));
  ASSERT_TRUE(create_operator_session(*t.db, "theirs", guest_conv, "guest run", "dev"));
  t.exec("UPDATE operator_sessions SET updated_at = '2020-01-01 00:00:00' WHERE id = 'older'");
  t.exec("UPDATE operator_sessions SET updated_at = '2021-01-01 00:00:00' WHERE id = 'newer'");
  t.exec(
      "UPDATE operator_sessions SET updated_at = '2030-01-01 00:00:00' WHERE id IN ('elsewhere', 'theirs')");

  auto found = running_operator_session_for_device(*t.db, "dev", 1);
  ASSERT_TRUE(found.has_value());
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->id, "newer");
  EXPECT_EQ((*found)->conversation_id, t.conv2);
  EXPECT_EQ((*found)->title, "newer run");

  t.exec("UPDATE operator_sessions SET status = 'DONE' WHERE id = 'newer'");
  EXPECT_EQ(running_operator_session_for_device(*t.db, "dev", 1).value()->id, "older");
  EXPECT_EQ(running_operator_session_for_device(*t.db, "dev", other).value()->id, "theirs");
  t.exec("UPDATE operator_sessions SET status = 'interrupted' WHERE id = 'older'");
  EXPECT_FALSE(running_operator_session_for_device(*t.db, "dev", 1).value().has_value());
  EXPECT_FALSE(running_operator_session_for_device(*t.db, "  ", 1).value().has_value());
}

// The start-up pass closes what the last process left running or queued on this device (and under
// the default device id), whatever the account; other devices' rows and ended rows stay.
TEST(OperatorSessions, TheStartUpPassInterruptsEveryAccountsLeftOverRowsOfThisDevice) {
  OperatorDb t;
  RequestContext guest;
  guest.account_id = get_or_create_user_id(*t.db, "guest").value();
  const int64_t guest_conv = insert_conversation_row(*t.db, &guest, "theirs").value();
  ASSERT_TRUE(create_operator_session(*t.db, "mine", t.conv, "run", "dev"));
  ASSERT_TRUE(create_operator_session(*t.db, "theirs", guest_conv, "guest run", "dev"));
  ASSERT_TRUE(create_operator_session(*t.db, "queued", t.conv2, "queued run", "local"));
  ASSERT_TRUE(create_operator_session(*t.db, "elsewhere", t.conv, "other device", "dev2"));
  ASSERT_TRUE(create_operator_session(*t.db, "ended", t.conv, "ended run", "dev"));
  t.exec("UPDATE operator_sessions SET status = 'QUEUED' WHERE id = 'queued'");
  t.exec("UPDATE operator_sessions SET status = 'done' WHERE id = 'ended'");

  auto closed = interrupt_local_running_operator_sessions(*t.db, " dev ", "restarted");
  ASSERT_TRUE(closed.has_value());
  std::vector<std::string> ids;
  for (const auto& s : *closed) ids.push_back(s.id);
  std::ranges::sort(ids);
  EXPECT_EQ(ids, (std::vector<std::string>{"mine", "queued", "theirs"}));
  EXPECT_EQ(
      t.count(
          "SELECT COUNT(*) FROM operator_sessions WHERE status = 'interrupted' AND summary = 'restarted'"),
      3);
  EXPECT_EQ(t.text("SELECT status FROM operator_sessions WHERE id = 'elsewhere'"), "running");
  EXPECT_EQ(t.text("SELECT status FROM operator_sessions WHERE id = 'ended'"), "done");
  EXPECT_TRUE(interrupt_local_running_operator_sessions(*t.db, "dev", "again")->empty())
      << "a second pass finds none";

  // The device's own pass without an account (the start-up's second pass, for when the first
  // failed) takes every account's rows of this device, and none of the default device id.
  t.exec("UPDATE operator_sessions SET status = 'running' WHERE id IN ('mine', 'theirs', 'queued')");
  auto device_pass = interrupt_running_operator_sessions_for_device(*t.db, "dev", "again", std::nullopt);
  ASSERT_TRUE(device_pass.has_value());
  ids.clear();
  for (const auto& s : *device_pass) ids.push_back(s.id);
  std::ranges::sort(ids);
  EXPECT_EQ(ids, (std::vector<std::string>{"mine", "theirs"}));
  EXPECT_EQ(t.text("SELECT status FROM operator_sessions WHERE id = 'queued'"), "running");
  // With an account, only its own conversations' rows.
  t.exec("UPDATE operator_sessions SET status = 'running' WHERE id IN ('mine', 'theirs')");
  auto owner_pass = interrupt_running_operator_sessions_for_device(*t.db, "dev", "stop", 1);
  ASSERT_TRUE(owner_pass.has_value());
  ASSERT_EQ(owner_pass->size(), 1u);
  EXPECT_EQ((*owner_pass)[0].id, "mine");
}

// A failed pass names itself and the statement that failed, followed by the database's own text.
TEST(OperatorSessions, AFailedInterruptPassNamesTheStatementThatFailed) {
  OperatorDb t;
  ASSERT_TRUE(create_operator_session(*t.db, "mine", t.conv, "run", "dev"));
  t.exec("CREATE TRIGGER hold_sessions BEFORE UPDATE ON operator_sessions BEGIN SELECT RAISE(ABORT, 'held'); "
         "END");
  const auto local = interrupt_local_running_operator_sessions(*t.db, "dev", "restarted");
  ASSERT_FALSE(local.has_value());
  EXPECT_EQ(local.error().message, "interrupt_local_running_operator_sessions/update: held");
  const auto own = interrupt_running_operator_sessions_for_device(*t.db, "dev", "restarted", 1);
  ASSERT_FALSE(own.has_value());
  EXPECT_EQ(own.error().message, "interrupt_running_operator_sessions_for_device/update: held");

  t.exec("DROP TABLE operator_sessions");
  const auto gone = interrupt_local_running_operator_sessions(*t.db, "dev", "restarted");
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().message.starts_with("interrupt_local_running_operator_sessions/query: "))
      << gone.error().message;
  EXPECT_NE(gone.error().message.find("operator_sessions"), std::string::npos) << gone.error().message;
  const auto own_gone = interrupt_running_operator_sessions_for_device(*t.db, "dev", "restarted", 1);
  ASSERT_FALSE(own_gone.has_value());
  EXPECT_TRUE(own_gone.error().message.starts_with("interrupt_running_operator_sessions_for_device/query: "))
      << own_gone.error().message;
}

TEST(OperatorSessions, FinishClosesResumeStates) {
  struct Case {
    std::string status;
    std::string own_after;    // the session's own resume state
    std::string loose_after;  // a resume state of the conversation without a session
    bool other_running;       // another session of the conversation is still running
  };
  const Case cases[] = {
      {"done", "completed", "completed", false},     {"Done", "completed", "completed", false},
      {"canceled", "cancelled", "cancelled", false}, {"FAILED", "attempt_ended", "attempt_ended", false},
      {"failed", "attempt_ended", "running", true},  {"paused", "interrupted", "running", false},
  };
  for (const Case& c : cases) {
    OperatorDb t;
    ASSERT_TRUE(create_operator_session(*t.db, "s1", t.conv, "run", "dev"));
    if (c.other_running) {
      ASSERT_TRUE(create_operator_session(*t.db, "s2", t.conv, "other", "dev"));
      t.exec("UPDATE operator_sessions SET status = 'Running' WHERE id = 's2'");
    }
    const std::string conv = std::to_string(t.conv);
    t.exec(
        "INSERT INTO operator_resume_states (task_hash, conversation_id, status, session_id, "
        "resume_lease_until) "
        "VALUES ('own', " +
        conv + ", 'interrupted', 's1', 'later'), ('loose', " + conv + ", 'running', '', 'later'), ('old', " +
        conv + ", 'completed', 's1', '')");
    std::string hooked;
    ASSERT_TRUE(finish_operator_session(
        *t.db, " s1 ", c.status, "line one\npassword=hunter2",
        [&](std::string_view id, std::string_view, std::string_view) { hooked = id; }));
    EXPECT_EQ(hooked, "s1");
    EXPECT_EQ(t.text("SELECT status FROM operator_resume_states WHERE task_hash = 'own'"), c.own_after)
        << c.status;
    EXPECT_EQ(t.text("SELECT status FROM operator_resume_states WHERE task_hash = 'loose'"), c.loose_after)
        << c.status;
    EXPECT_EQ(t.text("SELECT status FROM operator_resume_states WHERE task_hash = 'old'"), "completed");
    EXPECT_EQ(t.text("SELECT summary FROM operator_sessions WHERE id = 's1'"),
              "line one\n[redacted sensitive-looking output line]");
    EXPECT_EQ(operator_session_finished(*t.db, "s1"), is_terminal_session_status(c.status)) << c.status;
  }
}

}  // namespace
}  // namespace sivo::db

namespace sivo::db {
namespace {

TEST(OperatorRepairsAtOpen, MarkOperatorConversationsAndRedactSummaries) {
  TempDir dir;
  {
    auto db = open_or_die(dir.file("sivora.db"));
    (void)get_or_create_user_id(*db, "owner");
    auto w = db->lock_database_connection();
    exec_ok(w.get(),
            "INSERT INTO conversations (id, user_id, title) VALUES (1, 1, 'Operator run (build)'), "
            "(2, 1, 'Operator run'), (3, 1, 'Operator run (x)');"
            "UPDATE conversations SET conv_type = 'custom' WHERE id = 3;"
            "INSERT INTO operator_sessions (id, conversation_id, summary) VALUES "
            "('leaky', 1, 'ok\npassword=hunter2'), ('clean', 1, 'nothing to hide');");
  }
  auto db = open_or_die(dir.file("sivora.db"));
  auto w = db->lock_database_connection();
  EXPECT_EQ(testing::query_column(w.get(), "SELECT conv_type FROM conversations ORDER BY id"),
            (std::vector<std::string>{"operator", "chat", "custom"}));
  EXPECT_EQ(query_text(w.get(), "SELECT summary FROM operator_sessions WHERE id = 'leaky'"),
            "ok\n[redacted sensitive-looking output line]");
  EXPECT_EQ(query_text(w.get(), "SELECT summary FROM operator_sessions WHERE id = 'clean'"),
            "nothing to hide");
}

}  // namespace
}  // namespace sivo::db
