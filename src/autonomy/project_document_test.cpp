#include "autonomy/project_document.h"

#include <gtest/gtest.h>

namespace sivo::autonomy {
namespace {

using nlohmann::json;

std::vector<std::string> gate_ids(const json& document) {
  std::vector<std::string> ids;
  for (const auto& g : document["quality_gates"]) ids.push_back(g["id"]);
  return ids;
}

TEST(ProjectDocument, SectionsAreFilledOnceAndPresentGatesKeepTheirPlaceAndScore) {
  json document = {{"quality_gates",
                    json::array({{{"id", "evidence-ledger"}, {"score", 9}},
                                 {{"title", "no id"}},
                                 {{"id", "evidence-ledger"}, {"score", 1}},
                                 {{"id", "resume-after-restart"}},
                                 {{"id", "build-runtime-tests"}}})},
                   {"resume_packet", json::object()}};
  EXPECT_TRUE(ensure_project_document_sections(document));
  EXPECT_EQ(gate_ids(document),
            (std::vector<std::string>{"evidence-ledger", "resume-after-restart", "build-runtime-tests",
                                      "atomic-task-decomposition", "decision-journal", "visual-quality-eval",
                                      "rollback-checkpoints", "creative-coherence", "self-evolution-gate",
                                      "human-escalation"}));
  EXPECT_EQ(document["quality_gates"][0]["score"], 9);
  EXPECT_EQ(document["resume_packet"], json::object()) << "a present packet of any shape stays";
  EXPECT_EQ(document["atomic_task_policy"]["checkpoint_every_tool_calls"], 8);
  EXPECT_FALSE(ensure_project_document_sections(document)) << "a complete document reports no change";

  json not_object = json::array();
  EXPECT_TRUE(ensure_project_document_sections(not_object));
  EXPECT_EQ(not_object["quality_gates"].size(), 10u);
  json gates_object = {{"quality_gates", {{"a", 1}}}};
  ensure_project_document_sections(gates_object);
  EXPECT_EQ(gates_object["quality_gates"], default_quality_gates());
}

TEST(ProjectDocument, MilestoneMissionsSeedTasksAndTaskInput) {
  EXPECT_TRUE(is_milestone_mission(json{{"mission", "Build X. THIS IS ONE MILESTONE OF A LARGER PROJECT (y)"}}));
  EXPECT_FALSE(is_milestone_mission(json{{"mission", 5}}));
  EXPECT_FALSE(is_milestone_mission(json::object()));

  const auto none = build_seed_tasks("p", json::array(), "m");
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0]["phase_id"], "vision");
  EXPECT_EQ(none[0]["priority"], 10);
  const json phases = json::array({{{"id", "a"}, {"name", "Alpha"}, {"acceptance", json::array({"x"})}},
                                   {{"id", "b"}, {"name", "Beta"}},
                                   {{"name", "Gamma"}}});
  const auto three = build_seed_tasks("p", phases, "m");
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[0]["title"], "Complete Alpha");
  EXPECT_EQ(three[1]["priority"], 20);
  EXPECT_EQ(three[1]["acceptance"], json::array({"Produce evidence that this phase is complete"}));
  EXPECT_EQ(three[2]["phase_id"], "phase");
  EXPECT_EQ(build_seed_tasks(foundation_project_id(1), json(), "").size(), 5u);
  EXPECT_EQ(foundation_project_id(1), "sivo-autonomy-foundation");
  EXPECT_EQ(foundation_project_id(7), "sivo-autonomy-foundation-7");
  EXPECT_EQ(build_seed_tasks(foundation_project_id(7), json(), "")[0]["id"], "task_foundation_checkpoint_graph_7")
      << "another account's foundation tasks have ids of their own";

  struct Case {
    json input;
    int64_t priority;
    bool ok;
  };
  const Case cases[] = {{{{"title", "T"}, {"priority", 5000}}, 999, true},
                        {{{"title", "T"}, {"priority", -3}}, 0, true},
                        {{{"title", "T"}, {"priority", "x"}}, 50, true},
                        {{{"name", "T"}}, 50, true},
                        {{{"title", 5}, {"name", "T"}}, 0, false},
                        {{{"title", "  "}}, 0, false}};
  for (const auto& c : cases) {
    const auto read = read_task_input("p", c.input);
    ASSERT_EQ(read.has_value(), c.ok) << c.input;
    if (c.ok) {
      EXPECT_EQ(read->priority, c.priority) << c.input;
    }
  }
  const auto a = read_task_input("p", json{{"title", "T"}, {"phase_id", "ph"}});
  const auto b = read_task_input("p", json{{"title", " T "}, {"phase", "ph"}});
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->id, b->id) << "the same project, phase and title give one id";
  EXPECT_TRUE(a->id.starts_with("task_p_"));
  EXPECT_EQ(a->id.size(), std::string("task_p_").size() + 16);
  EXPECT_FALSE(read_task_input(" ", json{{"title", "T"}}).has_value());
}

// A status comes in many spellings and is kept as one of three words; the id and description
// are kept as given, empty ones included.
TEST(FeatureChecklist, EveryStatusSpellingFoldsIntoPassFailOrTodo) {
  const std::pair<const char*, const char*> cases[] = {
      {"  Completed ", "pass"}, {"done", "pass"}, {"PASSED", "pass"}, {"complete", "pass"},
      {"BLOCKED", "fail"},      {"error", "fail"}, {"Failed", "fail"}, {"skipped", "todo"},
      {"in progress", "todo"},  {"", "todo"},      {"pending", "todo"}};
  for (const auto& [status, folded] : cases)
    EXPECT_EQ(summarize_feature_item("f-1", "a feature", status),
              (nlohmann::json{{"id", "f-1"}, {"description", "a feature"}, {"status", folded}}))
        << status;
  EXPECT_EQ(summarize_feature_item("", "", "done"),
            (nlohmann::json{{"id", ""}, {"description", ""}, {"status", "pass"}}));
}

TEST(FeatureChecklist, TheGuardRefusesWeakeningAndTheRefreshKeepsWhatWasThere) {
  json project = {{"data", json::object()}};
  const json tasks = json::array({{{"id", "task_a"},
                                   {"title", "Login"},
                                   {"status", "in_progress"},
                                   {"acceptance", json::array({"works", " ", "tested"})}},
                                  {{"id", "task_b"}, {"title", "Docs"}, {"status", "done"}}});
  EXPECT_TRUE(refresh_feature_progress_checklist(project, tasks));
  const json list = project["data"]["feature_progress_checklist"];
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0], (json{{"id", "task_a:gate-1"}, {"description", "Login: works"}, {"status", "todo"}}));
  EXPECT_EQ(list[1]["id"], "task_a:gate-3");
  EXPECT_EQ(list[2], (json{{"id", "task_b:acceptance"}, {"description", "Docs"}, {"status", "pass"}}));
  EXPECT_FALSE(refresh_feature_progress_checklist(project, tasks)) << "the same tasks change nothing";

  // Task b goes back to pending: the pass stays.
  json back = tasks;
  back[1]["status"] = "pending";
  refresh_feature_progress_checklist(project, back);
  EXPECT_EQ(project["data"]["feature_progress_checklist"][2]["status"], "pass");

  const json existing = json::array({{{"id", "a"}, {"description", "A"}, {"status", "todo"}},
                                     {{"id", "b"}, {"description", "B"}, {"status", "pass"}}});
  const auto refused = guard_feature_checklist(
      existing, json::array({{{"id", "a"}, {"description", "A2"}, {"status", "pass"}},
                             {{"id", "b"}, {"description", "B"}, {"status", "todo"}}}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message,
            "feature checklist guard blocked weakening: a description changed; b pass status was downgraded");
  const auto merged = guard_feature_checklist(
      existing, json::array({{{"id", "a"}, {"description", "A"}, {"status", "pass"}},
                             {{"id", "b"}, {"description", "B"}, {"status", "pass"}},
                             {{"id", "c"}, {"description", "C"}, {"status", "x"}}}));
  ASSERT_TRUE(merged.has_value());
  EXPECT_EQ(merged->size(), 3u);
  EXPECT_EQ((*merged)[0]["status"], "pass");
  EXPECT_EQ((*merged)[2]["status"], "todo");

  const json normal = normalize_feature_checklist(
      json::array({{{"description", "x"}}, {{"description", "  "}}, {{"description", "  Hello, World! "}}}));
  ASSERT_EQ(normal.size(), 2u);
  EXPECT_EQ(normal[1]["id"], "feature-3-hello-world");
  EXPECT_EQ(normal[1]["description"], "Hello, World!");
  EXPECT_FALSE(checklist_all_pass(json::array()));
  EXPECT_TRUE(checklist_all_pass(json::array({{{"status", "pass"}}})));
}

TEST(ProjectTick, LedgerPhasesPromptsAndTheJudge) {
  TickLedger first = next_tick_ledger(json::object(), "a");
  EXPECT_EQ(first.tick_count, 1);
  EXPECT_EQ(first.ticks_in_phase, 1);
  const json ledger = {{"tick_count", 8}, {"phase_entered_tick", 0}, {"last_phase_id", "a"}};
  EXPECT_EQ(next_tick_ledger(ledger, "a").ticks_in_phase, 10);
  EXPECT_EQ(next_tick_ledger(ledger, "b").ticks_in_phase, 1) << "a new phase starts its count again";
  EXPECT_NE(tick_summary(next_tick_ledger(ledger, "a"), "M", "A", "", "n", "f").find("stuck in phase `A` for 10 ticks"),
            std::string::npos);
  EXPECT_NE(tick_summary(first, "M", "A", "", "n", "f").find("No persisted task is selected yet."), std::string::npos);

  const json project = {{"current_phase", "zz"},
                        {"data", {{"phases", json::array({{{"id", "p1"}, {"name", "One"}, {"acceptance", {"x", 3}}},
                                                          {{"id", "p2"}}})}}}};
  const AutonomyPhase phase = current_autonomy_phase(project);
  EXPECT_EQ(phase.id, "p1") << "an unknown current phase is ticked in the first one";
  EXPECT_EQ(phase.acceptance, std::vector<std::string>{"x"});
  EXPECT_EQ(phase_after(project["data"]["phases"], "p1").value()["id"], "p2");
  EXPECT_FALSE(phase_after(project["data"]["phases"], "p2").has_value());
  const AutonomyPhase none = current_autonomy_phase(json{{"current_phase", "c"}});
  EXPECT_EQ(none.id, "c");
  EXPECT_EQ(none.name, "c");

  EXPECT_EQ(milestone_prompt("m", "Build", {}, 1, "").find("NOTE"), std::string::npos);
  EXPECT_NE(milestone_prompt("m", "Build", {}, 3, "").find("SWITCH APPROACH"), std::string::npos);
  const std::string fifth = milestone_prompt("a   b", "Build", {"x", "y"}, 5, "it  broke\n here");
  EXPECT_NE(fifth.find("NOTE: 4 attempts have failed"), std::string::npos);
  EXPECT_NE(fifth.find("what happened: it broke here."), std::string::npos);
  EXPECT_NE(fifth.find("Acceptance (done when): x; y"), std::string::npos);
  EXPECT_TRUE(fifth.starts_with("This is one milestone of a larger project (a b)."));
  EXPECT_TRUE(is_milestone_mission(json{{"mission", fifth}})) << "a milestone prompt reads as a milestone mission";

  for (const auto& [reply, accepted] : std::initializer_list<std::pair<const char*, bool>>{
           {"yes.", true}, {"YES", true}, {"No", false}, {"YES but NOT MET", true}, {"yes, incomplete", true},
           {"**YES**", true}, {"I think YES", true}, {"Answer: YES", true}, {"I think YES, but NOT quite", false},
           {"Answer YES, INCOMPLETE", false}, {"I KNOW it: YES", false}, {"", false}, {"maybe", false}})
    EXPECT_EQ(judge_accepts(reply), accepted) << reply;
}

TEST(ProjectDocument, MissionNotesSkipBookkeepingAndCountCharacters) {
  json events = json::array();
  for (int i = 0; i < 10; ++i)
    events.push_back({{"kind", i % 3 == 0 ? "task_done" : "phase_advanced"}, {"summary", "step " + std::to_string(i)}});
  const auto limited = mission_note_lines(events, 5);
  EXPECT_EQ(limited, (std::vector<std::string>{"- step 0", "- step 3", "- step 6", "- step 9"}));
  EXPECT_EQ(mission_note_lines(events, 2).size(), 2u);

  std::string long_summary;
  for (int i = 0; i < 300; ++i) long_summary += "\u00e9";  // two bytes each
  const json odd = json::array({{{"kind", "daemon_checkpoint"}, {"summary", "saved"}},
                                {{"kind", "mission_complete"}, {"summary", "done"}},
                                {{"summary", "   "}},
                                {{"kind", "note"}},
                                {{"summary", long_summary}},
                                {{"kind", "note"}, {"summary", "  indented step"}}});
  const auto lines = mission_note_lines(odd, 10);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].size(), 2u + 220u * 2u) << "220 characters, not bytes";
  EXPECT_EQ(lines[1], "-   indented step") << "the summary's first characters as they stand";
}

}  // namespace
}  // namespace sivo::autonomy
