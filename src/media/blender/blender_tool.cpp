#include "media/blender/blender_tool.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "core/base64.h"
#include "core/confined_path.h"
#include "core/json.h"
#include "core/text.h"
#include "media/blender/blender_outputs.h"
#include "sivo_media_blender_embedded.h"

namespace sivo::media {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

namespace res = blender_resources;

constexpr std::string_view kReportBegin = "<<<SIVO_BLENDER_REPORT";
constexpr std::string_view kReportEnd = "SIVO_BLENDER_REPORT>>>";

json failed(std::string problem) { return json{{"status", "failed"}, {"problem", std::move(problem)}}; }

Status write_text(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  if (!out) return std::unexpected(Error{std::strerror(errno)});
  return {};
}

// An output path as asked: trimmed, relative to the workspace, and inside it. Nothing when the
// output is not wanted.
Result<std::optional<fs::path>> output_destination(const json& args, const char* key,
                                                   const fs::path& workspace) {
  const auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::optional<fs::path>();
  const std::string raw(text::trim(it->get_ref<const std::string&>()));
  if (raw.empty()) return std::optional<fs::path>();
  const fs::path asked(raw);
  const fs::path absolute = asked.is_absolute() ? asked : workspace / asked;
  std::error_code ec;
  const fs::path root = fs::canonical(workspace, ec);
  const fs::path resolved = ec ? fs::path() : fs::weakly_canonical(absolute, ec);
  if (ec || resolved.filename().empty() || !path_is_inside(root, resolved) || resolved == root)
    return std::unexpected(Error{raw + " is outside the workspace " + workspace.string() +
                                 ", the only place Blender may write, so Blender was not started."});
  return std::optional<fs::path>(resolved);
}

// The model's arguments read: the script and the three destinations.
struct RunRequest {
  std::string script;
  std::optional<fs::path> blend, export_path, render;
  bool keep_startup_scene = false;
  std::chrono::seconds limit{600};
};

Result<RunRequest> read_run_request(const json& args, const fs::path& workspace) {
  RunRequest request;
  if (const auto it = args.find("script"); it != args.end() && it->is_string()) request.script = *it;
  if (text::trim(request.script).empty())
    return std::unexpected(Error{"No script was given, so Blender was not started."});
  for (auto [key, slot] : {std::pair{"save_blend", &request.blend}, std::pair{"export", &request.export_path},
                           std::pair{"render", &request.render}}) {
    auto destination = output_destination(args, key, workspace);
    if (!destination) return std::unexpected(destination.error());
    *slot = *destination;
  }
  if (const auto it = args.find("keep_startup_scene"); it != args.end() && it->is_boolean())
    request.keep_startup_scene = it->get<bool>();
  request.limit = blender_time_limit(args);
  return request;
}

json staged_or_null(const std::vector<BlenderOutput>& outputs, const char* role) {
  for (const auto& o : outputs)
    if (o.role == role) return o.staged.string();
  return nullptr;
}

const std::vector<std::string> kBlenderFlags = {"--background", "--factory-startup", "-noaudio"};

}  // namespace

std::chrono::seconds blender_time_limit(const json& args) {
  const auto it = args.find("timeout_seconds");
  if (it == args.end() || !it->is_number_integer()) return 600s;
  if (it->is_number_unsigned())
    return std::chrono::seconds(std::clamp<uint64_t>(it->get<uint64_t>(), 10, 3600));
  return std::chrono::seconds(std::clamp<int64_t>(it->get<int64_t>(), 10, 3600));
}

std::string blender_job_id(std::chrono::system_clock::time_point now, int64_t pid, uint64_t counter) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  return fmt::format("{:013d}-{:06d}-{:04d}", ms, pid % 1000000, counter);
}

void prune_blender_jobs(const fs::path& jobs, size_t keep) {
  std::vector<fs::path> folders;
  std::error_code ec;
  for (fs::directory_iterator it(jobs, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_directory(ec) && !it->is_symlink(ec)) folders.push_back(it->path());
  std::sort(folders.begin(), folders.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().string() < b.filename().string();
  });
  for (size_t i = 0; folders.size() - i > keep; ++i) fs::remove_all(folders[i], ec);
}

std::string blender_build_script(const json& config, std::string_view model_script) {
  // The configuration reaches the script as base64 of its JSON, so no path or text in it can end
  // a Python string early.
  const std::string encoded = base64_encode(config.dump(-1, ' ', false, json::error_handler_t::replace));
  std::string script(res::blender_preamble_py());
  script += "SIVO_CONFIG = json.loads(base64.b64decode(\"" + encoded + "\").decode(\"utf-8\"))\n\n";
  script += res::blender_report_py();
  script +=
      "\nif not SIVO_CONFIG.get(\"keep_startup_scene\"):\n"
      "    bpy.ops.wm.read_factory_settings(use_empty=True)\n\n"
      "# ---- what Sivo asked for ----\n";
  script += model_script;
  if (!model_script.ends_with('\n')) script += '\n';
  script += "# ---- end ----\n\n";
  script += res::blender_actions_py();
  script += '\n';
  script += res::blender_tail_py();
  return script;
}

std::string blender_measure_script() {
  return std::string(res::blender_preamble_py()) + "\n" + std::string(res::blender_report_py()) +
         "\nsivo_emit_report()\n";
}

BlenderRunReading interpret_blender_run(const BlenderOutcome& outcome) {
  BlenderRunReading reading;
  const std::string tail = blender_output_tail(outcome);
  if (outcome.cancelled) {
    reading.failed = true;
    reading.message =
        "The run was cancelled, so Blender and everything it had started were stopped. Nothing was "
        "published. Last output:\n" +
        tail;
    return reading;
  }
  if (outcome.timed_out) {
    reading.failed = true;
    reading.message =
        "Blender was still running after the time allowed and was stopped. Last output:\n" + tail;
    return reading;
  }
  if (outcome.exit_code != 0) {
    reading.failed = true;
    reading.message =
        "Blender exited " +
        (outcome.exit_code ? std::to_string(*outcome.exit_code) : std::string("without a code")) + ":\n" +
        tail;
    return reading;
  }
  const std::string_view out = outcome.out;
  size_t at = 0;
  while ((at = out.find(kReportBegin, at)) != std::string_view::npos) {
    const size_t body = at + kReportBegin.size();
    const size_t end = out.find(kReportEnd, body);
    if (end == std::string_view::npos) break;
    if (auto parsed = parse_json(text::trim(out.substr(body, end - body))); parsed && parsed->is_object())
      reading.report = std::move(*parsed);
    at = end + kReportEnd.size();
  }
  if (!reading.report)
    reading.message =
        "Blender exited 0 but never reported the scene, so nothing about it is known. Last output:\n" +
        last_output_lines(outcome.out);
  return reading;
}

namespace {

json run_blender(const BlenderToolServices& services, const json& args, const fs::path& workspace,
                 const std::shared_ptr<CancelToken>& cancel) {
  const BlenderSandbox where{services.sandbox, workspace, services.account_id};
  const BlenderSetupServices setup{services.env, services.data_dir, where, services.as_root};
  const BlenderSetupStatus found = ensure_blender(setup, false);
  if (!found.blender_present) {
    json result = failed("Blender is not on this device, so nothing was run.");
    result["setup"] = blender_setup_json(found);
    return result;
  }
  auto with_blender = [&found](json result) {
    result["blender_version"] = *found.blender_version;
    result["blender_path"] = found.blender_path->string();
    return result;
  };
  auto request = read_run_request(args, workspace);
  if (!request) return failed(request.error().message);

  const fs::path jobs = workspace / ".sivo-blender" / "jobs";
  std::error_code ec;
  fs::create_directories(jobs, ec);
  if (ec) return with_blender(failed("Cannot use " + jobs.string() + ": " + ec.message()));
  prune_blender_jobs(jobs, 5);
  const uint64_t counter = services.run_counter != nullptr ? services.run_counter->fetch_add(1) : 0;
  const auto now = services.clock.system_now();
  std::string job_id = blender_job_id(now, ::getpid(), counter);
  fs::path job = jobs / job_id;
  // A folder of the same name (a node without a counter, in the same millisecond) is never reused.
  for (uint64_t extra = 1; !fs::create_directory(job, ec) && !ec; ++extra) {
    job_id = blender_job_id(now, ::getpid(), counter + extra);
    job = jobs / job_id;
  }
  for (const fs::path& folder : {job, job / "stage", job / "previous"}) {
    fs::create_directories(folder, ec);
    if (ec) return with_blender(failed("Cannot use " + folder.string() + ": " + ec.message()));
  }
  const auto outputs =
      requested_outputs(job / "stage", request->blend, request->export_path, request->render);
  const json config = {{"save_blend", staged_or_null(outputs, "blend")},
                       {"export", staged_or_null(outputs, "export")},
                       {"render", staged_or_null(outputs, "render")},
                       {"keep_startup_scene", request->keep_startup_scene}};
  const fs::path build = job / "sivo_blender_build.py";
  if (auto wrote = write_text(build, blender_build_script(config, request->script)); !wrote)
    return with_blender(failed("The Blender script could not be written to " + build.string() + ": " +
                               wrote.error().message));
  for (const auto& o : outputs) fs::create_directories(o.staged.parent_path(), ec);
  if (cancel && cancel->is_cancelled())
    return with_blender(failed(
        "The run was cancelled before Blender was started, so nothing was made and nothing was replaced."));

  std::vector<std::string> argv = kBlenderFlags;
  argv.insert(argv.end(), {"--python-exit-code", "42", "--python", build.string()});
  const auto ran = run_in_blender_sandbox(where, *found.blender_path, argv, request->limit, cancel);
  BlenderRunReading reading = interpret_blender_run(ran);
  if (reading.failed) return with_blender(failed(reading.message));
  const auto checks = output_checks(outputs);
  auto unverified = [&](std::string problem, const json& measured) {
    json result = with_blender({{"status", "unverified"}, {"problem", std::move(problem)}});
    result["measured"] = measured;
    result["files"] = output_checks_json(checks);
    return result;
  };
  if (!reading.report) return unverified(reading.message, nullptr);
  for (const auto& check : checks)
    if (!check.verified)
      return unverified("Blender finished but " + check.path.string() +
                            " is not a usable file: " + check.problem.value_or("unknown problem"),
                        *reading.report);

  json report = *reading.report;
  bool from_saved = false;
  for (const auto& o : outputs) {
    if (o.role != "blend") continue;
    const fs::path measure = job / "sivo_blender_measure.py";
    if (auto wrote = write_text(measure, blender_measure_script()); !wrote)
      return unverified(
          "The measuring script could not be written to " + measure.string() + ": " + wrote.error().message,
          report);
    std::vector<std::string> measure_argv = kBlenderFlags;
    measure_argv.insert(measure_argv.end(),
                        {o.staged.string(), "--python-exit-code", "42", "--python", measure.string()});
    const auto measured =
        interpret_blender_run(run_in_blender_sandbox(where, *found.blender_path, measure_argv, 300s, cancel));
    if (!measured.report)
      return unverified(o.staged.string() + " was written but could not be read back: " + measured.message,
                        report);
    report = *measured.report;
    from_saved = true;
  }
  auto published = publish_blender_outputs(job, job_id, outputs, services.clock.system_now());
  if (!published) return unverified(published.error().message, report);

  json result = with_blender({{"status", "built"}});
  result["measured"] = report;
  result["measured_from_saved_file"] = from_saved;
  result["files"] = output_checks_json(checks);
  result["published"] = {{"job", job_id},
                         {"manifest", published->manifest.string()},
                         {"files", publication_entries_json(published->entries)}};
  result["facts"] = scene_facts(report);
  const fs::path facts_path = job / "scene.json";
  if (write_text(facts_path, result["facts"].dump(2, ' ', false, json::error_handler_t::replace) + "\n"))
    result["facts_saved_to"] = facts_path.string();
  return result;
}

}  // namespace

json run_blender_tool(const BlenderToolServices& services, std::string_view tool, const json& args,
                      const fs::path& workspace, const std::shared_ptr<CancelToken>& cancel) {
  try {
    if (tool == "blender_setup") {
      const bool install =
          args.is_object() && args.value("install", json(false)).is_boolean() && args.value("install", false);
      const BlenderSetupServices setup{services.env, services.data_dir,
                                       BlenderSandbox{services.sandbox, workspace, services.account_id},
                                       services.as_root};
      return blender_setup_json(ensure_blender(setup, install));
    }
    if (tool == "blender_run")
      return run_blender(services, args.is_object() ? args : json::object(), workspace, cancel);
    return failed(std::string(tool) + " is not a Blender tool.");
  } catch (const std::exception& e) {
    return failed(std::string("The Blender tool failed: ") + e.what());
  }
}

}  // namespace sivo::media
