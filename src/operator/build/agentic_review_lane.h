// The node's way to the agentic lane's two helpers, the completion reviewer and the build steerer:
// the lane brought up off the io threads, each question a POST to its llama-server "/completion"
// under six seconds, and their logs in the node's data folder.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <functional>

#include "operator/kernel/build_steerer.h"
#include "operator/kernel/completion_review.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::operator_::build {

// The reviewer the kernel's port calls: `review_completion_agentic` over the node's lane.
std::function<boost::asio::awaitable<kernel::CompletionReviewVerdict>(kernel::CompletionReviewInput)>
node_completion_reviewer(server::AppState& state, std::filesystem::path log_dir);

// The steerer a long run's port calls: `ask_build_steerer` over the node's lane.
std::function<boost::asio::awaitable<std::optional<kernel::SteerSuggestion>>(kernel::SteerInput)>
node_build_steerer(server::AppState& state, std::filesystem::path log_dir);

}  // namespace sivo::operator_::build
