// What the chat route family's conversation, message and search rows use of their node: the
// database and the device id its sync log records. The chat turn rows (stream, socket, plain chat,
// completions) reach the chat layer's services, which take the node's state, through the state the
// router hands every handler.
#pragma once

#include <string>

#include "db/database.h"

namespace sivo::api::chat {

struct ChatDeps {
  db::Database* database;
  const std::string& device_id;
};

}  // namespace sivo::api::chat
