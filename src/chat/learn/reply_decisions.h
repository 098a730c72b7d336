// The specifics a conversation has settled: after a reply is stored, a short read on a small local
// lane lists the concrete values the reply committed to (model numbers, prices, addresses,
// versions...), keeps only those that appear in the reply's own words, and merges them into the
// conversation's `decisions` list (the newest twelve, oldest first) so later turns reuse exactly
// those values.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/decide/bounded_read.h"
#include "core/request_context.h"

namespace sivo::db {
class Database;
}
namespace sivo::server {
struct AppState;
}

namespace sivo::chat {

inline constexpr size_t kMaxConversationDecisions = 12;
inline constexpr size_t kMaxDecisionsPerReply = 5;
inline constexpr std::chrono::milliseconds kReplyDecisionsLimit{3200};

// The stored text read as a JSON array of strings; anything else is an empty list.
std::vector<std::string> parse_decisions_list(const std::optional<std::string>& stored);
// The conversation's list for the account of `ctx`; empty when missing, NULL or unreadable.
// Blocking.
std::vector<std::string> read_conversation_decisions(db::Database& db, const RequestContext* ctx,
                                                     int64_t conversation_id);

// The two messages of the read over the reply as it is cut (trimmed, first 3000 characters).
nlohmann::json reply_decisions_messages(std::string_view cut_reply);
// A text entry that, trimmed, is not empty, holds at most 90 characters and occurs in the reply
// (both sides fully lower-cased); `lower_reply` is the cut reply already lower-cased.
bool accept_decision_entry(const nlohmann::json& entry, std::string_view lower_reply);
// The accepted entries (trimmed) of an answer read from its first "{" to its last "}", at most five.
std::vector<std::string> accepted_reply_decisions(std::string_view answer, std::string_view cut_reply);
// Each accepted entry replaces the stored ones equal to it ignoring ASCII case and goes to the end;
// the oldest are dropped beyond twelve.
std::vector<std::string> merge_decisions(std::vector<std::string> stored,
                                         const std::vector<std::string>& accepted);

struct ReplyDecisionServices {
  SemanticReader read;  // one read on the semantic lanes
  uint16_t chat_port = 0;
  std::chrono::milliseconds limit = kReplyDecisionsLimit;
  // Merges the accepted entries into the stored list and writes it back, as one locked step; a
  // failed write is ignored.
  std::function<boost::asio::awaitable<void>(int64_t conversation_id, std::vector<std::string> accepted)>
      merge_and_store;
};

// Reads what the reply committed to and merges it; logs the "[Decisions]" lines. Never throws.
boost::asio::awaitable<void> read_reply_decisions(std::string reply, int64_t conversation_id,
                                                  ReplyDecisionServices services);

// The node's services for the account of `ctx`: the semantic read of the node and a merge under the
// per-(account, conversation) lock of the settings documents.
ReplyDecisionServices node_reply_decision_services(server::AppState& state, const RequestContext& ctx,
                                                   uint16_t chat_port);

// Starts the reader as a detached task on `executor` for a saved conversation (id 1 or more); the
// task never delays the turn that started it.
void start_reply_decisions_reader(const boost::asio::any_io_executor& executor, server::AppState& state,
                                  const RequestContext& ctx, int64_t conversation_id, std::string reply);

}  // namespace sivo::chat
