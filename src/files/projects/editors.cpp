#include "files/projects/editors.h"

#include <unistd.h>

#include <filesystem>

#include "core/process.h"
#include "core/text.h"

namespace sivo::files {

namespace fs = std::filesystem;

std::vector<InstalledEditor> list_installed_editors(const Env& env) {
  static constexpr std::pair<const char*, const char*> kEditors[] = {{"cursor", "Cursor"},
                                                                     {"code", "VS Code"},
                                                                     {"code-insiders", "VS Code Insiders"},
                                                                     {"codium", "VSCodium"}};
  std::vector<InstalledEditor> out;
  const std::string search = env.get("PATH").value_or("");
  for (const auto& [id, name] : kEditors) {
    size_t start = 0;
    while (start <= search.size()) {
      const size_t end = std::min(search.find(':', start), search.size());
      const std::string folder = search.substr(start, end - start);
      start = end + 1;
      if (folder.empty()) continue;
      const fs::path program = fs::path(folder) / id;
      // Only a regular file that may be run is a program (a link to one counts).
      std::error_code ec;
      if (fs::is_regular_file(program, ec) && ::access(program.c_str(), X_OK) == 0) {
        out.push_back({id, name, program.string()});
        break;
      }
    }
  }
  return out;
}

std::string editor_target(const std::string& path, std::optional<uint64_t> line,
                          std::optional<uint64_t> column, bool is_folder) {
  if (!line || *line == 0 || is_folder) return path;
  std::string target = path + ":" + std::to_string(*line);
  if (column && *column > 0) target += ":" + std::to_string(*column);
  return target;
}

std::vector<std::string> editor_arguments(const std::string& target, bool with_position) {
  if (with_position) return {"-g", "--", target};
  return {"--", target};
}

std::optional<std::string> open_in_editor(const std::vector<InstalledEditor>& editors,
                                          const std::string& preferred, const std::string& target,
                                          bool with_position, const Env& env) {
  std::vector<const InstalledEditor*> order;
  for (const InstalledEditor& e : editors)
    if (e.id == preferred) order.push_back(&e);
  for (const InstalledEditor& e : editors)
    if (e.id != preferred) order.push_back(&e);
  for (const InstalledEditor* e : order) {
    // setsid -f starts the editor in a session of its own and returns at once, so the editor
    // outlives this request and the node reaps only the short-lived starter.
    ProcessSpec spec;
    spec.program = "setsid";
    spec.args = {"-f", e->path};
    for (std::string& a : editor_arguments(target, with_position)) spec.args.push_back(std::move(a));
    spec.allow_listed_env = true;
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS"})
      if (auto value = env.get(name)) spec.env[name] = *value;
    spec.time_limit = std::chrono::seconds(10);
    auto ran = run_process(spec);
    if (ran && ran->exit_code == 0) return e->id;
  }
  return std::nullopt;
}

}  // namespace sivo::files
