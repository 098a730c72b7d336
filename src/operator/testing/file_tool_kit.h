// A file tool's call scope in a fresh folder: the run's project, the node's data folder beside it
// (which every file tool refuses) and a home folder for "~/", with the run the calls belong to.
// `call` runs one file tool's body with the given arguments in that scope.
#pragma once

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "core/testing/temp_dir.h"
#include "operator/run/run_context.h"
#include "operator/tools/file_tool_paths.h"
#include "operator/tools/file_tools.h"

namespace sivo::operator_::testing {

struct FileToolKit {
  sivo::testing::TempDir dir;
  std::filesystem::path project = dir.path() / "project";
  std::filesystem::path data = dir.path() / "data";
  std::filesystem::path home = dir.path() / "home";
  FileToolScope scope{project, data, "fix the page", home.string()};
  std::shared_ptr<RunContext> run = make_run_context(1, "fix the page");

  FileToolKit() {
    std::filesystem::create_directories(project);
    std::filesystem::create_directories(data);
  }
  std::string call(std::string (*body)(const FileToolCall&), nlohmann::json args) {
    return body(FileToolCall{args, scope, run.get()});
  }
};

}  // namespace sivo::operator_::testing
