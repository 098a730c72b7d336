// The task and role a dispatched message hands the operator: "/op " and "/operator " are cut,
// and a role word is cut too and names the side agent.
#include "chat/turn/operator_handoff.h"

#include <gtest/gtest.h>

namespace sivo::chat {
namespace {

TEST(OperatorDispatchTask, CommandAndRoleWordsAreCutFromTheTask) {
  struct Case {
    const char* message;
    const char* task;
    const char* role;
  };
  const Case cases[] = {
      {"/op build a timer page", "build a timer page", "operator"},
      {"/operator build a timer page", "build a timer page", "operator"},
      {"/tester check the login form", "check the login form", "tester"},
      {"/review the last commit", "the last commit", "reviewer"},
      {"/coder  two blanks", " two blanks", "coder"},
      {"build a timer page", "build a timer page", "operator"},
      {"/tester", "/tester", "operator"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(operator_task_of(c.message), c.task) << c.message;
    EXPECT_EQ(operator_role_of(c.message), c.role) << c.message;
  }
}

}  // namespace
}  // namespace sivo::chat
