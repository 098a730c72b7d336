// The texts the device routes send to the lanes and read back: the ability choice of a message,
// the phone automation's constrained step and the closing sentence of an ability that ran.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::api::device {

// True when the text holds "://", or " www." once a space is put in front of it.
bool message_carries_link(std::string_view text);

// {"action": {"enum": offered..., "none"}} as a strict object schema.
nlohmann::json intent_schema(const std::vector<std::string>& offered);
nlohmann::json intent_messages(std::string_view message, const std::vector<std::string>& offered);
// The offered name the reply's `action` holds (between its first "{" and last "}"), exactly as
// offered; never "none".
std::optional<std::string> pick_offered_action(std::string_view reply, const std::vector<std::string>& offered);

// The completion body of one phone automation step under the `phone_action` schema.
nlohmann::json phone_action_request(std::string_view prompt);

nlohmann::json closing_schema();
nlohmann::json closing_messages(std::string_view facts, std::string_view person);
// The trimmed, non-blank `said` of a reply that is one JSON object.
std::optional<std::string> closing_sentence(std::string_view reply);
// The content of the newest message whose role is "user" in a list of message rows (oldest
// first); empty when there is none.
std::string newest_user_content(const nlohmann::json& rows);

}  // namespace sivo::api::device
