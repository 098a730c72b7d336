// One Python file written straight from the request and proven before it counts: it must compile,
// then pass the benchmark tests that sit beside it, or, when there are none and the request asks
// to see it run, run without error. Each failed check is the reason the next of three attempts is
// given. Model-written code runs only in the node's shell sandbox: no network, only the file's
// folder writable.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "operator/run/run_context.h"

namespace sivo::operator_ {
struct OperatorServices;
}

namespace sivo::operator_::builder::python_project {

// The file's text from the model's reply: a write_file call's "content" (the one for the target
// first), a bare JSON object's "content", else the reply; tool-call tags and a surrounding code
// fence taken off.
std::string python_file_candidate(std::string_view reply, const nlohmann::json& reply_object,
                                  const std::string& target);

// The source holds some statement that does something: outside comments, a definition, import,
// assignment, call or statement keyword, where a bare name or literal ("ok", "{}") does nothing.
bool python_source_does_something(std::string_view source);

// The request asks to see the program run ("run it", "show the output", ...).
bool asks_to_run(std::string_view request);

nlohmann::json python_file_body(const std::string& model, std::string_view request, const std::string& target,
                                int attempt, std::string_view last_failure);

struct ScriptRun {
  bool passed = false;
  std::string output;
};

// What the writer does through: ask the model, compile the file (the py_compile report), the
// undo snapshot (a warning line, none when saved), the benchmark tests beside the file ((passed,
// report); none when it has none) and one run of the file; the run's events.
class PythonFilePorts {
 public:
  virtual ~PythonFilePorts() = default;
  virtual boost::asio::awaitable<Result<nlohmann::json>> ask(nlohmann::json body) = 0;
  virtual boost::asio::awaitable<std::string> compile(std::filesystem::path file) = 0;
  virtual boost::asio::awaitable<std::optional<std::string>> snapshot(std::string path) = 0;
  virtual boost::asio::awaitable<std::optional<std::pair<bool, std::string>>> benchmark_tests(
      std::filesystem::path file) = 0;
  virtual boost::asio::awaitable<ScriptRun> run(std::filesystem::path file) = 0;
  RunEventSender* events = nullptr;
};

struct PythonFileOutcome {
  bool ok = false;
  std::string text;  // the report on success, else the failure
  std::vector<std::string> changed;
};

boost::asio::awaitable<PythonFileOutcome> synthesize_python_file(PythonFilePorts& ports, std::string request,
                                                                 std::string target, std::string model);

struct PythonFileRun {
  std::shared_ptr<RunContext> run;
  std::string core_request;
  std::string target;
  std::string model;
  uint16_t server_port = 0;
  bool benchmark_run = false;  // the request is a coding benchmark: any Python file may have tests beside it
};

// The node's writer for a run: the run's model, py_compile with the node's environment, the
// benchmark tests and the run of the file in the node's shell sandbox, the node's undo snapshot;
// the node is the one the services table reaches.
boost::asio::awaitable<PythonFileOutcome> write_python_file_directly(
    std::shared_ptr<OperatorServices> services, PythonFileRun request);

}  // namespace sivo::operator_::builder::python_project
