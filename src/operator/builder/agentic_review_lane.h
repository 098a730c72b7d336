// The node's way to the agentic lane's two helpers, the completion reviewer and the build steerer:
// the lane brought up off the io threads, each question a POST to its llama-server "/completion"
// under six seconds, and their logs in the node's data folder.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>

#include "operator/kernel/build_steerer.h"
#include "operator/kernel/completion_review.h"
#include "operator/run/node_reach.h"

namespace sivo::operator_::builder {

// The lane the completion reviewer asks (`kernel::review_completion_agentic` over it), on the
// lanes, HTTP client, blocking pool and clock of the node `node` reaches.
std::shared_ptr<kernel::ReviewLane> node_review_lane(const NodeReach& node, std::filesystem::path log_dir);

// The lane a long run's build steerer asks (`kernel::ask_build_steerer` over it).
// Its helper-trial verdict is read from the node's copy of the ledger.
std::shared_ptr<kernel::ReviewLane> node_steerer_lane(const NodeReach& node, std::filesystem::path log_dir);

}  // namespace sivo::operator_::builder
