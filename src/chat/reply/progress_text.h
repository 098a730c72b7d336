// Progress texts that a model copied from the interface into its reply, a leaked planning object
// turned into readable text, and the items of a reply that the reply cites by number.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::chat {

std::string clean_progress_text(std::string_view text);
// The items the reply cites as "[n]" (1-based), in list order; all of them when none is cited.
std::vector<nlohmann::json> keep_cited_items(std::string_view reply,
                                             const std::vector<nlohmann::json>& items);

}  // namespace sivo::chat
