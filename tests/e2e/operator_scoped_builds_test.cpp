// Builds the run does not attempt whole, through the built node: four named notes are written one
// at a time, each by a nested run with a context of its own that sees only its file, and one
// cancel of the session ends the nested run at work and every file after it; an oversized app is
// scoped into a saved project of the model's milestones (a store that refuses the project leaves
// the run "incomplete", not "done"); a broad request on a small model with steering off becomes the
// fixed checkpoint loop. A Node server request whose counted files do not match the files it names,
// or that puts a file beside the package.json's folder, is built one file at a time.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "code_task_node.h"
#include "core/text.h"

namespace sivo::e2e {
namespace {

using namespace code_task;

constexpr const char* kFileMarker = "You write exactly one complete file: ";
constexpr const char* kMilestoneMarker = "Break the GOAL into 4-6 sequential milestones";
constexpr const char* kNotes =
    "Create four notes in this folder, one short note about each fruit: apples.md, bananas.md, cherries.md "
    "and "
    "dates.md.";

const std::vector<std::string> kNames = {"apples.md", "bananas.md", "cherries.md", "dates.md"};

std::string note_of(const std::string& name) { return "# " + name.substr(0, 1) + "\n\nA short note.\n"; }

std::string messages_of(const json& body) { return body["messages"].dump(); }

// The file each single-file prompt was for, in the order the prompts came.
std::vector<std::string> files_asked(const Lane& lane, const fs::path& dir) {
  std::vector<std::string> out;
  for (const json& body : lane.completions_containing(kFileMarker))
    for (const std::string& name : kNames)
      if (messages_of(body).find((dir / name).string()) != std::string::npos) out.push_back(name);
  return out;
}

std::unique_ptr<Lane> notes_lane() {
  auto lane = std::make_unique<Lane>("scripted", std::vector<json>{Lane::turn({}, "done")},
                                     json{{"makes", "document"}, {"changes_files", true}});
  std::vector<std::string> replies;
  for (const std::string& name : kNames) replies.push_back(note_of(name));
  lane->answer_prompts_containing(kFileMarker, replies);
  return lane;
}

// Runs one statement on the node's database file, as another process that opens it would.
bool exec_on_node_db(const fs::path& db_file, const std::string& sql) {
  sqlite3* db = nullptr;
  bool ok = sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK;
  if (ok) {
    sqlite3_busy_timeout(db, 5000);
    ok = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  sqlite3_close(db);
  return ok;
}

std::vector<json> projects_from(const CodeNode& n, const std::string& source) {
  std::vector<json> out;
  for (const std::string& row :
       read_node_column(n.data / "sivora.db",
                        "SELECT data FROM autonomy_projects WHERE json_extract(data, "
                        "'$.source') = '" +
                            source + "' ORDER BY rowid"))
    out.push_back(json::parse(row, nullptr, false));
  return out;
}

std::vector<std::string> phase_ids(const json& document) {
  std::vector<std::string> ids;
  for (const json& p : document.value("phases", json::array())) ids.push_back(p.value("id", ""));
  return ids;
}

TEST(OperatorScopedBuilds, FourNamedNotesAreWrittenOneNestedRunEachWithAContextOfItsOwn) {
  CodeNode n(notes_lane());
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  const fs::path dir = n.work.path() / "notes";
  fs::create_directories(dir);

  const auto started = n.start("notes", kNotes, dir);
  ASSERT_EQ(started.first, 200) << started.second;
  const json status = n.wait_end("notes");
  const std::vector<json> events = n.finished_events(started.second["conversation_id"]);
  const std::string log = n.node->output();

  EXPECT_EQ(status_word(status), "done") << status << log;
  for (const std::string& name : kNames) EXPECT_EQ(read_file_bytes(dir / name), note_of(name)) << name << log;
  EXPECT_TRUE(has_label(events, "Building 4 files one at a time (fresh focused context per file).")) << log;
  for (const std::string& name : kNames)
    EXPECT_TRUE(has_label(events, "Creating " + (dir / name).string())) << name;
  // One nested run per file, in the request's order; each ended done on its own.
  EXPECT_EQ(files_asked(*n.lane, dir), kNames) << log;
  for (const std::string& name : kNames)
    EXPECT_NE(log.find("[Operator] per-file sub-run for " + (dir / name).string() + " ended done"),
              std::string::npos)
        << name << log;
  // Each nested run saw only its own file's task, never the whole request or another file.
  for (const json& body : n.lane->completions_containing(kFileMarker)) {
    const std::string asked = messages_of(body);
    EXPECT_EQ(asked.find("Create four notes"), std::string::npos) << asked;
    size_t named = 0;
    for (const std::string& name : kNames) named += asked.find((dir / name).string()) != std::string::npos;
    EXPECT_EQ(named, 1u) << asked;
  }
  // The nested runs' events stay off the session's panel, and the session stayed the parent's:
  // its result is the whole build's, closed once.
  size_t finished = 0;
  for (const json& e : events) finished += e.value("type", "") == "op_run_finished";
  EXPECT_EQ(finished, 1u);
  const json result = status["result"];
  EXPECT_NE(result.value("summary", "").find("Created 4 files, one at a time."), std::string::npos) << result;
  std::vector<std::string> changed = result.value("files_changed", std::vector<std::string>{});
  for (const std::string& name : kNames)
    EXPECT_NE(std::ranges::find(changed, (dir / name).string()), changed.end()) << name << result;
}

TEST(OperatorScopedBuilds, OneCancelEndsTheNestedRunAtWorkAndEveryFileAfterIt) {
  auto lane = notes_lane();
  // The second note's write waits, so the cancel lands while its nested run is at work.
  lane->hold_request_containing("bananas.md");
  CodeNode n(std::move(lane));
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  const fs::path dir = n.work.path() / "notes";
  fs::create_directories(dir);

  const auto started = n.start("stopped", kNotes, dir);
  ASSERT_EQ(started.first, 200) << started.second;
  ASSERT_TRUE(n.lane->wait_held(90s)) << n.node->output();
  const auto cancelled = n.send("POST", "/api/operator/cancel", json{{"session_id", "stopped"}}.dump());
  EXPECT_EQ(cancelled.first, 200) << cancelled.second;
  n.lane->release();
  const json status = n.wait_end("stopped");
  const std::string log = n.node->output();

  EXPECT_EQ(status_word(status), "cancelled") << status << log;
  EXPECT_EQ(read_file_bytes(dir / "apples.md"), note_of("apples.md"));
  // The nested run at work was stopped with its parent: its model call was cut off, or its write
  // refused, as cancelled, and it did not end done. No later file was started: the cancel was the
  // session's, not only the nested run's.
  EXPECT_TRUE(log.find("request cancelled") != std::string::npos ||
              log.find("NOT RUN: this run was cancelled before the tool was dispatched.") !=
                  std::string::npos)
      << log;
  EXPECT_EQ(log.find("[Operator] per-file sub-run for " + (dir / "bananas.md").string() + " ended done"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[Operator] per-file sub-run for " + (dir / "bananas.md").string() + " ended "),
            std::string::npos)
      << log;
  EXPECT_FALSE(fs::exists(dir / "bananas.md"));
  EXPECT_EQ(files_asked(*n.lane, dir), (std::vector<std::string>{"apples.md", "bananas.md"})) << log;
  EXPECT_FALSE(fs::exists(dir / "cherries.md"));
  EXPECT_FALSE(fs::exists(dir / "dates.md"));
  EXPECT_EQ(log.find("per-file sub-run for " + (dir / "cherries.md").string()), std::string::npos) << log;
}

TEST(OperatorScopedBuilds, AnOversizedAppIsScopedIntoASavedProjectOfTheModelsMilestones) {
  auto lane = std::make_unique<Lane>("scripted", std::vector<json>{Lane::turn({}, "done")},
                                     json{{"makes", "program"},
                                          {"how_much", "whole_project"},
                                          {"changes_files", true},
                                          {"interactive", false}});
  lane->add_task_phase(kMilestoneMarker,
                       {Lane::turn({},
                                   "Here is the plan:\n"
                                   R"([{"name":"Ledger skeleton","acceptance":["suite/main.py runs"]},)"
                                   R"({"name":"Invoicing"},{"name":"Payroll"},{"name":"Tax reports"},)"
                                   R"({"name":"REST API","acceptance":["curl /api/health answers 200"]}])"
                                   "\nGood luck!")});
  // The chat lane is another engine, so the run's request read is asked of its own lane.
  CodeNode n(std::move(lane), {{"SIVO_LLAMA_PORT", std::to_string(free_port())}});
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  const fs::path dir = n.work.path() / "suite";
  fs::create_directories(dir);
  const std::string task =
      "Build a complete accounting suite with invoicing, payroll, tax reports and a REST API in " +
      dir.string();

  const auto started = n.start("suite", task, dir);
  ASSERT_EQ(started.first, 200) << started.second;
  const json status = n.wait_end("suite");
  const std::vector<json> events = n.finished_events(started.second["conversation_id"]);
  const std::string log = n.node->output();

  EXPECT_EQ(status_word(status), "done") << status << log;
  EXPECT_TRUE(has_label(events,
                        "This is a large, multi-part build - scoping it into a milestone plan instead of "
                        "trying to finish it in one run."))
      << log;
  EXPECT_TRUE(has_label(events, "Scoped into 5 milestones; starting with milestone 1.")) << log;
  // One model request: the milestone prompt alone, no tools, its checks aimed at the named folder.
  const std::vector<json> asked = n.lane->completions();
  ASSERT_EQ(asked.size(), 1u) << log;
  EXPECT_EQ(asked[0]["messages"].size(), 1u);
  EXPECT_EQ(asked[0].value("max_tokens", 0), 1400);
  EXPECT_TRUE(!asked[0].contains("tools") || asked[0]["tools"].empty()) << asked[0];
  EXPECT_NE(messages_of(asked[0]).find("Working directory: " + dir.string()), std::string::npos) << asked[0];
  // The project is saved with the model's five milestones, the first active.
  const std::vector<json> saved = projects_from(n, "operator_massive_scope");
  ASSERT_EQ(saved.size(), 1u) << log;
  EXPECT_EQ(phase_ids(saved[0]), (std::vector<std::string>{"milestone-1", "milestone-2", "milestone-3",
                                                           "milestone-4", "milestone-5"}));
  EXPECT_EQ(saved[0]["phases"][0].value("status", ""), "active");
  EXPECT_EQ(saved[0]["phases"][4]["acceptance"], json::array({"curl /api/health answers 200"}));
  const std::string summary = status["result"].value("summary", "");
  EXPECT_NE(summary.find("long-horizon project created (`"), std::string::npos) << summary;
  EXPECT_NE(summary.find(
                "Milestone plan:\n1. Ledger skeleton\n2. Invoicing\n3. Payroll\n4. Tax reports\n5. REST API"),
            std::string::npos)
      << summary;
  EXPECT_TRUE(fs::is_empty(dir)) << "nothing is built";

  // A store that refuses the project: the plan is shown, but nothing was saved, so the run is not done.
  ASSERT_TRUE(exec_on_node_db(n.data / "sivora.db",
                              "CREATE TRIGGER refuse_projects BEFORE INSERT ON autonomy_projects "
                              "BEGIN SELECT RAISE(ABORT, 'the store is full'); END;"));
  const auto again = n.start("suite2", task + " and a desktop client", dir);
  ASSERT_EQ(again.first, 200) << again.second;
  const json refused = n.wait_end("suite2");
  EXPECT_EQ(status_word(refused), "incomplete") << refused << n.node->output();
  const std::string unsaved = refused["result"].value("summary", "");
  EXPECT_NE(unsaved.find("milestone plan drafted; the project could not be persisted right now"),
            std::string::npos)
      << unsaved;
  EXPECT_NE(unsaved.find("1. Ledger skeleton"), std::string::npos) << unsaved;
  EXPECT_EQ(projects_from(n, "operator_massive_scope").size(), 1u);
}

TEST(OperatorScopedBuilds, ABroadRequestOnASmallModelBecomesTheCheckpointLoop) {
  constexpr const char* kModel = "qwen2.5-0.5b-instruct";
  auto lane = std::make_unique<Lane>(kModel, std::vector<json>{Lane::turn({}, "done")},
                                     json{{"makes", "words"}, {"how_much", "whole_project"}});
  CodeNode n(std::move(lane),
             {{"SIVO_AGENTIC_STEER", "0"}, {"SIVO_LLAMA_PORT", std::to_string(free_port())}});
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  const fs::path dir = n.work.path() / "plan";
  fs::create_directories(dir);
  const std::string task =
      "Plan the move of our whole company infrastructure to a new data centre: every service, every "
      "database, "
      "the network and the staff rota";

  const auto started = n.start("broad", task, dir, kModel);
  ASSERT_EQ(started.first, 200) << started.second;
  const json status = n.wait_end("broad");
  const std::vector<json> events = n.finished_events(started.second["conversation_id"]);
  const std::string log = n.node->output();

  EXPECT_EQ(status_word(status), "done") << status << log;
  EXPECT_NE(log.find("[operator] DISPATCH -> capacity_limited_project_scoping "
                     "(tiny+too_broad+not-interactive+not-single-file+not-standalone) for: " +
                     text::utf8_prefix_chars(task, 70)),
            std::string::npos)
      << log;
  EXPECT_TRUE(has_label(events,
                        "broad task for the current model capacity: creating a checkpointed project "
                        "instead of one huge run"))
      << log;
  EXPECT_TRUE(n.lane->completions().empty()) << "the loop is fixed: no model turn";
  const std::vector<json> saved = projects_from(n, "operator_capacity_guard");
  ASSERT_EQ(saved.size(), 1u) << log;
  EXPECT_EQ(phase_ids(saved[0]),
            (std::vector<std::string>{"define", "inspect", "atomic-change", "verify", "continue"}));
  EXPECT_TRUE(status["result"]
                  .value("summary", "")
                  .starts_with(std::string("scope: too broad for one all-tools run on `") + kModel + "`"))
      << status;
  EXPECT_TRUE(fs::is_empty(dir));
}

// A Node server request is one coherent project only when it counts its files and names exactly
// that many, every one under the package.json's folder; any other reading of it is built one file
// at a time. The route is read from the run's events while it is at work; a cancel then ends it.
TEST(OperatorScopedBuilds, ANodeServerIsOneProjectOnlyWhenItsCountedFilesShareThePackageFolder) {
  struct Case {
    const char* files;
    const char* route;
  };
  const Case cases[] = {
      {"as three files, package.json and server.js", "Building 2 files one at a time"},
      {"as two files, app/package.json and lib/server.js", "Building 2 files one at a time"},
  };
  for (const Case& c : cases) {
    auto lane = std::make_unique<Lane>("scripted", std::vector<json>{Lane::turn({}, "done")},
                                       json{{"makes", "service"}, {"changes_files", true}});
    CodeNode n(std::move(lane));
    ASSERT_FALSE(n.owner.empty()) << n.node->output();
    const fs::path dir = n.work.path() / "service";
    fs::create_directories(dir);
    const std::string task = std::string("Create an express server ") + c.files +
                             ", that answers GET /health with \"ok\".";
    const auto started = n.start("node", task, dir);
    ASSERT_EQ(started.first, 200) << started.second;
    std::vector<json> events;
    wait_until(
        [&] {
          events = n.events(started.second["conversation_id"]);
          return has_label(events, "Building ");
        },
        60s);
    (void)n.send("POST", "/api/operator/cancel", json{{"session_id", "node"}}.dump());
    (void)n.wait_end("node");
    EXPECT_TRUE(has_label(events, c.route)) << c.files << json(events).dump();
    EXPECT_FALSE(has_label(events, "coherent Node project")) << c.files << json(events).dump();
  }
}

}  // namespace
}  // namespace sivo::e2e
