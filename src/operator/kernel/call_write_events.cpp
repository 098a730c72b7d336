#include "operator/kernel/call_write_events.h"

#include <algorithm>
#include <optional>
#include <system_error>

#include "core/confined_path.h"
#include "core/private_temp.h"
#include "core/text.h"
#include "operator/tools/file_tool_paths.h"
#include "operator/tools/operator_paths.h"

namespace sivo::operator_::kernel {

namespace fs = std::filesystem;

fs::path kernel_write_target(const RunContext& run, const fs::path& temp_root, const std::string& home,
                             std::string_view raw) {
  const std::string trimmed(text::trim(raw));
  if (trimmed.empty() || has_parent_dir_component(trimmed)) return {};
  ProjectContext project;
  if (!run.project_folder.empty()) project.project_folder = run.project_folder;
  project.request = run.request;
  project.read = run.request_read();
  if (run.confined_root.empty()) project.temp_root = temp_root;
  project.home = home;
  const fs::path root =
      run.worktree ? run.worktree->folder : choose_run_workspace(project).value_or(fs::path());
  if (root.empty()) return {};
  fs::path landed(map_operator_path(trimmed, project, run.worktree).path);
  if (landed.is_relative()) landed = root / landed;
  // The folder and the file as they really are, so a link inside that points out is not followed.
  std::error_code ec;
  const fs::path real_root = fs::weakly_canonical(root, ec);
  if (ec) return {};
  const fs::path real = fs::weakly_canonical(landed, ec);
  if (ec || !path_is_inside(real_root, real)) return {};
  return real;
}

// The temporary root is found only when a path is mapped: most calls write no file.
fs::path CallWriteWatch::map(const std::string& raw) const {
  fs::path temp_root;
  if (!data_dir.empty())
    if (Result<fs::path> root = ensure_private_temp_root(data_dir)) temp_root = *root;
  return kernel_write_target(*run, temp_root, home, raw);
}

CallWriteWatch watch_call_writes(const RunContext& run, const fs::path& data_dir, const std::string& home,
                                 std::string_view tool, const nlohmann::json& args) {
  CallWriteWatch watch{.run = &run, .data_dir = data_dir, .home = home};
  watch.snapshots =
      snapshot_files_before_write(tool, args, [&watch](const std::string& raw) { return watch.map(raw); });
  const std::vector<std::string> written = run.written_files.snapshot();
  watch.start = written.size();
  watch.known.insert(written.begin(), written.end());
  return watch;
}

void tell_call_writes(const CallWriteWatch& watch, RunContext& run) {
  std::vector<std::string> gained;
  const std::vector<std::string> written = run.written_files.snapshot();
  for (size_t i = std::min(watch.start, written.size()); i < written.size(); ++i)
    if (!watch.known.contains(written[i]) && std::ranges::find(gained, written[i]) == gained.end())
      gained.push_back(written[i]);
  emit_changed_file_events(watch.snapshots, gained, run.events.get(), 0,
                           [&watch](const std::string& raw) { return watch.map(raw); });
}

boost::asio::awaitable<std::string> run_call_telling_panel(RunContext& run, const fs::path& data_dir,
                                                           const std::string& home, std::string tool,
                                                           nlohmann::json args, ToolCallRunner call) {
  const CallWriteWatch writes = watch_call_writes(run, data_dir, home, tool, args);
  auto running = call(std::move(tool), std::move(args));
  std::string result = co_await std::move(running);
  tell_call_writes(writes, run);
  co_return result;
}

}  // namespace sivo::operator_::kernel
