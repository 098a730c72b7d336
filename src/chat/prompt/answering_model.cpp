// Describing the model that answers chat.
#include "chat/prompt/answering_model.h"

#include <fmt/format.h>

#include "core/text.h"
#include "db/settings_store.h"

namespace sivo::chat {
namespace {

std::optional<std::string> non_blank(std::optional<std::string> v) {
  if (!v) return std::nullopt;
  std::string t(text::trim(*v));
  if (t.empty()) return std::nullopt;
  return t;
}

}  // namespace

std::vector<std::string> answering_model_phrases(const AnsweringModelFacts& f) {
  if (!f.cloud_model) {
    if (!f.local_model) return {"no model is recorded as loaded"};
    return {fmt::format("answering with {}, on this device", *f.local_model)};
  }
  if (f.out_of_credit) {
    std::vector<std::string> out;
    out.push_back(f.local_model ? fmt::format("answering with {}, on this device", *f.local_model)
                                : std::string("answering with the model on this device"));
    out.push_back(fmt::format("{} is set for this account but cannot answer right now: {}", *f.cloud_model,
                              *f.out_of_credit));
    return out;
  }
  std::vector<std::string> out{
      fmt::format("answering with {} (the cloud model this account is set to)", *f.cloud_model)};
  if (f.local_model)
    out.push_back(
        fmt::format("falls back to {} on this device with no internet or no quota", *f.local_model));
  return out;
}

std::vector<std::string> describe_answering_model(db::Database& db, int64_t account) {
  AnsweringModelFacts facts;
  facts.local_model = non_blank(db::get_setting(db, nullptr, account, "active_model"));
  facts.cloud_model = sivo_online_model(db::get_setting(db, nullptr, account, "agents"));
  facts.out_of_credit = non_blank(db::get_setting(db, nullptr, account, "cloud_out_of_credit"));
  return answering_model_phrases(facts);
}

}  // namespace sivo::chat
