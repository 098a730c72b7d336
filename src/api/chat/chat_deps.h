// What the chat route family's conversation, message and search rows use of their node: the
// database and the device id its sync log records. The chat turn rows (stream, socket, plain chat,
// completions) reach the chat layer's services, which take the node's state, through the state the
// router hands every handler.
#pragma once

#include <string>

#include "chat/session/chat_session_services.h"
#include "db/database.h"

namespace sivo::api::chat {

struct ChatDeps {
  db::Database* database;
  const std::string& device_id;
  // The chat socket's model-pack pick: the models family's installer, which this family cannot
  // reach itself; empty: the socket installs nothing.
  sivo::chat::SessionTurnRunner install_model_pack;
  // The image turn's model pick: the same installer for the picked model's files.
  std::function<boost::asio::awaitable<void>(media::DownloadableImageModel,
                                             sivo::chat::ChatSocketSession::ImageInstallTell)>
      install_image_model;
};

}  // namespace sivo::api::chat
