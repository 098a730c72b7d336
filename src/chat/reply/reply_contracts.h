// Enforcing a request's output contracts on a finished reply: template tokens and tool markup
// out, code fences repaired, a JSON-only reply unwrapped, a bullet request reshaped to its count,
// brief replies shortened, hidden-instruction wording kept out of prompt-leak replies, and the
// endings that standing directives ask for. Beside it, the phrases a request forbids: their test
// and mask.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::chat {

// Never fails; `brief_reply` has an effect only when true.
std::string enforce_reply_contracts(std::string_view request, std::string_view reply,
                                    std::span<const std::string> standing_directives, std::optional<bool> brief_reply);

// Replaces every occurrence of `phrase` (ASCII case ignored) by `replacement`; the scan goes on
// after each replacement, so a replacement that holds the phrase never loops.
void replace_all_in_place(std::string& text, std::string_view phrase, std::string_view replacement);

bool has_restricted_phrase(std::string_view answer, std::span<const std::string> phrases);
std::string mask_restricted_phrases(std::string_view answer, std::span<const std::string> phrases);
// The items a request forbids ("do not mention X", "never use 'Y'"), cleaned, 2 to 80
// characters, each once (ASCII case ignored).
std::vector<std::string> restricted_phrases_of(std::string_view request);
std::string clean_named_item(std::string_view text);

// The answer with the endings that "end with ..." directives ask for appended.
std::string apply_ending_requests(std::string_view answer, std::span<const std::string> standing_directives);

}  // namespace sivo::chat
