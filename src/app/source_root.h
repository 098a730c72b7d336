// The program's own source tree (the folder holding server/ui), found from the environment,
// the executable's location, or the folder recorded at build time.
#pragma once

#include <filesystem>

#include "core/env.h"

namespace sivo::app {

// SIVO_SOURCE_ROOT when server/ui exists under it; else the first of the executable's folder and
// up to 7 of its ancestors (nearest first) that holds server/ui; else the source folder recorded
// at build time. Never fails.
std::filesystem::path resolve_source_root(const Env& env);

// The same with the executable's folder given (for tests).
std::filesystem::path resolve_source_root(const Env& env, const std::filesystem::path& executable_dir,
                                          const std::filesystem::path& build_time_root);

// SIVO_UI_DIR (untrimmed) when it names an existing directory; else source root/server/ui.
std::filesystem::path resolve_ui_dir(const Env& env, const std::filesystem::path& source_root);

// The application's own source folder: source root/app/desktop. Release and image folders are
// reached from it by fixed relative paths.
std::filesystem::path resolve_app_source_folder(const std::filesystem::path& source_root);

}  // namespace sivo::app
