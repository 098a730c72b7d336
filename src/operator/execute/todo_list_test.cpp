// The todo list: its block and UI form, ticked checklist lines, and a step marked done by its
// wording or number only when a completion word stands near it and no negation does.
#include "operator/execute/todo_list.h"

#include <gtest/gtest.h>

namespace sivo::operator_::execute {
namespace {

std::vector<TodoItem> steps() { return {{"Read the failing test"}, {"Fix calc.add"}, {"Run the tests"}}; }

TEST(TodoList, TheBlockAndTheUiForm) {
  auto items = steps();
  items[0].done = true;
  EXPECT_EQ(todo_block(items),
            "\n[Todo: 1/3 done, 2 remaining]\n  [x] 1. Read the failing test\n  [ ] 2. Fix calc.add\n  [ ] "
            "3. Run the "
            "tests\n");
  EXPECT_EQ(todo_block({}), "");
  EXPECT_EQ(todo_resume_text(items), "- [x] Read the failing test\n- [ ] Fix calc.add\n- [ ] Run the tests");
  EXPECT_EQ(todo_resume_text({}), "");
  const auto ui = serialize_todo_items(items);
  EXPECT_EQ(ui[0], (nlohmann::json{{"content", "Read the failing test"},
                                   {"status", "completed"},
                                   {"activeForm", "Read the failing test"}}));
  EXPECT_EQ(ui[1]["status"], "pending");
}

TEST(TodoList, RepliesMarkStepsDone) {
  struct Case {
    const char* reply;
    std::vector<bool> done;
  };
  const Case cases[] = {
      {"- [x] Read the failing test\n- [ ] Fix calc.add", {true, false, false}},
      {"[X] fix calc.add done; fixed calc.add too", {false, true, false}},  // checklist mode only
      {"Fix calc.add: done, it adds now.", {false, true, false}},
      {"Fix calc.add: not done yet.", {false, false, false}},
      {"I didn't finish: fix calc.add is done? No.", {false, false, false}},  // "didnt" nearby
      {"Step 3 passed: all green.", {false, false, true}},
      {"Nothing to report.", {false, false, false}},
  };
  for (const auto& c : cases) {
    auto items = steps();
    update_todo_from_reply(items, c.reply);
    std::vector<bool> got;
    for (const auto& i : items) got.push_back(i.done);
    EXPECT_EQ(got, c.done) << c.reply;
  }
  auto items = steps();
  items[1].done = true;
  EXPECT_EQ(update_todo_from_reply(items, "I have not fixed calc.add."), 1u) << "done items never reopen";
  EXPECT_TRUE(items[1].done);
}

}  // namespace
}  // namespace sivo::operator_::execute
