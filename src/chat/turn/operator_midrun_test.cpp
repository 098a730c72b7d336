#include "chat/turn/operator_midrun.h"

#include <gtest/gtest.h>

namespace sivo::chat {
namespace {

TEST(MidRunRoute, AnswersReadAsTheFirstLabelTheyBeginWith) {
  EXPECT_EQ(mid_run_route_of("status_question."), MidRunRoute::status_question);
  EXPECT_EQ(mid_run_route_of("  amendment\n"), MidRunRoute::amendment);
  EXPECT_EQ(mid_run_route_of("new_build"), MidRunRoute::new_build);
  EXPECT_FALSE(mid_run_route_of("It is a status_question"));
  EXPECT_FALSE(mid_run_route_of(""));
  EXPECT_NE(mid_run_route_prompt("making a page", "is it done?")
                .find("\n\nOPERATOR: making a page\nUSER: is it done?\n"),
            std::string::npos);
  // The running job is named by the first 60 characters of its title, whole characters.
  EXPECT_EQ(mid_run_busy_text("a page"), "running (building: a page)");
  const std::string long_title = std::string(59, 'x') + "\u00e9tude and more";
  EXPECT_EQ(mid_run_busy_text(long_title), "running (building: " + std::string(59, 'x') + "\u00e9)");
}

TEST(MidRunRoute, ChangesOfTheRunningConversationSteerAndTheRestQueue) {
  const RunningOperatorTask running{"s-1", 7, "a page"};
  struct Case {
    std::optional<MidRunRoute> route;
    int64_t conversation;
    MidRunAction action;
  };
  const Case cases[] = {
      {MidRunRoute::status_question, 9, MidRunAction::answer_status},
      {MidRunRoute::amendment, 7, MidRunAction::steer},
      {std::nullopt, 7, MidRunAction::steer},
      {MidRunRoute::amendment, 9, MidRunAction::queue},
      {std::nullopt, 9, MidRunAction::queue},
      {std::nullopt, 0, MidRunAction::queue},
      {MidRunRoute::followup_edit, 7, MidRunAction::queue},
      {MidRunRoute::plain_chat, 7, MidRunAction::queue},
  };
  for (const Case& c : cases)
    EXPECT_EQ(mid_run_action(c.route, c.conversation, running), c.action) << c.conversation;
}

TEST(MidRunReplies, FallBackOnTheFactsWhenTheModelFails) {
  EXPECT_EQ(mid_run_progress_line(std::string("writing"), 299u),
            " Right now: \u201cwriting\u201d (299s ago).");
  EXPECT_EQ(mid_run_progress_line(std::string("writing"), 300u), "");
  EXPECT_EQ(mid_run_progress_line(std::nullopt, 1u), "");
  EXPECT_NE(
      mid_run_status_system(std::string(200, 'x'), "").find("What it is: " + std::string(120, 'x') + "\n"),
      std::string::npos);

  EXPECT_EQ(mid_run_status_reply(std::nullopt, "a page", ""), "a page");
  EXPECT_EQ(mid_run_status_reply(std::nullopt, "a page", " Right now: x"), "a page\nRight now: x");
  EXPECT_EQ(mid_run_status_reply(std::string(" Almost there. "), "a page", ""), "Almost there.");
  EXPECT_FALSE(mid_run_steer_reply(std::nullopt).empty());

  const std::string link = "/rarerorid.html?job=4";
  const std::string queued = "I'm running a build (a page) right now, so this one starts as soon as that finishes.";
  EXPECT_EQ(mid_run_running_label("  a page "), "a build (a page)");
  EXPECT_EQ(mid_run_running_label(std::string(50, 'y')), "a build (" + std::string(40, 'y') + ")");
  EXPECT_EQ(mid_run_queue_reply(std::string(" Queued - watch it at /rarerorid.html?job=4 "), queued, link),
            queued + "\nQueued - watch it at /rarerorid.html?job=4");
  EXPECT_EQ(mid_run_queue_reply(std::string("Queued, you can watch it soon."), queued, link),
            queued + "\n/rarerorid.html?job=4")
      << "a reply without the link is replaced by the link";
  EXPECT_EQ(mid_run_queue_reply(std::nullopt, queued, link), queued + "\n/rarerorid.html?job=4");
  EXPECT_NE(mid_run_queue_system("a page", link).find("exactly as written: /rarerorid.html?job=4\n"),
            std::string::npos);
}

}  // namespace
}  // namespace sivo::chat
