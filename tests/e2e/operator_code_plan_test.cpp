// A code task through the built binary whose request asks for a plan works to the model's plan,
// not the fixed code plan: the plan call carries the research findings, the plan file holds the
// model's steps and the execute phase is handed them. Its reads come as one read-only batch of
// relative paths, announced and read where they land in the run's worktree (not the person's
// checkout, whose unsaved line the worktree lacks); a read that climbs out of the worktree is
// refused. A code task on a checkout without commits works in place and
// ends with the rich report of what it changed, not the plain account.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "code_task_node.h"

namespace sivo::e2e {
namespace {

using namespace code_task;

constexpr const char* kPlanMarker = "in PLAN phase";
constexpr const char* kModelPlan =
    "1. Read calc.py and tests/test_calc.py together\n2. Change the minus in add to a plus\n3. Run "
    "python3 -m pytest -q\n4. Report what changed";

std::vector<json> of_type(const std::vector<json>& events, const std::string& type, const std::string& tool) {
  std::vector<json> out;
  for (const auto& e : events)
    if (e.value("type", "") == type && e.value("tool", "") == tool && e.value("phase", "execute") == "execute")
      out.push_back(e);
  return out;
}

TEST(OperatorCodePlan, ARequestThatAsksForAPlanWorksToTheModelsPlanAndReadsInItsWorktree) {
  std::vector<json> execute = fix_turns();
  execute[0] = Lane::turn({call("b1", "read_file", {{"path", "calc.py"}}),
                           call("b2", "read_file", {{"path", "tests/test_calc.py"}}),
                           call("b3", "read_file", {{"path", "../outside.txt"}})});
  auto lane = code_lane(std::move(execute));
  lane->add_phase(kPlanMarker, {Lane::turn({}, kModelPlan)});
  Lane* model = lane.get();
  CodeNode n(std::move(lane));
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  const fs::path repo = make_repo(n.work.path());
  write(n.work.path() / "outside.txt", "OUTSIDE-THE-CHECKOUT\n");
  // The person's checkout holds an unsaved line the worktree (made from the last commit) does not.
  write(repo / "tests" / "test_calc.py",
        "from calc import add\n\n\ndef test_add():\n    assert add(2, 3) == 5  # PERSONS-UNSAVED-LINE\n");

  const auto started = n.start("plan1", "Make a plan first, then fix calc.py so tests/test_calc.py passes", repo);
  ASSERT_EQ(started.first, 200) << started.second;
  const json status = n.wait_end("plan1");
  const std::vector<json> events = n.finished_events(started.second["conversation_id"]);
  EXPECT_EQ(status_word(status), "done") << status << n.node->output();

  // One plan call, after research, carrying its findings; no tools offered.
  const std::vector<json> planned = model->completions_containing(kPlanMarker);
  ASSERT_EQ(planned.size(), 1u) << n.node->output();
  EXPECT_FALSE(planned[0].contains("tools")) << planned[0].dump();
  const std::string asked = planned[0]["messages"].back().value("content", "");
  EXPECT_NE(asked.find("\n\nResearch findings:\n"), std::string::npos) << asked;
  EXPECT_NE(asked.find("RESEARCH COMPLETE\n- add returns a - b"), std::string::npos) << asked;
  // Code work in a repository takes no build brief, no preflight and no attached-root note.
  const std::string thread = planned[0]["messages"].dump();
  for (const char* note : {"AUTO-SPEC (Layer 1)", "## Builder Preflight", "ATTACHED PROJECT ROOT"})
    EXPECT_EQ(thread.find(note), std::string::npos) << note;

  // The plan file holds the model's four steps; the execute phase works to them.
  const json* plan = nullptr;
  for (const auto& e : events)
    if (!plan && e.value("type", "") == "op_run_plan" && e.contains("path")) plan = &e;
  ASSERT_TRUE(plan) << n.node->output();
  ASSERT_EQ((*plan)["total"], 4) << plan->dump();
  EXPECT_EQ((*plan)["items"][1]["desc"], "Change the minus in add to a plus") << plan->dump();
  EXPECT_TRUE(has_label(events, "plan ready: 4 step(s) mapped out"));
  const std::vector<json> executed = model->completions_containing(kExecuteMarker);
  ASSERT_FALSE(executed.empty());
  EXPECT_NE(executed[0]["messages"].dump().find("Change the minus in add to a plus"), std::string::npos);
  EXPECT_EQ(executed[0]["messages"].dump().find("2. Make the smallest safe code edit."), std::string::npos);

  // The batch's relative reads were announced and read in the worktree; the climb out was refused.
  const json* isolation = first_of(events, "op_workspace_isolation");
  ASSERT_TRUE(isolation) << n.node->output();
  const fs::path worktree = (*isolation)["worktree_root"].get<std::string>();
  std::vector<std::string> announced;
  for (const auto& e : of_type(events, "tool_call", "read_file")) announced.push_back(e["args"].value("path", ""));
  ASSERT_GE(announced.size(), 2u);
  EXPECT_EQ(announced[0], (worktree / "calc.py").string());
  EXPECT_EQ(announced[1], (worktree / "tests" / "test_calc.py").string());
  std::string results;
  for (const auto& e : of_type(events, "tool_result", "read_file")) results += e["result"].dump() + "\n";
  EXPECT_NE(results.find("return a - b"), std::string::npos) << results;
  EXPECT_NE(results.find("assert add(2, 3) == 5"), std::string::npos) << results;
  EXPECT_EQ(results.find("OUTSIDE-THE-CHECKOUT"), std::string::npos) << results;
  EXPECT_EQ(results.find("PERSONS-UNSAVED-LINE"), std::string::npos) << results;
  const std::string told = executed.size() > 1 ? executed[1]["messages"].dump() : std::string();
  EXPECT_EQ(told.find("OUTSIDE-THE-CHECKOUT"), std::string::npos) << told;
  EXPECT_NE(told.find("return a - b"), std::string::npos) << told;
}

// A run on a checkout without commits edits the project in place. Its reply is the rich report:
// a clean finish is the headline and the first way to use it; a fix that leaves the project's
// test failing lists what changed, the file and each check with its mark.
TEST(OperatorCodePlan, ARunThatEditsItsProjectInPlaceEndsWithTheRichReport) {
  std::vector<json> wrong = fix_turns();
  wrong[1] = Lane::turn({call("e2", "edit_file",
                              {{"path", "calc.py"}, {"old_string", "return a - b"}, {"new_string", "return a * b"}})});
  const struct {
    const char* name;
    std::vector<json> execute;
    std::string body;
  } cases[] = {{"clean", fix_turns(), "def add(a, b):\n    return a + b\n"},
               {"failing", wrong, "def add(a, b):\n    return a * b\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CodeNode n(code_lane(c.execute));
    ASSERT_FALSE(n.owner.empty()) << n.node->output();
    const fs::path project = make_repo(n.work.path(), /*commit=*/false);
    const auto started = n.start("rich1", kTask, project);
    ASSERT_EQ(started.first, 200) << started.second;
    const json status = n.wait_end("rich1");
    const std::vector<json> events = n.finished_events(started.second["conversation_id"]);
    EXPECT_FALSE(first_of(events, "op_workspace_isolation"));
    EXPECT_EQ(read_file_bytes(project / "calc.py"), c.body);
    const json* finished = first_of(events, "op_run_finished");
    ASSERT_TRUE(finished) << n.node->output();
    const std::string reply = (*finished)["summary"];
    // Never the plain account's lines.
    EXPECT_EQ(reply.find("issues: none recorded"), std::string::npos) << reply;
    EXPECT_EQ(reply.find("\nfiles:\n"), std::string::npos) << reply;
    EXPECT_EQ(reply.find("\nissues:\n"), std::string::npos) << reply;
    if (std::string(c.name) == "clean") {
      EXPECT_EQ(status_word(status), "done") << status << reply;
      // The headline, a blank line and the first way to use it; no sections.
      const size_t blank = reply.rfind("\n\n");
      ASSERT_NE(blank, std::string::npos) << reply;
      EXPECT_TRUE(reply.substr(blank + 2).starts_with("Run `python calc.py` to try it")) << reply;
      EXPECT_EQ(reply.find("**Verification**"), std::string::npos) << reply;
      continue;
    }
    EXPECT_NE(status_word(status), "done") << status << reply;
    const size_t changed = reply.find("\n\n**What changed**\n- ");
    const size_t files = reply.find("\n\n**Files**\n- `" + (project / "calc.py").string() + "` — ");
    const size_t checks = reply.find("\n\n**Verification**\n- ");
    ASSERT_NE(changed, std::string::npos) << reply;
    ASSERT_NE(files, std::string::npos) << reply;
    ASSERT_NE(checks, std::string::npos) << reply;
    EXPECT_LT(changed, files);
    EXPECT_LT(files, checks);
    EXPECT_NE(reply.find("\n- ✗ ", checks), std::string::npos) << reply;
  }
}

// Code work in a repository that must also drive an application the person names, and asks for a
// plan: a model plan that gives the application up is asked for once more, and the run works to the
// revision.
// (The scripted lane answers the node's questions: the run drives the computer and changes files.)
TEST(OperatorCodePlan, APlanThatGivesUpTheNamedApplicationIsRevisedBeforeTheRunWorksToIt) {
  auto lane = code_lane(fix_turns(), json{{"drive_the_computer", true},
                                          {"deliverable", "file"},
                                          {"one_look_is_enough", false},
                                          {"makes", "program"},
                                          {"changes_files", true}});
  lane->add_phase(
      kPlanMarker,
      {Lane::turn({}, "1. Inkscape is discontinued, so skip it\n2. Write the PNG with another library"),
       Lane::turn({},
                  "1. Find the installed Inkscape\n2. Open docs/logo.svg in Inkscape\n3. Export "
                  "logo.png from Inkscape")});
  Lane* model = lane.get();
  // The run names its model as a file, which this machine's memory does not size (a bare name gets a
  // CPU machine's 8192 tokens), so the lane's 32768-token window holds: room for the first look's
  // evidence, and the revision request carries the whole exchange.
  model->set_context_size(32768);
  // The chat lane is elsewhere, so the node's questions go to the scripted lane itself.
  CodeNode n(std::move(lane), {{"SIVO_LLAMA_PORT", std::to_string(free_port())}});
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  const fs::path repo = make_repo(n.work.path());

  const auto started = n.start(
      "tool1", "Make a plan first, then in this repository use Inkscape on my desktop to export logo.png",
      repo, "scripted.gguf");
  ASSERT_EQ(started.first, 200) << started.second;
  n.wait_end("tool1");
  const std::vector<json> events = n.finished_events(started.second["conversation_id"]);
  ASSERT_NE(n.node->output().find("[DesktopRoute] decided=Some(true)"), std::string::npos)
      << n.node->output();

  const std::vector<json> planned = model->completions_containing(kPlanMarker);
  ASSERT_EQ(planned.size(), 2u) << n.node->output();
  const json& again = planned[1]["messages"];
  ASSERT_EQ(again.size(), 4u) << again.dump();
  EXPECT_NE(again[2].value("content", "").find("Inkscape is discontinued"), std::string::npos)
      << again.dump();
  EXPECT_TRUE(again[3].value("content", "").starts_with("Revise the plan.")) << again.dump();

  const json* plan = nullptr;
  for (const auto& e : events)
    if (!plan && e.value("type", "") == "op_run_plan" && e.contains("path")) plan = &e;
  ASSERT_TRUE(plan) << n.node->output();
  ASSERT_EQ((*plan)["total"], 3) << plan->dump();
  EXPECT_EQ((*plan)["items"][2]["desc"], "Export logo.png from Inkscape") << plan->dump();
  const std::vector<json> executed = model->completions_containing(kExecuteMarker);
  ASSERT_FALSE(executed.empty()) << n.node->output();
  const std::string told = executed[0]["messages"].dump();
  EXPECT_NE(told.find("Find the installed Inkscape"), std::string::npos) << told;
  EXPECT_EQ(told.find("Inkscape is discontinued"), std::string::npos) << told;
}

// A run that must drive an application the person names first looks at the desktop and the local
// files: an installer of that application in Downloads is evidence enough, and research ends with
// it before any model turn; without one, a research turn whose calls never name the application is
// sent back to it unrun.
TEST(OperatorCodePlan, ResearchForANamedApplicationLooksAtTheDesktopFirstAndKeepsToThatApplication) {
  constexpr const char* kGuard = "Before checking substitutes or adjacent tools, investigate only the named";
  struct Case {
    const char* name;
    const char* app;  // the application the request names; each case its own, so runs side by side
                      // never see each other's candidates
    bool unpacked;    // a folder of it lies in the checkout
  };
  for (const Case& c : {Case{"an unpacked copy in the checkout", "Inkscape", true},
                        Case{"nothing of it on the machine", "Quillmarkdraw", false}}) {
    SCOPED_TRACE(c.name);
    const std::string app = c.app;
    const std::string task =
        "Make a plan first, then in this repository use " + app + " on my desktop to export logo.png";
    // The lane answers research by the number of assistant turns a request carries; the first look
    // adds one, so its second turn is the first research reply: reads of calc.py, which never name
    // the application.
    auto lane = std::make_unique<Lane>("scripted", std::vector<json>{Lane::turn({}, "{}")},
                                       json{{"drive_the_computer", true},
                                            {"deliverable", "file"},
                                            {"one_look_is_enough", false},
                                            {"makes", "program"},
                                            {"changes_files", true}});
    lane->add_phase("about to start a task",
                    {Lane::turn({}, R"({"understood":"export the logo","plan":["find","export"]})")});
    lane->add_phase(kResearchMarker,
                    {Lane::turn({}, "RESEARCH COMPLETE\n- nothing"),
                     Lane::turn({call("r1", "read_file", {{"path", "calc.py"}})}, "I'll read the code.")});
    lane->add_phase(kPlanMarker,
                    {Lane::turn({}, "1. Find the installed " + app + "\n2. Export logo.png from " + app)});
    lane->add_phase(kExecuteMarker, fix_turns());
    Lane* model = lane.get();
    CodeNode n(std::move(lane), {{"SIVO_LLAMA_PORT", std::to_string(free_port())}});
    ASSERT_FALSE(n.owner.empty()) << n.node->output();
    const fs::path repo = make_repo(n.work.path());
    if (c.unpacked) write(repo / (app + "-1.3") / "share" / "menus.xml", "<menu>export</menu>");
    const auto started = n.start("look1", task, repo);
    ASSERT_EQ(started.first, 200) << started.second;
    n.wait_end("look1");
    const std::vector<json> events = n.finished_events(started.second["conversation_id"]);

    // The first look: window, capture, the shell survey and the probe of local Inkscape candidates,
    // each told as iteration 0 of research.
    std::vector<std::string> looked;
    for (const auto& e : events)
      if (e.value("type", "") == "tool_call" && e.value("phase", "") == "research" &&
          e.value("iteration", -1) == 0)
        looked.push_back(e.value("tool", ""));
    EXPECT_EQ(looked, (std::vector<std::string>{"computer_window", "computer_capture", "bash", "bash"}))
        << n.node->output();
    EXPECT_TRUE(
        has_label(events, "Observing the desktop and local files before researching external tool options"));
    const std::vector<json> researched = model->completions_containing(kResearchMarker);
    const std::vector<json> planned = model->completions_containing(kPlanMarker);
    ASSERT_FALSE(planned.empty()) << n.node->output();
    const std::string plan_request = planned[0]["messages"].dump();
    EXPECT_NE(plan_request.find("Initial desktop/local observation:"), std::string::npos) << plan_request;
    if (c.unpacked) {
      EXPECT_TRUE(has_label(events, "Found current local evidence for the named tool; moving to planning"));
      EXPECT_TRUE(researched.empty()) << n.node->output();
      EXPECT_NE(plan_request.find(app + "-1.3"), std::string::npos) << plan_request;
      continue;
    }
    EXPECT_FALSE(has_label(events, "Found current local evidence for the named tool"));
    // The reads of calc.py name no application: not run, and the next research turn is told why.
    ASSERT_GE(researched.size(), 2u) << n.node->output();
    EXPECT_NE(researched[1]["messages"].back().value("content", "").find(kGuard), std::string::npos)
        << researched[1]["messages"].dump();
    for (const auto& e : events)
      EXPECT_FALSE(e.value("type", "") == "tool_result" && e.value("phase", "") == "research" &&
                   e.value("tool", "") == "read_file")
          << e.dump();
  }
}

}  // namespace
}  // namespace sivo::e2e
