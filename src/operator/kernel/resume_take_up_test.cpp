// What a run carries over from the runs of its task before it: the lesson a stalled run leaves
// and the block of recalled lessons.
#include "operator/kernel/resume_take_up.h"

#include <gtest/gtest.h>

namespace sivo::operator_::kernel {
namespace {

TEST(CarriedLessons, AStalledRunNamesItsGoalTurnTimeAndLastTool) {
  const std::string goal = "make a page " + std::string(200, 'g');
  const std::string lesson = stall_lesson(goal, 7, 912, std::string("read_file"));
  EXPECT_TRUE(lesson.starts_with("RUN DEATH: the previous run of task '" + goal.substr(0, 120) +
                                 "' STALLED at iter 7 (912s, no productive step; last tool: read_file). "))
      << lesson;
  EXPECT_TRUE(lesson.ends_with("instead of more inspection)."));
  EXPECT_NE(stall_lesson("g", 1, 0, std::nullopt).find("last tool: <none>)"), std::string::npos);
}

TEST(CarriedLessons, TheLessonsBlockListsEachLessonOrNothing) {
  EXPECT_EQ(past_lessons_block({}), "");
  EXPECT_EQ(past_lessons_block({"one", "two"}),
            "\n\nLESSONS FROM PAST RUNS (apply when relevant):\n- one\n- two");
}

}  // namespace
}  // namespace sivo::operator_::kernel
