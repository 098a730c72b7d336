// Finding Blender, proving it by its "--version" answer, installing it with the system's package
// manager, and running it. Blender runs only inside the node's sandbox of model-written code
// (bubblewrap, no network, the workspace the one writable folder besides the account's HOME),
// because the scripts it runs are written by a model. Blender is counted as present only after a
// candidate answered "--version". The only install route is apt-get, run by a node that is root;
// a downloaded archive is never unpacked and run.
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

#include "core/env.h"
#include "core/process.h"

namespace sivo::sandbox {
class ShellSandbox;
}

namespace sivo::media {

// Where Blender candidates are looked for.
struct BlenderDiscovery {
  std::optional<std::filesystem::path> explicit_path;  // SIVO_BLENDER, trimmed, when not blank
  std::vector<std::filesystem::path> path_dirs;        // the PATH folders, in order
  // Folders that hold Blender itself or versioned sub-folders of it: /opt/blender and the node's
  // own Blender folder (`<data>/blender`).
  std::vector<std::filesystem::path> roots;
  std::string exe_name = "blender";
  std::string path_value;  // PATH as read, for finding the package manager
};

BlenderDiscovery discover_blender_context(const Env& env, const std::filesystem::path& data_dir);

// What a child run gave: its streams, its exit status when it ended by itself, and why it was
// stopped otherwise.
struct BlenderOutcome {
  std::string out;
  std::string err;
  std::optional<int> exit_code;
  bool timed_out = false;
  bool cancelled = false;
};

// How Blender runs: in `sandbox` with `workspace` as its working and writable folder, as the
// account's sandbox user. Without a sandbox nothing runs.
struct BlenderSandbox {
  sandbox::ShellSandbox* sandbox = nullptr;
  std::filesystem::path workspace;
  int64_t account_id = 1;
};

// Blender (or any program) run in the sandbox with a time limit and the cancellation token; the
// whole process tree is killed at the limit or on cancel. A program that cannot start gives an
// outcome without exit status whose standard error says why.
BlenderOutcome run_in_blender_sandbox(const BlenderSandbox& where, const std::filesystem::path& program,
                                      const std::vector<std::string>& args, std::chrono::milliseconds limit,
                                      const std::shared_ptr<CancelToken>& cancel, bool read_only = false);

// The last 12 lines of the trimmed standard error, or of the trimmed standard output when standard
// error is empty or standard output holds a Python traceback, joined with line breaks.
std::string blender_output_tail(const BlenderOutcome& outcome);
// The last 12 lines of `text`, trimmed.
std::string last_output_lines(std::string_view text);

// The version a "--version" answer names: the first word after "Blender " on a line that starts
// so, when it begins with a digit.
std::optional<std::string> blender_version_from_output(std::string_view out);

// The candidates in probing order: the explicit path unchanged, `blender` in each PATH folder and
// each root when it exists and is executable, then the versioned sub-folders of the roots that
// hold it, newest first; repeated neighbours removed.
std::vector<std::filesystem::path> blender_candidates(const BlenderDiscovery& context);

struct BlenderProbe {
  std::optional<std::filesystem::path> path;
  std::optional<std::string> version;
  std::vector<std::filesystem::path> probed;
  std::optional<std::string> problem;
};

// Each candidate answers "--version" in the sandbox (60 s); the first that ends by itself with
// status 0 and a version wins. A candidate that group or others may write is not run.
BlenderProbe probe_blender(const BlenderDiscovery& context, const BlenderSandbox& where);

// The answer of blender_setup, and the setup part of a run that found no Blender.
struct BlenderSetupStatus {
  bool blender_present = false;
  std::optional<std::filesystem::path> blender_path;
  std::optional<std::string> blender_version;
  std::optional<std::string> package_manager;  // "apt-get" once consulted
  bool package_manager_present = false;
  bool package_manager_holds_blender = false;
  bool install_ran = false;
  std::optional<int> install_exit_code;
  std::optional<std::string> install_route;  // "package manager"
  std::vector<std::filesystem::path> paths_probed;
  std::optional<std::string> problem;
};
nlohmann::json blender_setup_json(const BlenderSetupStatus& status);

struct BlenderSetupServices {
  const Env& env;
  std::filesystem::path data_dir;
  BlenderSandbox where;
  bool as_root = false;  // only a root node may install with apt-get
  // The package manager's install limit (45 minutes).
  std::chrono::milliseconds install_limit{std::chrono::minutes(45)};
};

// Probes, consults apt-get when nothing answered, and with `install` installs the Debian package
// "blender" (root only) and proves the install by probing again.
BlenderSetupStatus ensure_blender(const BlenderSetupServices& services, bool install);

}  // namespace sivo::media
