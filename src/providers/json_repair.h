// Repair of nearly-JSON model output and the clean-up of replies meant to carry a file's text:
// `repair_model_json` tries a small fixed set of repairs in order; `extract_fenced_code` and
// `extract_content_string` pull code or a "content" value out of a reply. None of them fails.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace sivo::providers {

// Strict JSON parse; nothing when the text is not exactly one JSON value.
std::optional<nlohmann::json> parse_strict_json(std::string_view text);

// The first repair candidate that parses: the text, trailing commas removed, raw control
// characters escaped, faulty strings taken literally, missing closers appended, or the first
// balanced object inside prose. Nothing when none parses.
std::optional<nlohmann::json> repair_model_json(std::string_view text);

// The code of the first fence (a "python"/"py" tag removed), else the whole trimmed reply; think
// blocks and channel tokens are removed first.
std::string extract_fenced_code(std::string_view reply);

// The value of the first "content" string member in loose JSON; nothing when absent or blank.
std::optional<std::string> extract_content_string(std::string_view text);

}  // namespace sivo::providers
