// Restart resume: the interrupted operator runs the start chose are queued again in this process
// once the node serves (after SIVO_RESTART_RESUME_DELAY_MS). Each is claimed with a lease first, so
// a second node on the same database never queues it too, and runs as the named session
// "resume-<first 8 characters of its task hash>" under the account of its conversation. Agent runs a
// stopped process left running are closed before the node serves.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "core/env.h"
#include "db/stores/resume_candidates.h"
#include "server/task_runner.h"

namespace sivo::background {

// SIVO_RESTART_RESUME_DELAY_MS (20000, 0..600000).
std::chrono::milliseconds restart_resume_delay(const Env& env);
// "resume-" and the first 8 characters of the hash (all of a shorter one).
std::string resume_session_id(const std::string& task_hash);

// The task body (started before the node listens).
boost::asio::awaitable<void> run_restart_resume(std::shared_ptr<server::AppState> state,
                                                server::TaskScope& scope);

}  // namespace sivo::background
