// One small text file whose exact contents the request dictates (a notes file holding a given
// marker value, say), written from a single write_file call the model is held to by a schema and
// proven by reading the file back. With a marker in the request the reply is held to a JSON schema
// that admits only the target path and the marker; otherwise the model is offered the one
// write_file tool. At most three model calls. An existing file is never shrunk past the edit
// guard or broken where it parsed, and never overwritten without its undo snapshot.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "operator/run/run_context.h"

namespace sivo::operator_ {
struct OperatorServices;
}

namespace sivo::operator_::builder {

// The model request of one attempt (1 to 3): the JSON-schema form when there is a marker (the
// same on every attempt), else the one-tool form with the last failure to correct.
nlohmann::json schema_write_body(std::string_view model, std::string_view request, std::string_view target,
                                 const std::optional<std::string>& marker, int attempt,
                                 std::string_view last_failure);

// The first write_file call of a reply ({"message": ...}): from its content (a bare JSON object
// with "name" and "args", or any tool-call form), else from the message's native tool calls.
struct WriteFileCall {
  std::string path;     // trimmed
  std::string content;  // as given
};
std::optional<WriteFileCall> reply_write_file_call(const nlohmann::json& reply);

// What the writer works through: the run's model call, the undo snapshot of one path (a line;
// none when nothing was said), the write itself (the write road's result text) and the panel.
class SchemaWritePorts {
 public:
  explicit SchemaWritePorts(std::string model_name) : model(std::move(model_name)) {}
  virtual ~SchemaWritePorts() = default;
  virtual boost::asio::awaitable<Result<nlohmann::json>> call_model(nlohmann::json body) = 0;
  virtual boost::asio::awaitable<std::optional<std::string>> snapshot(std::string path) = 0;
  virtual boost::asio::awaitable<std::string> write(std::string path, std::string content) = 0;
  virtual void emit(nlohmann::json event);
  std::string model;
};

struct SchemaWriteOutcome {
  bool ok = false;
  std::string text;  // the success text, else the failure
};

// Writes the target (absolute) as the request dictates; the path is added to `written` once
// verified.
boost::asio::awaitable<SchemaWriteOutcome> write_file_via_tool_schema(SchemaWritePorts& ports,
                                                                      std::string request, std::string target,
                                                                      std::vector<std::string>& written);

// The node's writer: the run's model call, its undo snapshot through the node's own port and the
// run's write_file tool.
struct SchemaWriteRequest {
  std::shared_ptr<RunContext> run;
  std::string task;
  std::string target;
  std::string model;
  uint16_t server_port = 0;
};
struct SchemaWriteDone {
  SchemaWriteOutcome outcome;
  std::vector<std::string> written;
};
// On the node the services table reaches (its model and tool doors and undo snapshot).
boost::asio::awaitable<SchemaWriteDone> write_single_file_with_schema_tool(
    std::shared_ptr<OperatorServices> services, SchemaWriteRequest request);

}  // namespace sivo::operator_::builder
