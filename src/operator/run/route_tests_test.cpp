#include "operator/run/route_tests.h"

#include <gtest/gtest.h>

#include "core/log.h"

namespace sivo::operator_ {
namespace {

RequestRead makes(const char* what) {
  RequestRead r;
  r.makes = what;
  r.by = ReadProvenance::main_model;
  return r;
}

TEST(RouteTests, DesktopAndWebPages) {
  log::Capture capture;
  EXPECT_FALSE(desktop_route_decision("fix main.rs", makes("drive_this_computer")))
      << "code is never a desktop task";
  EXPECT_TRUE(desktop_route_decision("open the spreadsheet app", makes("drive_this_computer")));
  EXPECT_FALSE(desktop_route_decision("open the spreadsheet app", makes("drive_this_computer"), false));
  EXPECT_FALSE(desktop_route_decision("open the spreadsheet app", RequestRead{}));
  EXPECT_TRUE(
      capture.contains("[DesktopRoute] no decision and no read - the universal loop decides by looking"));
  EXPECT_TRUE(is_web_page_task("Make me a landing page", makes("web_page")));
  RequestRead answerable = makes("web_page");
  answerable.answerable_from_the_message_alone = Tristate::yes;
  EXPECT_FALSE(is_web_page_task("Make me a landing page", answerable));
  EXPECT_TRUE(is_web_page_task("fix index.html", RequestRead{}));
}

TEST(RouteTests, BehaviorGateFollowsTheRequestRead) {
  RequestRead interactive_program = makes("program");
  interactive_program.interactive = Tristate::yes;
  RequestRead interactive_page = makes("web_page");
  interactive_page.interactive = Tristate::yes;
  RequestRead spinning_game = makes("game");
  spinning_game.real_time_3d = Tristate::yes;
  const struct {
    const char* request;
    RequestRead read;
    bool edits_existing;
    std::optional<bool> desktop;
    bool wanted;
  } cases[] = {
      {"make a snake game", makes("game"), false, std::nullopt, false},
      {"make a spinning cube game", spinning_game, false, std::nullopt, true},
      {"make a todo page", interactive_page, false, std::nullopt, true},
      {"make a landing page", makes("web_page"), false, std::nullopt, true},
      {"write notes.html with my notes", makes("document"), false, std::nullopt, true},
      {"write a command line todo tool", interactive_program, false, std::nullopt, false},
      {"make a todo page", interactive_page, true, std::nullopt, false},
      {"make a todo page", interactive_page, false, true, false},
      {"make a todo page in the 3D studio", interactive_page, false, std::nullopt, false},
      {"tell me about html pages", makes("words"), false, std::nullopt, false},
      {"make a page like /etc/hostname", makes("web_page"), false, std::nullopt, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(request_needs_behavior_gate(c.request, c.read, c.edits_existing, c.desktop), c.wanted)
        << c.request << " edits=" << c.edits_existing;
}

TEST(RouteTests, BuildsAndTools) {
  RequestRead project = makes("program");
  project.how_much = "whole_project";
  EXPECT_TRUE(request_is_whole_project_build("build me an accounting system", project));
  EXPECT_FALSE(request_is_whole_project_build("build the first milestone of an accounting system", project));
  EXPECT_TRUE(request_makes_visual_deliverable("make a snake game", makes("game")));
  EXPECT_FALSE(request_makes_visual_deliverable("make a landing page", makes("web_page")));
  RequestRead chat = makes("words");
  chat.answerable_from_the_message_alone = Tristate::yes;
  EXPECT_FALSE(request_needs_tools("What is 2+2?", chat));
  EXPECT_TRUE(request_needs_tools("read /etc/hosts", chat));
  EXPECT_TRUE(request_needs_tools("switch to dark mode", chat));
  RequestRead no_tools = makes("words");
  no_tools.needs_tools = Tristate::no;
  EXPECT_FALSE(request_needs_tools("tell me about otters", no_tools));
  EXPECT_TRUE(request_needs_tools("tell me about otters", makes("words"))) << "unknown counts as yes";
}

TEST(RouteTests, SkillImports) {
  RequestRead own = makes("program");
  own.changes_its_own_program = Tristate::yes;
  EXPECT_TRUE(is_skill_import_request("import this skill into yourself", own));
  EXPECT_FALSE(is_skill_import_request("import this skill into my project", makes("program")));
  EXPECT_FALSE(is_skill_import_request("improve yourself", own));
}

}  // namespace
}  // namespace sivo::operator_
