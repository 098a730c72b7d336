// The text readings behind a request that names one application to use: the words that name it,
// the installer, archive and program paths of gathered evidence that name it, whether a phrase
// names an application at all (an all-capitals name, a capitalised or versioned name, and not a
// path, a page feature, a programming tool or a quality level), and how many files carry a
// requested output extension. Pure functions of their inputs.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sivo::operator_::execute {

// The words after the first of " in ", " using ", " with ", " inside ", " via " that yields any:
// capitalised or digit-holding words of the phrase, lower-cased, sorted, once each.
std::vector<std::string> named_tool_phrase_words(std::string_view request);
// The phrase words without generic ones ("app", "studio", "tool", ...); all of them when nothing
// else is left.
std::vector<std::string> named_tool_words(std::string_view request);
// The "Named-tool candidate paths detected from current evidence:" block (at most 12 paths), or
// empty.
std::string named_tool_candidate_paths(std::string_view request, std::string_view evidence);
// The calls (name, arguments) run or name a product other than the one the request names: a shell
// command's programs (its first word and each after "&&", ";" or "|", the one "which", "type" or
// "command -v" asks for, and installers or archives it names by path), another call's product-like
// words; common system commands, the request's own words and the named tool itself excepted.
bool adjacent_product_calls(std::string_view request,
                            const std::vector<std::pair<std::string, nlohmann::json>>& calls);

// A phrase asks for a quality level ("cinematic like Unreal Engine 5"), not for an application.
bool request_engine_quality(std::string_view text);
// The request names a desktop application or outside tool to use.
bool request_names_application(std::string_view request);

}  // namespace sivo::operator_::execute
