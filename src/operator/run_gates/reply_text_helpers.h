// Small readers the kernel's gates share for web queries and model answers: a short human list,
// the domain oracle's switch, a keyword picker, the first search result's address, the text of a
// chat reply and a lenient JSON reader; and the body of a one-shot model request with no tools.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"

namespace sivo::operator_::run_gates {

// The first `limit` entries joined by ", ", with ", and N more" when there are more.
std::string join_with_more(const std::vector<std::string>& items, size_t limit);
// SIVO_DOMAIN_ORACLE, read from `env` at every call (a node's environment is its own): off for
// "0", "false", "off", "no", "disable", "disabled" (trimmed, any case); on otherwise and when
// unset.
bool domain_oracle_enabled(const Env& env);
// Up to `limit` distinct words of the text of at least 3 bytes, trimmed of other characters than
// letters, digits, "-", "." and "_", stop words left out; joined by one blank.
std::string pick_query_keywords(std::string_view text, size_t limit);
// The "url" of the first entry of the search output's "results".
std::optional<std::string> first_search_result_url(std::string_view search_output);
// The reply's "/message/content", else "/choices/0/message/content", trimmed; empty otherwise.
std::string chat_reply_text(const nlohmann::json& reply);
// The trimmed text as JSON, else the part from its first "{" to its last "}".
std::optional<nlohmann::json> parse_json_leniently(std::string_view text);
// The body of a one-shot chat request with no tools: the system and user messages, not streamed,
// no thinking, tool choice "none", the temperature and the token limit as given.
nlohmann::json tool_free_request(std::string_view model, std::string_view system, std::string_view user,
                                 const nlohmann::json& temperature, int num_predict);

}  // namespace sivo::operator_::run_gates
