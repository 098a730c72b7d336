// The panel's events: the starting todo list, the visible progress plan, the default todo
// progress and the closing event.
#include "operator/run/run_events.h"

#include <gtest/gtest.h>

namespace sivo::operator_ {
namespace {

using nlohmann::json;

std::vector<std::string> statuses(const std::vector<json>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i["status"]);
  return out;
}

std::vector<std::string> files(size_t n) {
  std::vector<std::string> out;
  for (size_t i = 1; i <= n; ++i) out.push_back("/w/page" + std::to_string(i) + ".html");
  return out;
}

TEST(RunEvents, StartingTodoList) {
  const auto many = starting_todo_items(files(25), Tristate::unknown);
  ASSERT_EQ(many.size(), 21u);
  EXPECT_EQ(many[0]["content"], "Create or update page1.html");
  EXPECT_EQ(many[0]["status"], "in_progress");
  EXPECT_EQ(many[0]["activeForm"], "Create or update page1.html");
  EXPECT_EQ(many[1]["status"], "pending");
  EXPECT_TRUE(many[1]["activeForm"].is_null());
  EXPECT_EQ(many[20]["content"], "Produce the remaining 5 file(s)");
  EXPECT_EQ(starting_todo_items(files(20), Tristate::unknown).size(), 20u);
  EXPECT_TRUE(starting_todo_items({}, Tristate::unknown).empty());
  const auto inspect = starting_todo_items({}, Tristate::yes);
  ASSERT_EQ(inspect.size(), 1u);
  EXPECT_EQ(inspect[0]["content"], "Inspect or create the files needed for the task");
}

TEST(RunEvents, VisibleProgressPlan) {
  struct Case {
    std::vector<json> items;
    const char* status;
    size_t step;
    size_t pct;
    const char* eta;
  };
  const json pending = make_todo_item("a", "pending");
  const json completed = make_todo_item("b", "completed");
  const json in_progress = make_todo_item("c", "in_progress");
  json done_flag = make_todo_item("d", "pending");
  done_flag["done"] = true;
  const Case cases[] = {
      {{pending, pending, pending}, "running", 1, 0, "usually seconds for this direct path"},
      {{completed, completed, pending, pending, pending},
       "running",
       3,
       40,
       "depends on tool/model work; progress updates as each step clears"},
      {{completed, completed}, "running", 2, 100, "complete"},
      {{pending, pending}, "done", 1, 0, "complete"},
      {{pending, in_progress}, "running", 1, 0, "usually seconds for this direct path"},
      {{done_flag, pending}, "running", 2, 50, "usually seconds for this direct path"},
  };
  for (const auto& c : cases) {
    RunEventSender sender;
    emit_visible_progress_plan(&sender, c.items, "label", "", c.status);
    const auto events = sender.drain();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["type"], "op_run_plan");
    EXPECT_EQ(events[0]["current_step"], c.step);
    EXPECT_EQ(events[0]["progress_pct"], c.pct);
    EXPECT_EQ(events[0]["eta_hint"], c.eta);
    EXPECT_EQ(events[1]["type"], "op_step_progress");
    EXPECT_EQ(events[1]["status"], c.status);
  }
  RunEventSender sender;
  emit_visible_progress_plan(&sender, {pending, pending, done_flag}, "label", "", "running");
  const json plan = sender.drain()[0];
  EXPECT_EQ(plan["items"][2]["id"], "visible-step-3");
  EXPECT_EQ(plan["items"][2]["status"], "pending");
  EXPECT_TRUE(plan["items"][2]["passes"].get<bool>());
  emit_visible_progress_plan(&sender, {}, "label", "", "running");
  EXPECT_EQ(sender.size(), 0u);
}

TEST(RunEvents, DefaultTodoProgress) {
  const std::vector<json> items = {
      make_todo_item("Read the request and choose the safest execution path", "pending"),
      make_todo_item("Create or update index.html", "pending"),
      make_todo_item("Create or update app.js", "pending"),
      make_todo_item("Verify the result and report useful evidence", "pending")};
  const std::vector<std::string> deliverables = {"/w/site/index.html", "/w/site/app.js"};
  EXPECT_EQ(statuses(default_todo_progress(items, deliverables, {"/w/site/index.html"}, false, false)),
            (std::vector<std::string>{"completed", "completed", "in_progress", "pending"}));
  EXPECT_EQ(statuses(default_todo_progress(items, deliverables, {}, false, false)),
            (std::vector<std::string>{"pending", "pending", "pending", "pending"}));
  EXPECT_EQ(statuses(default_todo_progress(items, deliverables, {}, false, true)),
            (std::vector<std::string>{"completed", "completed", "completed", "completed"}));
  const std::vector<json> tools = {
      make_todo_item("Create or update a.js", "pending"),
      make_todo_item("Run tools, shortcuts, or specialist support as needed", "pending")};
  EXPECT_EQ(statuses(default_todo_progress(tools, {"a.js"}, {}, true, false)),
            (std::vector<std::string>{"in_progress", "pending"}));
  EXPECT_EQ(statuses(default_todo_progress({make_todo_item("Create or update Index.HTML", "pending")}, {},
                                           {"/x/index.html"}, false, false)),
            (std::vector<std::string>{"completed"}));
  RunEventSender sender;
  build_default_todo_items(&sender, items, deliverables, {}, false, true, "Node project verified.", "");
  EXPECT_EQ(sender.drain()[1]["status"], "done");
}

TEST(RunEvents, DirectPathOutcome) {
  struct Case {
    const char* summary;
    const char* status;
    const char* label;
  };
  const Case cases[] = {
      {"[computer_click] clicked 1 time, then [computer_capture]", "done", "click sent; screen re-captured"},
      {"[computer_click] clicked 1 time, then [computer_capture]", "error", "shortcut path: error"},
      {"done but slow", "done", "direct path finished with a caveat"},
      {"wrote it", "done", "direct path finished"},
  };
  for (const auto& c : cases) {
    OperatorResult r{.summary = c.summary, .status = c.status};
    EXPECT_EQ(direct_path_outcome_label(r), c.label) << c.summary;
  }
  const std::vector<json> todo = {make_todo_item("Write report.md", "pending"),
                                  make_todo_item("Check notes.txt", "pending"),
                                  make_todo_item("Read the request", "pending")};
  RunEventSender sender;
  OperatorResult done{.summary = "ok", .files_changed = {"out/report.md"}, .status = "done"};
  report_direct_path_outcome(&sender, todo, done, "direct path finished");
  auto events = sender.drain();
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0]["type"], "op_narration");
  EXPECT_EQ(statuses(events[3]["items"].get<std::vector<json>>()),
            (std::vector<std::string>{"completed", "pending", "completed"}));
  EXPECT_EQ(events[4]["completed_step"], 2);
  EXPECT_EQ(events[4]["total_steps"], 3);
  OperatorResult failed{.summary = "no", .status = "error"};
  report_direct_path_outcome(&sender, todo, failed, "shortcut path: error");
  events = sender.drain();
  EXPECT_EQ(statuses(events[3]["items"].get<std::vector<json>>()),
            (std::vector<std::string>{"completed", "error", "pending"}));
  EXPECT_EQ(count_green_lights({"green", "Green", "red", "green"}), 2u);
}

TEST(RunEvents, HonestDoneStatus) {
  auto run = make_run_context(1, "x");
  EXPECT_EQ(honest_done_status(run.get(), MapEnv{}), "done") << "no verdict recorded";
  publish_ship_verdict(run.get(), {"incomplete", "tests still fail", nlohmann::json::object()});
  EXPECT_EQ(honest_done_status(run.get(), MapEnv{}), "incomplete");
  EXPECT_EQ(honest_done_status(run.get(), MapEnv{{"SIVO_OPERATOR_HONEST_DONE", "1"}}), "incomplete");
  EXPECT_EQ(honest_done_status(run.get(), MapEnv{{"SIVO_OPERATOR_HONEST_DONE", "0"}}), "done");
  EXPECT_EQ(honest_done_status(nullptr, MapEnv{}), "done");
}

TEST(RunEvents, ClosingEvent) {
  OperatorResult done{.summary = "ok", .files_changed = {"a"}, .iterations = 6, .status = "done"};
  const json panel = terminal_event(done);
  EXPECT_EQ(panel["type"], "op_panel_done");
  // The closing event carries the run's count: the job follower may settle the session from it
  // before the worker's own result lands.
  EXPECT_EQ(panel["iterations"], 6);
  EXPECT_TRUE(panel["finalized"].get<bool>());
  EXPECT_FALSE(panel.contains("evidence")) << "no verifier ran: no evidence";
  const json record = {{"kind", "tool_result"}, {"tool", "gameplay_verifier"}, {"result", {{"ok", true}}}};
  EXPECT_EQ(terminal_event(done, std::nullopt, {record})["evidence"], json::array({record}));
  EXPECT_FALSE(panel.contains("preview_url")) << "no page published: no link";
  EXPECT_EQ(terminal_event(done, std::nullopt, {}, "/api/uploads/op_preview_a.html")["preview_url"],
            "/api/uploads/op_preview_a.html");
  for (const char* status : {"partial", "error", "timeout"}) {
    OperatorResult other{.summary = "not yet", .iterations = 3, .status = status};
    const json error = terminal_event(other);
    EXPECT_EQ(error["iterations"], 3);
    EXPECT_EQ(error["type"], "op_error");
    EXPECT_EQ(error["error"], "not yet");
    EXPECT_EQ(error["summary"], "not yet");
    EXPECT_EQ(error["status"], status);
  }
  // The closing event is taken by a full channel; other events then give way to one notice.
  RunEventSender full(1);
  full.emit({{"type", "op_thinking"}, {"label", "one"}});
  full.emit({{"type", "op_thinking"}, {"label", "two"}});
  emit_terminal_event(&full, done);
  const auto events = full.drain();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]["type"], "op_panel_done");
  full.close();
  emit_terminal_event(&full, done);
  EXPECT_EQ(full.size(), 0u) << "a closed channel takes nothing";
}

}  // namespace
}  // namespace sivo::operator_
