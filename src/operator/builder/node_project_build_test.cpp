// The direct Node project build: the write order, the local contract of each file, the file a
// failed run check points to, and the route's write, check and repair loop over stand-in ports.
#include "operator/builder/node_project_build.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "core/env.h"
#include "core/testing/run_awaitable.h"
#include "core/testing/temp_dir.h"
#include "operator/run/run_events.h"

namespace sivo::operator_::builder {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kExpress =
    "Create an express server with package.json and server.js: GET /health returns ok";
constexpr const char* kPackage =
    R"({"name":"app","scripts":{"start":"node server.js"},"dependencies":{"express":"^4.18.0"}})";
constexpr const char* kServer =
    "const express = require('express');\nconst app = express();\napp.get('/health', (q, r) => "
    "r.send('ok'));\napp.listen(process.env.PORT || 3000);\n";

TEST(NodeProjectBuild, PackageFirstModulesNextTheEntryLast) {
  EXPECT_EQ(node_write_order({"/p/server.js", "/p/lib/db.js", "/p/package.json"}),
            (std::vector<std::string>{"/p/package.json", "/p/lib/db.js", "/p/server.js"}));
  EXPECT_EQ(node_write_order({"/p/INDEX.mjs", "/p/b.js", "/p/a.json", "/p/sub/Package.json", "/p/app.cjs"}),
            (std::vector<std::string>{"/p/sub/Package.json", "/p/b.js", "/p/a.json", "/p/INDEX.mjs",
                                      "/p/app.cjs"}));
  EXPECT_EQ(node_project_folder({"/p/server.js", "/p/api/package.json", "/p/package.json"}, "/b"), "/p/api");
  EXPECT_EQ(node_project_folder({"/p/server.js", "/p/lib.js"}, "/b"), "/b");
}

TEST(NodeProjectBuild, TheFileAFailedCheckPointsTo) {
  const std::vector<std::string> files = {"/p/package.json", "/p/api-routes.js", "/p/lib/db.js",
                                          "/p/server.js"};
  const std::vector<std::string> plain = {"/p/package.json", "/p/lib/db.js", "/p/server.js"};
  struct Case {
    const char* detail;
    int attempt;
    const std::vector<std::string>* files;
    std::optional<std::string> file;
  };
  const Case cases[] = {
      {"runtime ownership proof missing for ./routes/api", 2, &files, "/p/server.js"},
      {"Node entry contract: no listen", 1, &files, "/p/server.js"},
      {"server crashed: missing local project module './lib/db' required by server.js", 1, &files,
       "/p/lib/db.js"},
      {"server crashed: missing local project module './lib/DB.js'", 2, &files, "/p/lib/db.js"},
      {"server crashed: missing local project module './nowhere'", 1, &files, "/p/api-routes.js"},
      {"server crashed: missing local project module './nowhere'", 1, &plain, "/p/server.js"},
      {"required GET /health did not return 2xx (got 500)", 1, &files, "/p/server.js"},
      {"required GET /health did not return 2xx (got 500)", 2, &files, "/p/api-routes.js"},
      {"required GET /health could not connect", 1, &plain, "/p/server.js"},
      {"boot failed: connection refused", 1, &files, "/p/server.js"},
      {"boot failed: connection refused", 2, &files, "/p/server.js"},
      {"unmatched GET /x returned HTTP 200, expected exactly HTTP 404 for every other route", 2, &files,
       "/p/api-routes.js"},
      {"server crashed: cannot find npm package 'cors'", 1, &files, "/p/package.json"},
      {"bad dependency versions", 2, &files, "/p/package.json"},
      {"the route table is wrong", 1, &files, "/p/api-routes.js"},
      {"the route table is wrong", 2, &files, "/p/server.js"},
      {"something else", 1, &plain, "/p/server.js"},
  };
  for (const auto& c : cases) EXPECT_EQ(node_repair_file(c.detail, c.attempt, *c.files), c.file) << c.detail;
  // Without a package.json, a dependency failure points to no file.
  EXPECT_EQ(node_repair_file("cannot find npm package 'cors'", 1, {"/p/server.js", "/p/lib.js"}),
            std::nullopt);
  EXPECT_EQ(node_repair_file("no idea", 2, {"/p/a.json", "/p/b.json"}), std::nullopt);
  EXPECT_EQ(node_repair_file("no idea", 2, {"/p/a.json", "/p/util.js"}), "/p/util.js");
}

struct ProjectFixture {
  sivo::testing::TempDir dir;
  std::string path(const std::string& name) const { return (dir.path() / name).string(); }
  std::string write(const std::string& name, const std::string& text) const { return dir.write(name, text).string(); }
};

TEST(NodeProjectBuild, EachFileIsHeldToItsLocalContract) {
  ProjectFixture f;
  const std::vector<std::string> files = {f.path("package.json"), f.path("server.js"), f.path("lib/util.js")};
  struct Case {
    const char* request;
    const char* name;
    std::string content;
    std::optional<std::string> defect;
  };
  const Case cases[] = {
      {kExpress, "package.json", kPackage, std::nullopt},
      {kExpress, "server.js", kServer, std::nullopt},
      {kExpress, "lib/util.js", "module.exports = { twice: (x) => 2 * x };\n", std::nullopt},
      {kExpress, "package.json", "{\"name\": ", "package.json is not valid JSON: "},
      {kExpress, "package.json", R"({"scripts":{"start":"node server.js"}})",
       "package.json must list the requested Express runtime in dependencies"},
      // The start script and the port are held to what the request says, and to nothing more.
      {kExpress, "package.json", R"({"dependencies":{"express":"4"}})", std::nullopt},
      {"Create an express server with package.json and server.js that npm start starts", "package.json",
       R"({"dependencies":{"express":"4"}})",
       "package.json needs a non-empty scripts.start command because the task says the app must start"},
      {"Create an express server as an ES module with package.json and server.js", "package.json", kPackage,
       std::nullopt},
      {kExpress, "server.js", "const app = require('express')();\napp.listen(3000);\n", std::nullopt},
      {"Create an express server with package.json and server.js listening on process.env.PORT", "server.js",
       "const app = require('express')();\napp.listen(3000);\n",
       "Node entry contract: server.js must pass process.env.PORT (or a variable derived from it) to listen() "
       "exactly as requested"},
      {kExpress, "lib/util.js", "module.exports = {;\n", "JavaScript syntax validation failed for util.js: "},
      {kExpress, "lib/util.js", "  \n", "util.js is empty"},
  };
  MapEnv env;
  env.set("PATH", "/usr/local/bin:/usr/bin:/bin");
  for (const auto& c : cases) {
    const std::string file = f.write(c.name, c.content);
    const std::optional<std::string> defect = validate_node_deliverable(c.request, files, file, env);
    if (!c.defect) {
      EXPECT_EQ(defect, std::nullopt) << c.name << ": " << c.content;
      continue;
    }
    ASSERT_TRUE(defect.has_value()) << c.name << ": " << c.content;
    EXPECT_TRUE(defect->starts_with(*c.defect)) << *defect;
  }
  fs::remove(f.path("lib/util.js"));
  EXPECT_EQ(validate_node_deliverable(kExpress, files, f.path("lib/util.js"), env), "util.js is missing");
}

TEST(NodeProjectBuild, TheModelsAnswerWithoutItsFence) {
  EXPECT_EQ(file_text_from_answer("```js\nconst a = 1;\n```\n"), "const a = 1;\n");
  EXPECT_EQ(file_text_from_answer("  {\"a\": 1}  "), "{\"a\": 1}\n");
  EXPECT_EQ(file_text_from_answer(" \n "), "");
  EXPECT_EQ(file_text_from_answer("```"), "");
}

TEST(NodeProjectBuild, TheWritersRequestShowsTheSetTheSiblingsAndTheEvidence) {
  ProjectFixture f;
  const std::vector<std::string> files = {f.path("package.json"), f.path("server.js")};
  f.write("package.json", kPackage);
  f.write("server.js", "old server");
  const json first = node_file_body("m", kExpress, files, files[1], std::nullopt);
  const std::string prompt = first["messages"][1]["content"];
  EXPECT_EQ(first["model"], "m");
  EXPECT_NE(prompt.find("The complete deliverable set is exactly: package.json, server.js. Write only server.js now"),
            std::string::npos)
      << prompt;
  EXPECT_TRUE(prompt.starts_with("[sivo-node-bundle-file]\nOriginal project request:\n" + std::string(kExpress)));
  EXPECT_NE(prompt.find(std::string("Existing sibling files; keep their real interfaces coherent:\n--- package.json ---\n") +
                        kPackage),
            std::string::npos)
      << prompt;
  // The file on disk is shown as what gets replaced.
  EXPECT_TRUE(prompt.ends_with("\n\nCurrent server.js, which must be replaced:\nold server")) << prompt;
  const std::string repair = node_file_body(
      "m", kExpress, files, files[1], "required GET /health did not return 2xx")["messages"][1]["content"];
  EXPECT_TRUE(repair.ends_with("The last validation/run check failed. Correct this exact problem:\nrequired GET "
                               "/health did not return 2xx"))
      << repair;
  // The first file of a set has no siblings yet and nothing of its own to replace.
  fs::remove(files[1]);
  fs::remove(files[0]);
  const std::string lone = node_file_body("m", kExpress, files, files[0], std::nullopt)["messages"][1]["content"];
  EXPECT_EQ(lone.find("Existing sibling files"), std::string::npos) << lone;
  EXPECT_EQ(lone.find("Current package.json"), std::string::npos) << lone;
}

// Stand-in ports: each file passes its check once written (or when listed as valid), the writer
// writes a line and can be told to fail, and the verifier answers its reports in turn.
struct Stand {
  ProjectFixture f;
  std::map<std::string, bool> valid;
  std::vector<std::pair<std::string, std::optional<std::string>>> writes;
  std::optional<std::string> write_failure;
  std::vector<std::optional<NodeRunReport>> reports;
  size_t checks = 0;
  std::vector<fs::path> folders;
  // A writer that fails before it touches the file, with this text.
  std::optional<std::string> write_refusal;
  struct Ports : NodeProjectPorts {
    Stand& st;
    explicit Ports(Stand& stand) : st(stand) {}
    boost::asio::awaitable<std::optional<std::string>> validate(std::string file) override {
      if (st.valid[file]) co_return std::nullopt;
      co_return "missing";
    }
    boost::asio::awaitable<std::optional<std::string>> write(std::string file,
                                                             std::optional<std::string> evidence) override {
      if (st.write_refusal) co_return *st.write_refusal;
      st.writes.emplace_back(file, evidence);
      st.f.write(fs::path(file).lexically_relative(st.f.dir.path()).string(), "written\n");
      if (st.write_failure) co_return *st.write_failure;
      st.valid[file] = true;
      co_return std::nullopt;
    }
    boost::asio::awaitable<std::optional<NodeRunReport>> verify(fs::path folder) override {
      st.folders.push_back(folder);
      co_return st.reports.at(st.checks++);
    }
  };
  Ports ports{*this};

  NodeProjectRequest request(std::vector<std::string> names) const {
    NodeProjectRequest r;
    for (const auto& n : names) r.files.push_back(f.path(n));
    r.build_dir = f.dir.path();
    r.core_request = kExpress;
    return r;
  }
  OperatorResult run(const NodeProjectRequest& r) {
    return sivo::testing::run_awaitable(run_node_project_build(ports, r));
  }
};

NodeRunReport failing(std::string detail) { return {.ran = true, .ok = false, .detail = std::move(detail)}; }

TEST(NodeProjectBuild, AFileThatPassesIsKeptTheOthersAreWrittenAndTheAppVerified) {
  Stand s;
  const NodeProjectRequest r = s.request({"server.js", "lib/db.js", "package.json"});
  s.f.write("lib/db.js", "module.exports = {};\n");
  s.valid[s.f.path("lib/db.js")] = true;
  s.reports = {
      NodeRunReport{.ran = true, .ok = true, .detail = "backend boots + answers: GET /health -> HTTP 200"}};
  RunEventSender events;
  s.ports.events = &events;
  NodeProjectRequest with_todo = r;
  with_todo.todo = {make_todo_item("Create or update server.js", "in_progress")};
  const OperatorResult result = s.run(with_todo);
  EXPECT_EQ(result.status, "done");
  EXPECT_EQ(
      result.summary,
      "Created package.json, db.js, server.js as one coherent Node project. Verified JavaScript/JSON and "
      "started the app successfully: backend boots + answers: GET /health -> HTTP 200");
  // The kept file is not rewritten, yet it is one of the run's files.
  ASSERT_EQ(s.writes.size(), 2u);
  EXPECT_EQ(s.writes[0].first, s.f.path("package.json"));
  EXPECT_EQ(s.writes[1].first, s.f.path("server.js"));
  EXPECT_EQ(result.files_changed, (std::vector<std::string>{s.f.path("package.json"), s.f.path("lib/db.js"),
                                                            s.f.path("server.js")}));
  EXPECT_EQ(s.folders, std::vector<fs::path>{s.f.dir.path()});
  std::vector<std::string> labels;
  for (const auto& e : events.drain())
    if (e.value("type", "") == "op_thinking" || e.value("type", "") == "op_run_plan")
      labels.push_back(e["label"]);
  const std::vector<std::string> expected = {
      "Writing package.json with shared Node project context...",
      "Wrote and validated package.json.",
      "Validated db.js.",
      "Writing server.js with shared Node project context...",
      "Wrote and validated server.js.",
      "Starting the Node project and checking its declared HTTP route...",
      "Node project verified.",
  };
  for (const auto& label : expected)
    EXPECT_NE(std::find(labels.begin(), labels.end(), label), labels.end()) << label;
}

TEST(NodeProjectBuild, FailedChecksAreRepairedTwiceAtMostAndEachFailureSaysWhy) {
  const std::string long_detail(400, 'x');
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::vector<std::optional<NodeRunReport>> reports;
    std::optional<std::string> write_failure;
    size_t repairs;
    std::string failure;
  };
  const std::vector<std::string> project = {"package.json", "server.js"};
  const Case cases[] = {
      {"three failing checks",
       project,
       {failing("required GET /health did not return 2xx"),
        failing("required GET /health did not return 2xx"),
        failing("required GET /health did not return 2xx (3)")},
       std::nullopt,
       2,
       "the Node project still failed its start/route check after repairs: required GET /health did not "
       "return "
       "2xx (3)"},
      {"an unavailable verifier",
       project,
       {std::nullopt},
       std::nullopt,
       0,
       "the Node run verifier was unavailable, so it is unknown whether the project starts and responds"},
      {"no runnable server",
       project,
       {NodeRunReport{.ran = false, .ok = false, .detail = "no listening server; skipped run-check"}},
       std::nullopt,
       0,
       "the files exist but the run verifier found no runnable server: no listening server; skipped "
       "run-check"},
      {"a dependency failure with no package.json listed",
       {"server.js", "lib.json"},
       {failing("cannot find npm package 'cors'")},
       std::nullopt,
       0,
       "the Node run check failed: cannot find npm package 'cors'"},
      {"a long failure",
       project,
       {failing(long_detail), failing(long_detail), failing(long_detail)},
       std::nullopt,
       2,
       ("the Node project still failed its start/route check after repairs: " + long_detail).substr(0, 300)},
  };
  for (const auto& c : cases) {
    Stand s;
    s.reports = c.reports;
    const OperatorResult result = s.run(s.request(c.files));
    EXPECT_EQ(result.status, "error") << c.name;
    EXPECT_EQ(
        result.summary,
        "the Node project did not reach a verified-working state; the files written so far are preserved for "
        "the next run.\n\nCould not produce a fully working, verified Node project: " +
            c.failure)
        << c.name;
    size_t repairs = 0;
    for (const auto& [file, evidence] : s.writes) repairs += evidence ? 1 : 0;
    EXPECT_EQ(repairs, c.repairs) << c.name;
    EXPECT_EQ(s.checks, c.reports.size()) << c.name;
    EXPECT_EQ(result.files_changed.size(), c.files.size()) << c.name << ": what was written stays";
  }
}

TEST(NodeProjectBuild, AFileTheFailedWriterLeftAsItWasIsNotOneOfTheRunsChanges) {
  Stand s;
  const std::string kept = s.f.write("package.json", "{\"name\": \"mine\"}\n");
  s.write_refusal = "the model could not write package.json: refused";
  const OperatorResult result = s.run(s.request({"server.js", "package.json"}));
  EXPECT_EQ(result.status, "error");
  EXPECT_TRUE(result.files_changed.empty()) << "the person's own package.json was not changed";
  std::ifstream in(kept);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{\"name\": \"mine\"}\n");
}

TEST(NodeProjectBuild, AWriterThatFailsEndsTheBuildWithItsOwnText) {
  Stand s;
  s.write_failure = "the model could not write package.json: refused";
  const OperatorResult result = s.run(s.request({"server.js", "package.json"}));
  EXPECT_EQ(result.status, "error");
  EXPECT_TRUE(
      result.summary.ends_with("Could not produce a fully working, verified Node project: the model could "
                               "not write package.json: refused"))
      << result.summary;
  ASSERT_EQ(s.writes.size(), 1u) << "the build stops at the first failed write";
  EXPECT_EQ(s.checks, 0u);
  EXPECT_EQ(result.files_changed, std::vector<std::string>{s.f.path("package.json")});
}


// The file each repair rewrites is chosen with the number of the check that failed (0, then 1):
// a route that did not answer is first put down to the routes module, and only a second failure
// of the same kind to the entry file that serves it.
TEST(NodeProjectBuild, EachRepairIsChosenWithTheNumberOfTheCheckThatFailed) {
  Stand s;
  s.reports = {failing("required GET /health did not return 2xx (got 500)"),
               failing("required GET /health did not return 2xx (got 500)"),
               NodeRunReport{.ran = true, .ok = true, .detail = "GET /health -> HTTP 200"}};
  const OperatorResult result = s.run(s.request({"package.json", "api-routes.js", "server.js"}));
  EXPECT_EQ(result.status, "done") << result.summary;
  std::vector<std::string> repaired;
  for (const auto& [file, evidence] : s.writes)
    if (evidence) repaired.push_back(file);
  EXPECT_EQ(repaired, (std::vector<std::string>{s.f.path("api-routes.js"), s.f.path("server.js")}));
}

}  // namespace
}  // namespace sivo::operator_::builder
