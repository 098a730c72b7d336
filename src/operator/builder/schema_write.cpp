#include "operator/builder/schema_write.h"

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/json.h"
#include "core/text.h"
#include "lanes/engine_body.h"
#include "operator/builder/shortcuts/marker_docs.h"
#include "operator/builder/guarded_write.h"
#include "operator/builder/run_writer_ports.h"
#include "operator/builder/undo_snapshot.h"
#include "operator/run/run_doors.h"
#include "operator/tools/edit_text.h"
#include "server/app_state.h"
#include "tools/tool_parse.h"

namespace sivo::operator_::builder {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kNoModel =
    "No Operator model is configured right now. Open Models: dashboard.html?tab=models or Agents: "
    "dashboard.html?tab=agents to choose a healthy model.";

std::string file_name_of(std::string_view target) {
  const size_t cut = target.rfind('/');
  return std::string(cut == std::string_view::npos ? target : target.substr(cut + 1));
}

std::string text_field(const json& args, const char* key) {
  if (!args.is_object()) return {};
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

WriteFileCall call_of(const json& args) {
  return WriteFileCall{.path = std::string(text::trim(text_field(args, "path"))),
                       .content = text_field(args, "content")};
}

}  // namespace

void SchemaWritePorts::emit(json) {}

json schema_write_body(std::string_view model, std::string_view request, std::string_view target,
                       const std::optional<std::string>& marker, int attempt, std::string_view last_failure) {
  if (marker) {
    const json schema = {{"type", "object"},
                         {"properties",
                          {{"name", {{"type", "string"}, {"enum", json::array({"write_file"})}}},
                           {"args",
                            {{"type", "object"},
                             {"properties",
                              {{"path", {{"type", "string"}, {"enum", json::array({target})}}},
                               {"content", {{"type", "string"}, {"enum", json::array({*marker})}}}}},
                             {"required", json::array({"path", "content"})},
                             {"additionalProperties", false}}}}},
                         {"required", json::array({"name", "args"})},
                         {"additionalProperties", false}};
    // The schema travels as the wire's response format, which the lane turns into its grammar.
    json body = lanes::engine_chat_body(
        {.model = std::string(model),
         .messages = json::array(
             {{{"role", "system"},
               {"content",
                "TOOL-CALL JSON MODE: return exactly one JSON object and no prose, markdown, thoughts, or "
                "tags."}},
              {{"role", "user"},
               {"content", fmt::format("Task: {}\n\nCall write_file with path exactly {} and content "
                                       "exactly {}.",
                                       request, target, *marker)}}}),
         .stream = false,
         .max_tokens = 160});
    body["think"] = false;
    body["response_format"] =
        json{{"type", "json_schema"}, {"json_schema", {{"name", "write_file"}, {"strict", true}, {"schema", schema}}}};
    body["options"] = json{{"temperature", 0.0}, {"num_predict", 160}};
    return body;
  }
  const std::string retry =
      last_failure.empty()
          ? std::string()
          : fmt::format(
                "\n\nPrevious attempt failed: {}\nCall write_file again with the exact path and content.",
                last_failure);
  json body = lanes::engine_chat_body(
      {.model = std::string(model),
       .messages = json::array(
           {{{"role", "system"},
             {"content",
              "You are Sivo Operator in a tiny tool-call fast path. Return exactly one write_file tool "
              "call. No prose. No markdown. No thoughts."}},
            {{"role", "user"},
             {"content", fmt::format("Task: {}\n\nTarget path: {}\nFile name: {}\n{}\nCall write_file now "
                                     "with path exactly Target path and content exactly the requested "
                                     "marker/text.",
                                     request, target, file_name_of(target), retry)}}}),
       .stream = false,
       .max_tokens = 512});
  body["think"] = false;
  body["tools"] =
       json::array({{{"type", "function"},
                     {"function",
                      {{"name", "write_file"},
                       {"description", "Write a UTF-8 text file."},
                       {"parameters",
                        {{"type", "object"},
                         {"properties", {{"path", {{"type", "string"}}}, {"content", {{"type", "string"}}}}},
                         {"required", json::array({"path", "content"})},
                         {"additionalProperties", false}}}}}}});
  body["tool_choice"] = json{{"type", "tool"}, {"name", "write_file"}};
  body["parallel_tool_calls"] = false;
  body["options"] = json{{"temperature", attempt <= 1 ? 0.0 : 0.2}, {"num_predict", 512}};
  return body;
}

std::optional<WriteFileCall> reply_write_file_call(const json& reply) {
  const json::json_pointer content_at("/message/content");
  const std::string content = reply.contains(content_at) && reply.at(content_at).is_string()
                                  ? reply.at(content_at).get<std::string>()
                                  : "";
  // A JSON-mode reply is one object {"name", "args"}: read through the one parse entry.
  if (auto parsed = parse_json(text::trim(content)); parsed && parsed->is_object()) {
    if (text_field(*parsed, "name") == "write_file" && parsed->contains("args"))
      return call_of((*parsed)["args"]);
  }
  for (const tools::ParsedToolCall& call : tools::parse_tool_calls(content))
    if (call.name == "write_file") return call_of(call.args);
  // A native tool call comes back beside the text, its arguments a JSON text.
  const json::json_pointer calls_at("/message/tool_calls");
  if (reply.contains(calls_at) && reply.at(calls_at).is_array()) {
    for (const json& call : reply.at(calls_at)) {
      const json::json_pointer name_at("/function/name");
      if (!call.is_object() || !call.contains(name_at) || call.at(name_at) != "write_file") continue;
      const json& raw = call["function"].value("arguments", json());
      if (raw.is_object()) return call_of(raw);
      if (raw.is_string())
        if (auto args = parse_json(raw.get<std::string>())) return call_of(*args);
      return WriteFileCall{};
    }
  }
  return std::nullopt;
}

boost::asio::awaitable<SchemaWriteOutcome> write_file_via_tool_schema(SchemaWritePorts& ports,
                                                                      std::string request, std::string target,
                                                                      std::vector<std::string>& written) {
  auto failed = [](std::string text) { return SchemaWriteOutcome{.ok = false, .text = std::move(text)}; };
  if (text::trim(ports.model).empty()) co_return failed(std::string(kNoModel));
  const std::string name = file_name_of(target);
  const std::optional<std::string> marker = shortcuts::extract_marker_value(request);
  std::string last_failure;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    Result<json> reply = co_await ports.call_model(
        schema_write_body(ports.model, request, target, marker, attempt, last_failure));
    if (!reply) co_return failed("single-file tool-schema model call failed: " + reply.error().message);
    const std::optional<WriteFileCall> call = reply_write_file_call(*reply);
    if (!call) {
      last_failure = "model did not return a write_file tool call";
      continue;
    }
    if (call->path != target) {
      last_failure = fmt::format("write_file path was {}, expected {}", call->path, target);
      continue;
    }
    if (call->content.empty()) {
      last_failure = "write_file content was empty";
      continue;
    }
    if (marker && call->content != *marker) {
      last_failure = fmt::format("write_file content was {}, expected marker {}", call->content, *marker);
      continue;
    }
    const auto announce = [&] {
      ports.emit({{"type", "tool_call"},
                  {"tool", "write_file"},
                  {"description", "Write the exact requested text file via schema-constrained tool call."},
                  {"args", {{"path", target}, {"bytes", call->content.size()}}}});
    };
    auto writing = guarded_file_write(ports, target, call->content, announce);
    const GuardedWrite wrote = co_await std::move(writing);
    if (wrote.end == GuardedWriteEnd::refused) {
      last_failure = wrote.text;
      continue;
    }
    if (wrote.end == GuardedWriteEnd::failed) co_return failed(wrote.text);
    if (wrote.end == GuardedWriteEnd::written) {
      ports.emit(
          {{"type", "tool_result"},
           {"tool", "write_file"},
           {"result",
            {{"output", fmt::format("Wrote and verified {} bytes to {}.", call->content.size(), target)}}}});
      if (std::ranges::find(written, target) == written.end()) written.push_back(target);
      co_return SchemaWriteOutcome{
          .ok = true,
          .text = fmt::format("Created {} via schema-constrained write_file ({} bytes).", name,
                              call->content.size())};
    }
    ports.emit({{"type", "tool_result"},
                {"tool", "write_file"},
                {"result", {{"error", fmt::format("Verification failed for {}.", target)}}}});
    last_failure = wrote.text;
  }
  co_return failed(last_failure.empty()
                       ? std::string("single-file tool-schema path did not produce a usable write_file call")
                       : last_failure);
}

// The node behind the writer: the run's own model and tool doors, the snapshot through the node's
// undo route as the run's account.
using NodeSchemaWritePorts = RunWriterPorts<SchemaWritePorts>;

boost::asio::awaitable<SchemaWriteDone> write_single_file_with_schema_tool(
    std::shared_ptr<OperatorServices> services, SchemaWriteRequest request) {
  SchemaWriteDone done;
  if (!request.run) {
    done.outcome = {.ok = false, .text = "the schema-constrained write needs a run"};
    co_return done;
  }
  NodeSchemaWritePorts ports(std::move(services), request.run, request.model, request.server_port);
  done.outcome = co_await write_file_via_tool_schema(ports, request.task, request.target, done.written);
  co_return done;
}

}  // namespace sivo::operator_::builder
