// How the kernel judges and shapes a tool's result text: success, failure or undecidable; and the
// fence that marks content from outside the machine as data. The fence's markers carry a nonce
// drawn once per run, and outside content is always fenced anew, so a fetched page that writes
// the end marker (or a whole fake fence) cannot close the fence and speak as the kernel.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "tools/tool_result_text.h"

namespace sivo::operator_::kernel {

enum class ToolOutcomeKind { success, failure, legacy_unknown };

struct ToolOutcome {
  ToolOutcomeKind kind = ToolOutcomeKind::legacy_unknown;
  std::string failure_text;
  bool malformed = false;
};

// "success", "failure" or "legacy_unknown".
std::string_view execution_outcome_word(ToolOutcomeKind kind);

// The verdict of one result of the named (normalised) tool.
ToolOutcome classify_tool_result(std::string_view tool, std::string_view result);

// The read answered: not an error, not a blocked read, not a read past the end of the file.
bool is_successful_read_result(std::string_view result);

bool is_write_family_tool(std::string_view tool);

// The fence of outside content (the tools library's one entry).
using ::sivo::tools::fence_untrusted;
using ::sivo::tools::new_fence_nonce;

// The plain block of a trusted tool's result: "[" + tool + "] " + result.
std::string plain_result_block(std::string_view tool, std::string_view result);

}  // namespace sivo::operator_::kernel
