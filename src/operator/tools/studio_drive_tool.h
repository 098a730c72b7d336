// drive_studio_app: runs commands against one of the node's built-in studio pages without a window.
// The arguments are checked, an artifact folder made, and the studio driver (a Node probe on
// playwright-core driving the system's Chromium, run as every browser probe is) opens the page on
// the node's own port, runs the commands through the page's agent function, reads the final state
// and saves a checked screenshot and export. The answer is the driver's report as indented JSON
// and the files it saved.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/request_context.h"

namespace sivo::operator_ {
namespace verify {
class BrowserProbes;
}

struct StudioApp {
  std::string_view name;  // canonical
  std::string_view page;
  std::string_view command_global;
  std::string_view ready_event;
  std::vector<std::string_view> export_formats;
};

// The app an "app" text names (trimmed, letter case aside, any of its aliases), or nothing.
std::optional<StudioApp> resolve_studio_app(std::string_view app);

// The page action an export format asks for; empty for none.
std::string_view studio_export_action(std::string_view format);

struct StudioDriveServices {
  verify::BrowserProbes* probes = nullptr;  // none: the driver cannot run
  uint16_t port = 0;                        // the node's own bound port
  // The run's workspace folder (its artifacts go below it); none: the working folder's.
  std::optional<std::filesystem::path> workspace;
  std::chrono::seconds limit{90};
  std::shared_ptr<CancelToken> cancel;
};

struct StudioDriveResult {
  std::string message;
  std::vector<std::string> artifact_paths;
};

// Blocking: call it from blocking work.
StudioDriveResult run_drive_studio_app_tool(const StudioDriveServices& s, const nlohmann::json& args);

// A build's drive_studio_app: the drive above (its artifacts in the working folder's artifact
// folder, whatever workspace `s` names), then every saved file moved into the "models" folder
// beside `entry_file` and recorded in `written` (when given). The message starts with "OK:" and
// lists the moved files as "models/{name}" lines, or starts with "ERROR:" and says what failed.
// Blocking.
std::string run_build_loop_studio_tool(const StudioDriveServices& s, const nlohmann::json& args,
                                       const std::filesystem::path& entry_file,
                                       std::vector<std::string>* written);

}  // namespace sivo::operator_
