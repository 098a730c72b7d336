// The continuity blocks of a chat turn's background note, read from real rows: the unfinished work
// of the conversation (worklog rows and the newest interrupted operator run), the open promises of
// the account, and the account's pinned trusted facts.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "db/memory/memory_turn_recall.h"
#include "db/stores/conversations.h"
#include "db/testing/db_fixtures.h"

namespace sivo::db {
namespace {

using testing::exec_ok;
using testing::TwoAccountDb;
using Lines = std::vector<std::string>;

constexpr std::string_view kWorkHeader =
    "[unfinished work in this conversation] - offer to carry on rather than starting over.";
constexpr std::string_view kPromiseHeader =
    "[promises not yet kept] - you said you would do these and have not reported back.";

// A fresh database with two accounts and one chat conversation of the owner.
struct ContinuityRows {
  TwoAccountDb accounts;
  int64_t conversation = insert_conversation_row(*accounts.db, &accounts.owner, "chat").value();

  MemoryAccess owner() { return MemoryAccess{*accounts.db, &accounts.owner, nullptr}; }
  void sql(const std::string& statement) {
    auto writer = accounts.db->lock_database_connection();
    exec_ok(writer.get(), statement);
  }
  void work(std::string_view key, std::string_view goal, std::string_view updated_at,
            std::string_view state = "unfinished") {
    sql(fmt::format(
        "INSERT INTO conversation_worklog (conversation_id, work_key, goal, last_step, remaining, "
        "source, state, updated_at) VALUES ({}, '{}', '{}', ' step of {} ', 'rest of {}', 'chat', "
        "'{}', '{}')",
        conversation, key, goal, key, key, state, updated_at));
  }
  void run(std::string_view hash, std::string_view task, std::string_view status,
           std::string_view updated_at) {
    sql(fmt::format(
        "INSERT INTO operator_resume_states (task_hash, conversation_id, task, phase, plan, status, "
        "updated_at) VALUES ('{}', {}, '{}', 'execute', ' pages 2 and 3 ', '{}', '{}')",
        hash, conversation, task, status, updated_at));
  }
  void promise(int64_t user, std::string_view key, std::string_view text, std::string_view owed,
               std::string_view due, std::string_view source, std::string_view updated_at,
               std::string_view state = "open") {
    sql(
        fmt::format("INSERT INTO commitments (user_id, promise_key, promise, owed_to, due, source, state, "
                    "updated_at) VALUES ({}, '{}', '{}', '{}', '{}', '{}', '{}', '{}')",
                    user, key, text, owed, due, source, state, updated_at));
  }
  void fact(int64_t user, std::string_view key, std::string_view value, int pinned, int trust,
            std::string_view updated_at) {
    sql(
        fmt::format("INSERT INTO memory (user_id, key, value, pinned, trust, source, updated_at) VALUES ({}, "
                    "'{}', '{}', {}, {}, 'user', '{}')",
                    user, key, value, pinned, trust, updated_at));
  }
};

TEST(ContinuityBlocks, TheNewestUnfinishedItemLeadsTheWorkBlock) {
  struct Case {
    const char* name;
    std::function<void(ContinuityRows&)> rows;
    bool has_conversation;
    Lines expected;
  };
  const Case cases[] = {
      {"a blank newest goal hides the block although older items have goals",
       [](ContinuityRows& t) {
         t.work("old", "ship the report", "2026-01-01 10:00:00");
         t.work("new", "   ", "2026-01-02 10:00:00");
       },
       true,
       {}},
      {"an interrupted run newer than every worklog row is the current item",
       [](ContinuityRows& t) {
         t.work("w", "tidy the notes", "2026-01-01 10:00:00");
         t.run("h0", "an older interrupted run", "interrupted", "2026-01-02 09:00:00");
         t.run("h1", "build the site", "interrupted", "2026-01-03 09:00:00");
         t.run("h2", "a finished run", "done", "2026-01-04 09:00:00");
       },
       true,
       {std::string(kWorkHeader),
        "- the goal: build the site (from operator_resume_state, 2026-01-03 09:00:00)",
        "- last step actually verified: execute", "- what is left: pages 2 and 3",
        "- also unfinished in this chat: tidy the notes"}},
      {"only four other items are listed, blank goals skipped, finished rows left out",
       [](ContinuityRows& t) {
         t.work("a", "first", "2026-01-09 00:00:00");
         t.work("b", "second", "2026-01-08 00:00:00");
         t.work("c", " ", "2026-01-07 00:00:00");
         t.work("d", "third", "2026-01-06 00:00:00");
         t.work("e", "done already", "2026-01-10 00:00:00", "done");
         t.work("f", "fourth", "2026-01-04 00:00:00");
         t.work("g", "fifth", "2026-01-03 00:00:00");
         t.work("h", "sixth", "2026-01-02 00:00:00");
       },
       true,
       {std::string(kWorkHeader), "- the goal: first (from chat, 2026-01-09 00:00:00)",
        "- last step actually verified: step of a", "- what is left: rest of a",
        "- also unfinished in this chat: second", "- also unfinished in this chat: third",
        "- also unfinished in this chat: fourth", "- also unfinished in this chat: fifth"}},
      {"without a conversation there is no work block",
       [](ContinuityRows& t) { t.work("w", "tidy the notes", "2026-01-01 10:00:00"); },
       false,
       {}},
  };
  for (const Case& c : cases) {
    ContinuityRows fresh;
    c.rows(fresh);
    EXPECT_EQ(continuity_lines(fresh.owner(), c.has_conversation, fresh.conversation), c.expected) << c.name;
  }
}

TEST(ContinuityBlocks, OpenPromisesOfTheAccountNewestFirst) {
  ContinuityRows t;
  auto& accounts = t.accounts;
  auto promise = [&t](auto... args) { t.promise(args...); };
  auto owner = [&t] { return t.owner(); };
  // Blank promises alone still open the block.
  promise(accounts.owner.account_id, "blank", "  ", "", "", "", "2026-02-01 00:00:00");
  EXPECT_EQ(continuity_lines(owner(), false, 0), Lines{std::string(kPromiseHeader)});

  promise(accounts.owner.account_id, "p1", "send the slides", " Sam ", "friday", "commitment_read",
          "2026-02-05 00:00:00");
  promise(accounts.owner.account_id, "p2", " call back ", "", "", "", "2026-02-04 00:00:00");
  promise(accounts.owner.account_id, "p3", "kept already", "", "", "chat", "2026-02-06 00:00:00", "kept");
  promise(accounts.other.account_id, "p4", "a promise of the other account", "", "", "chat",
          "2026-02-07 00:00:00");
  for (int i = 0; i < 4; ++i)
    promise(accounts.owner.account_id, "old" + std::to_string(i), "older " + std::to_string(i), "", "",
            "chat", "2026-01-0" + std::to_string(i + 1) + " 00:00:00");
  // Five newest open rows of the owner: p1, p2, the blank one, older 3 and older 2.
  EXPECT_EQ(
      continuity_lines(owner(), false, 0),
      (Lines{std::string(kPromiseHeader),
             "- send the slides (owed to Sam) (when: friday) (from commitment_read, 2026-02-05 00:00:00)",
             "- call back (from unknown, 2026-02-04 00:00:00)", "- older 3 (from chat, 2026-01-04 00:00:00)",
             "- older 2 (from chat, 2026-01-03 00:00:00)"}));
}

TEST(ContinuityBlocks, StableFactsArePinnedTrustedAndNotBlank) {
  ContinuityRows t;
  auto& accounts = t.accounts;
  auto fact = [&t](auto... args) { t.fact(args...); };
  auto owner = [&t] { return t.owner(); };
  EXPECT_EQ(stable_facts_block(owner()), std::nullopt) << "no facts, no block";
  fact(accounts.owner.account_id, "blank", "   ", 1, 100, "2026-03-01 00:00:00");
  EXPECT_EQ(stable_facts_block(owner()), std::nullopt) << "only blank facts, no block";

  fact(accounts.owner.account_id, "city", " lives in Lyon ", 1, 100, "2026-03-02 00:00:00");
  fact(accounts.owner.account_id, "pet", "has a cat", 1, 31, "2026-03-03 00:00:00");
  fact(accounts.owner.account_id, "doubt", "maybe left-handed", 1, 30, "2026-03-04 00:00:00");
  fact(accounts.owner.account_id, "loose", "likes tea", 0, 100, "2026-03-05 00:00:00");
  fact(accounts.other.account_id, "theirs", "a fact of the other account", 1, 100, "2026-03-06 00:00:00");
  EXPECT_EQ(
      stable_facts_block(owner()),
      "[stable facts about this person] - these stay true across this conversation and every later one.\n"
      "- has a cat (from user, 2026-03-03 00:00:00)\n"
      "- lives in Lyon (from user, 2026-03-02 00:00:00)");
}

}  // namespace
}  // namespace sivo::db
