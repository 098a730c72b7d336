// What the converters share: finding an outside program on the search path once, by absolute
// path, and a work folder that is removed on every way out.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/env.h"

namespace sivo::files {

// The first executable `name` in the folders of `env`'s PATH; empty when there is none.
std::filesystem::path find_program(const Env& env, std::string_view name);

// Removes its folder with everything in it when it goes.
struct WorkFolder {
  explicit WorkFolder(std::filesystem::path folder) : path(std::move(folder)) {}
  std::filesystem::path path;
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;
  ~WorkFolder() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

}  // namespace sivo::files
