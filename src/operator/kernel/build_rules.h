// The build rules a page build's file calls follow: a file-changing call names a file of the web
// artifact inside the artifact's folder (an absolute path inside it is taken as the relative path
// it is), and a str_replace of the page that only matches with its lines' white space trimmed is
// carried out as a whole-file write of the replaced text (through the executor, with its undo
// step and its guards), unless it would gut the file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "operator/tools/tool_executor.h"

namespace sivo::operator_::kernel {

struct BuildRuleOutcome {
  std::optional<std::string> refusal;  // set: the call is answered with it
  std::string log;
};

// Applies the rules to `call` for the run's page; calls of other runs pass untouched.
BuildRuleOutcome apply_page_build_rules(ToolCall& call, const std::optional<std::filesystem::path>& page);

}  // namespace sivo::operator_::kernel
