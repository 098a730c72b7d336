#include "operator/builder/studio_seed.h"

#include <algorithm>

#include "core/text.h"
#include "operator/run/outcome_memory.h"
#include "operator/text/studio_scripts.h"
#include "server/blocking_work.h"

namespace sivo::operator_::builder {

namespace fs = std::filesystem;
using nlohmann::json;

std::vector<std::string> seeded_asset_paths(std::string_view message) {
  std::vector<std::string> paths;
  if (!message.starts_with("OK:")) return paths;
  size_t start = 0;
  while (start <= message.size()) {
    const size_t end = std::min(message.find('\n', start), message.size());
    const std::string_view line = text::trim(message.substr(start, end - start));
    start = end + 1;
    if (!line.starts_with("models/")) continue;
    const size_t blank = line.find_first_of(" \t");
    const std::string word(line.substr(0, blank));
    if (word.size() >= 8 && std::ranges::find(paths, word) == paths.end()) paths.push_back(word);
  }
  return paths;
}

std::string seeded_asset_block(const std::vector<std::string>& paths) {
  std::string block =
      "\n\nEMBEDDED STUDIO ASSET ALREADY GENERATED: the 3D/STL asset this page must show has ALREADY been generated "
      "and saved into the build folder. Use these EXACT relative path(s) from the page - do NOT regenerate them "
      "and do NOT call drive_studio_app:\n";
  for (const std::string& p : paths) block += "- " + p + "\n";
  block +=
      "Link any downloadable .stl with a real <a download href=\"models/...\">, and render a .gltf/.glb with a "
      "<model-viewer src=\"models/...\"> or a Three.js GLTFLoader. run_and_verify fails if the page references a "
      "path that does not exist, so reference exactly these paths.\n";
  return block;
}

boost::asio::awaitable<std::vector<std::string>> seed_hybrid_3d_asset(const NodeReach& node,
                                                                      std::string request,
                                                                      StudioDriveServices drive,
                                                                      fs::path entry_file,
                                                                      std::shared_ptr<RunContext> run) {
  if (!wants_page_with_3d_model(request)) co_return std::vector<std::string>{};
  json script = studio_model_script(request);
  emit_operator_event(run.get(), {{"type", "op_thinking"},
                                  {"label", "Hybrid page+asset: deterministically pre-generating the embedded 3D/STL "
                                            "asset via " +
                                                script["app"].get<std::string>() + " before authoring the page..."}});
  std::vector<std::string> written;
  auto work = [drive = std::move(drive), script = std::move(script), entry_file, &written] {
    return run_build_loop_studio_tool(drive, script, entry_file, &written);
  };
  // Awaited by name: no temporary lives across the wait.
  boost::asio::awaitable<std::string> driving = run_blocking_work(node, std::move(work));
  std::string message = co_await std::move(driving);
  if (run)
    for (std::string& w : written) run->written_files.add(std::move(w));
  std::vector<std::string> paths = seeded_asset_paths(message);
  if (!paths.empty()) {
    std::string joined;
    for (const std::string& p : paths) joined += (joined.empty() ? "" : ", ") + p;
    emit_operator_event(run.get(), {{"type", "op_thinking"}, {"label", "\u2713 pre-generated embedded asset(s): " + joined}});
    co_return paths;
  }
  emit_operator_event(run.get(),
                      {{"type", "op_thinking"},
                       {"label", "Hybrid pre-generation produced no studio asset (" +
                                     collapse_whitespace_truncated(message, 200) +
                                     "); the page build proceeds and the model is asked to create it as a first "
                                     "step."}});
  co_return std::vector<std::string>{};
}

}  // namespace sivo::operator_::builder
