// Tool output as the model sees it: a small JSON object with the (line-clipped) output, an
// ok/warning status and its mark, and the heuristic failure test that other components use to
// decide whether a tool step failed.
#pragma once

#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <utility>

namespace sivo::tools {

// {"output", "status", "status_mark"} plus "clipped"/"omitted_lines" when lines were cut; a JSON
// object output keeps its own keys with its text fields clipped.
nlohmann::json format_tool_result_for_model(std::string_view output);
// True when JSON fields or words of the output say it failed.
bool tool_output_signals_failure(std::string_view output);
// The first 12 lines and a "(+N more lines)" note; N is 0 when nothing was cut.
std::pair<std::string, size_t> clip_lines_for_model(std::string_view text);
bool json_text_reports_failure(std::string_view text);
bool compact_text_reports_failure(std::string_view text);
bool json_reports_failure(const nlohmann::json& value);

// A fresh fence nonce: 16 random hex digits.
std::string new_fence_nonce();
// The result fenced as untrusted data: the marker lines carry the nonce, and any marker text of
// the result (with or without a nonce) is defused first, so content from outside the machine
// cannot close the fence and speak as the caller.
std::string fence_untrusted(std::string_view tool, std::string_view result, std::string_view nonce);

}  // namespace sivo::tools
