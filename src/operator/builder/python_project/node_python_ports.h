// The node behind the Python writers' shared doors (the file writer's and the project build's):
// the run's model, py_compile of a written file and the node's undo snapshot.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/result.h"
#include "operator/builder/python_project/sandboxed_python.h"
#include "operator/builder/undo_snapshot.h"
#include "operator/run/operator_services.h"
#include "operator/run/run_context.h"
#include "operator/run/run_doors.h"

namespace sivo::operator_::builder::python_project {

// The node behind a Python writer's common doors: the run's model through the run's door,
// py_compile on the blocking pool with the node's environment, and the node's undo snapshot. A
// writer's ports add what they run (the file, its tests, pytest over a folder).
template <class Ports>
class NodePythonPorts : public Ports {
 public:
  NodePythonPorts(std::shared_ptr<OperatorServices> services, std::shared_ptr<RunContext> run,
                  uint16_t server_port)
      : services_(std::move(services)),
        run_(std::move(run)),
        undo_(node_undo_snapshot(services_->node, run_, server_port)) {
    this->events = run_ ? run_->events.get() : nullptr;
  }

  boost::asio::awaitable<Result<nlohmann::json>> ask(nlohmann::json body) override {
    auto asking = call_run_model(services_->calls, run_, std::move(body));
    Result<nlohmann::json> reply = co_await std::move(asking);
    co_return reply;
  }

  // Every file a writer checks is one it wrote or keeps: the run's written files list it.
  boost::asio::awaitable<std::string> compile(std::filesystem::path file) override {
    auto compiling = compile_written_python(*services_, run_, std::move(file));
    std::string report = co_await std::move(compiling);
    co_return report;
  }

  boost::asio::awaitable<std::optional<std::string>> snapshot(std::string path) override {
    if (!undo_) co_return std::nullopt;
    auto taking = undo_({std::move(path)});
    std::optional<std::string> line = co_await std::move(taking);
    co_return line;
  }

 protected:
  std::shared_ptr<OperatorServices> services_;
  std::shared_ptr<RunContext> run_;
  UndoSnapshot undo_;
};

}  // namespace sivo::operator_::builder::python_project
