// Creating the data folder (where every file the program keeps for the user lives; its path is
// `app_local_data_dir` of core/user_folders).
#pragma once

#include <filesystem>

#include "core/env.h"
#include "core/result.h"
#include "core/user_folders.h"

namespace sivo::app {

// Creates the folder and its parents. A folder this call creates is private to the user (0700).
// Error text: "failed to create app data dir <quoted path>: <system error>".
Status create_data_dir(const std::filesystem::path& folder);

}  // namespace sivo::app
