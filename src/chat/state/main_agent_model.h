// The main assistant agent's cloud model (the agent "sivo" of the settings key `agents`), and
// whether the account's chat is answered in the cloud because of it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace sivo::db {
class Database;
}

namespace sivo::chat {

// The trimmed "online_model" of the agent "sivo" in a stored agent list (the settings key
// `agents`): the cloud model the account's chat answers with. None when blank or not there.
std::optional<std::string> sivo_online_model(const std::optional<std::string>& agents);

// True when that online model names a cloud model: not empty and not exactly "none", "local",
// "off" or "disabled". False without the agent. Blocking (reads the account's settings).
bool chat_answered_in_cloud(db::Database& db, int64_t account);

}  // namespace sivo::chat
