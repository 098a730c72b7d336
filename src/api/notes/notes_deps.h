// What the notes route family uses of its node: the database and the settings locks, the clock,
// the counter that keeps generated ids distinct, and the main local model lane that answers
// questions about the notes.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "core/result.h"
#include "core/time.h"
#include "db/database.h"
#include "db/settings_document.h"
#include "http/blocking_pool.h"

namespace sivo::api::notes {

// Sends a chat-completions body to the main local model lane (2 attempts of 120 s): the reply
// text, or the failure.
using AskLocalModel = std::function<boost::asio::awaitable<Result<std::string>>(nlohmann::json body)>;

struct NotesDeps {
  db::Database* database;
  db::SettingsKeyLocks* locks;
  const Clock* clock;
  std::shared_ptr<std::atomic<uint64_t>> id_counter;
  AskLocalModel ask_local_model;
  const std::atomic<http::BlockingPool*>* blocking_pool;
};

}  // namespace sivo::api::notes
