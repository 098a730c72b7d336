#include "operator/tools/create_3d_asset_tool.h"

#include <fmt/format.h>
#include <unistd.h>

#include <fstream>
#include <variant>

#include "core/json.h"
#include "core/python_runner.h"
#include "core/text.h"
#include "sivo_operator_tools_embedded.h"

namespace sivo::operator_ {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kMarker = "SIVO_CREATE_3D_RESULT=";

bool has_pipeline(const fs::path& root) {
  std::error_code ec;
  return fs::is_regular_file(root / "server" / "mcp_server.py", ec);
}

// The first marked line of the output, parsed as an object.
std::optional<json> marked_result(std::string_view out) {
  for (std::string_view line : text::split_lines(out)) {
    if (!line.starts_with(kMarker)) continue;
    Result<json> parsed = parse_json(line.substr(kMarker.size()));
    if (parsed && parsed->is_object()) return std::move(*parsed);
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> find_asset_pipeline_root(const Env& env) {
  if (auto named = env.get("SIVO_SOURCE_ROOT"); named && !text::trim(*named).empty() && has_pipeline(*named))
    return fs::path(*named);
  std::error_code ec;
  const fs::path here = fs::current_path(ec);
  if (!ec && has_pipeline(here)) return here;
  return std::nullopt;
}

Create3dAssetResult run_create_3d_asset_tool(const Create3dAssetServices& s, const json& args) {
  const Env& env = s.env ? *s.env : ProcessEnv::instance();
  const std::optional<fs::path> root = find_asset_pipeline_root(env);
  if (!root) return {std::string(kCreate3dAssetUnavailable), {}};

  std::string payload_text;
  try {
    payload_text = (args.is_object() ? args : json::object()).dump();
  } catch (const std::exception& e) {
    return {fmt::format("Error: could not serialize create_3d_asset arguments: {}", e.what()), {}};
  }
  const SystemClock system;
  const int64_t millis = unix_millis((s.clock ? *s.clock : static_cast<const Clock&>(system)).system_now());
  const fs::path payload = s.payload_dir / fmt::format("sivo-create-3d-asset-{}-{}.json", ::getpid(), millis);
  {
    std::ofstream out(payload, std::ios::binary | std::ios::trunc);
    out << payload_text;
    out.close();
    if (!out) return {"Error: could not stage create_3d_asset arguments: could not write " + payload.string(), {}};
  }

  PythonRunOptions options;
  options.working_dir = *root;
  options.time_limit = std::chrono::duration_cast<std::chrono::milliseconds>(s.limit);
  options.cancel = s.cancel;
  options.extra_env["SIVO_INTERNAL_API_BASE"] = fmt::format("http://127.0.0.1:{}", s.port);
  std::error_code ec;
  if (fs::is_regular_file(*root / "venv" / "bin" / "python3", ec)) options.interpreter = *root / "venv" / "bin" / "python3";
  const PythonRunOutcome outcome = run_python_process(
      {"-c", std::string(operator_tools_resources::create_3d_asset_driver_py()), root->string(), payload.string()},
      options, env);
  fs::remove(payload, ec);

  if (const auto* error = std::get_if<PythonRunError>(&outcome)) {
    if (std::holds_alternative<PythonTimedOut>(*error))
      return {"Error: create_3d_asset timed out after 60 minutes; inspect the local 3D GPU lane and project receipt "
              "before retrying.",
              {}};
    return {"Error: could not launch the local create_3d_asset pipeline: " + std::get<std::string>(*error), {}};
  }
  const PythonRunOutput& ran = std::get<PythonRunOutput>(outcome);
  const std::optional<json> result = marked_result(ran.stdout_text);
  if (!result)
    return {fmt::format("Error: create_3d_asset returned no structured result (exit {}). {}",
                        ran.exit_code ? std::to_string(*ran.exit_code) : std::string("signal"),
                        text::utf8_prefix_chars(ran.stderr_text, 1600)),
            {}};
  Create3dAssetResult answer;
  if (const auto paths = result->find("artifact_paths"); paths != result->end() && paths->is_array())
    for (const json& p : *paths)
      if (p.is_string() && fs::exists(p.get<std::string>(), ec)) answer.artifact_paths.push_back(p.get<std::string>());
  const std::string pretty = result->dump(2, ' ', false, json::error_handler_t::replace);
  const bool ok = ran.success && result->value("ok", json()) == json(true);
  answer.message = ok ? pretty : "Error: create_3d_asset failed. " + pretty;
  return answer;
}

}  // namespace sivo::operator_
