#include "api/conversation_tools/rating_route.h"

#include <fmt/format.h>

#include <charconv>
#include <nlohmann/json.hpp>
#include <variant>

#include "api/common/json_body.h"
#include "core/json.h"
#include "core/json_member.h"
#include "core/log.h"
#include "core/text.h"
#include "db/memory/memory_entries.h"

namespace sivo::api::conversation_tools {
namespace {

using boost::asio::awaitable;
using nlohmann::json;

int64_t integer_field(const json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_number_integer()) return 0;
  if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return 0;
  return it->get<int64_t>();
}

uint64_t timestamp_of(const json& learning) {
  auto it = learning.find("timestamp");
  if (it == learning.end()) return 0;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (!it->is_string()) return 0;
  const std::string text = it->get<std::string>();
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() && !text.empty() ? value : 0;
}

}  // namespace

bool rate_newest_learning(json& store, int64_t conversation_id, int rating) {
  if (!store.is_object()) return false;
  auto learnings = store.find("learnings");
  if (learnings == store.end() || !learnings->is_array()) return false;
  json* chosen = nullptr;
  uint64_t newest = 0;
  for (json& learning : *learnings) {
    if (!learning.is_object()) continue;
    auto cid = learning.find("conversation_id");
    if (cid == learning.end() || !cid->is_number_integer() || cid->get<int64_t>() != conversation_id)
      continue;
    const uint64_t at = timestamp_of(learning);
    if (!chosen || at >= newest) {
      chosen = &learning;
      newest = at;
    }
  }
  if (!chosen) return false;
  (*chosen)["user_rating"] = rating;
  return true;
}

awaitable<http::Response> post_rating(http::Request& request, const ConversationToolsDeps& deps) {
  auto parsed = common::required_json_body(request);
  if (auto* refusal = std::get_if<http::Response>(&parsed)) co_return std::move(*refusal);
  const json body = std::get<json>(std::move(parsed));
  const json fields = body.is_object() ? body : json::object();

  const std::string rating = text::ascii_lower(text_member_or(fields, "rating"));
  if (rating != "good" && rating != "bad")
    co_return http::Response::json(200, dump_json(json{{"error", "rating must be good or bad"}}));
  const int64_t conversation_id = integer_field(fields, "conversation_id");
  const int64_t message_id = integer_field(fields, "message_id");
  const std::string rating_id = text::utf8_prefix_chars(text_member_or(fields, "rating_id"), 128);
  const std::string excerpt = text::utf8_prefix_chars(text_member_or(fields, "text"), 240);
  const std::string feedback = text::utf8_prefix_chars(text::trim(text_member_or(fields, "feedback")), 500);

  const std::string heading = rating == "good" ? "User rated this response 👍" : "User rated this response 👎";
  const std::string key = rating_id.empty() ? fmt::format("rating_{}_{}", conversation_id, message_id)
                                            : fmt::format("rating_{}", rating_id);
  const std::string value =
      feedback.empty() ? fmt::format("{} (conv={}, msg={}, id={}). Excerpt: {}", heading, conversation_id,
                                     message_id, rating_id, excerpt)
                       : fmt::format("{} (conv={}, msg={}, id={}). User feedback: {}. Excerpt: {}", heading,
                                     conversation_id, message_id, rating_id, feedback, excerpt);

  const int64_t account = request.context.account_id;
  const db::MemoryAccess memory{.db = *deps.database, .ctx = &request.context, .clock = deps.clock};
  auto saved =
      db::save_memory_entry(memory, account, "sivo", key, value, "lessons", true, db::MemorySaveOrigin::User);

  if (conversation_id > 0) {
    const int score = rating == "good" ? 1 : -1;
    // Nothing is written when the store holds no learning of the conversation.
    auto rated = db::update_setting_document(*deps.database, *deps.locks, account, kLearningStoreKey,
                                             [conversation_id, score](json& store) -> Status {
                                               if (!rate_newest_learning(store, conversation_id, score))
                                                 return fail("no learning of the conversation");
                                               return {};
                                             });
    if (!rated && rated.error().message != "no learning of the conversation")
      log::out(fmt::format("[learning] the rating was not saved to the learning store: {}",
                           rated.error().message));
  }

  if (!saved) co_return http::Response::json(200, dump_json(json{{"error", saved.error().message}}));
  co_return http::Response::json(200, dump_json(json{{"id", *saved}, {"key", key}, {"ok", true}}));
}

}  // namespace sivo::api::conversation_tools
