// The lines that tell the chat model which model is answering: the cloud model the account is set
// to (and whether it can answer now) or the model on this device.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/database.h"

namespace sivo::chat::tools {

// The three readings the lines are written from; blank values count as absent.
struct ModelStatusReadings {
  std::optional<std::string> local_model;   // the `active_model` setting
  std::optional<std::string> cloud_model;   // "online_model" of the "sivo" agent, else the first
  std::optional<std::string> cloud_reason;  // the `cloud_out_of_credit` text
};

ModelStatusReadings read_model_status(db::Database& db, int64_t user_id);
std::vector<std::string> model_status_lines(const ModelStatusReadings& readings);
std::vector<std::string> describe_model_status(db::Database& db, int64_t user_id);

}  // namespace sivo::chat::tools
