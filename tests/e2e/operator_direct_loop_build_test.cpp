// A small request whose direct tool loop ended every attempt incomplete, through the built node:
// a request that makes no page goes on to the pipeline, which plans it with the model and works to
// that plan from the calls of the loop's last incomplete attempt as the run's record of tool use;
// the finished run is remembered by them and by the pipeline's own.
#include <gtest/gtest.h>

#include "direct_loop_node.h"

namespace sivo::e2e {
namespace {

using namespace direct_loop;

// The system prompt of the page builder's kernel turns.
constexpr const char* kKernelMarker = "ONE clean loop: perceive the current state";
constexpr const char* kPlanMarker = "in PLAN phase";
constexpr const char* kModelPlan = "1. Read note1.txt\n2. Write note2.txt with a line about cats\n3. Check both";

// An incomplete attempt leaves its calls as the run's record of tool use, a later incomplete
// attempt's in place of an earlier one's. The request names two text files and no page, so no page
// builder takes the run: the model plans it and the execute phase works to that plan, and the
// finished run is remembered by the last incomplete attempt's calls, then the execute phase's.
TEST(OperatorDirectLoopBuild, ARunThatMakesNoPageIsPlannedByTheModelAndGoesOnFromTheLastIncompleteAttemptsCalls) {
  LoopNode loop("proj");
  Lane& model = loop.model;
  CodeNode& n = loop.n;
  const fs::path& project = loop.project;
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  // Attempt 1 writes one of the two files and attempt 2 only looks at it; the text-protocol
  // attempt calls nothing.
  model.answer_turns_containing(
      kLoopMarker,
      {Lane::turn({call("a1", "write_file", {{"path", "note1.txt"}, {"content", "cats purr\n"}})}),
       Lane::turn({call("b1", "count_lines", {{"path", "note1.txt"}}),
                   call("b2", "read_file", {{"path", "note1.txt"}})})});
  model.add_phase(kResearchMarker, {Lane::turn({}, "RESEARCH COMPLETE\n- note1.txt holds cats purr")});
  model.add_phase(kPlanMarker, {Lane::turn({}, kModelPlan)});
  // The execute phase (the request names files to write: the code agent's) writes the missing
  // file, then finishes.
  model.add_phase(kExecuteMarker,
                  {Lane::turn({call("e1", "write_file",
                                    {{"path", (project / "note2.txt").string()}, {"content", "cats nap\n"}})}),
                   Lane::turn({call("e2", "task_complete",
                                    {{"summary", "note1.txt and note2.txt each hold a line about cats."}})})});

  const std::string task = "Create note1.txt through note2.txt, each file with a line of content about cats.";
  const auto started = n.start("build1", task, project);
  ASSERT_EQ(started.first, 200) << started.second;
  const json status = n.wait_end("build1");
  const std::string log = n.node->output();
  const std::vector<json> events = n.finished_events(started.second["conversation_id"]);

  EXPECT_NE(log.find("[Operator] Fast path attempt 2: 2 tool calls"), std::string::npos) << log;
  EXPECT_NE(log.find("[Operator] Fast path incomplete, falling through to full pipeline"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("fast path done:"), std::string::npos) << log;
  // No page builder: the model's plan, carrying the task, is the one the run works to.
  EXPECT_TRUE(model.completions_containing(kKernelMarker).empty()) << log;
  const std::vector<json> planned = model.completions_containing(kPlanMarker);
  ASSERT_EQ(planned.size(), 1u) << log;
  const std::string asked = planned[0]["messages"].back().value("content", "");
  EXPECT_NE(asked.find("Task: " + task), std::string::npos) << asked;
  EXPECT_NE(asked.find("Create a step-by-step plan to complete this task."), std::string::npos) << asked;
  EXPECT_TRUE(has_label(events, "plan ready: 3 step(s) mapped out")) << log;
  const std::vector<json> executed = model.completions_containing(kExecuteMarker);
  ASSERT_FALSE(executed.empty()) << log;
  EXPECT_NE(executed[0]["messages"].dump().find("Write note2.txt with a line about cats"), std::string::npos);
  EXPECT_EQ(read_file_bytes(project / "note2.txt"), "cats nap\n") << log;
  EXPECT_FALSE(fs::exists(project / "index.html")) << log;
  EXPECT_EQ(status_word(status), "done") << status << log;
  // The run's pattern opens with the second attempt's calls, which replaced the first attempt's
  // write, and goes on with the execute phase's.
  const auto patterns =
      read_node_column(n.data / "sivora.db",
                       "SELECT value FROM memory WHERE agent_id = 'operator' AND value LIKE "
                       "'Successful operator pattern for %'");
  ASSERT_EQ(patterns.size(), 1u) << log;
  EXPECT_NE(patterns[0].find("tool chain [count_lines -> read_file -> write_file]"), std::string::npos)
      << patterns[0];
}

// A site or app build that is no code work and makes no page gets, in the notes its research and
// plan phases read, the build's brief first, the Builder Preflight (the studio catalog and the
// workspaces through the run's tools, and the two side agents' briefs, each a two-turn loop of the
// run's model with read tools only), and the root the run is attached to; the brief's acceptance
// criteria are the plan the run works to.
TEST(OperatorDirectLoopBuild, ASiteOrAppBuildThatMakesNoPageIsPreparedWithItsBriefPreflightAndRoot) {
  LoopNode loop("proj");
  Lane& model = loop.model;
  CodeNode& n = loop.n;
  const fs::path& project = loop.project;
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  constexpr const char* kSideAgent = "You are a Sivo sub-agent performing a focused task.";
  model.add_phase(kSideAgent, {Lane::turn({}, "Two columns, a header, a list of notes.")});
  model.add_phase(kResearchMarker, {Lane::turn({}, "RESEARCH COMPLETE\n- nothing there yet")});
  model.add_phase(kPlanMarker, {Lane::turn({}, kModelPlan)});
  model.add_phase(kExecuteMarker,
                  {Lane::turn({call("e1", "write_file",
                                    {{"path", (project / "note1.txt").string()}, {"content", "cats purr\n"}}),
                               call("e2", "write_file",
                                    {{"path", (project / "note2.txt").string()}, {"content", "cats nap\n"}})}),
                   Lane::turn({call("e3", "task_complete", {{"summary", "both notes written."}})})});

  const std::string task =
      "Create note1.txt through note2.txt for the team portal, each file with a line of content about cats.";
  const auto started = n.start("prep1", task, project);
  ASSERT_EQ(started.first, 200) << started.second;
  n.wait_end("prep1");
  const std::string log = n.node->output();

  // Both side agents asked the run's model, each with its own brief and its tools.
  std::vector<std::string> briefs;
  for (const std::vector<json>& list : {model.completions(), model.side_requests()})
    for (const json& body : list)
      if (body.dump().find(kSideAgent) != std::string::npos)
        briefs.push_back(body["messages"].back().value("content", ""));
  ASSERT_EQ(briefs.size(), 2u) << log;
  std::ranges::sort(briefs);
  EXPECT_EQ(briefs[0], "Task: Create a concise design brief for this build task. Focus on layout, sections, UX flow, "
                       "and responsive behavior.\n\nTask: " + task);
  EXPECT_TRUE(briefs[1].starts_with("Task: Create a concise implementation brief")) << briefs[1];

  const std::vector<json> planned = model.completions_containing(kPlanMarker);
  ASSERT_EQ(planned.size(), 1u) << log;
  const std::string notes = planned[0]["messages"].dump();
  for (const std::string& part :
       {std::string("AUTO-SPEC (Layer 1)\\n- Goal: "), std::string("## Builder Preflight\\nTreat this as a build task"),
        std::string("Rarerorid studio catalog:\\n"), std::string("Current workspaces:\\n"),
        std::string("Design side-agent findings:\\nTwo columns, a header, a list of notes."),
        std::string("Implementation side-agent findings:\\nTwo columns, a header, a list of notes."),
        std::string("ATTACHED PROJECT ROOT\\n- Active project root: " + project.string())})
    EXPECT_NE(notes.find(part), std::string::npos) << part << "\n" << notes;
  // The brief stands first, the preflight before the root.
  EXPECT_LT(notes.find("AUTO-SPEC (Layer 1)"), notes.find("## Builder Preflight")) << notes;
  EXPECT_LT(notes.find("## Builder Preflight"), notes.find("ATTACHED PROJECT ROOT")) << notes;
  // The brief's acceptance criteria, not the plan's lines, are the run's plan contract.
  const std::vector<json> events = n.finished_events(started.second["conversation_id"]);
  const json* plan = nullptr;
  for (const json& e : events)
    if (!plan && e.value("type", "") == "op_run_plan" && e.contains("path") && e.contains("items")) plan = &e;
  ASSERT_TRUE(plan) << log;
  ASSERT_GE((*plan)["items"].size(), 2u) << plan->dump();
  for (const json& item : (*plan)["items"])
    EXPECT_TRUE(item.value("desc", "").starts_with("Verify acceptance: ")) << plan->dump();
  EXPECT_EQ((*plan)["items"].back()["desc"],
            "Verify acceptance: The final report states changed files, verification performed, and any assumptions.")
      << plan->dump();
}

}  // namespace
}  // namespace sivo::e2e
