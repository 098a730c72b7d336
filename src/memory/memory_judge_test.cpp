// The judge's answer reading, its prompt and outline, the lease a judgment gives, the fixed
// chatter rule, the brace scan of model answers and the welded-name check: all without a model.
#include "memory/memory_judge.h"

#include <gtest/gtest.h>

#include "db/memory/memory_entries.h"
#include "db/memory/memory_sections.h"
#include "db/testing/db_fixtures.h"
#include "memory/inbox_triage.h"
#include "memory/librarian_refile.h"

namespace sivo::memory {
namespace {

using nlohmann::json;

TEST(MemoryJudgeAnswer, ReadsTheFirstBracedObject) {
  struct Case {
    const char* answer;
    const char* source;
    bool judged;
    bool keep;
    std::optional<std::string> scope, section, text, area;
    std::optional<uint32_t> ttl;
    MemoryLife life;
  };
  const std::optional<std::string> none;
  const Case cases[] = {
      {"keep yes", "user", false, false, none, none, none, none, std::nullopt, MemoryLife::unspecified},
      {"{not json}", "user", false, false, none, none, none, none, std::nullopt, MemoryLife::unspecified},
      {"} then {", "user", false, false, none, none, none, none, std::nullopt, MemoryLife::unspecified},
      {R"({"keep": "true"})", "user", false, false, none, none, none, none, std::nullopt, MemoryLife::unspecified},
      {R"(noise {"keep": true} noise)", "user", true, true, none, none, none, none, std::nullopt,
       MemoryLife::unspecified},
      {R"({"keep": true, "scope": "GENERAL"})", "operator", true, true, "general", none, none, none, std::nullopt,
       MemoryLife::unspecified},
      {R"({"keep": true, "scope": "research"})", "operator", true, true, "operator", none, none, none,
       std::nullopt, MemoryLife::unspecified},
      {R"({"keep": true, "scope": "research"})", "general", true, true, "general", none, none, none, std::nullopt,
       MemoryLife::unspecified},
      {R"({"keep": true, "ttl_days": 0})", "user", true, true, none, none, none, none, std::nullopt,
       MemoryLife::unspecified},
      {R"({"keep": true, "ttl_days": 10000000000})", "user", true, true, none, none, none, none, 4294967295u,
       MemoryLife::unspecified},
      {R"({"keep": true, "life": "  Until-Superseded "})", "user", true, true, none, none, none, none,
       std::nullopt, MemoryLife::until_superseded},
      {R"({"keep": true, "text": " Tom is the cat ", "type": "episode", "section": "Pets/Cats", "life": "fade"})",
       "user", true, true, none, "Pets/Cats", "Tom is the cat", "episodes", std::nullopt, MemoryLife::fades},
      {R"({"keep": false, "text": "x", "type": "lesson", "ttl_days": 4, "life": "forever", "section": "a"})", "user",
       true, false, none, "a", none, none, std::nullopt, MemoryLife::unspecified},
      {R"({"keep": true, "text": "   ", "type": " "})", "user", true, true, none, none, none, none, std::nullopt,
       MemoryLife::unspecified},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    auto j = parse_memory_judgment(c.answer, c.source);
    ASSERT_EQ(j.has_value(), c.judged);
    if (!j) continue;
    EXPECT_EQ(j->keep, c.keep);
    EXPECT_EQ(j->scope, c.scope);
    EXPECT_EQ(j->section, c.section);
    EXPECT_EQ(j->text, c.text);
    EXPECT_EQ(j->area, c.area);
    EXPECT_EQ(j->ttl_days, c.ttl);
    EXPECT_EQ(j->life, c.life);
  }
}

TEST(MemoryJudgeAnswer, LeaseFollowsLifeAndArea) {
  struct Case {
    MemoryLife life;
    std::optional<std::string> area;
    std::optional<uint32_t> ttl;
    std::optional<uint32_t> days;
  };
  const Case cases[] = {
      {MemoryLife::forever, "episodes", 10u, std::nullopt},
      {MemoryLife::until_superseded, std::nullopt, std::nullopt, std::nullopt},
      {MemoryLife::fades, "episodes", std::nullopt, 30u},
      {MemoryLife::fades, "lessons", std::nullopt, 180u},
      {MemoryLife::fades, "solutions", std::nullopt, 180u},
      {MemoryLife::fades, std::nullopt, std::nullopt, 365u},
      {MemoryLife::fades, "facts", 5000u, 3650u},
      {MemoryLife::fades, "facts", 12u, 12u},
      {MemoryLife::unspecified, "episodes", 12u, 30u},
  };
  for (const Case& c : cases) {
    MemoryJudgment j;
    j.keep = true;
    j.life = c.life;
    j.area = c.area;
    j.ttl_days = c.ttl;
    EXPECT_EQ(judged_lease_days(j), c.days) << static_cast<int>(c.life) << " " << c.area.value_or("-");
  }
}

TEST(MemoryJudgeAnswer, FixedChatterRule) {
  const std::pair<const char*, bool> cases[] = {
      {"ok", true},
      {"  hi   there ", false},  // "hi there" has 8 characters
      {"What   is the time", true},
      {"What colour is it", true},
      {"show me the files now", true},
      {"Please Reply With Exactly one word", true},
      {"[system] note something long", true},
      {"[unclosed bracket note text", false},
      {"my cat is called Tom", false},
  };
  for (const auto& [text, chatter] : cases) EXPECT_EQ(is_inbox_chatter(text), chatter) << text;
}

TEST(LibrarianAnswers, BraceScanReadsObjectsOfACutArray) {
  const auto objects = scan_json_objects(
      R"(} [{"id": 12, "section": "pets"}, {"id": 13, "x": {"deep": 1}, "section": "a/b"}, {bad}, {"id": 14)");
  ASSERT_EQ(objects.size(), 2u);
  EXPECT_EQ(objects[0]["id"], 12);
  EXPECT_EQ(objects[1]["x"]["deep"], 1);
  EXPECT_TRUE(scan_json_objects("no braces at all").empty());
}

TEST(LibrarianAnswers, WeldedNames) {
  const std::vector<std::string> names{"pro", "projects", "pets", "webapps", "projectswebapps"};
  EXPECT_EQ(find_welded_prefix(" projectswebapps ", names), R"("projects" welded onto "webapps")");
  EXPECT_FALSE(find_welded_prefix("projects", names)) << "no name of 4 or more with a rest of 4 or more";
  EXPECT_FALSE(find_welded_prefix("petsabc", names)) << "shorter than 8 characters";
  EXPECT_FALSE(find_welded_prefix("projects-x1y", names)) << "the rest must start with a letter or digit";
  // The longest name that fits wins.
  EXPECT_EQ(find_welded_prefix("projectsmobile", std::vector<std::string>{"proj", "projects"}),
            R"("projects" welded onto "mobile")");
  EXPECT_EQ(find_welded_prefix("projects", std::vector<std::string>{"proj"}), R"("proj" welded onto "ects")");
}

struct JudgePromptDb : db::testing::FreshDbTest {
  JudgePromptDb() {
    db::testing::exec_ok(db_->lock_database_connection().get(), "INSERT INTO users (id, username) VALUES (1, 'owner')");
  }
  db::MemoryAccess m{*db_};
  int64_t save(const std::string& key, const std::string& agent = "global") {
    return db::save_memory_entry(m, 1, agent, key, "value of " + key, "facts", false).value();
  }
  void file(int64_t id, const std::string& scope, const std::string& section,
            std::optional<std::string> child = std::nullopt) {
    int64_t target = db::ensure_memory_section(m, scope, section, std::nullopt).value();
    if (child) target = db::ensure_memory_section(m, scope, *child, target).value();
    ASSERT_TRUE(db::set_memory_section(m, id, target));
  }
};

TEST_F(JudgePromptDb, PromptCarriesTheOutlinesAndTheCutText) {
  EXPECT_EQ(build_memory_judge_prompt(m, "user", "a  b\n\n c"), "agent: user\n\nfile memory:\na b c\n->");
  file(save("k1"), "general", "pets");
  file(save("k2"), "general", "pets", "cats");
  file(save("k3", "operator"), "operator", "projects");
  const std::string long_text(500, 'x');
  EXPECT_EQ(build_memory_judge_prompt(m, " Operator ", long_text),
            "agent: operator\nwheel operator: projects\nwheel general: pets, pets/cats\nfile memory:\n" +
                std::string(400, 'x') + "\n->");
  EXPECT_EQ(build_memory_judge_prompt(m, "general", "t"), "agent: general\nwheel general: pets, pets/cats\nfile memory:\nt\n->");
}

TEST_F(JudgePromptDb, OutlineKeepsNineEntries) {
  // Six top-level sections with a subsection each: twelve names, of which nine are shown.
  for (int i = 0; i < 6; ++i) {
    const std::string top = "top" + std::to_string(i);
    file(save("a" + std::to_string(i)), "research", top);
    file(save("b" + std::to_string(i)), "research", top, "sub" + std::to_string(i));
  }
  auto line = memory_wheel_outline_line(m, "research");
  ASSERT_TRUE(line);
  EXPECT_EQ(std::count(line->begin(), line->end(), ','), 8) << *line;
  EXPECT_TRUE(line->starts_with("wheel research: ")) << *line;
  EXPECT_FALSE(memory_wheel_outline_line(m, "empty-scope"));
}

}  // namespace
}  // namespace sivo::memory
