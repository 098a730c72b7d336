// Test helper for tests that run the node's own code in-process, where it reads the process's
// environment: while a TempHome lives, HOME and XDG_DATA_HOME name a private temporary folder, so
// the projects, knowledge base, keys and skills that code keeps under the home stay with the test.
// The engine cache the set-up installed under the real home is still found, through
// SIVO_LLAMA_CACHE. The previous values come back when it goes.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/engine_cache.h"
#include "core/testing/temp_dir.h"

namespace sivo::testing {

class TempHome {
 public:
  TempHome() {
    const char* home = std::getenv("HOME");
    std::vector<std::pair<const char*, std::string>> values = {
        {"HOME", folder_.path().string()},
        {"XDG_DATA_HOME", (folder_.path() / ".local" / "share").string()}};
    if (const char* cache = std::getenv("SIVO_LLAMA_CACHE"); (cache == nullptr || *cache == 0) && home && *home)
      values.emplace_back("SIVO_LLAMA_CACHE", engine_cache_dir(std::filesystem::path(home)).string());
    for (const auto& [name, value] : values) {
      const char* before = std::getenv(name);
      saved_.emplace_back(name, before ? std::optional<std::string>(before) : std::nullopt);
      ::setenv(name, value.c_str(), 1);
    }
  }
  ~TempHome() {
    for (const auto& [name, before] : saved_) {
      if (before)
        ::setenv(name, before->c_str(), 1);
      else
        ::unsetenv(name);
    }
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& path() const { return folder_.path(); }

 private:
  TempDir folder_;
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

}  // namespace sivo::testing
