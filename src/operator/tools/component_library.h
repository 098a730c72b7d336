// search_components: a built-in library of fifteen proven user-interface patterns (markup, styles
// and when to use each), ranked against a query by a fixed word score, so that a model adapts
// working markup instead of inventing it. Nothing is read from outside the program.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::operator_ {

struct UiComponent {
  std::string_view id, title;
  std::vector<std::string_view> tags;
  std::string_view use_when, notes, html, css;
};

// The fifteen patterns in their fixed order.
std::span<const UiComponent> ui_component_library();

// The score of one pattern for a query: 4 for every query word (runs of ASCII letters and digits
// of at least two characters, repeats counted) found in its search text, 8 more when the whole
// trimmed query is found there.
uint32_t ui_component_score(const UiComponent& component, std::string_view query);

// The tool's answer: indented JSON {source, query, results[{id,title,score,use_when,html,css,
// notes}], instruction}, at most 6 results (1 for a limit of 0; default 4), the scored ones first,
// else the first of the library with score 0.
std::string run_search_components(const nlohmann::json& args);

}  // namespace sivo::operator_
