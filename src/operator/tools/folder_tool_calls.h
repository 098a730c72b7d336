// The named tools that work in the run's folder (the page screenshot and inspection, the codebase
// map, the studio drive, the 3D asset maker and the model import), each run by its handler from
// what it reads of the call.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "operator/tools/file_tool_paths.h"
#include "operator/tools/tool_executor.h"

namespace sivo::operator_ {

// A named tool that works in the run's folder: what its handler reads of the call.
struct FolderCall {
  ToolExecutorServices& s;
  RunContext& run;
  const ToolCall& call;
  const std::filesystem::path& root;
  const FileToolScope& scope;
};

// The tool's text when `call.call` names one of these tools; none for any other tool.
std::optional<std::string> run_named_folder_tool(const FolderCall& call);

}  // namespace sivo::operator_
