// The doors a page writer of the node shares, over a writer's own ports interface: the run's own
// model call and write_file tool, the undo snapshot through the node's undo route as the run's
// account, and the run's panel. A writer whose ports ask for more adds those doors in a class
// of its own over this one.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "core/result.h"
#include "operator/builder/undo_snapshot.h"
#include "operator/run/operator_services.h"
#include "operator/run/run_context.h"
#include "operator/run/run_doors.h"

namespace sivo::operator_::builder {

// `Ports` is the writer's interface: built from the model's name, with call_model, snapshot,
// write and emit to override.
template <class Ports>
class RunWriterPorts : public Ports {
 public:
  RunWriterPorts(std::shared_ptr<OperatorServices> services, std::shared_ptr<RunContext> run,
                 std::string model, uint16_t server_port)
      : Ports(std::move(model)),
        services_(std::move(services)),
        run_(std::move(run)),
        undo_(node_undo_snapshot(services_->node, run_, server_port)) {}

  boost::asio::awaitable<Result<nlohmann::json>> call_model(nlohmann::json body) override {
    auto asking = call_run_model(services_->calls, run_, std::move(body));
    Result<nlohmann::json> reply = co_await std::move(asking);
    co_return reply;
  }
  boost::asio::awaitable<std::optional<std::string>> snapshot(std::string path) override {
    if (!undo_) co_return std::nullopt;
    auto taking = undo_({std::move(path)});
    std::optional<std::string> line = co_await std::move(taking);
    co_return line;
  }
  boost::asio::awaitable<std::string> write(std::string path, std::string content) override {
    auto writing = run_operator_tool(services_->calls, run_, "write_file",
                                     nlohmann::json{{"path", path}, {"content", content}});
    std::string result = co_await std::move(writing);
    co_return result;
  }
  void emit(nlohmann::json event) override { emit_operator_event(run_.get(), std::move(event)); }

 protected:
  std::shared_ptr<OperatorServices> services_;
  std::shared_ptr<RunContext> run_;
  UndoSnapshot undo_;
};

}  // namespace sivo::operator_::builder
