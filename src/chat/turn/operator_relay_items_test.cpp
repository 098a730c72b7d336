#include "chat/turn/operator_relay_items.h"

#include <gtest/gtest.h>

namespace sivo::chat {
namespace {

using nlohmann::json;

TEST(OperatorDispatchOptions, FrameValuesWinAndDefaultsFillTheRest) {
  const OperatorDispatchOptions plain = operator_dispatch_options(json::object(), std::nullopt);
  EXPECT_EQ(plain.tab_id, "op-tab-default");
  EXPECT_EQ(plain.access, "full");
  EXPECT_EQ(plain.gpu, "auto");
  EXPECT_EQ(plain.context_mode, "auto");
  EXPECT_FALSE(plain.reasoning);
  EXPECT_FALSE(plain.project_dir);

  const json frame = {{"operator_tab_id", "  tab-7 "}, {"access", "read"},  {"access_mode", "ask"},
                      {"gpu", "cpu"},                   {"reasoning", " MAX "}, {"project_dir", "/tmp/p"}};
  const OperatorDispatchOptions set = operator_dispatch_options(frame, std::string("manual:8192"));
  EXPECT_EQ(set.tab_id, "tab-7");
  EXPECT_EQ(set.access, "ask") << "access_mode comes before access";
  EXPECT_EQ(set.gpu, "cpu");
  EXPECT_EQ(set.context_mode, "manual:8192") << "the stored agent's mode when the frame names none";
  EXPECT_EQ(set.reasoning, "MAX");
  EXPECT_EQ(set.thinking_level, "extrahigh");
  EXPECT_EQ(set.project_dir, "/tmp/p");

  const OperatorDispatchOptions odd =
      operator_dispatch_options(json{{"access", "read"}, {"context_mode", "max"}, {"reasoning", "loud"}},
                                std::string("manual:1"));
  EXPECT_EQ(odd.access, "read");
  EXPECT_EQ(odd.context_mode, "max");
  EXPECT_EQ(odd.reasoning, "loud");
  EXPECT_FALSE(odd.thinking_level) << "a word that names no level sets none";
}

TEST(OperatorContextMode, ModeTextsReadAsTheirModes) {
  struct Case {
    const char* text;
    uint8_t mode;
    uint32_t tokens;
  };
  const Case cases[] = {{"manual: 8192", 2, 8192}, {"manual", 2, 0},   {"MAX", 1, 0},       {"manual=4096", 2, 4096},
                        {"manual-300", 2, 300},    {"manual x", 2, 0}, {"anything", 0, 0}, {"", 0, 0}};
  for (const Case& c : cases) {
    const OperatorContextMode got = parse_operator_context_mode(c.text);
    EXPECT_EQ(got.mode, c.mode) << c.text;
    EXPECT_EQ(got.tokens, c.tokens) << c.text;
  }
  EXPECT_EQ(stored_operator_context_mode("manual", 8192u), "manual:8192");
  EXPECT_EQ(stored_operator_context_mode("manual", std::nullopt), "manual");
  EXPECT_EQ(stored_operator_context_mode("auto", 99u), "auto");
  EXPECT_FALSE(stored_operator_context_mode(" ", 99u));
}

TEST(OperatorResultItems, PreviewsKeepTheFirstThreeWithAnAddress) {
  json previews = json::array();
  for (int i = 0; i < 4; ++i) previews.push_back({{"preview_url", "/api/uploads/p" + std::to_string(i) + ".png"}});
  const auto item = operator_event_to_result_item({{"type", "op_preview"}, {"previews", previews}});
  ASSERT_TRUE(item);
  EXPECT_EQ((*item)["kind"], "preview");
  EXPECT_EQ((*item)["previews"].size(), 3u);
  EXPECT_TRUE((*item)["live_url"].is_null());
  EXPECT_TRUE((*item)["file"].is_null());

  const auto live = operator_event_to_result_item(
      {{"type", "op_preview"}, {"open_url", "http://127.0.0.1:9/x.html"}, {"file", "x.html"},
       {"previews", json::array({{{"preview_url", "not an address"}}})}});
  ASSERT_TRUE(live);
  EXPECT_TRUE((*live)["previews"].empty());
  EXPECT_EQ((*live)["live_url"], "http://127.0.0.1:9/x.html") << "open_url stands in for a missing live_url";
  EXPECT_EQ((*live)["open_url"], "http://127.0.0.1:9/x.html");
  EXPECT_EQ((*live)["file"], "x.html");

  EXPECT_FALSE(operator_event_to_result_item({{"type", "op_preview"}, {"live_url", "  "}}))
      << "nothing to show: no item";
  EXPECT_FALSE(operator_event_to_result_item({{"type", "op_preview"}, {"live_url", " "}, {"open_url", "http://a"}}))
      << "a blank live_url is the value, not a missing one";
}

TEST(OperatorResultItems, ToolResultsBecomeCardsOrClippedText) {
  const auto stdout_only = operator_event_to_result_item(
      {{"type", "tool_result"}, {"tool", "bash"}, {"iteration", 3}, {"result", R"({"stdout":"  built ok \n"})"}});
  ASSERT_TRUE(stdout_only);
  EXPECT_EQ((*stdout_only)["kind"], "text_output");
  EXPECT_EQ((*stdout_only)["text"], "built ok");
  EXPECT_EQ((*stdout_only)["iteration"], 3);
  EXPECT_TRUE((*stdout_only)["phase"].is_null());

  const auto trace = operator_event_to_result_item(
      {{"type", "tool_result"}, {"tool_name", "browse"}, {"result", {{"browser_trace", json::array()}}}});
  ASSERT_TRUE(trace);
  EXPECT_EQ((*trace)["kind"], "tool_result");
  EXPECT_EQ((*trace)["tool"], "browse") << "tool_name stands in for tool";

  const auto shot = operator_event_to_result_item(
      {{"type", "tool_result"}, {"tool", "render"}, {"result", {{"image_url", "/api/uploads/a.png"}}}});
  ASSERT_TRUE(shot);
  EXPECT_EQ((*shot)["result"]["image_url"], "/api/uploads/a.png");

  const auto secret = operator_event_to_result_item(
      {{"type", "tool_result"}, {"tool", "bash"}, {"result", "ok\npassword=hunter2\ndone"}});
  ASSERT_TRUE(secret);
  EXPECT_EQ((*secret)["text"].get<std::string>().find("hunter2"), std::string::npos) << "output is clipped for chat";

  struct Case {
    const char* why;
    json event;
  };
  const Case none[] = {{"no result", {{"type", "tool_result"}, {"tool", "bash"}}},
                       {"blank text", {{"type", "tool_result"}, {"result", "   "}}},
                       {"no text field", {{"type", "tool_result"}, {"result", {{"code", 0}}}}},
                       {"another type", {{"type", "tool_call"}, {"result", "x"}}},
                       {"not an object", json::array()}};
  for (const Case& c : none) EXPECT_FALSE(operator_event_to_result_item(c.event)) << c.why;
}

TEST(OperatorRunEnd, ClosingEventStepsAndLastStepNote) {
  const json finished = emit_operator_run_finished("s-1", "cancelled", "stopped", 4);
  EXPECT_EQ(finished, (json{{"type", "op_run_finished"},
                            {"finalized", true},
                            {"session_id", "s-1"},
                            {"status", "cancelled"},
                            {"summary", "stopped"},
                            {"iterations", 4}}));
  struct Case {
    const char* tool;
    const char* phrase;
  };
  const Case steps[] = {{"write_file", "writing"},       {"insert", "editing"},
                        {"read_file", "reading"},        {"run_command", "running a command"},
                        {"glob", "looking through the folder"}, {"web_fetch", "looking something up"},
                        {"computer_capture", "taking a look at the screen"}, {"Write_File", "the last step"},
                        {"", "the last step"}};
  for (const Case& c : steps) EXPECT_EQ(describe_tool_step(c.tool), c.phrase) << c.tool;

  const auto step = tool_step_of_event({{"type", "tool_call"}, {"tool", "write_file"}, {"path", "/w/site/index.html"}});
  ASSERT_TRUE(step);
  EXPECT_EQ(step->file, "index.html");
  EXPECT_FALSE(tool_step_of_event({{"type", "op_thinking"}, {"tool", "write_file"}}));
  EXPECT_EQ(with_last_step("The run stopped before it wrote anything.", *step),
            "The run stopped before it wrote anything; the last step that ran was writing index.html.");
  EXPECT_EQ(with_last_step("Stopped", LastToolStep{"bash", ""}), "Stopped; the last step that ran was running a command.");
}

TEST(OperatorRunEnd, LessonsAndThePanelOffer) {
  const std::vector<std::string> page{"/w/a/index.html", "/w/a/style.css"};
  const auto solved = run_lesson("Make a small web page, please now!", "done", page, "Built it.");
  ASSERT_TRUE(solved);
  EXPECT_EQ(solved->kind, "solution");
  EXPECT_EQ(solved->name, "solution_make_a_small_web_page");
  EXPECT_EQ(solved->text,
            "TASK: Make a small web page, please now!. OUTCOME: done. FILES: index.html, style.css. NOTES: Built it.");
  EXPECT_FALSE(run_lesson("task", "done", {}, "")) << "a success without a file leaves no lesson";
  const auto failed = run_lesson("task", "timeout", {}, "  ");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->kind, "lesson");
  EXPECT_EQ(failed->text, "TASK: task. OUTCOME: timeout. FILES: . NOTES: (none)");
  EXPECT_FALSE(run_lesson("task", "cancelled", page, "x"));

  const auto partial = built_page_panel_offer(std::string("/p/index.html"), "partial", {"/w/a.css", "/w/Home.HTML"});
  ASSERT_TRUE(partial);
  EXPECT_EQ((*partial)["action"]["title"], "Home.HTML");
  EXPECT_EQ((*partial)["action"]["meta"], "built, not fully verified - try it here");
  EXPECT_EQ((*partial)["action"]["trusted"], true);
  const auto other = built_page_panel_offer(std::string("/p/x"), "error", {});
  ASSERT_TRUE(other);
  EXPECT_EQ((*other)["action"]["title"], "Built page");
  EXPECT_EQ((*other)["action"]["meta"], "as built so far");
  EXPECT_FALSE(built_page_panel_offer(std::nullopt, "done", page));
}

}  // namespace
}  // namespace sivo::chat
