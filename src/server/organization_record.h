// An organisation as the organisation routes show it to one user: the stored record with its
// defaults filled in and that user's role in it.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace sivo::server {

// {"id", "member_count", "members", "name", "role", "slug"}. `role` is that of the first member
// whose `username` matches `user` (an absent user matches the first member without a string
// `username`), "member" without a match or a string role. Never fails.
nlohmann::json organization_to_json(const nlohmann::json& organization, std::optional<std::string_view> user);

}  // namespace sivo::server
