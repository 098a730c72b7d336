#include "operator/tools/studio_drive_tool.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "core/json.h"
#include "core/text.h"
#include "operator/run/outcome_memory.h"
#include "operator/verify/browser_probe.h"
#include "providers/msg_sanitize.h"
#include "screens/tool_output_caps.h"
#include "sivo_operator_tools_embedded.h"

namespace sivo::operator_ {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The studio apps: the canonical name first among the aliases, the page at the root of the node's
// server, the page's agent function and ready event, and the export formats the app saves.
struct AppRow {
  std::array<std::string_view, 5> aliases;
  std::string_view page;
  std::string_view command_global;
  std::string_view ready_event;
  std::array<std::string_view, 4> formats;
};

constexpr std::array<AppRow, 10> kApps = {{
    {{"browser", "browser-studio", "browser_studio", "web-browser", "web_browser"},
     "browser-studio.html",
     "__sivoBrowserCommand",
     "sivo-browser-ready",
     {"json", "project"}},
    {{"world-lab", "world_lab", "worldlab"},
     "world-lab.html",
     "__sivoWorldLabCommand",
     "sivo-world-lab-ready",
     {"gltf", "stl"}},
    {{"3d-studio", "3d_studio", "three-d-studio", "three_d_studio"},
     "3d-studio.html",
     "__sivo3DStudioCommand",
     "sivo-3d-studio-ready",
     {"glb", "gltf", "stl"}},
    {{"image-studio", "image_studio"},
     "image-studio.html",
     "__sivoImageStudioCommand",
     "sivo-image-studio-ready",
     {"png"}},
    {{"video-studio", "video_studio"},
     "video-studio.html",
     "__sivoVideoStudioCommand",
     "sivo-video-studio-ready",
     {"json", "project", "otio", "edl"}},
    {{"code-studio", "code_studio", "codestudio"},
     "code-studio.html",
     "__sivoCodeStudioCommand",
     "sivo-code-studio-ready",
     {"json", "project"}},
    {{"files", "file-manager", "file_manager", "filesystem"},
     "filesystem.html",
     "__sivoFilesCommand",
     "sivo-files-ready",
     {"json", "project"}},
    {{"notes", "visual-notes", "visual_notes", "notes-board", "notes_board"},
     "notes.html",
     "__sivoNotesCommand",
     "sivo-notes-ready",
     {"json", "project"}},
    {{"build-center", "build_center", "buildcenter", "native-build", "native_build"},
     "build-center.html",
     "__sivoBuildCenterCommand",
     "sivo-build-center-ready",
     {"json", "project", "pwa"}},
    {{"settings", "workspace-settings", "workspace_settings", "preferences"},
     "workspace-settings.html",
     "__sivoWorkspaceSettingsCommand",
     "sivo-workspace-settings-ready",
     {"json", "project"}},
}};

std::string text_member(const json& args, const char* key) {
  const auto it = args.is_object() ? args.find(key) : args.end();
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Below the workspace, else below the working folder (never the file-system root), else the
// temporary folder.
fs::path artifact_folder(const std::optional<fs::path>& workspace) {
  if (workspace) return *workspace / ".sivora" / "studio-artifacts";
  std::error_code ec;
  const fs::path here = fs::current_path(ec);
  if (!ec && !here.empty() && here != here.root_path()) return here / ".sivora" / "studio-artifacts";
  return fs::temp_directory_path(ec) / "sivo-studio-artifacts";
}

StudioDriveResult refusal(std::string text) { return {std::move(text), {}}; }

}  // namespace

std::optional<StudioApp> resolve_studio_app(std::string_view app) {
  const std::string wanted = text::ascii_lower(text::trim(app));
  if (wanted.empty()) return std::nullopt;
  for (const AppRow& row : kApps) {
    if (std::ranges::find(row.aliases, wanted) == row.aliases.end()) continue;
    StudioApp found{row.aliases[0], row.page, row.command_global, row.ready_event, {}};
    for (std::string_view f : row.formats)
      if (!f.empty()) found.export_formats.push_back(f);
    return found;
  }
  return std::nullopt;
}

std::string_view studio_export_action(std::string_view format) {
  const std::string f = text::ascii_lower(text::trim(format));
  if (f == "glb" || f == "gltf") return "exportGLTF";
  if (f == "stl") return "exportSTL";
  if (f == "png") return "getImage";
  if (f == "json" || f == "project") return "export";
  if (f == "pwa") return "exportPWA";
  if (f == "otio") return "exportOTIO";
  if (f == "edl") return "exportEDL";
  return "";
}

StudioDriveResult run_drive_studio_app_tool(const StudioDriveServices& s, const json& args) {
  const auto app = resolve_studio_app(text_member(args, "app"));
  if (!app)
    return refusal(
        "Error: app must be one of browser, world-lab, 3d-studio, image-studio, video-studio, code-studio, "
        "files, "
        "notes, build-center, or settings");
  const json commands = args.is_object() && args.contains("commands") ? args["commands"] : json();
  if (!commands.is_array()) return refusal("Error: commands must be an array of command objects");
  if (!std::ranges::all_of(commands, [](const json& c) { return c.is_object(); }))
    return refusal("Error: every commands[] item must be an object");
  const std::string exported = text_member(args, "export");
  const std::string format = text::ascii_lower(text::trim(exported));
  if (!format.empty() && std::ranges::find(app->export_formats, format) == app->export_formats.end())
    return refusal(fmt::format(
        "Error: export format '{}' is not supported by {} (world/3D: glb|gltf|stl; image: png; video: "
        "json|otio|edl; browser/code/files/notes/settings: json; build-center: json|pwa)",
        exported, app->name));
  const bool screenshot = (args.contains("screenshot") && args["screenshot"] == true) ||
                          (app->name == "image-studio" && !args.contains("export"));

  // Without a browser runner nothing can be driven: no folder is made for it.
  if (s.probes == nullptr)
    return refusal("Error: could not run Playwright studio driver: no browser probe runner");
  const fs::path folder = artifact_folder(s.workspace);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec)
    return refusal(
        fmt::format("Error: could not create studio artifact dir {}: {}", folder.string(), ec.message()));

  const json payload = {{"app", app->name},
                        {"url", fmt::format("http://127.0.0.1:{}/{}", s.port, app->page)},
                        {"command_global", app->command_global},
                        {"ready_event", app->ready_event},
                        {"commands", commands},
                        {"screenshot", screenshot},
                        {"export", exported},
                        {"export_action", studio_export_action(exported)},
                        {"artifact_dir", folder.string()}};
  Result<ProcessOutcome> outcome =
      s.probes->run({.script_name = "sivo_drive_studio_app.mjs",
                     .script_text = operator_tools_resources::studio_driver_mjs(),
                     .args = {dump_json(payload)},
                     .time_limit = s.limit,
                     .cancel = s.cancel});
  if (!outcome) return refusal("Error: could not run Playwright studio driver: " + outcome.error().message);
  if (outcome->cancelled) return refusal("Error: drive_studio_app was cancelled: the run was stopped");
  if (outcome->timed_out)
    return refusal(fmt::format("Error: drive_studio_app timed out after {}s while loading {}",
                               s.limit.count(), app->name));

  // Only the last line is the report: a driver may print other lines before it.
  const std::string_view out = text::trim(outcome->out);
  const size_t cut = out.rfind('\n');
  Result<json> parsed = parse_json(cut == std::string_view::npos ? out : out.substr(cut + 1));
  json report = parsed ? std::move(*parsed)
                       : json{{"ok", false},
                              {"error", "studio driver returned non-JSON output; status=" +
                                            std::string(outcome->exit_code == 0 ? "success" : "failed") +
                                            "; stderr=" + collapse_whitespace_truncated(outcome->err, 240)}};
  StudioDriveResult result;
  if (report.is_object()) {
    if (const auto paths = report.find("artifact_paths"); paths != report.end() && paths->is_array())
      for (const json& p : *paths)
        if (p.is_string()) result.artifact_paths.push_back(p.get<std::string>());
    report.erase("raw");
  }
  const std::string text = report.dump(2, ' ', false, json::error_handler_t::replace);
  const bool machine = args.contains("_machine_result") && args["_machine_result"] == true;
  result.message = machine ? text : screens::truncate_tool_output(text, false);
  return result;
}

std::string run_build_loop_studio_tool(const StudioDriveServices& s, const json& args, const fs::path& entry_file,
                                       std::vector<std::string>* written) {
  const std::string app = text_member(args, "app");
  if (text::trim(app).empty())
    return "ERROR: app is required for drive_studio_app (3d-studio, world-lab, image-studio, or video-studio).";
  if (!args.contains("commands") || !args["commands"].is_array())
    return "ERROR: commands must be an array of command objects for drive_studio_app.";
  StudioDriveServices here = s;
  here.workspace.reset();
  const StudioDriveResult driven = run_drive_studio_app_tool(here, args);
  if (driven.artifact_paths.empty())
    return "ERROR: drive_studio_app produced no artifact file. End the commands with an export (exportSTL or "
           "exportGLTF, download:false) so a model file is written. Studio driver output:\n" +
           providers::truncate_feedback_middle(driven.message, 1200);

  const fs::path build_dir = entry_file.has_parent_path() ? entry_file.parent_path() : fs::path(".");
  const fs::path models = build_dir / "models";
  std::error_code ec;
  fs::create_directories(models, ec);
  if (ec) return "ERROR: could not create models dir for studio artifacts: " + ec.message();
  std::vector<std::string> moved;
  for (const std::string& saved : driven.artifact_paths) {
    const fs::path from(saved);
    if (!fs::is_regular_file(from, ec)) continue;
    const std::string name = from.has_filename() ? from.filename().string() : std::string("studio-model.bin");
    const fs::path to = models / name;
    fs::rename(from, to, ec);
    if (ec) {
      // Across file systems a rename fails: copy, then remove the source.
      std::error_code copy_ec;
      fs::copy_file(from, to, fs::copy_options::overwrite_existing, copy_ec);
      if (copy_ec)
        return fmt::format("ERROR: could not relocate studio artifact {} into the build folder: {}", name,
                           copy_ec.message());
      fs::remove(from, ec);
    }
    if (written) written->push_back(to.string());
    moved.push_back("models/" + name);
  }
  if (moved.empty())
    return "ERROR: drive_studio_app finished but no artifact file could be relocated into the build folder. "
           "Studio driver output:\n" +
           providers::truncate_feedback_middle(driven.message, 1200);
  std::string out = fmt::format(
      "OK: drove {} and relocated {} studio artifact(s) into the build folder.\nrelative_path(s):\n", app,
      moved.size());
  for (const std::string& m : moved) out += "  " + m + "\n";
  out += fmt::format(
      "Reference these exact relative paths from {} (e.g. a Three.js GLTFLoader/STLLoader load, or an <a "
      "download> link). run_and_verify fails if a referenced path is missing.\n\nStudio driver output:\n{}",
      entry_file.string(), providers::truncate_feedback_middle(driven.message, 900));
  return out;
}

}  // namespace sivo::operator_
