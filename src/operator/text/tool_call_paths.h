// Small readers of tool calls and file names the kernel's guards and the tools share: the name of a
// tool call or definition, a text argument of a call, whether a path names a page, and whether a
// call's path argument is one of the run's deliverable files.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "screens/tool_call_args.h"

namespace sivo::operator_ {

// The text "name" of the call's "function" object, else its own text "name"; empty otherwise.
std::string extract_tool_call_name(const nlohmann::json& call);

// The text under `key` in a call's arguments (the screens' reader, which the tools share).
using screens::call_text_arg;

// An html, htm or xhtml extension (any case) on the path's last component; a name whose only "."
// is its first character has none.
bool is_html_extension(std::string_view path);

// The trimmed path when it names a deliverable: exactly, or by file name (only when no two
// deliverables share that name), or, failing those, when `text` or one of `more_texts` mentions
// the file name. None otherwise.
std::optional<std::string> match_tool_path_to_deliverables(std::string_view path,
                                                           const std::vector<std::string>& deliverables,
                                                           std::string_view text,
                                                           const std::vector<std::string>& more_texts);

}  // namespace sivo::operator_
