#include "operator/tools/folder_tool_calls.h"

#include <map>
#include <optional>
#include <string>

#include "core/env_table.h"
#include "core/private_temp.h"
#include "core/text.h"
#include "core/user_folders.h"
#include "desktop/picture_output.h"
#include "operator/text/tool_call_paths.h"
#include "operator/tools/artifact_paths.h"
#include "operator/tools/browser_inspect.h"
#include "operator/tools/browser_screenshot_tool.h"
#include "operator/tools/create_3d_asset_tool.h"
#include "operator/tools/file_tool_paths.h"
#include "operator/tools/model_import_tool.h"
#include "operator/tools/studio_drive_tool.h"
#include "operator/tools/tool_executor.h"
#include "operator/tools/understand_tool.h"
#include "server/auth/audit_log.h"
#include "tools/tool_arguments.h"
#include "tools/tool_registry.h"

namespace sivo::operator_ {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The previews of a screened page, photographed headless into the uploads folder.
BrowserScreenshotDeps page_preview_deps(ToolExecutorServices& s) {
  BrowserScreenshotDeps shots;
  shots.screen = std::make_shared<PolicyScreen>(s.outbound.value_or(OutboundPolicy{}));
  shots.capture = [&s](const std::string& url, const std::string& pin, const fs::path& target, uint32_t width,
                       uint32_t height) {
    return desktop::capture_web_page(*s.desktop, url, pin, target, width, height);
  };
  shots.uploads = uploads_dir(media_folder_roots(s.env));
  shots.clock = &s.clock;
  return shots;
}

std::string run_browser_screenshot_call(const FolderCall& c) {
  if (c.s.desktop == nullptr) return "[" + c.call.name + "] Error: this node has no page capture.";
  // The page is photographed through the one outbound screen, its name bound to the address
  // the screen checked.
  const BrowserScreenshotDeps shots = page_preview_deps(c.s);
  remember_visited_url(&c.run, call_text_arg(c.call.args, "url"));
  return run_browser_screenshot_tool(shots, c.call.args);
}

std::string run_browser_inspect_call(const FolderCall& c) {
  ToolExecutorServices& s = c.s;
  const FileToolScope& scope = c.scope;
  const fs::path& root = c.root;
  // A web address through the one fetcher's screen; a local page only inside the working folder.
  BrowserInspectServices inspect;
  if (s.outbound)
    inspect.screen = std::make_shared<PolicyScreen>(*s.outbound);
  inspect.resolve_path = [&scope, &root](std::string_view path) -> Result<std::filesystem::path> {
    Result<std::filesystem::path> resolved = resolve_file_tool_path(scope, path);
    if (resolved && !path_within_folder(root, *resolved))
      return fail(resolved->string() + " is outside the working folder");
    return resolved;
  };
  inspect.probes = s.node->browser_probes();
  inspect.cancel = c.run.cancel_token();
  std::string target = call_text_arg(c.call.args, "url");
  if (text::trim(target).empty()) target = call_text_arg(c.call.args, "target");
  // The run's hand-over points the person at the last page its tools opened.
  remember_visited_url(&c.run, target);
  return run_browser_inspect_tool(inspect, target);
}

std::string run_understand_codebase_call(const FolderCall& c) {
  return run_understand_codebase(c.call.args, c.scope, c.s.env, c.s.repo_index);
}

// The files a studio drive saved that are there join the run's written files.
void note_studio_artifacts(RunContext& run, const std::vector<std::string>& artifact_paths) {
  for (const std::string& saved : artifact_paths) {
    std::error_code ec;
    if (fs::is_regular_file(saved, ec)) run.written_files.add(saved);
  }
}

std::string run_drive_studio_app_call(const FolderCall& c) {
  // The studio pages are the node's own; the artifacts go below the run's working folder.
  const StudioDriveServices drive{.probes = c.s.node->browser_probes(),
                                  .port = c.s.server_port,
                                  .workspace = c.root,
                                  .cancel = c.run.cancel_token()};
  StudioDriveResult driven = run_drive_studio_app_tool(drive, c.call.args);
  note_studio_artifacts(c.run, driven.artifact_paths);
  return driven.message;
}

std::string run_create_3d_asset_call(const FolderCall& c) {
  // The argument file in the node's private temporary folder, never the shared one.
  const auto temp_root = ensure_private_temp_root(c.s.data_dir);
  if (!temp_root) return "Error: could not stage create_3d_asset arguments: " + temp_root.error().message;
  Create3dAssetResult made = run_create_3d_asset_tool({.env = &c.s.env,
                                                       .clock = &c.s.clock,
                                                       .port = c.s.server_port,
                                                       .payload_dir = *temp_root,
                                                       .cancel = c.run.cancel_token()},
                                                      c.call.args);
  for (const std::string& p : made.artifact_paths) c.run.written_files.add(p);
  return made.message;
}

std::string run_fetch_and_import_model_call(const FolderCall& c) {
  ToolExecutorServices& s = c.s;
  // Staged in the node's open uploads folder, which the studio pages load from.
  const ModelImportServices import{.http = s.http,
                                   .outbound = s.outbound ? &*s.outbound : nullptr,
                                   .uploads = uploads_dir(media_folder_roots(s.env)),
                                   .clock = &s.clock,
                                   .drive = {.probes = s.node->browser_probes(),
                                             .port = s.server_port,
                                             .workspace = c.root,
                                             .cancel = c.run.cancel_token()}};
  StudioDriveResult imported = run_fetch_and_import_model(import, c.call.args);
  note_studio_artifacts(c.run, imported.artifact_paths);
  return imported.message;
}

using FolderToolHandler = std::string (*)(const FolderCall&);

// The named tools that work in the run's folder, by name.
const std::map<std::string, FolderToolHandler, std::less<>>& folder_tool_handlers() {
  static const std::map<std::string, FolderToolHandler, std::less<>> handlers = {
      {"browser_screenshot", &run_browser_screenshot_call},
      {"browser_inspect", &run_browser_inspect_call},
      {"understand_codebase", &run_understand_codebase_call},
      {"drive_studio_app", &run_drive_studio_app_call},
      {"create_3d_asset", &run_create_3d_asset_call},
      {"fetch_and_import_model", &run_fetch_and_import_model_call},
  };
  return handlers;
}

}  // namespace

std::optional<std::string> run_named_folder_tool(const FolderCall& call) {
  const auto& handlers = folder_tool_handlers();
  const auto handler = handlers.find(call.call.name);
  if (handler == handlers.end()) return std::nullopt;
  return handler->second(call);
}

}  // namespace sivo::operator_
