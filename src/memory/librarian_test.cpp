// The librarian's jobs against real lanes of the scripted stand-in engine, run as children of a
// lane supervisor with their per-launch keys: the inbox triage with the judge (keep, drop, a user's
// item left pending, abstraction, lease, filing), the filing pass through the main lane, the
// crowded-section split, re-filing, re-scoping, the judge lane's back-off, and the main lane's
// calls waiting behind a person's turn in the work admission.
#include "memory/librarian.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <future>
#include <optional>

#include "core/log.h"
#include "db/memory/memory_entries.h"
#include "db/memory/memory_inbox.h"
#include "db/memory/memory_sections.h"
#include "db/settings_store.h"
#include "memory/inbox_triage.h"
#include "memory/librarian_refile.h"
#include "memory/testing/standin_lanes.h"

namespace sivo::memory {
namespace {

using db::testing::query_int;
using db::testing::query_text;
using nlohmann::json;

class LibrarianJobs : public testing::StandinLanesTest {
 protected:
  db::MemoryAccess m() { return db::MemoryAccess{*db_, nullptr, &env_}; }
  int64_t save(const std::string& key, const std::string& value, const std::string& agent = "global",
               const std::string& type = "facts") {
    return db::save_memory_entry(m(), 1, agent, key, value, type, false).value();
  }
  int64_t section(const std::string& scope, const std::string& name,
                  std::optional<int64_t> parent = std::nullopt) {
    return db::ensure_memory_section(m(), scope, name, parent).value();
  }
  void file(int64_t id, int64_t section_id) { ASSERT_TRUE(db::set_memory_section(m(), id, section_id)); }
  std::string section_path_of(int64_t memory_id) {
    return query_text(
        *db_, fmt::format("SELECT s.scope || ':' || COALESCE(p.name || '/', '') || s.name FROM memory m "
                          "JOIN memory_sections s ON s.id = m.section_id LEFT JOIN memory_sections p ON "
                          "p.id = s.parent_id WHERE m.id = {}",
                          memory_id));
  }
  std::string status_of(int64_t item) {
    return query_text(*db_, fmt::format("SELECT status FROM memory_inbox WHERE id = {}", item));
  }
};

TEST_F(LibrarianJobs, TriageKeepsDropsAndLeavesTheUsersItemsWithTheJudge) {
  file(save("pet1", "we have pets"), section("general", "pets"));
  const int64_t drop =
      db::add_memory_inbox_item(*db_, "operator", "DROPME operator chatter here", {}, {}).value();
  const int64_t mine =
      db::add_memory_inbox_item(*db_, "user", "USERDROP the user wrote this", {}, {}).value();
  const int64_t keep =
      db::add_memory_inbox_item(*db_, "user", "  KEEPME my cat is called Tom  ", {}, {}).value();
  const int64_t media =
      db::add_memory_inbox_item(*db_, "operator", "MEDIADROP a photo", std::string("/tmp/a.png"), {}).value();
  const int64_t unknown =
      db::add_memory_inbox_item(*db_, "operator", "NOSECTION garden notes", {}, {}).value();
  script(
      {{"DROPME", R"({"keep": false})"},
       {"USERDROP", R"(answer: {"keep": false})"},
       {"KEEPME", R"({"keep": true, "scope": "general", "section": "Pets/Cats", "text": "The cat is Tom", )"
                  R"("type": "episode", "life": "fades"})"},
       {"MEDIADROP", R"({"keep": false})"},
       {"NOSECTION", R"({"keep": true, "scope": "general", "section": "garden", "life": "forever"})"}});
  log::Capture capture;
  const InboxTriageCounts counts = triage_memory_inbox(services());
  EXPECT_EQ(counts.kept, 3u);
  EXPECT_EQ(counts.dropped, 1u);
  EXPECT_EQ(status_of(drop), "dropped");
  EXPECT_EQ(status_of(mine), "pending");
  EXPECT_EQ(status_of(media), "kept");
  const std::string key = "'inbox_" + std::to_string(keep) + "'";
  EXPECT_EQ(query_text(*db_, "SELECT value || '|' || verbatim FROM memory WHERE key = " + key),
            "The cat is Tom|KEEPME my cat is called Tom");
  EXPECT_EQ(query_int(*db_, "SELECT lease_days FROM memory WHERE key = " + key), 30);
  EXPECT_EQ(section_path_of(query_int(*db_, "SELECT id FROM memory WHERE key = " + key)),
            "general:pets/cats");
  const int64_t unknown_memory =
      query_int(*db_, fmt::format("SELECT id FROM memory WHERE key = 'inbox_{}'", unknown));
  EXPECT_EQ(section_path_of(unknown_memory), "<none>") << "a section the wheel lacks files nothing";
  EXPECT_EQ(query_int(*db_, fmt::format("SELECT ttl_at IS NULL FROM memory WHERE id = {}", unknown_memory)),
            1);

  const auto sent = requests();
  ASSERT_EQ(sent.size(), 5u);
  for (const json& r : sent) {
    EXPECT_EQ(r["n_predict"], 200);
    EXPECT_EQ(r["stop"], json::array({"\n"}));
    EXPECT_EQ(r["temperature"], 0);
  }
  // The newest item is judged first, before anything was filed under pets.
  EXPECT_NE(
      sent.front()["prompt"].get<std::string>().find("agent: operator\nwheel general: pets\nfile memory:\n"),
      std::string::npos)
      << sent.front()["prompt"];
  ASSERT_EQ(starts().size(), 1u);
  EXPECT_NE(starts()[0].find("-c 1024 -ngl 99 --no-warmup -np 1"), std::string::npos) << starts()[0];
  EXPECT_TRUE(capture.contains(
      fmt::format("[sivo-memory-1.0] starting memory-judgment lane on port {} (judge.gguf)", judge_port_)));

  // The user's item was judged once: it stays pending for the user and is not asked about again.
  const InboxTriageCounts again = triage_memory_inbox(services());
  EXPECT_EQ(again.kept + again.dropped, 0u);
  EXPECT_EQ(requests().size(), 5u);
  EXPECT_EQ(status_of(mine), "pending");
  EXPECT_EQ(starts().size(), 1u);
}

TEST_F(LibrarianJobs, TriageWithoutAJudgeFollowsTheFixedRules) {
  env_.set("SIVO_MEMORY_GGUF", (dir_.path() / "missing.gguf").string());
  const int64_t ok = db::add_memory_inbox_item(*db_, "user", "ok", {}, {}).value();
  const int64_t what =
      db::add_memory_inbox_item(*db_, "user", "what is the weather like today", {}, {}).value();
  const int64_t five = db::add_memory_inbox_item(*db_, "user", "my sister lives in Leeds", {}, {}).value();
  const int64_t six = db::add_memory_inbox_item(*db_, "user", "my sister lives in Leeds now", {}, {}).value();
  const int64_t media = db::add_memory_inbox_item(*db_, "user", "ok!", std::string("/tmp/p.jpg"), {}).value();
  const InboxTriageCounts counts = triage_memory_inbox(services());
  EXPECT_EQ(counts.kept, 2u);
  EXPECT_EQ(counts.dropped, 2u);
  EXPECT_EQ(status_of(ok), "dropped");
  EXPECT_EQ(status_of(what), "dropped");
  EXPECT_EQ(status_of(five), "pending");
  EXPECT_EQ(status_of(six), "kept");
  EXPECT_EQ(query_text(*db_, fmt::format("SELECT value FROM memory WHERE key = 'inbox_{}'", six)),
            "my sister lives in Leeds now");
  EXPECT_EQ(status_of(media), "kept");
  EXPECT_TRUE(starts().empty());
  EXPECT_TRUE(requests().empty());
}

TEST_F(LibrarianJobs, FilingPassFilesWhatTheMainLaneProposes) {
  const int64_t cat = save("cat_name", "my cat is Tom");
  const int64_t web = save("webapp_fix", "the web app needed a cache header", "operator");
  const int64_t tool = save("tool_x", "use ripgrep for search", "operator");
  const int64_t pets = save("Pets", "pets in general");
  const int64_t person = save("user_city", "lives in Leeds");
  start_main_lane();
  script({{"You are the memory librarian. Assign",
           fmt::format(R"([{{"id": {}, "scope": "general", "section": "pets"}}, )"
                       R"({{"id": {}, "scope": "operator", "section": "Projects/Web Apps"}}, )"
                       R"({{"id": {}, "scope": "research", "section": "tools"}}, )"
                       R"({{"id": {}, "scope": "general", "section": "PETS"}}, )"
                       R"({{"id": 99999, "scope": "general", "section": "stray"}})",
                       cat, web, tool, pets)}});
  log::Capture capture;
  EXPECT_EQ(run_memory_librarian(services(false)), 4u);
  EXPECT_EQ(section_path_of(cat), "general:pets");
  EXPECT_EQ(section_path_of(web), "operator:projects/web apps");
  EXPECT_EQ(section_path_of(tool), "operator:tools") << "a third scope keeps the entry in its own";
  EXPECT_EQ(section_path_of(pets), "<none>") << "a section named like the key is refused";
  EXPECT_EQ(section_path_of(person), "general:user");
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM memory_sections WHERE name = 'stray'"), 0);
  EXPECT_EQ(db::testing::query_column(db_->lock_database_connection().get(),
                                      "SELECT scope || ':' || section FROM librarian_pairs ORDER BY id"),
            (std::vector<std::string>{"general:user", "general:pets", "operator:projects/web apps",
                                      "operator:tools"}));
  EXPECT_TRUE(capture.contains("[Sivo-Librarian] filed 4 memories into the wheel"));

  const auto sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["max_tokens"], 512);
  EXPECT_EQ(sent[0]["temperature"], 0.0);
  EXPECT_EQ(sent[0]["stream"], false);
  ASSERT_EQ(sent[0]["messages"].size(), 1u);
  EXPECT_EQ(sent[0]["messages"][0]["role"], "user");
  const std::string prompt = prompt_of(sent[0]);
  EXPECT_NE(prompt.find(
                "- general: [user]\n- operator: nothing filed yet, start one of: lessons, solutions, tools, "
                "safety, style, projects\nRules:\n"),
            std::string::npos)
      << prompt;
  EXPECT_NE(prompt.find(fmt::format(
                "{} (from operator): webapp_fix \xE2\x80\x94 the web app needed a cache header\n", web)),
            std::string::npos);
  EXPECT_EQ(prompt.find("user_city"), std::string::npos) << "durable entries are filed without the model";
  EXPECT_TRUE(prompt.ends_with("\nJSON:"));
}

TEST_F(LibrarianJobs, FilingPassSwitchesAndFailures) {
  const int64_t plain = save("plain_note", "something to file");
  // The main lane is not running: nothing that needs the model is filed.
  EXPECT_EQ(run_memory_librarian(services(false)), 0u);
  EXPECT_EQ(section_path_of(plain), "<none>");
  start_main_lane();
  script({{"Assign", "I would rather not"}});
  log::Capture capture;
  EXPECT_EQ(run_memory_librarian(services(false)), 0u);
  EXPECT_TRUE(capture.contains("[Sivo-Librarian] no parseable entries in model output (18 characters)"));
  EXPECT_FALSE(capture.contains("I would rather not")) << "model output stays out of the log";
  // Entries that name no memory of the batch file nothing, and the pass says so.
  script({{"Assign", "[{\"id\": 999999, \"scope\": \"general\", \"section\": \"pets\"}]"}});
  EXPECT_EQ(run_memory_librarian(services(false)), 0u);
  EXPECT_TRUE(capture.contains("[Sivo-Librarian] the model's 1 entries filed none of 1 memories"));
  EXPECT_EQ(section_path_of(plain), "<none>");

  save("user_name", "Sam");
  env_.set("SIVO_LIBRARIAN", "0");
  EXPECT_EQ(run_memory_librarian(services(false)), 0u);
  EXPECT_EQ(section_path_of(plain), "<none>");
  script({{"Assign", fmt::format(R"({{"id": {}, "scope": "general", "section": "notes"}})", plain)}});
  env_.set("SIVO_LIBRARIAN", "OFF");
  EXPECT_EQ(run_memory_librarian(services(false)), 2u) << "only 0, false and off switch it off";
  EXPECT_EQ(section_path_of(plain), "general:notes");

  // Old sections that never held an entry go; "user" and used ones stay.
  const int64_t old_empty = section("general", "attic");
  section("operator", "user");
  db::testing::exec_ok(db_->lock_database_connection().get(),
                       "UPDATE memory_sections SET created_at = datetime('now', '-8 days')");
  run_memory_librarian(services(false));
  EXPECT_EQ(query_int(*db_, fmt::format("SELECT COUNT(*) FROM memory_sections WHERE id = {}", old_empty)), 0);
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM memory_sections WHERE name = 'user'"), 2);
}

TEST_F(LibrarianJobs, FilingWaitsWhileAPersonsTurnHoldsTheMainLane) {
  using namespace std::chrono_literals;
  const int64_t plain = save("plain_note", "something to file");
  start_main_lane();
  script({{"Assign", fmt::format(R"([{{"id": {}, "scope": "general", "section": "notes"}}])", plain)}});
  std::optional<chat::InflightTurnGuard> turn(turns_.register_inflight_chat_turn());
  std::future<uint32_t> pass =
      std::async(std::launch::async, [&] { return run_memory_librarian(services(false)); });
  EXPECT_EQ(pass.wait_for(1500ms), std::future_status::timeout) << "the person waits for a first word";
  EXPECT_TRUE(requests().empty());
  turns_.clear_newest_awaiting_first_token();
  EXPECT_EQ(pass.wait_for(1000ms), std::future_status::timeout) << "the answer holds the lane's one slot";
  EXPECT_TRUE(requests().empty());
  turn.reset();
  EXPECT_EQ(pass.get(), 1u);
  EXPECT_EQ(section_path_of(plain), "general:notes");
  EXPECT_EQ(requests().size(), 1u);
  EXPECT_EQ(admission_->background_admitted.load(), 1u);
}

TEST_F(LibrarianJobs, FilingStandsDownWhenTheTurnOutlastsTheAdmissionWait) {
  make_admission(std::chrono::milliseconds(300));
  const int64_t plain = save("plain_note", "something to file");
  start_main_lane();
  script({{"Assign", fmt::format(R"([{{"id": {}, "scope": "general", "section": "notes"}}])", plain)}});
  const chat::InflightTurnGuard turn = turns_.register_inflight_chat_turn();
  log::Capture capture;
  EXPECT_EQ(run_memory_librarian(services(false)), 0u);
  EXPECT_EQ(section_path_of(plain), "<none>") << "left for a later pass";
  EXPECT_TRUE(requests().empty());
  EXPECT_EQ(admission_->background_deferred.load(), 1u);
  EXPECT_TRUE(capture.contains("background model call stood down after"));
  EXPECT_TRUE(capture.contains("somebody is waiting for the first word of their answer"));
}

TEST_F(LibrarianJobs, CrowdedSectionIsSplitByTheMainLane) {
  const int64_t crowded = section("operator", "projects");
  std::vector<int64_t> ids;
  for (int i = 0; i < 21; ++i) {
    ids.push_back(save("p" + std::to_string(i), "project note " + std::to_string(i), "operator"));
    file(ids.back(), crowded);
  }
  // The ten newest are shown; ids[0] is not.
  db::testing::exec_ok(
      db_->lock_database_connection().get(),
      fmt::format("UPDATE memory SET updated_at = datetime('now', '-1 day') WHERE id = {}", ids[0]));
  start_main_lane();
  script(
      {{"has too many memories",
        fmt::format(
            R"([{{"id": {}, "sub": "Web Apps"}}, {{"id": {}, "sub": "rust"}}, {{"id": {}, "sub": "projects"}}, )"
            R"({{"id": {}, "sub": "rust"}})",
            ids[20], ids[19], ids[18], ids[0])}});
  log::Capture capture;
  const LibrarianRunCounts counts = run_librarian_jobs(services(false));
  EXPECT_EQ(counts.filed, 0u);
  EXPECT_EQ(counts.split, 2u);
  EXPECT_EQ(section_path_of(ids[20]), "operator:projects/web apps");
  EXPECT_EQ(section_path_of(ids[19]), "operator:projects/rust");
  EXPECT_EQ(section_path_of(ids[18]), "operator:projects");
  EXPECT_EQ(section_path_of(ids[0]), "operator:projects") << "an id that was not shown moves nothing";
  EXPECT_TRUE(capture.contains("[Sivo-Librarian] split 2 memories of \"projects\" into sub-sections"));
  EXPECT_EQ(requests().back()["max_tokens"], 400);
  const std::string prompt = prompt_of(requests().back());
  EXPECT_TRUE(
      prompt.starts_with("You are the memory librarian. The section \"projects\" (operator) has too many "
                         "memories \xE2\x80\x94 split them into 2-5 SUB-CATEGORIES.\n"));
  EXPECT_EQ(prompt.find(fmt::format("\n{}: p0 ", ids[0])), std::string::npos);
  EXPECT_TRUE(prompt.ends_with("project note 11\nJSON:")) << prompt;
}

TEST_F(LibrarianJobs, RefileMovesWeldedAndPersonFactsAndHoldsTheRest) {
  const int64_t root = db::ensure_user_memory_section(m()).value();
  const int64_t projects = section("operator", "projects");
  const int64_t pets = section("operator", "pets");
  const int64_t welded_child = section("operator", "projectswebapps", pets);
  const int64_t welded_top = section("operator", "projectsmobile");
  const int64_t tools = section("operator", "tools");
  section("operator", "style");
  const int64_t fact = save("user_city", "lives in Leeds", "operator");
  file(fact, projects);
  const int64_t right = save("user_name", "Sam");
  file(right, root);
  const int64_t falls_back = save("web1", "a web app note", "operator");
  file(falls_back, welded_child);
  const int64_t silent = save("mob1", "a mobile note", "operator");
  file(silent, welded_top);
  const int64_t pinned = save("pin1", "a pinned note", "operator");
  file(pinned, welded_top);
  db::testing::exec_ok(db_->lock_database_connection().get(),
                       fmt::format("UPDATE memory SET pinned = 1 WHERE id = {}", pinned));
  const int64_t sound = save("tool1", "SOUNDTOOL use ripgrep", "operator");
  file(sound, tools);
  script({{"SOUNDTOOL", R"({"keep": true, "scope": "operator", "section": "style"})"}});

  const size_t asked_before = requests().size();
  json dry = refile_memories(services(), RefileRequest{});
  EXPECT_EQ(dry["dry_run"], true);
  EXPECT_EQ(dry["scanned"], 6);
  // The judge reads every memory of the batch, the person's facts and the pinned one too.
  EXPECT_EQ(requests().size(), asked_before + 6);
  EXPECT_EQ(dry["would_move"], 2);
  EXPECT_EQ(dry["moved"], 0);
  EXPECT_EQ(dry["next_after"], 0);
  ASSERT_EQ(dry["moves"].size(), 2u);
  EXPECT_EQ(dry["moves"][0]["from"], "operator/projects");
  EXPECT_EQ(dry["moves"][0]["to"], "general/user");
  EXPECT_EQ(dry["moves"][0]["because"], "a fact about the person files under the person");
  EXPECT_EQ(dry["moves"][1]["from"], "operator/pets/projectswebapps");
  EXPECT_EQ(dry["moves"][1]["to"], "operator/pets");
  EXPECT_EQ(
      dry["moves"][1]["because"],
      "its section is \"projects\" welded onto \"webapps\", so it falls back to the sound section above it");
  EXPECT_EQ(dry["held"], (json{{"already right", 1},
                               {"helper disagrees, but the section is sound", 1},
                               {"helper silent", 1},
                               {"pinned", 1}}));
  EXPECT_NE(dry["report"].get<std::string>().find("  reached the end of the store\n"), std::string::npos);
  EXPECT_EQ(section_path_of(fact), "operator:projects") << "a dry run writes nothing";

  log::Capture capture;
  json applied = refile_memories(services(), RefileRequest{.apply = true, .limit = 3});
  EXPECT_TRUE(capture.contains("Sivo-Librarian re-file (applied): 3 looked at, 2 moved"));
  EXPECT_FALSE(capture.contains("lives in Leeds")) << "the log holds counts, not memories";
  EXPECT_NE(applied["report"].get<std::string>().find("\"lives in Leeds\""), std::string::npos);
  EXPECT_EQ(applied["scanned"], 3);
  EXPECT_EQ(applied["moved"], 2);
  EXPECT_EQ(applied["next_after"], falls_back);
  EXPECT_EQ(section_path_of(fact), "general:user");
  EXPECT_EQ(section_path_of(falls_back), "operator:pets");
  EXPECT_EQ(query_text(*db_, "SELECT value FROM settings WHERE key = 'librarian_refile_cursor'"),
            std::to_string(falls_back));
  // The next applied call goes on after the cursor.
  json next = refile_memories(services(), RefileRequest{.apply = true, .limit = 3});
  EXPECT_EQ(next["scanned"], 3);
  EXPECT_EQ(next["moves"].size(), 0u);
  EXPECT_EQ(next["next_after"], sound);
}

TEST_F(LibrarianJobs, RefileAsksTheJudgeUnlessTheLedgerMeasuredItAsNotEarningItsPlace) {
  const int64_t tools = section("operator", "tools");
  section("operator", "style");
  file(save("tool1", "SOUNDTOOL use ripgrep", "operator"), tools);
  script({{"SOUNDTOOL", R"({"keep": true, "scope": "operator", "section": "style"})"}});
  const std::string reason = "whole-task success 3 against 3 of 5 at a matched budget";
  struct Case {
    const char* helper;
    const char* work_class;
    const char* verdict;
    bool asked;
    const char* held;
  };
  const Case cases[] = {
      {"memory", "memory_judge", "does_not_earn_its_place", false, "helper silent"},
      {"memory", "Memory Judge", "does_not_earn_its_place", true,
       "helper disagrees, but the section is sound"},
      {"memory", "memory_judge", "earns_its_place", true, "helper disagrees, but the section is sound"},
      {"memory", "memory_judge", "inconclusive", true, "helper disagrees, but the section is sound"},
      {"tools", "memory_judge", "does_not_earn_its_place", true,
       "helper disagrees, but the section is sound"},
  };
  for (const Case& c : cases) {
    const json entry = {{"helper", c.helper},
                        {"work_class", c.work_class},
                        {"verdict", c.verdict},
                        {"reason", reason},
                        {"trial", {{"held_out_set_id", "set-a"}}},
                        {"recorded_at", 1700000000}};
    ASSERT_TRUE(db::upsert_setting(*db_, nullptr, 1, db::kHelperTrialLedgerKey,
                                   json{{"entries", json::array({entry})}}.dump()));
    const size_t before = requests().size();
    log::Capture capture;
    const json dry = refile_memories(services(), RefileRequest{});
    EXPECT_EQ(dry["held"], (json{{c.held, 1}})) << c.verdict << " " << c.work_class;
    EXPECT_EQ(requests().size(), before + (c.asked ? 1 : 0)) << c.verdict << " " << c.work_class;
    EXPECT_EQ(capture.contains("[helpers] the memory judge was not asked: \tmeasured set-a: " + reason),
              !c.asked)
        << c.verdict << " " << c.work_class;
  }
}

TEST_F(LibrarianJobs, RescopeUnfilesMemoriesFiledInAnotherScope) {
  const int64_t op = section("operator", "projects");
  const int64_t general = section("general", "people");
  const int64_t research = section("research", "notes");
  const int64_t global_in_op = save("g1", "global note");
  file(global_in_op, op);
  const int64_t op_in_general = save("o1", "operator note", "operator");
  file(op_in_general, general);
  const int64_t lesson_elsewhere = save("l1", "a lesson", "operator", "lesson");
  file(lesson_elsewhere, research);
  const int64_t lesson_general = save("l2", "another lesson", "operator", "lesson");
  file(lesson_general, general);
  const int64_t case_only = save("c1", "cased agent", "Operator");
  file(case_only, op);
  save("unfiled", "no section", "operator");

  json dry = rescope_memories(services(false), false);
  EXPECT_EQ(dry["dry"], true);
  EXPECT_EQ(dry["found"], 3);
  EXPECT_EQ(dry["unfiled"], 0);
  ASSERT_EQ(dry["rows"].size(), 3u);
  EXPECT_EQ(dry["rows"][0], (json{{"id", global_in_op},
                                  {"agent", "global"},
                                  {"key", "g1"},
                                  {"preview", "global note"},
                                  {"was_on", "operator/projects"},
                                  {"belongs_in", "general"}}));
  EXPECT_EQ(dry["rows"][1]["belongs_in"], "operator");
  EXPECT_EQ(dry["rows"][2]["id"], lesson_general);
  EXPECT_EQ(section_path_of(global_in_op), "operator:projects");
  json applied = rescope_memories(services(false), true);
  EXPECT_EQ(applied["unfiled"], 3);
  for (int64_t id : {global_in_op, op_in_general, lesson_general}) EXPECT_EQ(section_path_of(id), "<none>");
  EXPECT_EQ(section_path_of(lesson_elsewhere), "research:notes");
}

TEST_F(LibrarianJobs, RescopeReadsTheAccountsOwnMemoriesAndPreviewsNinetyCharacters) {
  const int64_t general = section("general", "people");
  std::string long_value;
  for (int i = 0; i < 100; ++i) long_value += "\xC3\xA9";  // 100 two-byte characters
  const int64_t own = save("long", long_value, "operator");
  file(own, general);
  const int64_t others = save("theirs", "another account's note", "operator");
  file(others, general);
  db::testing::exec_ok(db_->lock_database_connection().get(),
                       fmt::format("INSERT OR IGNORE INTO users (id, username) VALUES (2, 'other');"
                                   "UPDATE memory SET user_id = 2 WHERE id = {}",
                                   others));

  json applied = rescope_memories(services(false), true);
  EXPECT_EQ(applied["found"], 1) << applied.dump();
  ASSERT_EQ(applied["rows"].size(), 1u);
  EXPECT_EQ(applied["rows"][0]["id"], own);
  EXPECT_EQ(applied["rows"][0]["preview"], long_value.substr(0, 180));
  EXPECT_EQ(applied["unfiled"], 1);
  EXPECT_EQ(section_path_of(own), "<none>");
  EXPECT_EQ(section_path_of(others), "general:people") << "another account's memory is left filed";
}

TEST_F(LibrarianJobs, AJudgeThatNeverAnswersIsStoppedAndBacksOff) {
  std::ofstream(model_) << "broken model";
  log::Capture capture;
  EXPECT_FALSE(lanes_->ensure_memory_judge_lane(judge_port_));
  EXPECT_FALSE(lanes_->ensure_memory_judge_lane(judge_port_));
  EXPECT_EQ(starts().size(), 1u) << "the second caller waits out the back-off";
  bool child_kept = false;
  for (const auto& s : lanes_->lane_statuses()) child_kept = child_kept || (s.port == judge_port_ && s.pid);
  EXPECT_FALSE(child_kept) << "the failed engine is stopped and reaped";
  EXPECT_TRUE(capture.contains("[sivo-memory-1.0] memory-judgment lane did not answer; next start in 60 s"));
}

}  // namespace
}  // namespace sivo::memory
