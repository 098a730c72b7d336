// The direct build of a small Python project that the request names by its files (two or more,
// all ".py"). Library modules are written first and entry points and tests last, each file by one
// model answer that sees the whole request, every project file name and the full text of every
// file already accepted, so later files import the real names of earlier ones. A file is accepted
// only when it compiles (and a test file only when it holds a test function). Then pytest runs
// over the project folder in the node's sandbox (no network, only the project folder writable) up
// to three times; between runs a cross-file import is repaired by itself, or the one file the
// output points at is rewritten by the model. Status comes from exit codes, never from words.
//
// An interrupted build of the same request continues: a file this request accepted earlier, still
// holding the text it was accepted with and still compiling, is kept; any other file already on
// disk is written anew (a file someone else put there is never taken for finished work).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/process.h"
#include "core/result.h"
#include "operator/pipeline_steps/python_checks.h"
#include "operator/run/operator_result.h"
#include "operator/run/operator_services.h"

namespace sivo::operator_::builder::python_project {

struct ProjectFile {
  std::string name;     // the file name
  std::string content;  // its full text
};

// The text after the last "/" (the whole path without one).
std::string file_name_of(std::string_view path);
// Entry points and tests: a lower-cased name starting "run", "main", "app", "__main__" or "test",
// or ending "_test.py".
bool is_late_project_file(std::string_view name);
// A pytest file: a lower-cased name starting "test_" or ending "_test.py".
bool is_test_file(std::string_view name);
// The files, late ones moved behind the others, request order kept within each group.
std::vector<std::string> python_build_order(std::vector<std::string> files);
// The module names (file names without ".py") of the files that are not test files.
std::vector<std::string> project_module_names(const std::vector<std::string>& files);

// The deterministic repair of "cannot import name 'X' from 'Y'" when X is defined in another
// accepted module Z: the first accepted file importing X from Y gets that import moved to Z.
// The file's name and its new text; none when the output is not such an error or nothing fits.
std::optional<std::pair<std::string, std::string>> cross_file_import_fix(
    std::string_view output, const std::vector<ProjectFile>& accepted);
// The file a failing run points at: the last "<name>.py:" of the output naming an accepted file,
// else the first accepted test file; none without either.
std::optional<std::string> fix_target(std::string_view output, const std::vector<ProjectFile>& accepted);

// The request bodies of the file generation (attempt 1 to 3) and of the pytest fix.
nlohmann::json file_generation_body(const std::string& model, std::string_view request,
                                    const std::vector<std::string>& order,
                                    const std::vector<ProjectFile>& accepted, const std::string& name,
                                    int attempt, std::string_view last_failure);
nlohmann::json pytest_fix_body(const std::string& model, std::string_view request,
                               const std::vector<ProjectFile>& accepted, std::string_view pytest_output,
                               const std::string& name);

// What the build does through: ask the model, compile one file (the py_compile report), run
// pytest over a folder in the sandbox, take the undo snapshot of one path (a warning line, none
// when saved), and the run's events.
class PythonProjectPorts {
 public:
  virtual ~PythonProjectPorts() = default;
  virtual boost::asio::awaitable<Result<nlohmann::json>> ask(nlohmann::json body) = 0;
  virtual boost::asio::awaitable<std::string> compile(std::filesystem::path file) = 0;
  virtual boost::asio::awaitable<pipeline_steps::PytestOutcome> pytest(std::filesystem::path folder) = 0;
  virtual boost::asio::awaitable<std::optional<std::string>> snapshot(std::string path) = 0;
  RunEventSender* events = nullptr;
};

struct PythonProjectRequest {
  std::string request;             // the build request, whole
  std::vector<std::string> files;  // the project's paths, as requested
  std::vector<nlohmann::json> todo;
  std::string model;
  // Where this request's accepted files are recorded (path and text fingerprint), so only its own
  // interrupted work is resumed; empty: nothing is resumed.
  std::filesystem::path progress_record;
  // The learned-skills folder a project without a review gap is distilled into; empty: none.
  std::filesystem::path skills_dir;
  // How long a failed fix request waits before its one retry.
  std::chrono::milliseconds fix_retry_pause{1500};
};

struct PythonProjectOutcome {
  bool completed = false;
  std::string text;                  // the reply on success, else the failure
  std::vector<std::string> changed;  // the paths written or kept, once each
  std::vector<std::string> notes;    // warnings for the run's report
};

boost::asio::awaitable<PythonProjectOutcome> generate_python_project(PythonProjectPorts& ports,
                                                                     const PythonProjectRequest& request);

// A pytest run's outcome from its process: exit 0 passed; 1 (tests failed), 2 (collection errors)
// and 5 (no tests collected) failed; no run, a time-out, a missing pytest or any other exit "not
// run". `unavailable` says why the sandbox could not run it.
pipeline_steps::PytestOutcome pytest_outcome_of(const std::optional<ProcessOutcome>& ran,
                                                std::string_view unavailable);

// The run's result of the project route: the headline (or the failure's headline and note "Could
// not produce a fully working, verified build: " with the first 200 characters of the failure)
// with the notes; "error" for a failed build, "incomplete" when a note says the tests fail, else
// "done"; iterations 1.
OperatorResult python_route_result(const PythonProjectOutcome& outcome);

// The node's build for a run: the run's model through the run's door, py_compile with the node's
// environment, pytest through the one Python runner's interpreter in the node's shell sandbox, the
// node's undo snapshot, and the progress record under the node's data folder.
struct PythonProjectRun {
  std::shared_ptr<RunContext> run;
  std::string core_request;
  std::vector<std::string> files;
  std::vector<nlohmann::json> todo;
  std::string model;
  uint16_t server_port = 0;          // the node's own port, for the undo snapshot
  std::filesystem::path skills_dir;  // the learned-skills folder; empty: no skill note
};
struct PythonRouteResult {
  OperatorResult result;
  std::vector<std::string> notes;  // the build's warnings, for the run's reply
};
// On the node the services table reaches.
boost::asio::awaitable<PythonRouteResult> generate_python_project_files(
    std::shared_ptr<OperatorServices> services, PythonProjectRun request);

}  // namespace sivo::operator_::builder::python_project
