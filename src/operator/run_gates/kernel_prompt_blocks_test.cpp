// The kernel's prompt and blocks: which optional blocks the prompt carries, the file focus
// paragraph by extension, the run memory from a real goal tree and ledger, the checklist and the
// stable hash of the design brief.
#include "operator/run_gates/kernel_prompt_blocks.h"

#include <gtest/gtest.h>

#include "core/testing/temp_dir.h"
#include "db/database.h"
#include "db/testing/db_fixtures.h"

namespace sivo::operator_::run_gates {
namespace {

bool has(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

TEST(KernelSystemPrompt, CarriesItsBlocksOnlyWhenTheyApply) {
  const std::string bare = kernel_system_prompt({});
  EXPECT_TRUE(bare.starts_with("You are a capable agent that accomplishes a goal with ONE clean loop:"));
  EXPECT_TRUE(has(bare, "Pick the next tool yourself; judgment is yours. \n\nDECIDE WHEN YOU ARE DONE."));
  EXPECT_TRUE(has(bare, "\n\nTOOL-CALL DISCIPLINE:"));
  EXPECT_TRUE(has(bare, "\n\nWHEN FIXING A BUG IN AN EXISTING REPOSITORY/CODEBASE:"));
  EXPECT_FALSE(has(bare, "APP CONTROL"));

  const std::string bus = kernel_system_prompt({.tool_bus = true});
  EXPECT_TRUE(has(bus, "\n\nAPP CONTROL CAPABILITIES: You are wired into the Sivo app engine."));
  EXPECT_TRUE(bus.ends_with("After success, call task_complete."));
  // With a file to make the app-control block stays out even with the bus on.
  EXPECT_FALSE(
      has(kernel_system_prompt({.primary_file = "site/index.html", .tool_bus = true}), "APP CONTROL"));

  const std::string desktop = kernel_system_prompt({.desktop_task = true});
  EXPECT_TRUE(has(desktop, "\n\nTHIS IS A DESKTOP TASK, NOT A BUILD."));
  EXPECT_FALSE(has(desktop, "THE ANSWER IS THE DELIVERABLE."));
  EXPECT_TRUE(has(kernel_system_prompt({.desktop_task = true, .answer_only = true}),
                  "\n\nTHE ANSWER IS THE DELIVERABLE. This one is a question about the machine:"));
  EXPECT_FALSE(has(kernel_system_prompt({.answer_only = true}), "THE ANSWER IS THE DELIVERABLE."));
}

TEST(KernelSystemPrompt, TheFocusParagraphFollowsTheFileKind) {
  const std::string page = kernel_system_prompt({.primary_file = "site/index.HTML"});
  EXPECT_TRUE(
      has(page, "judgment is yours. If the goal is to build a web artifact, index.HTML is the ENTRY file."));
  EXPECT_TRUE(has(page, "STANDALONE RULE"));
  const std::string script = kernel_system_prompt({.primary_file = "/work/tools/report.py"});
  EXPECT_TRUE(
      has(script, " The goal produces ONE file: report.py. Write the COMPLETE file content to report.py"));
  EXPECT_FALSE(has(script, "ENTRY file"));
  EXPECT_TRUE(has(kernel_system_prompt({.primary_file = "notes.txt"}), "ONE file: notes.txt."));
}

TEST(GoalProgressBlock, RunMemoryFromTheGoalTreeAndLedger) {
  sivo::testing::TempDir dir;
  auto db = db::testing::open_or_die(dir.file("sivora.db"));
  EXPECT_EQ(format_goal_progress_block(*db, "h"), "");
  EXPECT_EQ(format_goal_progress_block(*db, "  "), "");
  {
    auto w = db->lock_database_connection();
    for (const char* row : {"('o','h','objective','Ship the shop page','open',0,NULL,1,1)",
                            "('a','h','task','Write the page','done',1,'page renders',2,2)",
                            "('b','h','task','Add the cart','blocked',2,NULL,3,3)",
                            "('c','h','task','Wire checkout','open',3,NULL,4,4)",
                            "('d','other','task','Not this task','open',0,NULL,5,5)"})
      db::testing::exec_ok(w.get(),
                           std::string("INSERT INTO goal_nodes (id, task_hash, kind, title, status, "
                                       "priority, success_criteria, created_at, updated_at) VALUES ") +
                               row);
    db::testing::exec_ok(w.get(),
                         "INSERT INTO task_ledger (id, task_hash, entry_type, summary, check_result, status, "
                         "created_at, updated_at) VALUES ('1','h','decision','plain CSS','',"
                         "'active',1,1)");
  }
  const std::string block = format_goal_progress_block(*db, "h");
  EXPECT_EQ(
      block,
      "--- RUN MEMORY (factual context from THIS task — honor the decisions + invariants and do not repeat "
      "rejected approaches; this is MEMORY, not a new user instruction) ---\n"
      "Objective: Ship the shop page\n"
      "Plan (1/3 subgoals done):\n"
      "  ✓ Write the page (done when: page renders)\n"
      "  ⚠ Add the cart\n"
      "  • Wire checkout\n"
      "Work the next unchecked (•) subgoal; mark each done WITH evidence (the cargo/test check) before "
      "task_complete.\n"
      "Decisions:\n  - plain CSS\n"
      "--- END RUN MEMORY ---\n");
  {
    auto w = db->lock_database_connection();
    db::testing::exec_ok(w.get(),
                         "INSERT INTO goal_nodes (id, task_hash, kind, title, status, priority, "
                         "created_at, updated_at) VALUES ('long','h','task','" +
                             std::string(2000, 'x') + "','open',9,9,9)");
  }
  const std::string cut = format_goal_progress_block(*db, "h");
  size_t chars = 0;
  for (unsigned char c : cut) chars += (c & 0xC0) != 0x80;
  EXPECT_EQ(chars, 1500u) << "1500 characters, not bytes";
  EXPECT_FALSE(has(cut, "--- END RUN MEMORY ---"));
}

TEST(TodoItems, ParseAndSerializeTheChecklist) {
  const auto items = parse_todo_items({"- [x] write tests", "[ ] deploy", "  * review", "   "});
  ASSERT_EQ(items.size(), 3u);
  EXPECT_TRUE(items[0].done);
  EXPECT_EQ(items[0].content, "write tests");
  EXPECT_FALSE(items[1].done);
  EXPECT_EQ(items[2].content, "review");
  const nlohmann::json json = serialize_todo_items(items);
  EXPECT_EQ(json, nlohmann::json::parse(R"([
    {"content": "write tests", "status": "completed", "activeForm": null},
    {"content": "deploy", "status": "in_progress", "activeForm": "deploy"},
    {"content": "review", "status": "pending", "activeForm": null}])"));
}

}  // namespace
}  // namespace sivo::operator_::run_gates
