// The commitment reader: while no new message has been saved for two checks in a row (one check
// every SIVO_COMMITMENT_READ_PERIOD_MS), it reads up to three queued assistant messages, each with
// one structured decision read on the device's small lane, and records what the assistant promised
// to do later and where unfinished work stood. A message stays queued until its read was answered,
// so a lane that is down costs nothing but time.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/env.h"
#include "server/task_runner.h"

namespace sivo::db {
class Database;
}

namespace sivo::background {

// SIVO_COMMITMENT_READ_PERIOD_MS (90000, 50..3600000).
std::chrono::milliseconds commitment_read_period(const Env& env);

// The system prompt and the answer's schema of one read.
std::string commitment_read_prompt();
nlohmann::json commitment_read_schema();

// One read: the model's reply text, or none when no lane answered.
using ContinuityRead = std::function<boost::asio::awaitable<std::optional<std::string>>(
    nlohmann::json messages, nlohmann::json schema)>;

struct ReadCounts {
  size_t promises = 0;
  size_t notes = 0;
  size_t handled = 0;  // reads taken off the queue
};
// One pass over the oldest queued reads (at most 3).
boost::asio::awaitable<ReadCounts> read_queued_messages(std::shared_ptr<db::Database> db,
                                                        std::shared_ptr<server::AppState> state,
                                                        const ContinuityRead& read);

// The task body.
boost::asio::awaitable<void> run_commitment_reader(std::shared_ptr<server::AppState> state,
                                                   server::TaskScope& scope);

}  // namespace sivo::background
