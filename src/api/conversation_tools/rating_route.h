// POST /api/ratings: a thumbs-up or thumbs-down on a reply becomes a pinned "lessons" memory of the
// account, and the newest learned lesson of the rated conversation carries the rating.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>

#include "api/conversation_tools/conversation_tools_deps.h"
#include "http/message.h"

namespace sivo::api::conversation_tools {

// The settings key of the account's learning store.
inline constexpr std::string_view kLearningStoreKey = "learning_store_v2";

// Sets `user_rating` (1 or -1) on the learning of `conversation_id` with the greatest timestamp
// (read as an unsigned integer, 0 when it is not one; on a tie the later in the list). False when
// no learning of that conversation exists.
bool rate_newest_learning(nlohmann::json& store, int64_t conversation_id, int rating);

boost::asio::awaitable<http::Response> post_rating(http::Request& request, const ConversationToolsDeps& deps);

}  // namespace sivo::api::conversation_tools
