// Routes of an operator run that end it without the general build, through the binary: a request
// to show exactly what a file holds is answered from the file on disk with no model turn, and a
// file that cannot be read ends the run with the read's error as its reply. A Node server project
// named by its files is written file by file, booted in the sandbox and checked on the route the
// request declares; the file the failed check points to is rewritten with its evidence. An
// interactive page whose build stops short ends the run incomplete, saying the page was not built.
// A Python project named by its files is written file by file and tested with pytest in the
// sandbox; a red test is repaired from pytest's output, tests that stay red end the run
// incomplete, and a rerun after a failed build keeps only the files that build accepted.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sys/wait.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "node_harness.h"
#include "operator/testing/scripted_operator_lane.h"
#include "operator_node.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using Lane = operator_::testing::ScriptedOperatorLane;

constexpr const char* kModel = "scripted-operator.gguf";

json words_read() {
  return {{"makes", "words"},         {"interactive", false}, {"changes_files", false},
          {"needs_tools", true},      {"how_much", "small"},  {"answerable_from_the_message_alone", false},
          {"say", "I read the file."}};
}

struct DirectNode {
  TempDir work;
  fs::path data = work.path() / "data";
  fs::path home = work.path() / "home";
  fs::path project = work.path() / "project";
  uint16_t port = free_port();
  Lane lane;
  std::unique_ptr<NodeProcess> node;
  std::string owner;

  explicit DirectNode(std::vector<json> turns = {}, json read = words_read(),
                      const std::map<std::string, std::string>& more = {})
      : lane(kModel, std::move(turns), std::move(read)) {
    fs::create_directories(project);
    fs::create_directories(home);
    auto env = operator_node_env(data, port, lane.port());
    env["SIVO_LLAMA_PORT"] = std::to_string(free_port());
    env["HOME"] = home.string();
    env["PATH"] = "/usr/local/bin:/usr/bin:/bin";
    for (const auto& [name, value] : more) env[name] = value;
    node = std::make_unique<NodeProcess>(env, work.path());
    if (!node->wait_for_line("[Sivo Server] Headless node running", 30s)) return;
    owner = sign_in_owner_and_guest(port, node->output()).owner;
  }

  json run(const std::string& task, const std::string& session = "direct") {
    return run_operator_task(port, owner, task, kModel, session, project);
  }
  std::vector<json> events(const std::string& type) const { return stored_operator_events(data, type); }
};

TEST(OperatorDirectRoutes, AnExactReadIsAnsweredFromTheFileOnDiskWithNoModelTurn) {
  DirectNode n;
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  std::ofstream(n.home / "a.txt") << "hello\n";
  const json status = n.run("Show me exactly what is in ~/a.txt");
  EXPECT_EQ(status.value("status", ""), "done") << status << n.node->output();
  EXPECT_TRUE(n.lane.completions().empty()) << "no model turn";

  const std::string path = (n.home / "a.txt").string();
  const auto calls = n.events("tool_call");
  ASSERT_EQ(calls.size(), 1u) << n.node->output();
  EXPECT_EQ(calls[0]["args"], (json{{"path", path}}));
  const auto results = n.events("tool_result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["result"], (json{{"output", "Read 6 bytes from " + path + "."}}));
  const auto done = n.events("op_panel_done");
  ASSERT_FALSE(done.empty()) << n.node->output();
  EXPECT_EQ(done.back()["summary"], "hello") << done.back();
  EXPECT_EQ(done.back()["files_changed"], json::array());
  // The file on disk is the run's evidence: nothing turned the "done" into a "partial".
  EXPECT_EQ(n.node->output().find("run ended done with no handle"), std::string::npos);
}

TEST(OperatorDirectRoutes, AFileThatCannotBeReadEndsTheRunWithTheReadsError) {
  DirectNode n;
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  const std::string missing = (n.work.path() / "nowhere.txt").string();
  std::ofstream(n.work.path() / "bytes.bin", std::ios::binary) << std::string("a\xFF\xFE", 3);
  const std::string binary = (n.work.path() / "bytes.bin").string();
  struct Case {
    std::string task;
    std::string message;
  };
  const Case cases[] = {
      {"cat " + missing + " verbatim", "Error reading " + missing + ": No such file or directory"},
      {"cat " + binary + " verbatim", "Error reading " + binary + ": the file is not valid UTF-8 text"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const json status = n.run(cases[i].task, "direct-" + std::to_string(i));
    // The job shows a run that ended in an error as one that needs the person.
    EXPECT_EQ(status.value("status", ""), "needs-input") << status << n.node->output();
    EXPECT_EQ(status["result"]["summary"], cases[i].message) << status;
    const auto errors = n.events("op_error");
    ASSERT_FALSE(errors.empty()) << n.node->output();
    EXPECT_EQ(errors.back()["error"], cases[i].message) << errors.back();
    EXPECT_EQ(errors.back()["status"], "error");
  }
  EXPECT_TRUE(n.lane.completions().empty()) << "no model turn";
}

constexpr const char* kHealthPackage =
    R"({"name": "health", "version": "1.0.0", "scripts": {"start": "node server.js"}})";
// A server that answers every path with 404: its declared route fails the check.
constexpr const char* kLostServer =
    "const http = require('http');\n"
    "http.createServer((req, res) => { res.statusCode = 404; res.end('lost'); })\n"
    "  .listen(process.env.PORT || 3000);\n";
constexpr const char* kHealthServer =
    "const http = require('http');\n"
    "http.createServer((req, res) => {\n"
    "  if (req.method === 'GET' && req.url === '/health') { res.statusCode = 200; res.end('ok'); return; }\n"
    "  res.statusCode = 404; res.end('not found');\n"
    "}).listen(process.env.PORT || 3000);\n";

json service_read() {
  return {{"makes", "service"},          {"interactive", false}, {"changes_files", true},
          {"needs_tools", true},         {"how_much", "small"},  {"answerable_from_the_message_alone", false},
          {"say", "I built the server."}};
}

TEST(OperatorDirectRoutes, ANamedNodeProjectIsWrittenBootedAndRepairedOnItsDeclaredRoute) {
  DirectNode n({}, service_read());
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  // The repair's request carries the check's failure; each write names the one file it writes.
  n.lane.add_task_phase("Correct this exact problem", {Lane::turn({}, kHealthServer)});
  n.lane.add_task_phase("Write only package.json now", {Lane::turn({}, kHealthPackage)});
  n.lane.add_task_phase("Write only server.js now",
                        {Lane::turn({}, std::string("```js\n") + kLostServer + "```")});
  const json status = n.run(
      "Create a Node http server project as two files, server.js and package.json: GET /health returns "
      "exactly \"ok\" "
      "with "
      "status code 200.");
  EXPECT_EQ(status.value("status", ""), "done") << status << n.node->output();

  std::ifstream server(n.project / "server.js");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(server), {}), kHealthServer);
  EXPECT_TRUE(fs::exists(n.project / "package.json"));
  // Three writes: package.json first, then the entry, then its repair with the verifier's evidence.
  const auto repairs = n.lane.completions();
  ASSERT_EQ(repairs.size(), 3u) << n.node->output();
  EXPECT_NE(repairs[0].dump().find("Write only package.json now"), std::string::npos);
  EXPECT_NE(repairs[1].dump().find("Write only server.js now"), std::string::npos);
  const std::string evidence = repairs[2]["messages"][1]["content"];
  EXPECT_NE(evidence.find("Correct this exact problem:\nrequired GET /health"), std::string::npos)
      << evidence;

  std::vector<std::string> labels;
  for (const auto& e : n.events("op_thinking")) labels.push_back(e.value("label", ""));
  for (const char* label : {"Building one coherent Node project with shared context (2 files).",
                            "Writing package.json with shared Node project context...",
                            "Writing server.js with shared Node project context...",
                            "Run check failed; repairing server.js with the verifier evidence..."})
    EXPECT_NE(std::find(labels.begin(), labels.end(), label), labels.end()) << label << "\n"
                                                                            << n.node->output();
  // The run's default todo list follows the build: package.json done while server.js is written,
  // then every item done once the project is verified.
  std::vector<json> progress;
  for (const auto& e : n.events("op_run_plan"))
    if (e.value("source", "") == "operator_visible_progress") progress.push_back(e);
  ASSERT_FALSE(progress.empty()) << n.node->output();
  const auto wrote_package = std::ranges::find_if(progress, [](const json& e) {
    return e["items"].size() == 2 && e["items"][0]["status"] == "completed" &&
           e["items"][1]["status"] == "in_progress";
  });
  ASSERT_NE(wrote_package, progress.end()) << json(progress).dump();
  EXPECT_EQ((*wrote_package)["items"][0]["desc"], "Create or update package.json");
  EXPECT_EQ((*wrote_package)["items"][1]["desc"], "Create or update server.js");
  EXPECT_EQ(progress.back()["label"], "Node project verified.") << progress.back();
  EXPECT_EQ(progress.back()["done"], true);
  EXPECT_EQ(progress.back()["passed"], 2);

  const auto done = n.events("op_panel_done");
  ASSERT_FALSE(done.empty()) << n.node->output();
  EXPECT_NE(done.back()["summary"].get<std::string>().find(
                "Created package.json, server.js as one coherent Node "
                "project. Verified JavaScript/JSON and started "
                "the app successfully: backend boots + answers: GET /health -> HTTP 200"),
            std::string::npos)
      << done.back();
}

// The entry the task says requires ./routes loads it and never hands it a request.
constexpr const char* kIdleRoutesServer =
    "const http = require('http');\n"
    "const routes = require('./routes');\n"
    "http.createServer((req, res) => { res.statusCode = 200; res.end('ok'); }).listen(process.env.PORT || 3000);\n";

// A generated file that fails its check is written once more with the check's words; when the
// second answer fails too, the project is not shipped: the run ends with the file's defect and the
// app is never booted as if it were done.
TEST(OperatorDirectRoutes, ANodeBundleFileThatFailsItsCheckTwiceIsNotShippedAsDone) {
  DirectNode n({}, service_read());
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  n.lane.add_task_phase("Correct this exact problem", {Lane::turn({}, kIdleRoutesServer)});
  n.lane.add_task_phase("Write only package.json now", {Lane::turn({}, kHealthPackage)});
  n.lane.add_task_phase("Write only routes.js now",
                        {Lane::turn({}, "module.exports = (req, res) => { res.end('ok'); };\n")});
  n.lane.add_task_phase("Write only server.js now", {Lane::turn({}, kIdleRoutesServer)});
  const json status = n.run(
      "Create a Node http server project as three files, package.json, routes.js and server.js: server.js "
      "requires ./routes "
      "and hands it every request; GET /health returns exactly \"ok\" with status code 200.");
  EXPECT_NE(status.value("status", ""), "done") << status << n.node->output();
  const std::string defect =
      "Node entry contract: server.js requires ./routes.js but never delegates requests to it";
  EXPECT_NE(status.dump().find("Could not produce a fully working, verified Node project: " + defect),
            std::string::npos)
      << status;

  // package.json, routes.js, server.js, and server.js again told exactly what was wrong.
  const auto asked = n.lane.completions();
  ASSERT_EQ(asked.size(), 4u) << n.node->output();
  EXPECT_NE(asked[2].dump().find("Write only server.js now"), std::string::npos);
  const std::string retry = asked[3]["messages"][1]["content"];
  EXPECT_NE(retry.find("Write only server.js now"), std::string::npos) << retry;
  EXPECT_NE(retry.find("Correct this exact problem:\n" + defect), std::string::npos) << retry;
  // The app was never started as if its files were right, and the run did not close as done.
  for (const json& e : n.events("op_thinking"))
    EXPECT_EQ(e.value("label", "").find("Starting the Node project"), std::string::npos) << e;
  EXPECT_TRUE(n.events("op_panel_done").empty()) << n.node->output();
  // The run closes as an error that says what failed.
  const auto errors = n.events("op_error");
  ASSERT_FALSE(errors.empty()) << n.node->output();
  EXPECT_EQ(errors.back().value("status", ""), "error") << errors.back();
  EXPECT_NE(errors.back().value("summary", "").find("Could not produce a fully working, verified Node project: "),
            std::string::npos)
      << errors.back();
}

json program_read() {
  return {{"makes", "program"},          {"interactive", false}, {"changes_files", true},
          {"needs_tools", true},         {"how_much", "small"},  {"answerable_from_the_message_alone", false},
          {"say", "I built the project."}};
}

constexpr const char* kNoteMarker = "talking to the user after finishing a coding task";
constexpr const char* kCalcModule = "def add(a, b):\n    \"\"\"Sum of a and b.\"\"\"\n    return a + b\n";
constexpr const char* kRightTest = "from calc import add\n\n\ndef test_add():\n    assert add(2, 3) == 5\n";
constexpr const char* kWrongTest = "from calc import add\n\n\ndef test_add():\n    assert add(2, 3) == 6\n";
constexpr const char* kPythonProjectTask =
    "Create a Python project with calc.py and test_calc.py: add(a, b) returns the sum; the test checks "
    "add(2, 3) == 5.";
// The same project with its files counted: a file of it already on disk still counts as one of them.
constexpr const char* kCountedPythonProjectTask =
    "Create a Python project as two files, calc.py and test_calc.py: add(a, b) returns the sum; the test "
    "checks add(2, 3) == 5.";

// The exit code of a real pytest over the folder, outside the node: what "green" means.
int pytest_exit_code(const fs::path& folder, const std::string& select = "test_add") {
  const std::string line = "cd '" + folder.string() + "' && /usr/bin/python3 -m pytest -q -p no:cacheprovider -k " +
                           select + " >/dev/null 2>&1";
  const int status = std::system(line.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> thinking_labels(const DirectNode& n) {
  std::vector<std::string> labels;
  for (const auto& e : n.events("op_thinking")) labels.push_back(e.value("label", ""));
  return labels;
}

TEST(OperatorDirectRoutes, ANamedPythonProjectIsWrittenFileByFileAndItsRedTestRepairedToGreen) {
  TempDir skills;
  DirectNode n({}, program_read(), {{"SIVO_LEARNED_SKILLS_DIR", skills.path().string()}});
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  // The green project's review finds no gap, and its skill note is kept in the learned skills.
  n.lane.add_task_phase("Reply 'OK' or 'GAP: ...'.", {Lane::turn({}, "OK")});
  n.lane.add_task_phase("Write the reusable skill note now.",
                        {Lane::turn({}, "# Small tested Python projects\nWhen: a library with its pytest file\n"
                                        "Steps:\n- write the module first\n- then the tests")});
  // The fix of the test file is asked with the red output; the first writes by the file's name.
  // The repaired test also tries to leave the project folder and reach the node over loopback:
  // inside the sandbox the write lands nowhere the machine keeps and the connection is refused.
  const fs::path escape = n.work.path() / "escaped.txt";
  const std::string repaired = std::string(kRightTest) +
                               "\n\ndef test_sandbox():\n    import socket\n    try:\n        with open('" +
                               escape.string() +
                               "', 'w') as f:\n            f.write('x')\n    except OSError:\n        pass\n"
                               "    try:\n        socket.create_connection(('127.0.0.1', " +
                               std::to_string(n.port) +
                               "), timeout=2)\n    except OSError:\n        return\n"
                               "    raise AssertionError('the node was reachable')\n";
  n.lane.add_task_phase("corrected contents of the file: test_calc.py", {Lane::turn({}, repaired)});
  n.lane.add_task_phase("Now write ONLY the file: calc.py\n",
                        {Lane::turn({}, std::string("```python\n") + kCalcModule + "```")});
  n.lane.add_task_phase("Now write ONLY the file: test_calc.py\n", {Lane::turn({}, kWrongTest)});
  constexpr const char* kNote = "I wrote the calculator module and a test file that checks the sum, and the tests pass now.";
  n.lane.answer_prompts_containing(kNoteMarker, {kNote});
  const json status = n.run(kPythonProjectTask);
  EXPECT_EQ(status.value("status", ""), "done") << status << n.node->output();
  // The model's note is the reply's headline, asked with what was made.
  const auto noted = n.lane.completions_containing(kNoteMarker);
  ASSERT_EQ(noted.size(), 1u) << n.node->output();
  EXPECT_NE(noted[0]["messages"][1]["content"].get<std::string>().find(
                "Result details: created: calc.py, test_calc.py All tests pass."),
            std::string::npos)
      << noted[0];
  EXPECT_TRUE(status["result"].value("summary", "").starts_with(kNote)) << status;

  EXPECT_EQ(status["result"]["files_changed"],
            json::array({(n.project / "calc.py").string(), (n.project / "test_calc.py").string()}))
      << status;
  std::ifstream calc(n.project / "calc.py"), test(n.project / "test_calc.py");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(calc), {}), kCalcModule);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(test), {}), repaired);
  EXPECT_FALSE(fs::exists(escape));
  EXPECT_EQ(pytest_exit_code(n.project), 0);

  // The library first, then the test with the library's whole text in view, then the fix with the
  // red run's output.
  const auto asked = n.lane.completions();
  ASSERT_EQ(asked.size(), 6u) << n.node->output();
  const std::string second = asked[1]["messages"][1]["content"];
  EXPECT_NE(second.find(std::string("# calc.py\n```python\n") + kCalcModule), std::string::npos) << second;
  const std::string fix = asked[2]["messages"][1]["content"];
  EXPECT_NE(fix.find("The pytest run FAILED with:"), std::string::npos) << fix;
  EXPECT_NE(fix.find("assert 5 == 6"), std::string::npos) << fix;

  const std::vector<std::string> labels = thinking_labels(n);
  for (const char* label : {"Building Python project file-by-file with shared context (2 files).",
                            "Writing calc.py...", "✓ calc.py written and compiles", "Writing test_calc.py...",
                            "Running pytest to verify...", "⚠ tests failing - fixing test_calc.py (attempt 1)",
                            "✓ All tests pass"})
    EXPECT_NE(std::find(labels.begin(), labels.end(), label), labels.end()) << label << "\n" << n.node->output();
  // The panel is told of each file written, as a write_file.
  std::vector<std::string> written;
  for (const auto& e : n.events("tool_result"))
    if (e.value("tool", "") == "write_file") written.push_back(e.value("path", ""));
  EXPECT_EQ(written, (std::vector<std::string>{(n.project / "calc.py").string(), (n.project / "test_calc.py").string()}))
      << json(n.events("tool_result")).dump();
  const auto done = n.events("op_panel_done");
  ASSERT_FALSE(done.empty()) << n.node->output();
  // The panel closes with the note (the test summary went into what the note was asked about).
  EXPECT_TRUE(done.back()["summary"].get<std::string>().starts_with(kNote)) << done.back();
  std::ifstream note(skills.path() / "python-project-calc-test.md");
  EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(note), {}).starts_with("# Small tested Python projects"))
      << n.node->output();
}

TEST(OperatorDirectRoutes, APythonProjectWhoseTestsStayRedEndsIncompleteWithItsFailure) {
  DirectNode n({}, program_read());
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  n.lane.add_task_phase("corrected contents of the file: test_calc.py", {Lane::turn({}, kWrongTest)});
  n.lane.add_task_phase("Now write ONLY the file: calc.py\n", {Lane::turn({}, kCalcModule)});
  n.lane.add_task_phase("Now write ONLY the file: test_calc.py\n", {Lane::turn({}, kWrongTest)});
  // A note that is a JSON object is no note: the build's own wording stays.
  n.lane.answer_prompts_containing(kNoteMarker, {R"({"note":"all green"})"});
  const json status = n.run(kPythonProjectTask);
  EXPECT_NE(pytest_exit_code(n.project), 0);
  // Three red runs with a fix between each, then the note; the run says so instead of claiming
  // success.
  EXPECT_EQ(n.lane.completions().size(), 5u) << n.node->output();
  EXPECT_EQ(n.lane.completions_containing(kNoteMarker).size(), 1u) << n.node->output();
  const std::string summary = status["result"]["summary"].dump();
  EXPECT_EQ(summary.find("all green"), std::string::npos) << status;
  EXPECT_NE(summary.find("Tests are FAILING - the generated code does not pass pytest"), std::string::npos)
      << status;
  EXPECT_EQ(status["result"]["status"], "incomplete") << status;
}

// One new Python file the request names is written by the fast path's own writer, with no tool
// loop and no code pipeline: one tool-free answer per attempt, compiled, and, since the request
// asks to see it run, run in the sandbox; a candidate that fails at run time is answered again
// with its error, and only the one that runs is kept.
TEST(OperatorDirectRoutes, OneNewPythonFileIsWrittenDirectlyAndRunBeforeItCounts) {
  DirectNode n({}, program_read());
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  const fs::path target = n.project / "total.py";
  constexpr const char* kFails = "values = [2, 3]\nprint(sum(valus))\n";
  constexpr const char* kRuns = "values = [2, 3]\nprint(sum(values))\n";
  n.lane.add_task_phase("The previous candidate failed verification", {Lane::turn({}, kRuns)});
  n.lane.add_task_phase("Target file: " + target.string(),
                        {Lane::turn({}, std::string("```python\n") + kFails + "```")});
  const json status = n.run("Write total.py that prints the sum of the list [2, 3], then run it and show the output");
  EXPECT_EQ(status.value("status", ""), "done") << status << n.node->output();
  const std::string log = n.node->output();
  EXPECT_NE(log.find("[Operator] fast path done: single_py_direct"), std::string::npos) << log;
  std::ifstream written(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), kRuns);
  EXPECT_EQ(status["result"]["files_changed"], json::array({target.string()})) << status;

  // Two tool-free answers; the second was told how the first failed.
  const auto asked = n.lane.completions();
  ASSERT_EQ(asked.size(), 2u) << n.node->output();
  for (const json& request : asked) EXPECT_TRUE(!request.contains("tools") || request["tools"].empty()) << request;
  const std::string retry = asked[1]["messages"].back()["content"];
  EXPECT_NE(retry.find("the script compiled but FAILED at runtime"), std::string::npos) << retry;
  EXPECT_NE(retry.find("NameError"), std::string::npos) << retry;
  const std::vector<std::string> labels = thinking_labels(n);
  for (const char* label : {"Fast path: executing directly", "Fast path: writing the Python file directly (no tool loop)",
                            "⚠ runtime error - regenerating...", "✓ ran successfully"})
    EXPECT_NE(std::find(labels.begin(), labels.end(), label), labels.end()) << label << "\n" << n.node->output();
}

// A route the request names is no folder of this machine: the one file it declares the route in,
// a Python module or a text file, is written in the run's folder (the host's root is left alone),
// and the run's answer names that place.
TEST(OperatorDirectRoutes, AFileNamedBesideARouteIsWrittenInTheRunsFolder) {
  struct Case {
    const char* request;
    const char* file;
    const char* content;
    const char* route_label;
  };
  const Case cases[] = {
      {"add the route '/health' declared in handlers.py", "handlers.py",
       "def health():\n    return {\"status\": \"ok\"}\n", "single_py_direct"},
      {"Write down the route '/health' in api.md: GET answers ok.", "api.md",
       "# API\n\nGET /health answers ok.\n", "single_text_direct"},
  };
  std::error_code ec;
  const bool route_folder_before = fs::exists("/health", ec);
  for (const Case& c : cases) {
    DirectNode n({}, program_read());
    ASSERT_FALSE(n.owner.empty()) << n.node->output();
    const fs::path target = n.project / c.file;
    n.lane.add_task_phase("Target file: " + target.string(),
                          {Lane::turn({}, std::string("```python\n") + c.content + "```")});
    n.lane.answer_prompts_containing("You write exactly one complete file: ", {c.content});
    const json status = n.run(c.request);
    const std::string log = n.node->output();
    EXPECT_EQ(status.value("status", ""), "done") << c.request << "\n" << status << log;
    EXPECT_NE(log.find(std::string("[Operator] fast path done: ") + c.route_label), std::string::npos) << log;
    EXPECT_EQ(read_file_bytes(target), c.content) << c.request;
    EXPECT_EQ(status["result"]["files_changed"], json::array({target.string()})) << status;
    EXPECT_NE(status["result"].value("summary", "").find(c.file), std::string::npos) << status;
    if (!route_folder_before) {
      EXPECT_FALSE(fs::exists("/health", ec)) << c.request;
    }
  }
}

constexpr const char* kShapes = "def area(w, h):\n    return w * h\n";
constexpr const char* kGeometry =
    "from shapes import area\n\n\ndef total_area(rects):\n    return sum(area(w, h) for w, h in rects)\n";
constexpr const char* kBrokenGeometry = "from shapes import area\n\ndef total_area(rects)\n    return 0\n";
constexpr const char* kGeometryTest =
    "from geometry import total_area\n\n\ndef test_total():\n    assert total_area([(2, 3), (1, 4)]) == 10\n";
constexpr const char* kThreeFileTask =
    "Create three Python files, shapes.py, geometry.py and test_geometry.py: area(w, h) in shapes returns w * h, "
    "total_area(rects) in geometry sums the areas with it, and the test checks total_area([(2, 3), (1, 4)]) == 10.";
// The same request with each file's description after its name, which keeps the names apart.
constexpr const char* kThreeDescribedFilesTask =
    "Create three Python files: shapes.py with area(w, h) returning w * h, geometry.py with total_area(rects) "
    "summing the areas with it, and test_geometry.py checking total_area([(2, 3), (1, 4)]) == 10.";

// Three named Python files take the Python project route, not the general build: each is written
// by its own answer with the files before it in view, compiled, and the project's test run. A file
// that never compiles ends the build before the files after it, and the run is not done.
TEST(OperatorDirectRoutes, ThreeNamedPythonFilesAreBuiltOnTheirRouteAndAFileThatNeverCompilesIsNotShipped) {
  struct Case {
    const char* task;
    const char* geometry;
    bool done;
  };
  for (const Case c : {Case{kThreeFileTask, kGeometry, true}, Case{kThreeDescribedFilesTask, kGeometry, true},
                       Case{kThreeFileTask, kBrokenGeometry, false}}) {
    SCOPED_TRACE(std::string(c.done ? "compiles: " : "never compiles: ") + c.task);
    DirectNode n({}, program_read());
    ASSERT_FALSE(n.owner.empty()) << n.node->output();
    n.lane.add_task_phase("Reply 'OK' or 'GAP: ...'.", {Lane::turn({}, "OK")});
    n.lane.add_task_phase("Now write ONLY the file: shapes.py\n", {Lane::turn({}, kShapes)});
    n.lane.add_task_phase("Now write ONLY the file: geometry.py\n", {Lane::turn({}, c.geometry)});
    n.lane.add_task_phase("Now write ONLY the file: test_geometry.py\n", {Lane::turn({}, kGeometryTest)});
    const json status = n.run(c.task);
    const std::vector<std::string> labels = thinking_labels(n);
    EXPECT_NE(std::find(labels.begin(), labels.end(),
                        "Building Python project file-by-file with shared context (3 files)."),
              labels.end())
        << json(labels).dump() << n.node->output();
    const auto writes = n.lane.completions_containing("You write exactly one complete Python source file");
    if (c.done) {
      EXPECT_EQ(status.value("status", ""), "done") << status << n.node->output();
      EXPECT_EQ(status["result"]["files_changed"],
                json::array({(n.project / "shapes.py").string(), (n.project / "geometry.py").string(),
                             (n.project / "test_geometry.py").string()}))
          << status;
      EXPECT_EQ(pytest_exit_code(n.project, "test_total"), 0);
      EXPECT_NE(std::find(labels.begin(), labels.end(), "✓ All tests pass"), labels.end()) << json(labels).dump();
      // The test file was asked with both modules in view.
      ASSERT_EQ(writes.size(), 3u) << n.node->output();
      const std::string last = writes.back()["messages"][1]["content"];
      EXPECT_NE(last.find(std::string("# geometry.py\n```python\n") + kGeometry), std::string::npos) << last;
      EXPECT_NE(last.find(std::string("# shapes.py\n```python\n") + kShapes), std::string::npos) << last;
    } else {
      EXPECT_NE(status.value("status", ""), "done") << status << n.node->output();
      EXPECT_NE(status["result"]["status"], "done") << status;
      // Three answers for the broken module, each compiled and refused; the test file never asked.
      EXPECT_EQ(writes.size(), 4u) << n.node->output();
      EXPECT_FALSE(fs::exists(n.project / "test_geometry.py"));
      EXPECT_TRUE(n.events("op_panel_done").empty()) << n.node->output();
      // The reply says why; the build leaves no lesson of its issues nor one to avoid its route,
      // since the files written so far stay and a re-run continues from them.
      const std::string summary = status["result"].value("summary", "");
      EXPECT_NE(summary.find("Could not produce a fully working, verified build: "), std::string::npos) << status;
      const auto lessons = read_node_column(
          n.data / "sivora.db",
          "SELECT value FROM memory WHERE agent_id = 'operator' AND user_id = 1 AND type = 'lessons' AND "
          "(value LIKE 'Task ''%' OR value LIKE 'Avoid repeating %')");
      EXPECT_TRUE(lessons.empty()) << json(lessons).dump();
      // The failure is one log line, with no blank line after it.
      const std::string log = n.node->output();
      const size_t failed = log.find("[Operator] multi-file Python direct-gen failed: ");
      ASSERT_NE(failed, std::string::npos) << log;
      const size_t ended = log.find("[Operator] direct Python project build ended error", failed);
      ASSERT_NE(ended, std::string::npos) << log;
      const std::string failure_lines = log.substr(failed, ended - failed);
      EXPECT_EQ(failure_lines.find("\n\n"), std::string::npos) << failure_lines;
    }
    // The general build never ran: every model request was the route's own.
    EXPECT_TRUE(n.lane.completions_containing("You are an operator").empty()) << n.node->output();
  }
}

TEST(OperatorDirectRoutes, AnInterruptedPythonProjectContinuesWithOnlyItsOwnAcceptedFiles) {
  DirectNode n({}, program_read());
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  // A test file someone else left there is no finished work of this request.
  const std::string foreign = "def test_add():\n    assert True\n";
  std::ofstream(n.project / "test_calc.py") << foreign;
  // The module, then three empty answers for the test file (the first run fails), then the test.
  n.lane.answer_prompts_containing("You write exactly one complete Python source file",
                                   {kCalcModule, "", "", "", kRightTest});
  const json first = n.run(kCountedPythonProjectTask, "py-first");
  EXPECT_EQ(first["result"]["status"], "needs-input") << first;
  EXPECT_NE(first["result"]["summary"].dump().find("model returned empty source"), std::string::npos) << first;
  std::ifstream kept(n.project / "test_calc.py");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), foreign);

  const json second = n.run(kCountedPythonProjectTask, "py-second");
  EXPECT_EQ(second.value("status", ""), "done") << second << n.node->output();
  std::ifstream test(n.project / "test_calc.py");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(test), {}), kRightTest);
  const auto writes = n.lane.completions_containing("You write exactly one complete Python source file");
  ASSERT_EQ(writes.size(), 5u) << n.node->output();
  // The second run asked only for the test file, with the kept module in view.
  const std::string last = writes.back()["messages"][1]["content"];
  EXPECT_NE(last.find("Now write ONLY the file: test_calc.py"), std::string::npos) << last;
  EXPECT_NE(last.find(std::string("# calc.py\n```python\n") + kCalcModule), std::string::npos) << last;
  EXPECT_NE(n.node->output().find("[PythonProject] Resuming - calc.py already built, skipping."), std::string::npos);
  EXPECT_EQ(n.node->output().find("Resuming - test_calc.py"), std::string::npos);
}

TEST(OperatorDirectRoutes, AnInteractivePageWhoseBuildStopsShortEndsIncomplete) {
  const json page_read = {{"makes", "web_page"},
                          {"interactive", true},
                          {"changes_files", true},
                          {"needs_tools", true},
                          {"how_much", "small"},
                          {"answerable_from_the_message_alone", false},
                          {"say", "I tried to build the page."}};
  // The model only looks, and the build's turn budget is one turn: the build stops short.
  DirectNode n({Lane::turn({Lane::tool_call("r", "list_files", {{"path", "."}})}),
                Lane::turn({Lane::tool_call("r2", "list_files", {{"path", "."}})})},
               page_read, {{"SIVO_CLEAN_BUILD_MAX_ITERS", "1"}});
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  (void)n.run("make a small web page index.html with a button that counts clicks");
  const auto errors = n.events("op_error");
  ASSERT_FALSE(errors.empty()) << n.node->output();
  EXPECT_EQ(errors.back()["status"], "incomplete") << errors.back();
  EXPECT_NE(
      errors.back()["summary"].get<std::string>().find("the interactive browser artifact was not built: "),
      std::string::npos)
      << errors.back();
}

}  // namespace
}  // namespace sivo::e2e
