#include "operator/run/lesson_record.h"

#include <gtest/gtest.h>

#include "core/hash.h"
#include "core/json.h"
#include "db/settings_document.h"
#include "db/settings_store.h"
#include "db/testing/db_fixtures.h"

namespace sivo::operator_ {
namespace {

using nlohmann::json;

constexpr uint64_t kNow = 1'800'000'000;

SessionLearning entry(std::string outcome, std::string pattern, std::string task = "some task") {
  SessionLearning e;
  e.task_description = std::move(task);
  e.outcome = std::move(outcome);
  e.learned_pattern = std::move(pattern);
  e.timestamp = std::to_string(kNow);
  return e;
}

// Ids are kept apart by the store an entry joins: a second node's store (or an account's) counts
// from its own ids, and a distilled lesson whose id is taken gets the next free one.
TEST(LessonRecord, IdsAreKeptApartByTheStoreTheyJoin) {
  LearningStore a;
  LearningStore b;
  record_lesson(a, entry("success", "use tool chain one", "make a clock page"), kNow);
  record_lesson(a, distill_lesson("write a parser", "success", {"read_file"}, {}, kNow), kNow);
  record_lesson(b, distill_lesson("fix the build", "success", {"bash"}, {}, kNow), kNow);
  ASSERT_EQ(a.learnings.size(), 2u);
  ASSERT_EQ(b.learnings.size(), 1u);
  EXPECT_EQ(a.learnings[0].id, "sl_1800000000_0");
  EXPECT_EQ(a.learnings[1].id, "sl_1800000000_1");
  EXPECT_EQ(b.learnings[0].id, "sl_1800000000_0") << "another store's ids do not count";
  EXPECT_EQ(new_learning_id({a.learnings[1]}, kNow), "sl_1800000000_0");
  EXPECT_EQ(new_learning_id(a.learnings, kNow + 1), "sl_1800000001_0");
}

TEST(LessonText, WorkspaceLiteralsAreScrubbedOnlyWhereAPathStarts) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"failed at /private/tmp/run-1/a.txt, then stopped", "failed at <workspace>, then stopped"},
      {"see abc/tmp/x here", "see abc/tmp/x here"},
      {"opened (/tmp/build/page.html) twice", "opened (<workspace>) twice"},
      {"/tmp/x:/tmp/y", "<workspace>:<workspace>"},
      {"path=\"/tmp/a b\"", "path=\"<workspace> b\""},
      {"no literal here", "no literal here"},
  };
  for (const auto& c : cases) EXPECT_EQ(scrub_workspace_literals(c.in), c.out) << c.in;
  EXPECT_EQ(find_workspace_literal("x /private/tmp/a"), 2u);
  EXPECT_EQ(find_workspace_literal("a/tmp/b /tmp/c"), 8u);
  EXPECT_FALSE(find_workspace_literal("abc/tmp/x").has_value());
  // A no-break space is white space too.
  EXPECT_EQ(scrub_workspace_literals("at\u00a0/tmp/q done"), "at\u00a0<workspace> done");
}

TEST(LessonText, FingerprintsKeyWordsLabelsAndGuardText) {
  EXPECT_EQ(lesson_fingerprint("abc"), "lv1_e71fa2190541574b");
  EXPECT_EQ(lesson_fingerprint(""), fmt::format("lv1_{:016x}", hash::kFnv1a64OffsetBasis));
  EXPECT_EQ(lesson_fingerprint("Avoid: wrote /tmp/run-7/index.html, it broke"),
            lesson_fingerprint("avoid WROTE <WORKSPACE> it broke!"));
  EXPECT_EQ(lesson_key_words("Make a To-Do app in HTML and CSS with dark mode please"),
            "make app html and css with dark mode");
  EXPECT_EQ(normalize_lesson_words("Größe: ÄPFEL, 3x!"), "größe äpfel 3x");
  const std::string sixty_one = std::string(59, 'a') + "\u00e9";  // 61 bytes
  EXPECT_EQ(task_label(sixty_one), std::string(59, 'a'));
  EXPECT_EQ(task_label("short"), "short");
  EXPECT_TRUE(is_guard_kill_text("   Operator run terminated early"));
  EXPECT_FALSE(is_guard_kill_text("the operator run terminated"));
  EXPECT_TRUE(is_guard_kill_text("a GUARD KILL stopped it"));
  EXPECT_TRUE(has_guard_kill_line("fine\r\nloop detected\r\n"));
  EXPECT_FALSE(has_guard_kill_line("fine\nalso fine"));
}

TEST(LessonDistil, EachOutcomeGivesItsPatternLessonAndClass) {
  const std::string label = "build a page";
  {
    SessionLearning e = distill_lesson(label, "success", {"A", "B", "A", "C"}, {}, kNow);
    EXPECT_EQ(e.learned_pattern, "For 'build a page' tasks, use tool chain: A -> B -> C (4 calls)");
    EXPECT_EQ(e.tool_count, 3);
    EXPECT_EQ(e.lesson, "Task 'build a page' succeeded using tools: A, B, A, C.");
    EXPECT_FALSE(e.failure_mode);
    EXPECT_TRUE(e.id.starts_with("sl_1800000000_"));
  }
  {
    SessionLearning e = distill_lesson(label, "success", {}, {}, kNow);
    EXPECT_EQ(e.learned_pattern, "Task type 'build a page' completed without tools");
    EXPECT_EQ(e.lesson, "Task 'build a page' succeeded using tools: .");
  }
  {
    SessionLearning e = distill_lesson(label, "failure", {}, {}, kNow);
    EXPECT_EQ(e.learned_pattern, "[unknown] Avoid: 'build a page' failed with no specific error captured");
    EXPECT_EQ(e.failure_mode, FailureMode::unknown);
    EXPECT_FALSE(e.lesson);
  }
  {
    SessionLearning e = distill_lesson(label, "failure", {}, {"loop detected"}, kNow);
    EXPECT_EQ(
        e.learned_pattern,
        "[unknown] Avoid: 'build a page' hit an operator/runtime guard; switch strategy and verify with "
        "project-specific checks.");
  }
  {
    SessionLearning e =
        distill_lesson(label, "failure", {}, {"  ", "/private/tmp/x/a.py does not exist\nmore"}, kNow);
    EXPECT_EQ(e.failure_mode, FailureMode::logic);
    EXPECT_EQ(
        e.learned_pattern,
        "[logic] Avoid: 'build a page' fails when: <workspace> does not exist (+1 more errors) \u2014 try "
        "different approach.");
    EXPECT_EQ(
        e.lesson,
        "Task 'build a page' failed. Errors:   ; /private/tmp/x/a.py does not exist\nmore. Avoid repeating.");
  }
  {
    SessionLearning e = distill_lesson(label, "failure", {}, {std::string(1000, 'x')}, kNow);
    EXPECT_NE(e.learned_pattern.find(std::string(400, 'x') + " \u2014 try"), std::string::npos);
    EXPECT_EQ(e.learned_pattern.find(std::string(401, 'x')), std::string::npos);
  }
  {
    SessionLearning e =
        distill_lesson(label, "partial", {"t1", "t2", "t3", "t4", "t5", "t6", "t7"}, {}, kNow);
    EXPECT_EQ(e.learned_pattern,
              "Task 'build a page' partially done. Tools used: [t1, t2, t3, t4, t5]. Errors: []");
    EXPECT_FALSE(e.lesson);
  }
  const std::string long_task(200, 'q');
  SessionLearning cut = distill_lesson(long_task, "success", {}, {}, kNow);
  EXPECT_EQ(cut.learned_pattern, "Task type '" + std::string(60, 'q') + "' completed without tools");
  EXPECT_EQ(cut.task_description, long_task);
}

TEST(LessonDistil, FailureClassesAndGuardKillsAreTestedInOrder) {
  struct Case {
    std::vector<std::string> errors;
    FailureMode mode;
  } cases[] = {
      {{"got HTTP 401 then a timeout"}, FailureMode::auth},
      {{"code 401x then a timeout"}, FailureMode::network},
      {{"Connection Refused"}, FailureMode::network},
      {{"module not found"}, FailureMode::logic},
      {{"exit code 2"}, FailureMode::tool},
      {{"something odd"}, FailureMode::unknown},
      {{}, FailureMode::unknown},
  };
  for (const auto& c : cases)
    EXPECT_EQ(classify_failure(c.errors), c.mode) << ::testing::PrintToString(c.errors);
  EXPECT_FALSE(is_guard_kill_outcome("failure", std::nullopt));
  EXPECT_TRUE(is_guard_kill_outcome("failure", "anything"));
  EXPECT_TRUE(is_guard_kill_outcome("success", "stall_empty_responses_done_exit"));
  EXPECT_FALSE(is_guard_kill_outcome("success", "another"));
  EXPECT_FALSE(is_guard_kill_outcome("partial", "blocked_calls_loop_exit_non_code"));
}

TEST(LessonRecord, MergesRewritesAppendsAndEvicts) {
  {
    // An empty partial leaves the store as it was, old entries without ids included.
    LearningStore store;
    store.learnings.push_back(entry("success", "old"));
    const LearningStore before = store;
    record_lesson(store, entry("partial", "Task 'x' had partial outcome"), kNow);
    EXPECT_EQ(store, before);
  }
  {
    // Same wording: the stored failure takes the run facts and keeps its counters, credits and lesson.
    LearningStore store;
    SessionLearning stored = entry("failure", "Avoid: wrote /tmp/a/x.html, broke");
    stored.wins = 2;
    stored.losses = 1;
    stored.lesson = "kept lesson";
    stored.credits.push_back({.key = "run_1|v", .kind = "win", .at = 5});
    store.learnings.push_back(stored);
    SessionLearning fresh = entry("failure", "avoid WROTE /private/tmp/b/y.html broke!");
    fresh.errors_encountered = {"new error"};
    fresh.failure_mode = FailureMode::tool;
    fresh.timestamp = "1800000100";
    fresh.lesson = "dropped";
    record_lesson(store, fresh, kNow);
    ASSERT_EQ(store.learnings.size(), 1u);
    const SessionLearning& e = store.learnings[0];
    EXPECT_EQ(e.errors_encountered, std::vector<std::string>{"new error"});
    EXPECT_EQ(e.failure_mode, FailureMode::tool);
    EXPECT_EQ(e.timestamp, "1800000100");
    EXPECT_EQ(e.wins, 2u);
    EXPECT_EQ(e.losses, 1u);
    EXPECT_EQ(e.credits.size(), 1u);
    EXPECT_EQ(e.lesson, "kept lesson");
    EXPECT_EQ(e.learned_pattern, "avoid WROTE <workspace> broke!");
    EXPECT_EQ(e.entry_version_id, lesson_fingerprint("avoid wrote workspace broke"));
    EXPECT_FALSE(e.id.empty());
  }
  {
    // Same task, new wording: the old version moves back, counters and credits restart, the
    // promotion is withdrawn.
    LearningStore store;
    SessionLearning stored =
        entry("success", "old wording", "Make a To-Do app in HTML and CSS with dark mode");
    stored.id = "sl_1_0";
    stored.entry_version_id = lesson_fingerprint("old wording");
    stored.status = "promoted";
    stored.promoted_by_receipt = "receipt-1";
    stored.wins = 7;
    stored.credits.push_back({.key = "run_2|x", .kind = "win", .at = 5});
    store.learnings.push_back(stored);
    record_lesson(store, entry("success", "new wording", "make a to-do APP in html and css with dark mode!"),
                  kNow);
    ASSERT_EQ(store.learnings.size(), 1u);
    const SessionLearning& e = store.learnings[0];
    EXPECT_EQ(e.previous_version_id, lesson_fingerprint("old wording"));
    EXPECT_EQ(e.entry_version_id, lesson_fingerprint("new wording"));
    EXPECT_EQ(e.wins, 0u);
    EXPECT_TRUE(e.credits.empty());
    EXPECT_EQ(e.status, "");
    EXPECT_FALSE(e.promoted_by_receipt);
    EXPECT_EQ(e.learned_pattern, "new wording");
  }
  {
    // Full store: the lowest score goes when the newcomer scores at least as much (ties replace).
    auto store_of_two = [] {
      LearningStore store;
      store.max_entries = 2;
      SessionLearning low = entry("success", "low one", "alpha task");
      low.timestamp = "1";  // old: no recency bonus, 1.5
      SessionLearning high = entry("success", "high one", "beta task");
      high.timestamp = "1";
      high.tool_count = 1;  // 1.9
      store.learnings = {low, high};
      return store;
    };
    LearningStore store = store_of_two();
    SessionLearning tie = entry("success", "tie one", "gamma task");
    tie.timestamp = "1";
    record_lesson(store, tie, kNow);
    ASSERT_EQ(store.learnings.size(), 2u);
    EXPECT_EQ(store.learnings[0].learned_pattern, "high one");
    EXPECT_EQ(store.learnings[1].learned_pattern, "tie one");
    LearningStore kept = store_of_two();
    SessionLearning lower = entry("failure", "lower one", "delta task");
    lower.timestamp = "1";  // 1.2
    record_lesson(kept, lower, kNow);
    EXPECT_EQ(kept.learnings.size(), 2u);
    EXPECT_EQ(kept.learnings[0].learned_pattern, "low one");
  }
  {
    // A guard line in the pattern is rewritten before anything else.
    LearningStore store;
    record_lesson(store, entry("failure", "blocked_calls_loop hit", "the task"), kNow);
    ASSERT_EQ(store.learnings.size(), 1u);
    EXPECT_EQ(
        store.learnings[0].learned_pattern,
        "Avoid treating an operator/runtime guard from 'the task' as a project strategy; switch strategy and "
        "verify with project-specific checks.");
  }
}

TEST(LessonRecord, CreditsCountOncePerRunAndRetireTheLosers) {
  std::vector<SessionLearning> entries = {entry("success", "p1"), entry("success", "p2")};
  entries[0].id = "a";
  entries[0].entry_version_id = "lv1_a";
  entries[1].id = "b";
  credit_lesson_outcome(entries, " run_9 ", {"a"}, true, kNow);
  credit_lesson_outcome(entries, "run_9", {"a"}, true, kNow);
  EXPECT_EQ(entries[0].wins, 1u);
  ASSERT_EQ(entries[0].credits.size(), 1u);
  EXPECT_EQ(entries[0].credits[0].key, "run_9|lv1_a");
  EXPECT_EQ(entries[0].last_outcome_at, kNow);
  EXPECT_EQ(entries[1].wins, 0u);
  // Without a run key each delivery counts.
  credit_guard_kill(entries, "", {"b"}, kNow);
  credit_guard_kill(entries, "", {"b"}, kNow);
  EXPECT_EQ(entries[1].guard_kills, 2u);
  EXPECT_EQ(entries[1].credits.size(), 2u);
  // Three losses keep it active; the fourth retires it; a winner never retires.
  for (int i = 0; i < 3; ++i) credit_lesson_outcome(entries, "run_l" + std::to_string(i), {"b"}, false, kNow);
  EXPECT_EQ(entries[1].status, "");
  credit_lesson_outcome(entries, "run_l3", {"b"}, false, kNow);
  EXPECT_EQ(entries[1].status, "retired");
  for (int i = 0; i < 5; ++i) credit_lesson_outcome(entries, "run_m" + std::to_string(i), {"a"}, false, kNow);
  EXPECT_EQ(entries[0].status, "");
  // The 65th credit drops the first.
  std::vector<SessionLearning> one = {entry("success", "p")};
  one[0].id = "c";
  for (int i = 0; i < 65; ++i) credit_lesson_outcome(one, "run_" + std::to_string(i), {"c"}, true, kNow);
  ASSERT_EQ(one[0].credits.size(), 64u);
  EXPECT_EQ(one[0].credits.front().key, "run_1|");
  EXPECT_EQ(one[0].wins, 65u);
}

TEST(LessonRecord, ARunsEndRecordsItsLessonAndCreditsUnlessPartial) {
  LearningStore store;
  SessionLearning injected = entry("failure", "injected one", "other task");
  injected.id = "inj";
  store.learnings.push_back(injected);
  RunLessonFacts facts{.task = "write a poem",
                       .final_status = "done",
                       .conversation_id = 4,
                       .injected_ids = {"inj"},
                       .run_key = "run_3"};
  record_run_lesson_into(store, facts, kNow);
  ASSERT_EQ(store.learnings.size(), 2u);
  EXPECT_EQ(store.learnings[1].outcome, "success");
  EXPECT_EQ(store.learnings[1].conversation_id, 4u);
  EXPECT_EQ(store.learnings[0].wins, 1u);
  // A run that failed or ran out of time debits the lessons it was given.
  facts.final_status = "timeout";
  facts.tools = {"bash", "read_file"};
  facts.errors = {"bash: timeout"};
  facts.run_key = "run_4";
  record_run_lesson_into(store, facts, kNow);
  ASSERT_EQ(store.learnings.size(), 3u);
  EXPECT_EQ(store.learnings[0].losses, 1u);
  EXPECT_EQ(store.learnings[2].outcome, "failure");
  EXPECT_EQ(store.learnings[2].failure_mode, FailureMode::network);
  EXPECT_EQ(store.learnings[2].learned_pattern,
            "[network] Avoid: 'write a poem' fails when: bash: timeout \u2014 try different approach.");
  facts.final_status = "failed";
  facts.run_key = "run_4b";
  record_run_lesson_into(store, facts, kNow);
  EXPECT_EQ(store.learnings[0].losses, 2u);
  // A partial run credits nothing.
  facts.final_status = "incomplete";
  facts.run_key = "run_4c";
  record_run_lesson_into(store, facts, kNow);
  EXPECT_EQ(store.learnings[0].wins + store.learnings[0].losses, 3u);
  facts.final_status = "done";
  facts.guard_kill_reason = "stall_empty_responses_done_exit";
  facts.run_key = "run_5";
  record_run_lesson_into(store, facts, kNow);
  EXPECT_EQ(store.learnings[0].guard_kills, 1u);
  EXPECT_EQ(store.learnings[0].wins, 1u);
}

TEST(LessonRecord, FinalStatusesMapToOutcomeLabels) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"done", "success"},    {"error", "failure"},      {"failed", "failure"},    {"timeout", "failure"},
      {"partial", "partial"}, {"incomplete", "partial"}, {"cancelled", "partial"}, {"needs-input", "partial"},
      {"paused", "partial"},  {"Failed", "partial"},
  };
  for (const auto& [status, label] : cases) EXPECT_EQ(outcome_label(status), label) << status;
}

TEST(LearningStoreJson, ReadsBothFormsAndRefusesWhatIsNotAStore) {
  const std::string one =
      R"({"task_description":"t","outcome":"success","tools_used":[],"errors_encountered":[],)"
      R"("duration_ms":0,"learned_pattern":"p","timestamp":"5"})";
  // A store whose own shape is wrong is no store; an entry that is wrong is left out, its text
  // handed back, and the rest of the store reads.
  struct Case {
    std::string text;
    bool reads;
    uint64_t max_entries;
    size_t entries = 0;
    size_t unread = 0;
  } cases[] = {
      {R"({"learnings":[],"max_entries":20})", true, 20},
      {R"([[],20])", true, 20},
      {R"({"learnings":[)" + one + R"(],"max_entries":3,"other":1})", true, 3, 1},
      {R"({"learnings":[]})", false, 500},
      {R"({"learnings":{},"max_entries":3})", false, 500},
      {R"({"learnings":[)" + one +
           R"(,{"task_description":"t","outcome":"s","tools_used":[],)"
           R"("errors_encountered":[],"duration_ms":0,"learned_pattern":"p"}],"max_entries":3})",
       true, 3, 1, 1},
      {R"({"learnings":[)" + one.substr(0, one.size() - 1) +
           R"(,"failure_mode":"Network"}],"max_entries":3})",
       true, 3, 0, 1},
      {R"({"learnings":[)" + one.substr(0, one.size() - 1) + R"(,"wins":-1}],"max_entries":3})", true, 3, 0,
       1},
      {R"({"learnings":[)" + one.substr(0, one.size() - 1) + R"(,"user_rating":200}],"max_entries":3})", true,
       3, 0, 1},
      {R"({"learnings":[)" + one.substr(0, one.size() - 1) + R"(,"duration_ms":1.5}],"max_entries":3})", true,
       3, 0, 1},
      {R"({"learnings":[7,)" + one + R"(],"max_entries":3})", true, 3, 1, 1},
      {"[" + one + "]", false, 500},
  };
  for (const auto& c : cases) {
    auto parsed = parse_json(c.text);
    ASSERT_TRUE(parsed) << c.text;
    std::vector<std::string> unread;
    const auto store = learning_store_from_json(*parsed, &unread);
    EXPECT_EQ(store.has_value(), c.reads) << c.text;
    if (store) {
      EXPECT_EQ(store->max_entries, c.max_entries) << c.text;
      EXPECT_EQ(store->learnings.size(), c.entries) << c.text;
      EXPECT_EQ(unread.size(), c.unread) << c.text;
    }
  }
  // An entry with only its required fields takes the defaults.
  auto parsed = parse_json(R"({"learnings":[)" + one + R"(],"max_entries":3})");
  const auto store = learning_store_from_json(*parsed);
  ASSERT_TRUE(store);
  const SessionLearning& e = store->learnings.at(0);
  EXPECT_TRUE(e.id.empty());
  EXPECT_TRUE(e.status.empty());
  EXPECT_TRUE(e.credits.empty());
  EXPECT_EQ(e.wins + e.losses + e.guard_kills, 0u);
  // Written back: the null keys are there, the optional history keys are not, and it reads the same.
  const json written = learning_store_to_json(*store);
  const json& w = written["learnings"][0];
  for (const char* key : {"lesson", "failure_mode", "user_rating", "conversation_id"}) {
    ASSERT_TRUE(w.contains(key)) << key;
    EXPECT_TRUE(w[key].is_null()) << key;
  }
  for (const char* key : {"guard_kill_reason", "previous_version_id", "promoted_by_receipt"})
    EXPECT_FALSE(w.contains(key)) << key;
  EXPECT_EQ(learning_store_from_json(written), store);
}

TEST(LearningStoreJson, ScoresFollowOutcomeCountersAndAge) {
  SessionLearning e = entry("success", "p");
  e.wins = 12;
  e.timestamp = std::to_string(kNow - 8 * 86400);
  EXPECT_FLOAT_EQ(lesson_score(e, kNow), 3.0f);
  e.status = "retired";
  EXPECT_FLOAT_EQ(lesson_score(e, kNow), 0.0f);
  SessionLearning p = entry("partial", "p");
  p.timestamp = "not a number";
  EXPECT_FLOAT_EQ(lesson_score(p, kNow), 0.6f);
  p.timestamp = "+" + std::to_string(kNow + 50);  // in the future: age 0
  p.user_rating = -1;
  p.duration_ms = 6000;
  p.errors_encountered = {"e"};
  EXPECT_FLOAT_EQ(lesson_score(p, kNow), 0.6f + 0.3f + 0.2f + 0.3f - 0.8f);
}

TEST(LearningStoreDb, LoadsTheOwnersRowAndChangesItUnderItsLock) {
  db::testing::TwoAccountDb two;
  ASSERT_EQ(two.owner.account_id, 1);
  db::Database* db = two.db.get();
  EXPECT_EQ(load_learning_store(*db).max_entries, 500u);
  ASSERT_TRUE(
      db::upsert_setting(*db, nullptr, 1, kLearningStoreRow, R"({"learnings":[],"max_entries":7} trailing)"));
  EXPECT_EQ(load_learning_store(*db).max_entries, 500u);
  ASSERT_TRUE(db::upsert_setting(*db, nullptr, 1, kLearningStoreRow,
                                 R"({"learnings":[],"max_entries":7,"max_entries":8})"));
  EXPECT_EQ(load_learning_store(*db).max_entries, 500u);
  ASSERT_TRUE(db::upsert_setting(*db, nullptr, 1, kLearningStoreRow, R"({"learnings":[],"max_entries":7})"));
  db::SettingsKeyLocks locks;
  ASSERT_TRUE(change_learning_store(*db, locks, [](LearningStore& s) {
    s.learnings.push_back(distill_lesson("t", "success", {}, {}, kNow));
  }));
  const LearningStore loaded = load_learning_store(*db);
  EXPECT_EQ(loaded.max_entries, 7u);
  ASSERT_EQ(loaded.learnings.size(), 1u);
  EXPECT_EQ(loaded.learnings[0].learned_pattern, "Task type 't' completed without tools");
  EXPECT_FALSE(db::get_setting(*db, nullptr, 1, kUnreadLessonsRow)) << "nothing was unreadable";
}

// The saved row is the store's format written out: every key of an entry in its order, the
// optional history keys where they are set, the credits last.
TEST(LearningStoreDb, TheSavedRowWritesEachEntrysKeysInTheFormatsOrder) {
  db::testing::TwoAccountDb two;
  db::Database* db = two.db.get();
  db::SettingsKeyLocks locks;
  ASSERT_TRUE(change_learning_store(*db, locks, [](LearningStore& s) {
    SessionLearning e = distill_lesson("t", "failure", {"bash"}, {"exit code 2"}, kNow);
    e.guard_kill_reason = "stall_empty_responses_done_exit";
    e.previous_version_id = "lv1_0000000000000001";
    e.credits.push_back({.key = "run_1|v", .revision = 0, .kind = "loss", .at = kNow});
    s.learnings.push_back(std::move(e));
  }));
  const std::optional<std::string> row = db::get_setting(*db, nullptr, 1, kLearningStoreRow);
  ASSERT_TRUE(row);
  const std::vector<std::string> order = {
      "task_description", "outcome",          "tools_used",       "errors_encountered", "duration_ms",
      "learned_pattern",  "lesson",           "timestamp",        "failure_mode",       "tool_count",
      "user_rating",      "conversation_id",  "id",               "wins",               "losses",
      "last_outcome_at",  "status",           "success_commands", "guard_kills",        "guard_kill_reason",
      "entry_version_id", "previous_version_id", "credits",       "key",                "revision",
      "kind",             "at",               "max_entries"};
  size_t from = 0;
  for (const std::string& key : order) {
    const size_t at = row->find("\"" + key + "\":", from);
    ASSERT_NE(at, std::string::npos) << key << " after byte " << from << " in " << *row;
    from = at;
  }
  EXPECT_EQ(row->find("promoted_by_receipt"), std::string::npos);
  EXPECT_EQ(row->find("\": "), std::string::npos) << "compact: no blank after a key";
  EXPECT_EQ(load_learning_store(*db).learnings.at(0).guard_kill_reason, "stall_empty_responses_done_exit");
}

std::string stored_entry(std::string_view pattern) {
  return R"({"task_description":"t","outcome":"success","tools_used":[],"errors_encountered":[],)"
         R"("duration_ms":0,"learned_pattern":")" +
         std::string(pattern) + R"(","timestamp":"5"})";
}

// One entry that cannot be read is left out: the others load, and the next save keeps them and
// puts the bad entry's text, once, in the unread row.
TEST(LearningStoreDb, AnUnreadableEntryIsSetAsideAndNothingElseIsLost) {
  db::testing::TwoAccountDb two;
  db::Database* db = two.db.get();
  const std::string bad = R"({"task_description":"t","outcome":"success","wins":-3})";
  const std::string text = R"({"learnings":[)" + stored_entry("first") + "," + bad + "," +
                           stored_entry("second") + R"(],"max_entries":9})";
  ASSERT_TRUE(db::upsert_setting(*db, nullptr, 1, kLearningStoreRow, text));
  const LearningStore loaded = load_learning_store(*db);
  EXPECT_EQ(loaded.max_entries, 9u);
  ASSERT_EQ(loaded.learnings.size(), 2u);
  EXPECT_EQ(loaded.learnings[0].learned_pattern, "first");
  EXPECT_EQ(loaded.learnings[1].learned_pattern, "second");

  db::SettingsKeyLocks locks;
  for (int round = 0; round < 2; ++round)
    ASSERT_TRUE(change_learning_store(*db, locks, [](LearningStore& s) {
      s.learnings.push_back(distill_lesson("another task", "success", {"bash"}, {}, kNow));
    }));
  const LearningStore saved = load_learning_store(*db);
  ASSERT_EQ(saved.learnings.size(), 4u);
  EXPECT_EQ(saved.learnings[0].learned_pattern, "first");
  EXPECT_EQ(saved.learnings[1].learned_pattern, "second");
  const auto unread = db::get_setting(*db, nullptr, 1, kUnreadLessonsRow);
  ASSERT_TRUE(unread);
  const json kept = json::parse(*unread);
  ASSERT_EQ(kept.size(), 1u) << *unread;
  EXPECT_EQ(json::parse(kept[0].get<std::string>()), json::parse(bad));
}

// A text that is no store at all is kept whole before a save replaces it.
TEST(LearningStoreDb, AnUnreadableStoreIsKeptWholeBeforeItIsReplaced) {
  db::testing::TwoAccountDb two;
  db::Database* db = two.db.get();
  for (const std::string& text :
       std::vector<std::string>{"not json at all", R"({"learnings":[],"max_entries":7,"max_entries":8})",
                                "[" + stored_entry("bare") + "]"}) {
    ASSERT_TRUE(db::upsert_setting(*db, nullptr, 1, kLearningStoreRow, text));
    ASSERT_TRUE(db::upsert_setting(*db, nullptr, 1, kUnreadLessonsRow, "[]"));
    db::SettingsKeyLocks locks;
    ASSERT_TRUE(change_learning_store(*db, locks, [](LearningStore& s) {
      s.learnings.push_back(distill_lesson("t", "success", {}, {}, kNow));
    }));
    EXPECT_EQ(load_learning_store(*db).learnings.size(), 1u) << text;
    const auto unread = db::get_setting(*db, nullptr, 1, kUnreadLessonsRow);
    ASSERT_TRUE(unread) << text;
    EXPECT_EQ(json::parse(*unread), json::array({text}));
  }
}

// Each account's lessons are its own row: a guest's run neither reads nor writes the owner's.
TEST(LearningStoreDb, EachAccountKeepsItsOwnStore) {
  db::testing::TwoAccountDb two;
  db::Database* db = two.db.get();
  db::SettingsKeyLocks locks;
  const int64_t guest = two.other.account_id;
  ASSERT_NE(guest, 1);
  ASSERT_TRUE(change_learning_store(
      *db, locks,
      [](LearningStore& s) { s.learnings.push_back(distill_lesson("guest task", "success", {}, {}, kNow)); },
      guest));
  EXPECT_TRUE(load_learning_store(*db).learnings.empty());
  ASSERT_EQ(load_learning_store(*db, guest).learnings.size(), 1u);
  EXPECT_EQ(load_learning_store(*db, guest).learnings[0].task_description, "guest task");
}

}  // namespace
}  // namespace sivo::operator_
