#include "lanes/genai_lane.h"

#include "lanes/model_files.h"

namespace sivo::lanes {
namespace {

namespace fs = std::filesystem;

bool holds_genai_config(const fs::path& dir) {
  std::error_code ec;
  return fs::is_directory(dir, ec) && fs::is_regular_file(dir / "genai_config.json", ec);
}

}  // namespace

std::vector<std::string> GenaiLaunch::args(uint16_t port) const {
  return {model_dir.string(), std::to_string(port)};
}

std::optional<GenaiLaunch> find_genai_launch(const Env& env, const FolderContext& folders) {
  if (env.get("SIVO_DISABLE_GENAI")) return std::nullopt;
  std::optional<fs::path> server;
  // Only a regular executable file is ever started: a folder, a device or a file we may not run
  // falls back to the search next to the program.
  if (auto named = env::non_blank(env, "SIVO_GENAI_SERVER"); named && is_regular_executable(*named))
    server = fs::path(*named);
  if (!server && folders.executable) {
    const fs::path dir = folders.executable->parent_path();
    for (const fs::path& candidate : {dir / "binaries" / "sivo-genai-server", dir / "sivo-genai-server"})
      if (is_regular_executable(candidate)) {
        server = candidate;
        break;
      }
  }
  if (!server) return std::nullopt;
  std::optional<fs::path> model_dir;
  if (auto named = env::non_blank(env, "SIVO_GENAI_MODEL"); named && holds_genai_config(*named))
    model_dir = fs::path(*named);
  if (!model_dir && holds_genai_config(app_models_dir(folders) / "genai")) model_dir = app_models_dir(folders) / "genai";
  if (!model_dir) return std::nullopt;
  return GenaiLaunch{*server, *model_dir};
}

}  // namespace sivo::lanes
