// The data folder: where every file the program keeps for the user lives.
#pragma once

#include <filesystem>

#include "core/env.h"
#include "core/result.h"

namespace sivo::app {

// The reverse-domain application identifier the data folder is named after.
inline constexpr const char* kApplicationIdentifier = "app.sivora.desktop";

// SIVO_APP_DATA_DIR (trimmed) when set and not blank; otherwise $XDG_DATA_HOME, or
// $HOME/.local/share, joined with the application identifier; "." joined with it when neither
// is known. Read anew on every call; nothing is created.
std::filesystem::path app_local_data_dir(const Env& env);

// Creates the folder and its parents. A folder this call creates is private to the user (0700).
// Error text: "failed to create app data dir <quoted path>: <system error>".
Status create_data_dir(const std::filesystem::path& folder);

}  // namespace sivo::app
