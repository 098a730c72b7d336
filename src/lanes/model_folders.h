// Where model files live: the models folder of the data folder (downloads and copies go there)
// and the ordered folder lists in which a model file, or the engine, is looked for by name.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "core/env.h"
#include "core/user_folders.h"

namespace sivo::lanes {

// The desktop-shell project folder of a development checkout, beside the built executable.
inline constexpr const char* kDesktopShellFolder = "sivora-desktop";

// The facts the folder lists are built from; tests give their own.
struct FolderContext {
  std::filesystem::path data_dir;                    // the app data folder
  std::optional<std::filesystem::path> home;         // $HOME
  std::optional<std::filesystem::path> executable;   // the running program
  std::optional<std::filesystem::path> current_dir;  // the working folder
  std::optional<std::filesystem::path> source_root;  // SIVO_SOURCE_ROOT, when set
  // The set-up's engine cache when a setting names it; unset: the one under `home`.
  std::optional<std::filesystem::path> engine_cache;
  static FolderContext from_process(const std::filesystem::path& data_dir,
                                    const Env& env = ProcessEnv::instance());
};

std::filesystem::path app_models_dir(const FolderContext& ctx);
// The set-up's engine cache: `engine_cache`, else the one under `home`; nothing without either.
std::optional<std::filesystem::path> engine_cache_of(const FolderContext& ctx);
// Every folder a model may sit in, later duplicates removed; existence is not checked.
std::vector<std::filesystem::path> model_dir_candidates(const FolderContext& ctx);
// The folders the engine's model lookup searches, in order, later duplicates removed.
std::vector<std::filesystem::path> model_search_dirs(const FolderContext& ctx);

}  // namespace sivo::lanes
