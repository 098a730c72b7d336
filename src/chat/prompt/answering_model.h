// What answers chat for an account, in phrases for the system prompt: the account's local model
// (`active_model`), the cloud model of its "sivo" agent (`agents`) and the reason the cloud cannot
// answer now (`cloud_out_of_credit`).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "chat/state/main_agent_model.h"

namespace sivo::db {
class Database;
}

namespace sivo::chat {

struct AnsweringModelFacts {
  std::optional<std::string> local_model;    // trimmed, never blank
  std::optional<std::string> cloud_model;    // trimmed, never blank
  std::optional<std::string> out_of_credit;  // trimmed, never blank
};

// The phrases for the facts (never empty).
std::vector<std::string> answering_model_phrases(const AnsweringModelFacts& facts);

// The facts stored for the account, then their phrases.
std::vector<std::string> describe_answering_model(db::Database& db, int64_t account);

}  // namespace sivo::chat
