#include "operator/tools/understand_tool.h"

#include <algorithm>
#include <set>

#include "core/text.h"
#include "core/workspace_roots.h"
#include "operator/code_checks/code_map.h"
#include "operator/code_search/codebase_view.h"
#include "screens/tool_output_caps.h"

namespace sivo::operator_ {

namespace fs = std::filesystem;
using nlohmann::json;

std::string run_understand_codebase(const json& args, const FileToolScope& scope, const Env& env,
                                    RepositoryIndexCache* index) {
  std::string raw = ".";
  if (args.is_object() && args.contains("path") && args["path"].is_string() &&
      !text::trim(args["path"].get<std::string>()).empty())
    raw = args["path"].get<std::string>();
  const auto resolved = resolve_file_tool_path(scope, raw);
  if (!resolved) return resolved.error().message;
  // The run's own folder and the workspace's reading roots: never any other folder of the machine.
  std::vector<fs::path> roots = {scope.root};
  for (auto& root : list_workspace_roots(WorkspaceAccess::read, env)) roots.push_back(std::move(root));
  auto scanned = code_checks::scan_project_code_map(*resolved, roots);
  if (const auto* refusal = std::get_if<std::string>(&scanned)) return "Understand scan failed: " + *refusal;
  const json& graph = std::get<json>(scanned);
  std::vector<json> files;
  for (const auto& node : graph["nodes"])
    if (node.value("type", "") == "file") files.push_back(node);
  std::ranges::stable_sort(files, std::greater<>{}, [](const json& f) { return file_read_priority(f); });
  json top = json::array();
  for (size_t i = 0; i < files.size() && i < 24; ++i) top.push_back(compact_file_entry(files[i]));
  json hotspots = json::array();
  for (size_t i = 0; i < graph["hotspots"].size() && i < 16; ++i) hotspots.push_back(graph["hotspots"][i]);
  const json view = {{"tool", "understand_codebase"},
                     {"ok", true},
                     {"root", graph["root"]},
                     {"stats", graph["stats"]},
                     {"layers", graph["layers"]},
                     {"hotspots", hotspots},
                     {"top_files_to_read_first", top},
                     {"note",
                      "This is a compact Operator view. Main chat can render the full interactive "
                      "artifact bundle for the user."}};
  std::string out = screens::truncate_tool_output(view.dump(), false);
  if (index != nullptr) {
    std::set<std::string> covered;
    for (const auto& f : files) covered.insert(f.value("path", ""));
    out += unread_code_files_note(*index, graph["root"].get<std::string>(), covered);
  }
  return out;
}

}  // namespace sivo::operator_
