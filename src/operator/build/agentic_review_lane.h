// The node's way to the agentic completion reviewer: the agentic lane brought up off the io
// threads, each question a POST to its llama-server "/completion" under six seconds, and the
// review logs in the node's data folder.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <functional>

#include "operator/kernel/completion_review.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::operator_::build {

// The reviewer the kernel's port calls: `review_completion_agentic` over the node's lane.
std::function<boost::asio::awaitable<kernel::CompletionReviewVerdict>(kernel::CompletionReviewInput)>
node_completion_reviewer(server::AppState& state, std::filesystem::path log_dir);

}  // namespace sivo::operator_::build
