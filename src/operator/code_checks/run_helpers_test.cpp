#include "operator/code_checks/run_helpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>

#include "core/testing/temp_dir.h"
#include "core/text.h"
#include "db/memory/memory_entries.h"
#include "db/testing/db_fixtures.h"

namespace sivo::operator_::code_checks {
namespace {

namespace fs = std::filesystem;

TEST(RunHelpers, PathsAndFiles) {
  for (const auto& [path, test] : std::vector<std::pair<const char*, bool>>{{"src/app.test.ts", true},
                                                                            {"tests.py", true},
                                                                            {"conftest.py", true},
                                                                            {"test_api.py", true},
                                                                            {"a\\b\\api_test.go", true},
                                                                            {"latest.py", false},
                                                                            {"contest.py", false}})
    EXPECT_EQ(is_test_file_path(path), test) << path;
  EXPECT_TRUE(has_extension_in("Report.PDF", {"pdf"}));
  EXPECT_FALSE(has_extension_in(".bashrc", {"bashrc"}));

  sivo::testing::TempDir dir;
  fs::create_directories(dir.path() / "folder");
  std::ofstream(dir.path() / "empty.txt").close();
  std::ofstream(dir.path() / "full.txt") << "x";
  const std::string d = dir.path().string();
  EXPECT_EQ(deliverable_problems("make the files",
                                 {d + "/missing", d + "/folder", d + "/empty.txt", d + "/full.txt"}, ""),
            (std::vector<std::string>{d + "/folder is not a file", d + "/empty.txt is empty"}));

  fs::create_directories(dir.path() / "skills" / "deep" / "writer");
  std::ofstream(dir.path() / "skills" / "deep" / "writer" / "skill.md") << "x";
  std::ofstream(dir.path() / "skills" / "notes.md") << "x";
  std::vector<fs::path> found;
  collect_skill_files(dir.path() / "skills", found);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(skill_name_from_path(found[0]), "writer");
  EXPECT_EQ(skill_name_from_path("SKILL.md"), "SKILL");
}

TEST(RunHelpers, RecentFilesSkipBuildFoldersLinksAndOldFiles) {
  sivo::testing::TempDir dir;
  const fs::path root = dir.path() / "root";
  const auto since = fs::file_time_type::clock::now() - std::chrono::hours(1);
  auto write = [](const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "x";
  };
  for (const char* name : {"a.stl", "deep/b.STL", "node_modules/c.stl", ".git/d.stl", "target/e.stl", "f.txt",
                           "old.stl"})
    write(root / name);
  write(dir.path() / "outside" / "g.stl");
  fs::last_write_time(root / "old.stl", since - std::chrono::hours(2));
  fs::create_symlink(dir.path() / "outside", root / "linked");
  fs::create_symlink(dir.path() / "outside" / "g.stl", root / "link.stl");
  const RecentFileFilter filter{{"stl"}, since, 8, true};
  std::vector<std::string> found;
  collect_recent_files(root, filter, 0, found);
  std::ranges::sort(found);
  EXPECT_EQ(found, (std::vector<std::string>{(root / "a.stl").string(), (root / "deep" / "b.STL").string()}));
  found.clear();
  collect_recent_files(root / "node_modules", filter, 0, found);
  EXPECT_TRUE(found.empty()) << "a build folder given as the root is not walked either";
  collect_recent_files(root, RecentFileFilter{{"stl"}, since, 0, true}, 0, found);
  EXPECT_EQ(found, std::vector<std::string>{(root / "a.stl").string()}) << "depth 0: the folder itself only";
  found.clear();
  fs::last_write_time(root / "deep", since - std::chrono::hours(2));
  collect_recent_files(root, RecentFileFilter{{"stl"}, since, 8, false}, 0, found);
  EXPECT_EQ(found, std::vector<std::string>{(root / "a.stl").string()}) << "an old subfolder is left when only recent ones are entered";
}

TEST(RunHelpers, PlansNotesAndEvidence) {
  EXPECT_TRUE(plan_steps_to_nodes({"Write HTML"}).empty());
  const auto plan = plan_steps_to_nodes({"Write HTML", "  ", "Add tests"});
  ASSERT_EQ(plan.size(), 2u);
  EXPECT_EQ(plan[0].id, "plan-1-write-html");
  EXPECT_EQ(plan[1].id, "plan-3-add-tests");
  EXPECT_EQ(plan[1].desc, "Add tests");
  const auto spec = spec_acceptance_items({"Page loads"});
  ASSERT_EQ(spec.size(), 1u);
  EXPECT_EQ(spec[0].desc, "Verify acceptance: Page loads");
  EXPECT_EQ(spec[0].checks, std::vector<std::string>{"Page loads"});
  EXPECT_EQ(spec[0].notes, "auto_spec_acceptance");

  std::vector<std::string> list{"a"};
  push_unique(list, "a");
  push_unique(list, "b");
  EXPECT_EQ(list, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(collapse_whitespace_prefix("  a \n b   c ", 3), "a b");
}

// The ratings the user left, from the account's own operator memories: disliked patterns first,
// each once, and nothing at all without ratings.
TEST(RunHelpers, TheRatingNoteComesFromTheAccountsRatings) {
  db::testing::TwoAccountDb accounts;
  MapEnv env;
  const db::MemoryAccess owner{*accounts.db, &accounts.owner, &env};
  EXPECT_FALSE(build_rating_preferences_note(owner));
  const std::pair<const char*, const char*> rows[] = {
      {"rating-1", "User rated this response bad \xF0\x9F\x91\x8E: too long and   vague"},
      {"rating-2", "User rated this response good \xF0\x9F\x91\x8D: short steps"},
      {"rating-3", "User rated this response bad \xF0\x9F\x91\x8E: too long and vague"},
      {"other", "The user prefers tabs"},
  };
  for (const auto& [key, value] : rows)
    ASSERT_TRUE(db::save_memory_entry(owner, accounts.owner.account_id, "sivo", std::string(key), value,
                                      "lessons", false));
  const auto note = build_rating_preferences_note(owner);
  ASSERT_TRUE(note);
  EXPECT_EQ(
      *note,
      "User response-rating preferences. Apply silently; do not mention ratings unless the user asks.\n"
      "Avoid repeating disliked response patterns:\n- User rated this response bad \xF0\x9F\x91\x8E: too "
      "long and vague\nPrefer patterns the user liked:\n- User rated this response good \xF0\x9F\x91\x8D: "
      "short steps");
  const db::MemoryAccess other{*accounts.db, &accounts.other, &env};
  EXPECT_FALSE(build_rating_preferences_note(other)) << "another account's ratings are its own";
}

// The preference facts of the account, in the store's order (newest first), at most six: keys that
// start with "preference" or name a style or a "_pref"; other facts, other kinds and blank texts are
// passed over, and another account's preferences are its own.
TEST(RunHelpers, PreferenceLinesComeFromTheAccountsPreferenceFacts) {
  db::testing::TwoAccountDb accounts;
  MapEnv env;
  const db::MemoryAccess owner{*accounts.db, &accounts.owner, &env};
  EXPECT_TRUE(recall_user_preferences(owner).empty());
  struct Row {
    const char* key;
    std::string value;
    const char* type;
  };
  const std::vector<Row> rows = {
      {"user_birthday", "March 3", "facts"},
      {"Preference_tone", "Answers   in\nshort sentences", "facts"},
      {"coding_style_tabs", "Tabs, never spaces", "facts"},
      {"lang_pref", std::string(230, 'x'), "facts"},
      {"preference_lesson", "Not a fact", "lessons"},
      {"preference_blank", "  ", "facts"},
      {"reply_response_style", "Bullet points first", "facts"},
      {"communication_style", "Plain words", "facts"},
      {"preferences_units", "Metric units", "facts"},
      {"preference_late", "One too many", "facts"},
  };
  // Each later row is the newer one; the store lists the newest first.
  for (const Row& row : rows) {
    const bool blank = text::trim(row.value).empty();
    if (!blank) {
      ASSERT_TRUE(db::save_memory_entry(owner, accounts.owner.account_id, "sivo", std::string(row.key),
                                        row.value, row.type, false));
    }
    auto writer = accounts.db->lock_database_connection();
    // The store keeps no blank value, so the blank fact is written as a row of its own.
    if (blank)
      db::testing::exec_ok(writer.get(),
                           "INSERT INTO memory (user_id, agent_id, key, value, type, pinned) VALUES (" +
                               std::to_string(accounts.owner.account_id) + ", 'sivo', '" + row.key + "', '" +
                               row.value + "', 'facts', 0)");
    db::testing::exec_ok(writer.get(), "UPDATE memory SET updated_at = datetime('now', '+" +
                                           std::to_string(&row - rows.data()) + " minutes') WHERE key = '" +
                                           row.key + "'");
  }
  const std::vector<std::string> lines = recall_user_preferences(owner);
  EXPECT_EQ(lines, (std::vector<std::string>{"- One too many", "- Metric units", "- Plain words",
                                             "- Bullet points first", "- " + std::string(200, 'x') + "...",
                                             "- Tabs, never spaces"}));
  const db::MemoryAccess other{*accounts.db, &accounts.other, &env};
  EXPECT_TRUE(recall_user_preferences(other).empty()) << "another account's preferences are its own";
}

}  // namespace
}  // namespace sivo::operator_::code_checks
