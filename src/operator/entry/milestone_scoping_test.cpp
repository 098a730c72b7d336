// Which oversized builds are scoped into a saved project, how the model's milestone list becomes
// phases, and what the scoping message says with and without a saved project.
#include "operator/entry/milestone_scoping.h"

#include <gtest/gtest.h>

namespace sivo::operator_ {
namespace {

using nlohmann::json;

RequestRead read_of(std::string makes, std::string how_much, Tristate interactive = Tristate::no) {
  RequestRead read;
  read.makes = std::move(makes);
  read.how_much = std::move(how_much);
  read.interactive = interactive;
  return read;
}

TEST(MilestoneScoping, AWholeProjectThatIsNoInteractivePageIsScopedByMilestones) {
  struct Case {
    const char* request;
    RequestRead read;
    bool scoped;
  };
  const Case cases[] = {
      {"Build a complete accounting suite with payroll and tax reports", read_of("program", "whole_project"),
       true},
      // A limit the request sets itself: one milestone, a phase, its checks, a slice.
      {"Build the first milestone of an accounting suite", read_of("program", "whole_project"), false},
      {"Build this phase of the accounting suite", read_of("program", "whole_project"), false},
      {"Build it; acceptance criteria: it starts", read_of("program", "whole_project"), false},
      {"Build a vertical slice of the suite", read_of("program", "whole_project"), false},
      // Not a whole project, or nothing to make.
      {"Build an accounting suite", read_of("program", "feature"), false},
      {"Explain an accounting suite", read_of("words", "whole_project"), false},
      // An interactive page or game is built, however large.
      {"Build a complete strategy game", read_of("game", "whole_project", Tristate::yes), false},
  };
  for (const auto& c : cases) EXPECT_EQ(massive_scope_applies(c.request, c.read), c.scoped) << c.request;
  // One file of a per-file build, or a run held to a checkout, is never scoped.
  EXPECT_TRUE(may_be_scoped(cases[0].request, false));
  EXPECT_FALSE(may_be_scoped(cases[0].request, true));
  EXPECT_FALSE(may_be_scoped(" [sivo-single-file] Create the file /w/suite/README.md.", false));
}

TEST(MilestoneScoping, TheCapacityGuardTakesOnlyABroadRequestOnASmallModelWithSteeringOff) {
  const std::vector<std::string> none;
  const std::vector<std::string> two = {"a.html", "b.html"};
  const std::optional<std::vector<std::string>> no_pages;
  constexpr const char* kBroad = "Plan the move of our whole company infrastructure to a new data centre";
  struct Case {
    const char* what;
    std::string request;
    RequestRead read;
    std::string model;
    bool steering;
    const std::vector<std::string>& outputs;
    bool guarded;
  };
  const Case cases[] = {
      {"broad, small, steering off", kBroad, read_of("words", "whole_project"), "qwen2.5-0.5b-instruct",
       false, none, true},
      {"steering on (its default)", kBroad, read_of("words", "whole_project"), "qwen2.5-0.5b-instruct", true,
       none, false},
      {"a large model", kBroad, read_of("words", "whole_project"), "qwen2.5-32b-instruct", false, none,
       false},
      {"not broad", kBroad, read_of("words", "feature"), "qwen2.5-0.5b-instruct", false, none, false},
      {"one milestone of a larger project",
       std::string(kBroad) + ". This is one milestone of a larger project.",
       read_of("words", "whole_project"), "qwen2.5-0.5b-instruct", false, none, false},
      {"a checkpointed task", std::string(kBroad) + "\nAcceptance (done when): listed\nDo this now: list it",
       read_of("words", "whole_project"), "qwen2.5-0.5b-instruct", false, none, false},
      {"named outputs of its own", kBroad, read_of("words", "whole_project"), "qwen2.5-0.5b-instruct", false,
       two, false},
      {"a standalone deliverable", kBroad, read_of("program", "whole_project"), "qwen2.5-0.5b-instruct",
       false, none, false},
      {"one html file", std::string(kBroad) + " as a single html file", read_of("words", "whole_project"),
       "qwen2.5-0.5b-instruct", false, none, false},
  };
  for (const auto& c : cases) {
    const CapacityGuardInputs in{.core_request = c.request,
                                 .read = c.read,
                                 .model = c.model,
                                 .steering_on = c.steering,
                                 .named_outputs = c.outputs,
                                 .page_list = no_pages,
                                 .home = ""};
    EXPECT_EQ(capacity_guard_applies(in), c.guarded) << c.what;
  }
}

TEST(MilestoneScoping, OneFileIsAskedForOnlyWhenNoMoreThanOneOutputIsNamed) {
  const std::vector<std::string> none;
  const std::vector<std::string> two = {"a.html", "b.html"};
  const std::optional<std::vector<std::string>> pages = std::vector<std::string>{"p1.html", "p2.html"};
  const std::optional<std::vector<std::string>> no_pages;
  EXPECT_TRUE(asks_for_single_file("make a single-page app", none, no_pages));
  EXPECT_TRUE(asks_for_single_file("put it all in a single file", none, no_pages));
  EXPECT_TRUE(asks_for_single_file("one standalone index.html", none, no_pages));
  EXPECT_FALSE(asks_for_single_file("one standalone tool", none, no_pages));  // no html file named
  EXPECT_FALSE(asks_for_single_file("make a single-page app", two, no_pages));
  EXPECT_FALSE(asks_for_single_file("make a single-page app", none, pages));
}

TEST(MilestoneScoping, TheModelsListBecomesPhasesOrTheFixedPlan) {
  const auto ids = [](const json& phases) {
    std::vector<std::string> out;
    for (const auto& p : phases) out.push_back(p["id"]);
    return out;
  };
  // Prose on both sides: read from the first "[" to the last "]".
  const json wrapped = phases_from_milestone_reply(
      "Sure! Here it is:\n[{\"name\":\"Skeleton\"},{\"name\":\"Reports\"}]\nGood luck.");
  ASSERT_EQ(wrapped.size(), 2u) << wrapped;
  EXPECT_EQ(ids(wrapped), (std::vector<std::string>{"milestone-1", "milestone-2"}));
  EXPECT_EQ(wrapped[0]["status"], "active");
  EXPECT_EQ(wrapped[1]["status"], "planned");
  EXPECT_EQ(wrapped[1]["acceptance"], json::array({"Reports is implemented and verified to work"}));
  EXPECT_EQ(wrapped[0]["progress_pct"], 0);

  // A first element without a name is skipped but keeps its place; its own id and checks are kept.
  const json skipped = phases_from_milestone_reply(
      R"([{"acceptance":["x"]},{"title":" Ledger "},{"milestone":"API","id":"api","acceptance":[" curl /v1 ","",3]}])");
  ASSERT_EQ(skipped.size(), 2u) << skipped;
  EXPECT_EQ(ids(skipped), (std::vector<std::string>{"milestone-2", "api"}));
  EXPECT_EQ(skipped[0]["name"], "Ledger");
  EXPECT_EQ(skipped[0]["status"], "planned");
  EXPECT_EQ(skipped[1]["acceptance"], json::array({"curl /v1"}));
  // The first key that holds text names the milestone, blank or not; one that holds a number does not.
  const json blanks = phases_from_milestone_reply(
      R"([{"name":"  ","title":"Hidden"},{"name":7,"title":"Shown"},{"title":"Also"}])");
  ASSERT_EQ(blanks.size(), 2u) << blanks;
  EXPECT_EQ(ids(blanks), (std::vector<std::string>{"milestone-2", "milestone-3"}));
  EXPECT_EQ(blanks[0]["name"], "Shown");

  json ten = json::array();
  for (int i = 1; i <= 10; ++i) ten.push_back({{"name", "M" + std::to_string(i)}});
  const json kept = phases_from_milestone_reply(ten.dump());
  ASSERT_EQ(kept.size(), 8u);
  EXPECT_EQ(kept[7]["name"], "M8");

  // One usable milestone, no array, nothing at all: the fixed four.
  for (const char* reply : {R"([{"name":"Only"}])", R"({"name":"Only"})", "I cannot plan this.", ""}) {
    const json fixed = phases_from_milestone_reply(reply);
    EXPECT_EQ(fixed, fixed_milestone_plan()) << reply;
  }
  EXPECT_EQ(ids(fixed_milestone_plan()),
            (std::vector<std::string>{"skeleton", "core", "features", "hardening"}));
  EXPECT_EQ(ids(capacity_checkpoint_loop()),
            (std::vector<std::string>{"define", "inspect", "atomic-change", "verify", "continue"}));
  EXPECT_EQ(capacity_checkpoint_loop()[0]["status"], "active");
  EXPECT_EQ(capacity_checkpoint_loop()[4]["status"], "planned");
}

TEST(MilestoneScoping, TheProjectIdIsReadWhereTheStoreAnswersIt) {
  struct Case {
    json answer;
    std::optional<std::string> massive, capacity;
  };
  const Case cases[] = {
      {{{"ok", true}, {"project", {{"id", "p1"}}}, {"id", "outer"}}, "p1", "p1"},
      {{{"long_horizon", {{"active_project", {{"id", "lh"}}}}}}, "lh", std::nullopt},
      {{{"project_id", "pid"}, {"id", "outer"}}, "pid", "pid"},
      {{{"id", "outer"}}, "outer", "outer"},
      {{{"ok", false}, {"error", "refused"}}, std::nullopt, std::nullopt},
      {{{"project", {{"id", 7}}}}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scoped_project_id(c.answer, true), c.massive) << c.answer;
    EXPECT_EQ(scoped_project_id(c.answer, false), c.capacity) << c.answer;
  }
}

TEST(MilestoneScoping, TheMessagesSayWhetherTheProjectWasSaved) {
  json phases = phases_from_milestone_reply(R"([{"name":"Skeleton"},{"name":"Reports"}])");
  EXPECT_EQ(massive_scope_message(phases, std::string("mission_1")),
            "scope: a large, multi-phase build - too big to finish correctly in a single run\n"
            "long-horizon project created (`mission_1`), so this can be built and verified one milestone at "
            "a time\n\n"
            "Milestone plan:\n1. Skeleton\n2. Reports\n\n"
            "next: milestone 1 (Skeleton), watchable and steerable from the dashboard\n"
            "alternative: a single-pass quick prototype, on request");
  phases[0]["name"] = 5;
  const std::string unsaved = massive_scope_message(phases, std::nullopt);
  EXPECT_NE(unsaved.find("\nmilestone plan drafted; the project could not be persisted right now\n"),
            std::string::npos);
  EXPECT_NE(unsaved.find("1. (milestone)\n2. Reports"), std::string::npos) << unsaved;
  EXPECT_NE(unsaved.find("next: milestone 1 (the runnable skeleton)"), std::string::npos) << unsaved;

  const std::string guarded = capacity_guard_message("tiny-0.5b", std::string("m2"));
  EXPECT_TRUE(
      guarded.starts_with("scope: too broad for one all-tools run on `tiny-0.5b`, so the work is broken "
                          "into atomic, evidence-backed steps\nlong-horizon project created (`m2`), so the "
                          "work can proceed as small verified tasks\n\nFirst loop:\n1. define"))
      << guarded;
  EXPECT_NE(capacity_guard_message("tiny-0.5b", std::nullopt)
                .find("\ncheckpointed project plan drafted; it could not be persisted through the local API "
                      "right now"),
            std::string::npos);
}

TEST(MilestoneScoping, ThePromptNamesTheGoalAndTheWorkingFolderInItsChecks) {
  const std::string prompt = milestone_prompt("Build a suite in /srv/suite", "/srv/suite");
  EXPECT_TRUE(prompt.starts_with("You are a senior engineering lead planning a large software project.\n"));
  EXPECT_NE(prompt.find("\n\nGOAL: Build a suite in /srv/suite\nWorking directory: /srv/suite\n\n"),
            std::string::npos);
  EXPECT_NE(
      prompt.find(
          R"((e.g. "/srv/suite/main.py runs without error with python3", "/srv/suite/tests pass with pytest"))"),
      std::string::npos)
      << prompt;
  EXPECT_NE(
      prompt.find(
          R"(Each element: {"acceptance":["<concrete file-path or command check>","<another>"],"name":"short milestone name"}.)"),
      std::string::npos)
      << prompt;
  EXPECT_TRUE(prompt.ends_with("\nNo prose, no markdown, just the JSON array."));
}

}  // namespace
}  // namespace sivo::operator_
