// The skill store on a real database file: the matcher over the built-in catalogue and stored
// skills with their ledger rows, the merge of a ledger row into a record, the strict reading of a
// stored document, the ledger's columns added to an older file, and a finished run counted against
// the skill its request matched.
#include "db/stores/skill_store.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "core/json.h"
#include "db/testing/db_fixtures.h"

namespace sivo::db {
namespace {

using testing::exec_ok;
using testing::query_int;
using testing::query_text;

class SkillStore : public testing::FreshDbTest {
 protected:
  void SetUp() override { ensure_skill_tables(*db_); }

  void stats_row(const std::string& id, int64_t uses, double rate, const std::string& state) {
    auto writer = db_->lock_database_connection();
    exec_ok(writer.get(),
            "INSERT INTO skill_usage_stats (id, usage_count, success_rate, lifecycle_state) "
            "VALUES ('" +
                id + "', " + std::to_string(uses) + ", " + std::to_string(rate) + ", '" + state + "')");
  }

  void stored(const Skill& skill) {
    auto writer = db_->lock_database_connection();
    exec_ok(writer.get(), "INSERT INTO skills (id, data) VALUES ('" + skill.id + "', '" +
                              skill_document_text(skill) + "')");
  }

  static Skill table_skill(std::string id, std::vector<std::string> triggers) {
    Skill s;
    s.id = id;
    s.name = std::move(id);
    s.display_name = "Stored";
    s.description = "a stored skill";
    s.triggers = std::move(triggers);
    s.steps = {"coder"};
    s.success_rate = 1.0F;
    return s;
  }

  std::string matched(std::string_view request) {
    const auto skill = match_skill_for_request(*db_, request);
    return skill ? skill->id : std::string("(none)");
  }
};

// A stored skill's document: its eighteen keys in their order, compact, the rate in the shortest
// form that reads back as the same 32-bit float.
TEST_F(SkillStore, TheDocumentHoldsItsKeysInOrderAndTheRateInItsShortestForm) {
  Skill skill = table_skill("notes", {"take notes"});
  skill.usage_count = 3;
  skill.success_rate = 0.9F;
  skill.source_type = "url_import";
  EXPECT_EQ(skill_document_text(skill),
            R"({"id":"notes","name":"notes","display_name":"Stored","description":"a stored skill",)"
            R"("triggers":["take notes"],"pipeline":null,"enabled":true,"builtin":false,"steps":["coder"],)"
            R"("usage_count":3,"success_rate":0.9,"source_url":null,"source_type":"url_import",)"
            R"("import_status":null,"trust_level":null,"lifecycle_state":"active","view_count":0,)"
            R"("patch_count":0})");
  skill.success_rate = 1.0F;
  EXPECT_NE(skill_document_text(skill).find(R"("success_rate":1.0,)"), std::string::npos);
}

TEST_F(SkillStore, TheCatalogueAloneMatchesByItsTriggerPhrases) {
  const struct {
    const char* request;
    const char* skill;
  } cases[] = {
      {"Please integrate this into yourself", "self_improver"},
      {"Build an app with a landing page", "app_builder"},
      {"BUILD AN APP", "app_builder"},
      {"check server status", "system_admin"},  // 5, ahead of the operator's 2
      {"Make a withdrawal", "image_gen"},       // "draw" inside a word still counts
      {"Translate this to French", "translator"},
      {"tests/test_calc.py fails; fix calc.py so add computes the sum", "math_helper"},
      {"", "(none)"},
      {"zzz qqq", "(none)"},
  };
  for (const auto& c : cases) EXPECT_EQ(matched(c.request), c.skill) << c.request;
}

TEST_F(SkillStore, TheLedgerLowersOrHidesASkill) {
  // An archived skill is never matched, whatever its triggers.
  stats_row("translator", 0, 1.0, "archived");
  EXPECT_EQ(matched("Translate this to French"), "(none)");
  // A skill that did badly after more than two runs loses two points: "check server status" gives
  // the system admin 5 - 2 = 3, still ahead of the operator's 2.
  stats_row("system_admin", 3, 0.3, "active");
  EXPECT_EQ(matched("check server status"), "system_admin");
  // "server status" alone: 2 each, the penalised one drops to 0 and the operator wins.
  EXPECT_EQ(matched("server status"), "operator");
  // A stale skill loses one point once it has two.
  stats_row("operator", 0, 1.0, "stale");
  EXPECT_EQ(matched("server status"), "operator");  // 1, and nothing else scores
  // On an equal score the later skill wins only with a better rate and about as many uses.
  stored(table_skill("zz_translate", {"translate this", "translate", "translate to"}));
  stats_row("zz_translate", 0, 1.0, "active");
  {
    auto writer = db_->lock_database_connection();
    exec_ok(writer.get(),
            "UPDATE skill_usage_stats SET lifecycle_state = 'active', usage_count = 0, "
            "success_rate = 0.5 WHERE id = 'translator'");
  }
  EXPECT_EQ(matched("Translate this to French"), "zz_translate");
}

TEST_F(SkillStore, ALedgerRowIsMergedClampedAndAMissingStateReadsActive) {
  stats_row("math_helper", -5, 1.7, "stale");
  const auto math = load_skill(*db_, "math_helper");
  ASSERT_TRUE(math);
  EXPECT_TRUE(math->builtin);
  EXPECT_EQ(math->usage_count, 0u);
  EXPECT_FLOAT_EQ(math->success_rate, 1.0F);
  EXPECT_EQ(math->lifecycle_state, "stale");

  Skill blank = table_skill("mine", {"my phrase"});
  blank.lifecycle_state.clear();
  stored(blank);
  const auto mine = load_skill(*db_, "mine");
  ASSERT_TRUE(mine);
  EXPECT_FALSE(mine->builtin);
  EXPECT_EQ(mine->lifecycle_state, "active");
  EXPECT_FALSE(load_skill(*db_, "nobody"));
}

TEST_F(SkillStore, AStoredRowNeverShadowsABuiltInAndAnUnreadableOneIsSkipped) {
  Skill shadow = table_skill("translator", {"nothing alike"});
  stored(shadow);
  const auto translator = load_skill(*db_, "translator");
  ASSERT_TRUE(translator);
  EXPECT_TRUE(translator->builtin);
  EXPECT_EQ(translator->display_name, "Translator");

  // A document without "enabled", one naming a key twice and one that is not JSON are not skills.
  nlohmann::json no_enabled = skill_to_json(table_skill("broken", {"b"}));
  no_enabled.erase("enabled");
  {
    auto writer = db_->lock_database_connection();
    exec_ok(writer.get(), "INSERT INTO skills (id, data) VALUES ('broken', '" + dump_json(no_enabled) + "')");
    exec_ok(writer.get(),
            "INSERT INTO skills (id, data) VALUES ('twice', "
            "'{\"id\":\"twice\",\"id\":\"twice\"}')");
    exec_ok(writer.get(), "INSERT INTO skills (id, data) VALUES ('text', 'not json')");
  }
  for (const char* id : {"broken", "twice", "text"}) EXPECT_FALSE(load_skill(*db_, id)) << id;
  const auto all = list_skills(*db_);
  ASSERT_EQ(all.size(), 21u);  // the twenty built-ins, then the readable stored one
  EXPECT_EQ(all.front().id, "self_improver");
  EXPECT_EQ(all.back().id, "translator");
  EXPECT_FALSE(all.back().builtin);
  EXPECT_FALSE(parse_skill_document("[1]"));
}

TEST_F(SkillStore, TheCountersMoveATenthTowardsEachRunsResult) {
  Skill s = table_skill("x", {});
  s = skill_after_run(s, true);
  EXPECT_EQ(s.usage_count, 1u);
  EXPECT_FLOAT_EQ(s.success_rate, 1.0F);
  s = skill_after_run(s, false);
  EXPECT_FLOAT_EQ(s.success_rate, 0.9F);
  Skill fresh = table_skill("y", {});
  fresh = skill_after_run(skill_after_run(fresh, false), true);
  EXPECT_EQ(fresh.usage_count, 2u);
  EXPECT_FLOAT_EQ(fresh.success_rate, 0.1F);
}

TEST_F(SkillStore, AFinishedRunIsCountedAgainstTheSkillItsRequestMatched) {
  EXPECT_FALSE(record_run_against_matched_skill(*db_, "zzz qqq", true));
  EXPECT_EQ(query_int(*db_, "SELECT count(*) FROM skill_usage_stats"), 0);

  const char* request = "fix calc.py so add computes the sum";
  EXPECT_EQ(record_run_against_matched_skill(*db_, request, true), "math_helper");
  EXPECT_EQ(record_run_against_matched_skill(*db_, request, false), "math_helper");
  EXPECT_EQ(query_int(*db_, "SELECT usage_count FROM skill_usage_stats WHERE id = 'math_helper'"), 2);
  EXPECT_NEAR(
      std::stod(query_text(*db_, "SELECT success_rate FROM skill_usage_stats WHERE id = 'math_helper'")), 0.9,
      1e-6);
  EXPECT_EQ(query_text(*db_, "SELECT lifecycle_state FROM skill_usage_stats WHERE id = 'math_helper'"),
            "active");
  EXPECT_EQ(
      query_int(*db_, "SELECT last_used_at IS NOT NULL FROM skill_usage_stats WHERE id = 'math_helper'"), 1);
  // A built-in skill stays out of the skills table; a stored one is written back with its counters.
  EXPECT_EQ(query_int(*db_, "SELECT count(*) FROM skills"), 0);
  EXPECT_EQ(update_skill_checked(*db_, *load_skill(*db_, "math_helper")), "Cannot modify a builtin skill");
  stored(table_skill("gardener", {"water the plants"}));
  EXPECT_EQ(record_run_against_matched_skill(*db_, "please water the plants", true), "gardener");
  const auto doc = parse_skill_document(query_text(*db_, "SELECT data FROM skills WHERE id = 'gardener'"));
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->usage_count, 1u);
}

TEST_F(SkillStore, RunsEndingTogetherAreEachCounted) {
  stored(table_skill("gardener", {"water the plants"}));
  std::vector<std::thread> runs;
  for (int t = 0; t < 4; ++t)
    runs.emplace_back([this] {
      for (int i = 0; i < 25; ++i)
        (void)record_run_against_matched_skill(*db_, "please water the plants", true);
    });
  for (auto& run : runs) run.join();
  EXPECT_EQ(query_int(*db_, "SELECT usage_count FROM skill_usage_stats WHERE id = 'gardener'"), 100);
  EXPECT_EQ(load_skill(*db_, "gardener")->usage_count, 100u);
}

TEST_F(SkillStore, WritesNeverTakeABuiltInsIdAndDeletesSpareTheCatalogue) {
  // A record with a built-in's id but not marked built in would be listed beside the built-in and
  // never loaded: every write refuses it.
  Skill shadow = table_skill("translator", {"tide"});
  EXPECT_EQ(create_skill_checked(*db_, shadow), "Cannot create a builtin skill");
  EXPECT_EQ(update_skill_checked(*db_, shadow), "Cannot modify a builtin skill");
  EXPECT_EQ(delete_skill_checked(*db_, "translator"), "Cannot delete a builtin skill");
  EXPECT_EQ(query_int(*db_, "SELECT count(*) FROM skills"), 0);

  const Skill mine = table_skill("tides", {"tide table"});
  EXPECT_EQ(create_skill_checked(*db_, mine), std::nullopt);
  // A second create of one id replaces the stored document and its time.
  {
    auto writer = db_->lock_database_connection();
    exec_ok(writer.get(), "UPDATE skills SET updated_at = '2000-01-01 00:00:00' WHERE id = 'tides'");
  }
  EXPECT_EQ(create_skill_checked(*db_, table_skill("tides", {"tide chart"})), std::nullopt);
  EXPECT_EQ(matched("print the tide chart"), "tides");
  EXPECT_EQ(matched("print the tide table"), "(none)");
  EXPECT_EQ(query_int(*db_, "SELECT count(*) FROM skills WHERE updated_at > '2000-01-01 00:00:00'"), 1);
  EXPECT_EQ(update_skill_checked(*db_, mine), std::nullopt);
  EXPECT_EQ(matched("print the tide table"), "tides");
  EXPECT_EQ(delete_skill_checked(*db_, "tides"), std::nullopt);
  EXPECT_EQ(delete_skill_checked(*db_, "tides"), std::nullopt) << "no row is no error";
  EXPECT_EQ(matched("print the tide table"), "(none)");
}

TEST_F(SkillStore, AUseMarkedOnAFreshLedgerRowKeepsTheRecordsCounters) {
  Skill used = table_skill("used", {"u"});
  used.usage_count = 7;
  used.success_rate = 0.5F;
  stored(used);
  ASSERT_TRUE(reactivate_skill(*db_, used));
  const auto loaded = load_skill(*db_, "used");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->usage_count, 7u);
  EXPECT_FLOAT_EQ(loaded->success_rate, 0.5F);
  EXPECT_EQ(query_int(*db_, "SELECT last_used_at IS NOT NULL FROM skill_usage_stats WHERE id = 'used'"), 1);
}

TEST_F(SkillStore, UnusedSkillsAgeOncePerInterval) {
  {
    auto writer = db_->lock_database_connection();
    exec_ok(writer.get(),
            "INSERT INTO skill_usage_stats (id, last_used_at, lifecycle_state) VALUES "
            "('forty', datetime('now', '-40 days'), 'active'), ('hundred', datetime('now', '-100 days'), 'active'), "
            "('old_stale', datetime('now', '-95 days'), 'stale'), ('recent', datetime('now', '-2 days'), 'active'), "
            "('never', NULL, 'active')");
  }
  const auto state_of = [this](const std::string& id) {
    auto reader = db_->lock_database_connection();
    auto st = Statement::prepare(reader.get(), "SELECT lifecycle_state FROM skill_usage_stats WHERE id = ?1");
    st->bind(1, std::string_view(id));
    auto row = st->step();
    return row && *row ? st->column_text(0) : std::string("(none)");
  };
  const auto aged = age_skill_lifecycles(*db_, 1'000'000, 21600);
  ASSERT_TRUE(aged);
  EXPECT_EQ(aged->stale, 1);
  EXPECT_EQ(aged->archived, 2) << "the archive runs first: 100 days goes straight to archived";
  const struct {
    const char* id;
    const char* state;
  } states[] = {{"forty", "stale"}, {"hundred", "archived"}, {"old_stale", "archived"}, {"recent", "active"},
                {"never", "active"}};
  for (const auto& c : states) EXPECT_EQ(state_of(c.id), c.state) << c.id;
  EXPECT_FALSE(age_skill_lifecycles(*db_, 1'000'000 + 21599, 21600)) << "within the interval nothing runs";
  EXPECT_TRUE(age_skill_lifecycles(*db_, 1'000'000 + 21600, 21600));
}

TEST(SkillTables, AnOlderLedgerGainsItsColumnsAndASecondCallChangesNothing) {
  testing::TempDir dir;
  auto db = testing::open_or_die(dir.file("sivora.db"));
  {
    auto writer = db->lock_database_connection();
    exec_ok(writer.get(),
            "CREATE TABLE skill_usage_stats (id TEXT PRIMARY KEY, usage_count INTEGER NOT NULL "
            "DEFAULT 0, success_rate REAL NOT NULL DEFAULT 1.0, updated_at TEXT NOT NULL "
            "DEFAULT (datetime('now')))");
    exec_ok(writer.get(), "INSERT INTO skill_usage_stats (id, usage_count) VALUES ('old', 4)");
  }
  ensure_skill_tables(*db);
  ensure_skill_tables(*db);
  std::vector<std::string> columns;
  {
    auto writer = db->lock_database_connection();
    columns = testing::table_columns(writer.get(), "skill_usage_stats");
  }
  for (const char* column : {"view_count", "patch_count", "last_used_at", "lifecycle_state"})
    EXPECT_NE(std::ranges::find(columns, column), columns.end()) << column;
  EXPECT_EQ(query_text(*db, "SELECT lifecycle_state FROM skill_usage_stats WHERE id = 'old'"), "active");
  EXPECT_EQ(query_int(*db, "SELECT usage_count FROM skill_usage_stats WHERE id = 'old'"), 4);
}

}  // namespace
}  // namespace sivo::db
