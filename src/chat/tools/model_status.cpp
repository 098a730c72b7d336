#include "chat/tools/model_status.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/json_depth.h"
#include "core/text.h"
#include "db/settings_store.h"

namespace sivo::chat::tools {

namespace {

std::optional<std::string> non_blank(std::optional<std::string> value) {
  if (!value || text::trim(*value).empty()) return std::nullopt;
  return value;
}

std::optional<std::string> cloud_model_of(const std::optional<std::string>& agents_text) {
  if (!agents_text) return std::nullopt;
  const auto agents = parse_json_or_discarded(*agents_text);
  if (!agents.is_array() || agents.empty()) return std::nullopt;
  const nlohmann::json* chosen = &agents.front();
  for (const auto& agent : agents) {
    if (agent.is_object() && agent.contains("id") && agent["id"] == "sivo") {
      chosen = &agent;
      break;
    }
  }
  if (!chosen->is_object()) return std::nullopt;
  const auto model = chosen->find("online_model");
  if (model == chosen->end() || !model->is_string()) return std::nullopt;
  return non_blank(model->get<std::string>());
}

}  // namespace

ModelStatusReadings read_model_status(db::Database& db, int64_t user_id) {
  return {.local_model = non_blank(db::get_setting(db, nullptr, user_id, "active_model")),
          .cloud_model = cloud_model_of(db::get_setting(db, nullptr, user_id, "agents")),
          .cloud_reason = non_blank(db::get_setting(db, nullptr, user_id, "cloud_out_of_credit"))};
}

std::vector<std::string> model_status_lines(const ModelStatusReadings& r) {
  std::vector<std::string> lines;
  if (!r.cloud_model) {
    lines.push_back(r.local_model ? fmt::format("answering with {}, on this device", *r.local_model)
                                  : "no model is recorded as loaded");
  } else if (!r.cloud_reason) {
    lines.push_back(fmt::format("answering with {} (the cloud model this account is set to)", *r.cloud_model));
    if (r.local_model) {
      lines.push_back(
          fmt::format("falls back to {} on this device with no internet or no quota", *r.local_model));
    }
  } else {
    lines.push_back(r.local_model ? fmt::format("answering with {}, on this device", *r.local_model)
                                  : "answering with the model on this device");
    lines.push_back(fmt::format("{} is set for this account but cannot answer right now: {}", *r.cloud_model,
                                *r.cloud_reason));
  }
  return lines;
}

std::vector<std::string> describe_model_status(db::Database& db, int64_t user_id) {
  return model_status_lines(read_model_status(db, user_id));
}

}  // namespace sivo::chat::tools
