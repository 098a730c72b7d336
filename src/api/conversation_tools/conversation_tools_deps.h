// What the conversation tools family (fork and export, usage, transcripts, ratings, chat projects,
// the chat commands and the test e-mail, the context plan) uses of its node.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>

#include "core/time.h"
#include "db/database.h"
#include "db/settings_document.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::api::conversation_tools {

struct ConversationToolsDeps {
  db::Database* database = nullptr;
  // The per-(account, key) locks of settings documents (chat projects, the learning store).
  db::SettingsKeyLocks* locks = nullptr;
  const Clock* clock = nullptr;
  // The node's state, for the context plan's reading of the lanes and the turn caches.
  server::AppState* state = nullptr;
};

}  // namespace sivo::api::conversation_tools
