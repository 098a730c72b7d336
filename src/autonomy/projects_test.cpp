#include "autonomy/projects.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "core/text.h"
#include "db/stores/autonomy_projects.h"
#include "db/testing/db_fixtures.h"

namespace sivo::autonomy {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class Projects : public db::testing::FreshDbTest {
 protected:
  Projects() {
    env_.set("XDG_DATA_HOME", (fs::path(dir_.path()) / "share").string());
    env_.set("HOME", (fs::path(dir_.path()) / "home").string());
    owner_.account_id = 1;
    guest_.account_id = 2;
  }
  ProjectServices as(const RequestContext& ctx) { return ProjectServices{*db_, ctx, clock_, env_, locks_}; }
  json tasks(const RequestContext& ctx, const std::string& id) { return project_tasks_answer(as(ctx), id)["tasks"]; }

  MapEnv env_;
  ManualClock clock_;
  ProjectLocks locks_;
  RequestContext owner_;
  RequestContext guest_;
};

const json kPhases = json::array({{{"id", "build"}, {"name", "Build"}, {"acceptance", json::array({"one", "two"})}},
                                  {{"id", "ship"}, {"name", "Ship"}, {"acceptance", json::array({"three"})}}});

TEST_F(Projects, TheFoundationProjectIsMadeOncePerAccountAndKept) {
  const json first = long_horizon_state_summary(as(owner_));
  EXPECT_EQ(first["active_project"]["id"], "sivo-autonomy-foundation");
  EXPECT_EQ(first["active_project"]["progress_pct"], 8);
  EXPECT_EQ(first["active_project"]["data"]["quality_gates"].size(), 13u);
  EXPECT_EQ(first["active_tasks"].size(), 5u);
  EXPECT_EQ(first["active_tasks"][0]["status"], "in_progress");
  EXPECT_EQ(first["episode_count"], 1);
  const json second = long_horizon_state_summary(as(owner_));
  EXPECT_EQ(second["episode_count"], 1) << "a second call writes nothing";
  EXPECT_EQ(second["active_tasks"].size(), 5u);

  // Another account gets a foundation of its own and never sees the owner's.
  const json guest = long_horizon_state_summary(as(guest_));
  EXPECT_EQ(guest["active_project"]["id"], "sivo-autonomy-foundation-2");
  EXPECT_EQ(guest["active_tasks"].size(), 5u);
  EXPECT_EQ(project_list_answer(as(guest_))["projects"].size(), 1u);
  EXPECT_EQ(tasks(owner_, "sivo-autonomy-foundation")[0]["id"], "task_foundation_checkpoint_graph");
}

// After the first call the foundation is an ordinary project: a checkpoint's progress and the
// document's other keys are kept, an emptied style contract is given back, the seed tasks return
// only when none is left, and the baseline is remembered once, pinned.
TEST_F(Projects, TheFoundationKeepsItsChangesAndRestoresOnlyWhatIsMissing) {
  const std::string id = "sivo-autonomy-foundation";
  ASSERT_EQ(db::get_or_create_user_id(*db_, "owner").value(), 1) << "the memory row needs its account";
  (void)long_horizon_state_summary(as(owner_));
  json row = *find_project(as(owner_), id);
  const json built_contract = row["data"]["style_contract"];
  ASSERT_TRUE(built_contract.is_object() && !built_contract.empty()) << row;
  row["progress_pct"] = 40;
  row["data"]["style_contract"] = json::object();
  row["data"]["notes"] = "kept";
  ASSERT_TRUE(db::upsert_autonomy_project(*db_, &owner_, row).has_value());

  (void)long_horizon_state_summary(as(owner_));
  const json again = *find_project(as(owner_), id);
  EXPECT_EQ(again["progress_pct"], 40) << "a checkpoint's progress stays";
  EXPECT_EQ(again["data"]["style_contract"], built_contract)
      << "the emptied contract is the built-in one again";
  EXPECT_EQ(again["data"]["notes"], "kept");
  EXPECT_EQ(again["data"]["quality_gates"].size(), 13u);

  const auto delete_tasks = [&](const std::string& where) {
    auto writer = db_->lock_database_connection();
    db::testing::exec_ok(writer.get(),
                         "DELETE FROM autonomy_project_tasks WHERE project_id = '" + id + "'" + where);
  };
  delete_tasks(" AND id = 'task_foundation_style_contract'");
  (void)long_horizon_state_summary(as(owner_));
  EXPECT_EQ(tasks(owner_, id).size(), 4u) << "one task left out is not seeded again";
  delete_tasks("");
  (void)long_horizon_state_summary(as(owner_));
  EXPECT_EQ(tasks(owner_, id).size(), 5u) << "a project without tasks gets the five again";

  EXPECT_EQ(project_episodes_answer(as(owner_), id)["episodes"].size(), 1u) << "one baseline";
  EXPECT_EQ(
      db::testing::query_text(*db_,
                              "SELECT agent_id || '/' || type || '/' || pinned FROM memory WHERE user_id = 1 "
                              "AND key = 'autonomy_foundation_baseline'"),
      "operator/episodes/1");
  EXPECT_EQ(
      db::testing::query_int(*db_, "SELECT COUNT(*) FROM memory WHERE key = 'autonomy_foundation_baseline'"),
      1);
}

// What a creation takes from its body: the first present mission key decides even when it is no
// text, the name falls back to the mission and then to "Long-horizon mission", a generated id ends
// in the name's short SHA-256, and a one-phase list names the current phase.
TEST_F(Projects, CreationReadsItsBodyFieldByField) {
  const json empty = create_autonomy_project(as(owner_), json::object());
  ASSERT_TRUE(empty["ok"].get<bool>()) << empty;
  const json& row = empty["project"];
  EXPECT_EQ(row["name"], "Long-horizon mission");
  EXPECT_EQ(row["mission"], "");
  EXPECT_EQ(row["current_phase"], "vision");
  const std::string id = row["id"];
  EXPECT_TRUE(id.starts_with("mission_") && id.ends_with("_0bb65615958acad1")) << id;
  ASSERT_EQ(row["data"]["phases"].size(), 7u);
  for (const json& phase : row["data"]["phases"]) EXPECT_EQ(phase["mission_hint"], "") << phase;

  const json numbered = create_autonomy_project(as(owner_), json{{"mission", 5}, {"goal", "tidy the shed"}});
  EXPECT_EQ(numbered["project"]["mission"], "") << "a present mission key decides, whatever its type";
  EXPECT_EQ(numbered["project"]["name"], "Long-horizon mission");
  const json goal = create_autonomy_project(as(owner_), json{{"goal", " tidy the shed "}});
  EXPECT_EQ(goal["project"]["mission"], "tidy the shed");
  EXPECT_EQ(goal["project"]["name"], "tidy the shed");
  EXPECT_TRUE(goal["project"]["id"].get<std::string>().ends_with("_8e16e4a89ac841b7"))
      << goal["project"]["id"];
  EXPECT_EQ(create_autonomy_project(as(owner_), json{{"name", "  "}, {"mission", "x"}})["error"],
            "name or mission is required");
  const json one = create_autonomy_project(
      as(owner_), json{{"id", "one"}, {"phases", json::array({{{"id", "p1"}, {"name", "Only"}}})}});
  EXPECT_EQ(one["project"]["current_phase"], "p1") << one;
}

TEST_F(Projects, CreationSeedsTasksAndAPacketAndACheckpointMovesATask) {
  const json made =
      create_autonomy_project(as(owner_), json{{"id", "game"}, {"mission", "a game"}, {"phases", kPhases}});
  ASSERT_TRUE(made["ok"].get<bool>()) << made;
  EXPECT_EQ(made["project"]["current_phase"], "build");
  const json listed = tasks(owner_, "game");
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["title"], "Complete Build");
  const json row = *find_project(as(owner_), "game");
  EXPECT_EQ(row["data"]["resume_packet"]["status"], "ready_to_resume");
  EXPECT_EQ(row["data"]["feature_progress_checklist"].size(), 3u);
  EXPECT_EQ(project_episodes_answer(as(owner_), "game")["episodes"][0]["kind"], "created");

  // Another account can neither take the id nor write into the project.
  EXPECT_EQ(create_autonomy_project(as(guest_), json{{"id", "game"}, {"mission", "mine"}})["error"],
            "project id belongs to another account");
  EXPECT_FALSE(record_project_checkpoint(as(guest_), "game", json{{"summary", "x"}})["ok"].get<bool>());
  EXPECT_FALSE(queue_project_task(as(guest_), "game", json{{"title", "x"}})["ok"].get<bool>());
  EXPECT_EQ(tasks(guest_, "game"), json::array());
  EXPECT_EQ(find_project(as(owner_), "game")->at("mission"), "a game");
  for (const char* id : {"a/b", "..", "a\\b"})
    EXPECT_FALSE(create_autonomy_project(as(owner_), json{{"id", id}})["ok"].get<bool>()) << id;

  const std::string task_id = listed[0]["id"];
  const json checkpoint = record_project_checkpoint(
      as(owner_), "game", json{{"summary", "built it"}, {"task_id", task_id}, {"status", "done"}, {"evidence", {{"log", "ok"}}}});
  ASSERT_TRUE(checkpoint["ok"].get<bool>()) << checkpoint;
  EXPECT_EQ(checkpoint["updated_task"]["status"], "done");
  EXPECT_EQ(checkpoint["resume_packet"]["verified_evidence"].size(), 1u);
  const json after = tasks(owner_, "game");
  EXPECT_EQ(after[1]["status"], "done") << "the done task sorts last";
  EXPECT_EQ(after[1]["evidence"].size(), 1u);
  EXPECT_EQ(checkpoint["resume_packet"]["next_task"]["status"], "done");
  EXPECT_EQ(record_project_checkpoint(as(owner_), "game", json{{"summary", 5}})["error"], "summary is required");
  EXPECT_EQ(record_project_checkpoint(as(owner_), "nothing", json{{"summary", "x"}})["ok"], false);
}

// A long goal is kept once: the project's mission holds it whole, its phases, seed tasks, name and
// first episode carry only its opening words.
TEST_F(Projects, ALongGoalIsStoredOnce) {
  std::string goal = "Build a city builder game. ";
  while (goal.size() < 60'000) goal += "Every district needs roads, water and a market square. ";
  const json made = create_autonomy_project(as(owner_), json{{"id", "city"}, {"goal", goal}});
  ASSERT_TRUE(made["ok"].get<bool>()) << made;
  const json row = *find_project(as(owner_), "city");
  EXPECT_EQ(row["mission"], std::string(text::trim(goal)));
  EXPECT_LT(row.dump().size(), goal.size() + 20'000) << "the row holds the goal once";
  ASSERT_EQ(row["data"]["phases"].size(), 7u);
  for (const json& phase : row["data"]["phases"]) {
    const std::string hint = phase["mission_hint"];
    EXPECT_TRUE(goal.starts_with(hint)) << hint;
    EXPECT_LE(hint.size(), 240u);
  }
  EXPECT_LE(row["name"].get<std::string>().size(), 240u);
  EXPECT_TRUE(goal.starts_with(row["name"].get<std::string>()));
  for (const json& task : tasks(owner_, "city")) EXPECT_LT(task.dump().size(), 4'000u) << task["title"];
  const json episodes = project_episodes_answer(as(owner_), "city")["episodes"];
  ASSERT_FALSE(episodes.empty());
  EXPECT_LT(episodes[0].dump().size(), 4'000u);

  // A short goal is its own hint.
  const json small = create_autonomy_project(as(owner_), json{{"id", "pond"}, {"mission", "  a duck pond  "}});
  ASSERT_TRUE(small["ok"].get<bool>()) << small;
  EXPECT_EQ(find_project(as(owner_), "pond")->at("data")["phases"][0]["mission_hint"], "a duck pond");
}

TEST_F(Projects, TheResumeHarnessJudgesOneItemPerRunAndGetRunsNothing) {
  const fs::path folder = missions_folder(env_) / "game";
  fs::create_directories(folder / "app");
  std::ofstream(folder / "app" / "index.html") << "<p>hi</p>";
  const json phases = json::array({{{"id", "build"},
                                    {"name", "Build"},
                                    {"acceptance", json::array({"tests pass in " + (folder / "app").string(),
                                                                "the page " + (folder / "app/index.html").string()})}}});
  ASSERT_TRUE(create_autonomy_project(as(owner_), json{{"id", "game"}, {"mission", "m"}, {"phases", phases}})["ok"].get<bool>());
  int runs = 0;
  const CheckRunner runner = [&runs](const CheckCommand&) {
    ++runs;
    return CheckOutcome{.started = true, .timed_out = false, .exit_code = 0, .output = ""};
  };
  const json read = project_resume_answer(as(owner_), "game", nullptr);
  EXPECT_EQ(read["resume_harness"]["gate_result"], (json{{"checked", false}}));
  EXPECT_EQ(runs, 0);
  const json first = project_resume_answer(as(owner_), "game", &runner);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(first["resume_harness"]["gate_result"]["passed"], true) << first["resume_harness"];
  EXPECT_EQ(first["feature_progress_checklist"][0]["status"], "pass");
  EXPECT_EQ(first["feature_progress_checklist"][1]["status"], "todo");
  const json second = project_resume_answer(as(owner_), "game", &runner);
  EXPECT_EQ(second["resume_harness"]["selected_item"]["id"], first["feature_progress_checklist"][1]["id"]);
  EXPECT_TRUE(second["resume_harness"]["all_pass"].get<bool>());
  // Only an existing page of the examined item is rendered: nothing on a read, nothing for a folder.
  EXPECT_EQ(resume_page_to_render(read), std::nullopt);
  EXPECT_EQ(resume_page_to_render(first), std::nullopt) << first["resume_harness"]["smoke"];
  EXPECT_EQ(resume_page_to_render(second), folder / "app/index.html") << second["resume_harness"]["smoke"];
  EXPECT_EQ(second["resume_harness"]["smoke"]["render"], (json{{"checked", false}}));
  json rendered = second;
  record_resume_render(rendered, folder / "app/index.html", "Uncaught ReferenceError: x is not defined");
  EXPECT_EQ(rendered["resume_harness"]["smoke"]["render"],
            (json{{"checked", true},
                  {"path", (folder / "app/index.html").string()},
                  {"passed", false},
                  {"problem", "Uncaught ReferenceError: x is not defined"}}));
  record_resume_render(rendered, folder / "app/index.html", std::nullopt);
  EXPECT_EQ(rendered["resume_harness"]["smoke"]["render"]["passed"], true);
  EXPECT_EQ(rendered["resume_harness"]["smoke"]["render"]["problem"], nullptr);
  json upper = second;
  upper["resume_harness"]["smoke"]["artifacts"] =
      json::array({{{"path", "/m/missing.html"}, {"exists", false}}, {{"path", "/m/notes.txt"}, {"exists", true}},
                   {{"path", "/m/SITE.HTML"}, {"exists", true}}, {{"path", "/m/later.html"}, {"exists", true}}});
  EXPECT_EQ(resume_page_to_render(upper), fs::path("/m/SITE.HTML")) << "the first existing page, in any case";
  EXPECT_EQ(project_resume_answer(as(guest_), "game", &runner)["error"], "project not found");
  EXPECT_EQ(verify_project_gates(as(owner_), "game", runner)["all_gates_pass"], true);
}

// Each task is judged on its text criteria alone: a failed gate fails its task and the project, a
// criterion nothing on the machine can check does not, and a task without text criteria is left out.
TEST_F(Projects, VerifyGatesJudgesEachTaskOnItsTextCriteria) {
  ASSERT_TRUE(create_autonomy_project(as(owner_), json{{"id", "gates"}, {"mission", "keep notes"}})["ok"]
                  .get<bool>());
  const fs::path folder = missions_folder(env_) / "gates";
  fs::create_directories(folder);
  std::ofstream(folder / "notes.md") << "kept";
  const std::string notes = (folder / "notes.md").string(), missing = (folder / "missing.txt").string();
  const struct {
    const char* title;
    json acceptance;
  } queued[] = {
      {"notes kept", json::array({"the notes are in " + notes, 7, "nothing to look at"})},
      {"report made", json::array({"the report is in " + missing, "nothing to look at"})},
      {"numbers only", json::array({1, 2})},
  };
  for (const auto& q : queued)
    ASSERT_TRUE(
        queue_project_task(as(owner_), "gates", json{{"title", q.title}, {"acceptance", q.acceptance}})["ok"]
            .get<bool>())
        << q.title;
  const CheckRunner nothing_runs = [](const CheckCommand&) { return CheckOutcome{}; };
  const json gates = verify_project_gates(as(owner_), "gates", nothing_runs);
  EXPECT_EQ(gates["all_gates_pass"], false) << gates;
  std::map<std::string, json> by_title;
  for (const json& t : gates["tasks"]) by_title[t["title"]] = t;
  ASSERT_TRUE(by_title.contains("notes kept") && by_title.contains("report made")) << gates;
  EXPECT_FALSE(by_title.contains("numbers only")) << "a task without text criteria is left out";
  EXPECT_EQ(by_title["notes kept"]["gates_pass"], true);
  EXPECT_EQ(
      by_title["notes kept"]["gate_results"],
      json::array({"\xE2\x9C\x93 " + notes + " exists", "(not machine-verifiable: nothing to look at)"}));
  EXPECT_EQ(by_title["report made"]["gates_pass"], false);
  EXPECT_EQ(by_title["report made"]["gate_results"][0], "\xE2\x9C\x97 " + missing + " is missing or empty");
}

TEST_F(Projects, TheResumeHarnessFindsAPageTheItemNamesByItsFileName) {
  const fs::path folder = missions_folder(env_) / "shop";
  fs::create_directories(folder);
  std::ofstream(folder / "index.html") << "<p>hi</p>";
  const json phases =
      json::array({{{"id", "build"},
                    {"name", "Build"},
                    {"acceptance", json::array({"run the page [index.html], then app.py."})}}});
  ASSERT_TRUE(
      create_autonomy_project(as(owner_), json{{"id", "shop"}, {"mission", "m"}, {"phases", phases}})["ok"].get<bool>());
  const CheckRunner runner = [](const CheckCommand&) { return CheckOutcome{}; };
  const json read = project_resume_answer(as(owner_), "shop", &runner);
  EXPECT_EQ(read["resume_harness"]["smoke"]["artifacts"],
            json::array({{{"path", (folder / "index.html").string()}, {"exists", true}},
                         {{"path", (folder / "app.py").string()}, {"exists", false}}}))
      << read["resume_harness"];
  EXPECT_EQ(resume_page_to_render(read), folder / "index.html");
}

TEST_F(Projects, TicksMilestonesAndThePhaseEvaluator) {
  // The foundation project exists first, so the newest active project is the one made here.
  (void)long_horizon_state_summary(as(owner_));
  const fs::path folder = missions_folder(env_) / "site";
  fs::create_directories(folder);
  const json phases = json::array(
      {{{"id", "page"}, {"name", "Page"}, {"acceptance", json::array({(folder / "index.html").string() + " contains the text \"Hello\""})}},
       {{"id", "ship"}, {"name", "Ship"}, {"acceptance", json::array({"it is shipped"})}}});
  ASSERT_TRUE(create_autonomy_project(as(owner_), json{{"id", "site"}, {"mission", "a site"}, {"phases", phases},
                                                       {"auto_execute", true}})["ok"].get<bool>());
  const auto never = [](const std::string&) -> std::optional<uint64_t> { return std::nullopt; };
  const auto ticked = run_long_horizon_tick(as(owner_), false, never);
  ASSERT_TRUE(ticked.has_value());
  EXPECT_EQ((*ticked)["project_id"], "site");
  EXPECT_EQ((*ticked)["tick_count"], 1);
  const auto recent = [this](const std::string&) -> std::optional<uint64_t> {
    return static_cast<uint64_t>(unix_seconds(clock_.system_now()) - 599);
  };
  EXPECT_FALSE(run_long_horizon_tick(as(owner_), false, recent).has_value()) << "not due within 600 s";
  EXPECT_TRUE(run_long_horizon_tick(as(owner_), true, recent).has_value()) << "a forced tick runs";
  EXPECT_EQ(tasks(owner_, "site")[0]["status"], "in_progress");

  const auto first = take_milestone_attempt(as(owner_));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->attempt, 1u);
  EXPECT_EQ(first->workspace, folder);
  // The job's last event holds the run's result object: its summary is the final text.
  const MilestoneRunOutcome run = milestone_run_outcome(
      json{{"summary", "the lane refused"}, {"iterations", 3}, {"files_changed", {"a.html", "b.css"}}}.dump());
  EXPECT_EQ(run.final_text, "the lane refused");
  EXPECT_EQ(run.iterations, 3u);
  EXPECT_EQ(run.files_changed, (std::vector<std::string>{"a.html", "b.css"}));
  EXPECT_EQ(milestone_run_outcome("plain words").final_text, "plain words");
  record_milestone_attempt(as(owner_), *first, "failed", run);
  const json episodes = project_episodes_answer(as(owner_), "site")["episodes"];
  json attempt;
  for (const json& e : episodes)
    if (e.value("kind", "") == "milestone_attempt") attempt = e;
  ASSERT_TRUE(attempt.is_object()) << episodes.dump();
  EXPECT_EQ(attempt["data"]["iterations"], 3);
  EXPECT_EQ(attempt["data"]["files_changed"], json({"a.html", "b.css"}));
  const auto second = take_milestone_attempt(as(owner_));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->attempt, 2u);
  EXPECT_NE(second->prompt.find("what happened: Milestone 'Page' attempt (failed): the lane refused."), std::string::npos)
      << second->prompt;

  int judged = 0;
  std::vector<std::string> notices;
  const PhaseJudge judge = [&judged](const std::string&, const std::string&) {
    ++judged;
    return std::optional<std::string>("NO");
  };
  const CheckRunner runner = [](const CheckCommand&) { return CheckOutcome{.started = true, .timed_out = false, .exit_code = 0, .output = ""}; };
  const auto notify = [&notices](const std::string& text) { notices.push_back(text); };
  evaluate_autonomy_phase(as(owner_), runner, judge, notify);
  EXPECT_EQ(find_project(as(owner_), "site")->at("current_phase"), "page") << "the file is missing: not met";
  EXPECT_EQ(judged, 0);
  std::ofstream(folder / "index.html") << "<h1>Hello</h1>";
  evaluate_autonomy_phase(as(owner_), runner, judge, notify);
  EXPECT_EQ(find_project(as(owner_), "site")->at("current_phase"), "ship");
  EXPECT_EQ(judged, 0) << "verified on disk needs no judge";
  evaluate_autonomy_phase(as(owner_), runner, judge, notify);
  EXPECT_EQ(judged, 1) << "the last phase has no path: the judge is asked";
  EXPECT_EQ(find_project(as(owner_), "site")->at("current_phase"), "ship");
  EXPECT_TRUE(notices.empty());

  // A mission whose text is a milestone prompt is retired and never driven.
  ASSERT_TRUE(create_autonomy_project(as(owner_), json{{"id", "garbage"}, {"mission", second->prompt},
                                                       {"auto_execute", true}})["ok"].get<bool>());
  EXPECT_EQ(retire_milestone_missions(as(owner_)), 1u);
  EXPECT_EQ(find_project(as(owner_), "garbage")->at("status"), "archived");
}

// The node's project locks do not pile up: a project's lock goes once its change is done, so
// touching many projects leaves the table far smaller than the number of projects; a writer that
// holds a project's lock takes it again when it changes that project.
TEST_F(Projects, ProjectLocksGoOnceTheirChangeIsDone) {
  constexpr int kProjects = 200;
  for (int i = 0; i < kProjects; ++i)
    EXPECT_FALSE(update_project(as(owner_), "missing-" + std::to_string(i), [](json&) { return true; }));
  EXPECT_LT(locks_.size(), 40u) << "one entry per project ever touched would be " << kProjects;

  const json made =
      create_autonomy_project(as(owner_), json{{"id", "held"}, {"mission", "kept"}, {"phases", kPhases}});
  ASSERT_TRUE(made["ok"].get<bool>()) << made;
  auto held = locks_.lock({owner_.account_id, "held"});
  EXPECT_TRUE(update_project(as(owner_), "held", [](json& row) {
    row["status"] = "paused";
    return true;
  })) << "the holder takes its own project's lock again";
  EXPECT_EQ(find_project(as(owner_), "held")->at("status"), "paused");
}

}  // namespace
}  // namespace sivo::autonomy

namespace sivo::autonomy {
namespace {

json gate_of(const json& row, const std::string& id) {
  for (const auto& g : row["data"]["quality_gates"])
    if (g.value("id", "") == id) return g;
  return nullptr;
}

// A checkpoint's summary is its first present key, it moves the task it names (to in_progress
// unless told otherwise) and adds one evidence entry per checkpoint, and the refresh raises the
// three quality gates with the checkpoint as their last evidence.
TEST_F(Projects, ACheckpointTakesItsSummaryKeyInOrderAndRaisesTheResumeGates) {
  ASSERT_TRUE(create_autonomy_project(as(owner_), json{{"id", "game"}, {"mission", "a game"}, {"phases", kPhases}})["ok"]
                  .get<bool>());
  const std::string task_id = tasks(owner_, "game")[0]["id"];
  const json first =
      record_project_checkpoint(as(owner_), "game", json{{"text", "drew the map"}, {"note", "ignored"}, {"task_id", task_id}});
  ASSERT_TRUE(first["ok"].get<bool>()) << first;
  EXPECT_EQ(first["updated_task"]["status"], "in_progress");
  EXPECT_EQ(first["updated_task"]["last_result"], "drew the map");
  EXPECT_EQ(first["resume_packet"]["summary"], "drew the map");
  EXPECT_EQ(first["resume_packet"]["verified_evidence"], json::array()) << "no evidence given";
  const json second = record_project_checkpoint(
      as(owner_), "game", json{{"note", "placed the walls"}, {"data", {{"task_id", task_id}, {"status", "blocked"}}}});
  ASSERT_TRUE(second["ok"].get<bool>()) << second;
  EXPECT_EQ(second["updated_task"]["status"], "blocked");
  EXPECT_EQ(second["updated_task"]["evidence"].size(), 2u) << "one entry per checkpoint, keyed by episode";
  EXPECT_TRUE(second["updated_task"]["evidence"].contains(second["episode_id"].get<std::string>()));

  const json row = *find_project(as(owner_), "game");
  const json last = {{"episode_id", second["episode_id"]}, {"source", "autonomy_checkpoint_api"}};
  for (const auto& [id, score] : std::vector<std::pair<std::string, int>>{
           {"resume-after-restart", 6}, {"evidence-ledger", 6}, {"decision-journal", 4}}) {
    const json g = gate_of(row, id);
    ASSERT_TRUE(g.is_object()) << id;
    EXPECT_EQ(g["status"], "partial") << id;
    EXPECT_EQ(g["score"], score) << id;
    EXPECT_EQ(g["last_evidence"], last) << id;
  }
  EXPECT_EQ(row["data"]["last_quality_checkpoint"]["summary"], "placed the walls");
  EXPECT_EQ(row["data"]["last_quality_checkpoint"]["source"], "autonomy_checkpoint_api");
  EXPECT_EQ(row["data"]["resume_packet"]["last_episode_id"], second["episode_id"]);
}

}  // namespace
}  // namespace sivo::autonomy

namespace sivo::autonomy {
namespace {

// Ticks in one phase count up in the project's ledger; the tenth pauses the mission for the
// owner (status needs_input, the stuck summary) and the ninth does not.
TEST_F(Projects, TheTenthTickInOnePhasePausesTheMissionForItsOwner) {
  (void)long_horizon_state_summary(as(owner_));
  ASSERT_TRUE(create_autonomy_project(as(owner_), json{{"id", "big"}, {"mission", "a big thing"}, {"phases", kPhases}})["ok"]
                  .get<bool>());
  const auto never = [](const std::string&) -> std::optional<uint64_t> { return std::nullopt; };
  for (int tick = 1; tick <= 9; ++tick) {
    const auto ticked = run_long_horizon_tick(as(owner_), true, never);
    ASSERT_TRUE(ticked.has_value()) << tick;
    EXPECT_EQ((*ticked)["project_id"], "big");
    EXPECT_NE((*ticked)["summary"].get<std::string>().find("is active in phase `Build`"), std::string::npos) << tick;
  }
  json row = *find_project(as(owner_), "big");
  EXPECT_EQ(row["status"], "active");
  EXPECT_EQ(row["data"]["daemon_ledger"]["ticks_in_phase"], 9);
  EXPECT_EQ(row["data"]["daemon_ledger"]["phase_entered_tick"], 1);
  EXPECT_EQ(row["data"]["daemon_ledger"]["last_phase_id"], "build");

  const auto tenth = run_long_horizon_tick(as(owner_), true, never);
  ASSERT_TRUE(tenth.has_value());
  EXPECT_TRUE((*tenth)["summary"].get<std::string>().starts_with(
      "Daemon checkpoint 10: `a big thing` has been stuck in phase `Build` for 10 ticks with no advancement"))
      << (*tenth)["summary"];
  row = *find_project(as(owner_), "big");
  EXPECT_EQ(row["status"], "needs_input");
  EXPECT_EQ(row["data"]["last_daemon_checkpoint"]["episode_id"], (*tenth)["episode_id"]);
  const auto after = run_long_horizon_tick(as(owner_), true, never);
  ASSERT_TRUE(after.has_value()) << "another active project is ticked";
  EXPECT_NE((*after)["project_id"], "big");
}

// Queuing fills the defaults a hand-written task lacks, keeps one row per project, phase and title,
// and journals the queued task.
TEST_F(Projects, QueuingATaskFillsItsDefaultsAndKeepsOneRowPerTitle) {
  ASSERT_TRUE(create_autonomy_project(as(owner_), json{{"id", "q"}, {"mission", "m"}})["ok"].get<bool>());
  const auto task_of = [&](const std::string& id) {
    for (const json& t : tasks(owner_, "q"))
      if (t["id"] == id) return t;
    return json();
  };
  const json first = queue_project_task(as(owner_), "q", json{{"title", " Write docs "}});
  ASSERT_TRUE(first["ok"].get<bool>()) << first;
  const std::string id = first["task_id"];
  EXPECT_TRUE(id.starts_with("task_q_") && id.size() == 7 + 16 &&
              id.find_first_not_of("0123456789abcdef", 7) == std::string::npos)
      << id;
  EXPECT_EQ(first["project_id"], "q");
  EXPECT_TRUE(first["long_horizon"].contains("active_project")) << first;
  const json row = task_of(id);
  EXPECT_EQ(row["title"], "Write docs");
  EXPECT_EQ(row["status"], "pending");
  EXPECT_EQ(row["priority"], 50);
  EXPECT_EQ(row["acceptance"], json::array({"Evidence proves this task is complete"}));
  const json episodes = project_episodes_answer(as(owner_), "q")["episodes"];
  json episode;
  for (const json& e : episodes)
    if (e["kind"] == "task_created") episode = e;
  EXPECT_EQ(episode["kind"], "task_created");
  EXPECT_EQ(episode["summary"], "Queued long-horizon task `Write docs` for project `q`.");
  EXPECT_EQ(episode["data"]["task_id"], id);
  const size_t held = tasks(owner_, "q").size();
  EXPECT_EQ(queue_project_task(as(owner_), "q", json{{"title", "Write docs"}})["task_id"], id);
  EXPECT_EQ(tasks(owner_, "q").size(), held) << "the same task queued again is one row";

  const struct {
    json body;
    json priority;
    json acceptance;
  } rows[] = {
      {json{{"name", "by name"}}, 50, json::array({"Evidence proves this task is complete"})},
      {json{{"title", "high"}, {"priority", 5000}}, 999, json::array({"Evidence proves this task is complete"})},
      {json{{"title", "low"}, {"priority", -3}}, 0, json::array({"Evidence proves this task is complete"})},
      {json{{"title", "worded"}, {"priority", "urgent"}}, 50, json::array({"Evidence proves this task is complete"})},
      {json{{"title", "criteria"}, {"acceptance_criteria", json::array({"own"})}}, 50,
       json::array({"Evidence proves this task is complete"})},
      {json{{"title", "own"}, {"acceptance", json::array({"mine"})}}, 50, json::array({"mine"})},
  };
  for (const auto& r : rows) {
    const json queued = queue_project_task(as(owner_), "q", r.body);
    ASSERT_TRUE(queued["ok"].get<bool>()) << r.body << queued;
    const json t = task_of(queued["task_id"]);
    EXPECT_EQ(t["priority"], r.priority) << r.body;
    EXPECT_EQ(t["acceptance"], r.acceptance) << r.body;
  }
  // Given to the insert itself, the second acceptance key is read.
  const auto direct = insert_autonomy_project_task(as(owner_), "q", json{{"title", "direct"}, {"acceptance_criteria", json::array({"own"})}});
  ASSERT_TRUE(direct.has_value());
  EXPECT_EQ(task_of(*direct)["acceptance"], json::array({"own"}));

  for (const json& refused : {json{{"title", 5}, {"name", "x"}}, json{{"title", "  "}}, json::object()})
    EXPECT_EQ(queue_project_task(as(owner_), "q", refused), (json{{"error", "task title is required"}, {"ok", false}}))
        << refused;
  EXPECT_EQ(queue_project_task(as(owner_), "nowhere", json{{"title", "x"}})["error"], "project not found");
}

// Posting an existing id rebuilds the project from the stored document: its phases, next action and
// the kept sections carry over, every other stored key is dropped (a rebuilt mission starts its
// milestone attempts afresh), and the rebuild's resume refresh credits the decision journal.
TEST_F(Projects, ARebuildKeepsTheStoredSectionsAndDropsTheRest) {
  ASSERT_TRUE(create_autonomy_project(as(owner_), json{{"id", "re"}, {"mission", "m"}, {"phases", kPhases},
                                                       {"next_action", "ship it"}})["ok"].get<bool>());
  json row = *find_project(as(owner_), "re");
  row["data"]["daemon_ledger"] = json{{"ticks_in_phase", 3}};
  row["data"]["milestone_attempts"] = json{{"build", 5}};
  row["data"]["notes"] = "scratch";
  ASSERT_TRUE(db::upsert_autonomy_project(*db_, &owner_, row).has_value());

  const json rebuilt = create_autonomy_project(as(owner_), json{{"id", "re"}, {"mission", "m2"}, {"progress_pct", 12.5}});
  ASSERT_TRUE(rebuilt["ok"].get<bool>()) << rebuilt;
  const json& data = rebuilt["project"]["data"];
  EXPECT_EQ(data["phases"], kPhases);
  EXPECT_EQ(data["next_action"], "ship it");
  EXPECT_EQ(data["daemon_ledger"], (json{{"ticks_in_phase", 3}}));
  EXPECT_EQ(data["resume_packet"]["status"], "ready_to_resume");
  EXPECT_FALSE(data.contains("milestone_attempts")) << data;
  EXPECT_FALSE(data.contains("notes")) << data;
  EXPECT_EQ(rebuilt["project"]["progress_pct"], 0);
  const json journal = gate_of(*find_project(as(owner_), "re"), "decision-journal");
  ASSERT_TRUE(journal.is_object()) << find_project(as(owner_), "re")->at("data")["quality_gates"];
  EXPECT_EQ(journal["score"], 4) << journal;
  EXPECT_EQ(tasks(owner_, "re").size(), 2u) << "the tasks are kept, none seeded again";

  for (const auto& [given, stored] : {std::pair{json(40), 40}, std::pair{json(-7), -7},
                                      std::pair{json(uint64_t{1} << 63), 0}, std::pair{json("40"), 0}})
    EXPECT_EQ(create_autonomy_project(as(owner_), json{{"id", "re"}, {"progress_pct", given}})["project"]["progress_pct"],
              stored)
        << given;
}

}  // namespace
}  // namespace sivo::autonomy
