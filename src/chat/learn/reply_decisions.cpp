#include "chat/learn/reply_decisions.h"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <exception>

#include "chat/decide/node_semantic_read.h"
#include "core/json.h"
#include "core/json_depth.h"
#include "core/log.h"
#include "core/text.h"
#include "db/database.h"
#include "db/stores/conversations.h"
#include "lanes/lane_runtime_state.h"
#include "server/app_state.h"
#include "server/blocking_work.h"
#include "sivo_chat_learn_embedded.h"

namespace sivo::chat {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

constexpr size_t kMinReplyBytes = 40;
constexpr size_t kReadReplyChars = 3000;
constexpr size_t kMaxEntryChars = 90;
constexpr uint32_t kReplyReadTokens = 320;
constexpr size_t kLoggedEntries = 3;

// ["a", "b"], each entry quoted and escaped as a log line shows a name; [] when empty.
std::string logged_entries(const std::vector<std::string>& entries) {
  std::string out = "[";
  for (size_t i = 0; i < entries.size() && i < kLoggedEntries; ++i) {
    if (i > 0) out += ", ";
    out += text::quoted_escaped(entries[i]);
  }
  return out + "]";
}

void log_nothing_read(std::string_view reason) {
  log::out(fmt::format("[Decisions] nothing was read from this reply, so nothing is remembered from it ({})",
                       reason));
}

}  // namespace

std::vector<std::string> parse_decisions_list(const std::optional<std::string>& stored) {
  std::vector<std::string> out;
  if (!stored) return out;
  const json parsed = parse_json_or_discarded(*stored);
  if (!parsed.is_array()) return out;
  for (const auto& item : parsed) {
    if (!item.is_string()) return {};
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::vector<std::string> read_conversation_decisions(db::Database& db, const RequestContext* ctx,
                                                     int64_t conversation_id) {
  return parse_decisions_list(db::read_conversation_decisions_text(db, ctx, conversation_id));
}

json reply_decisions_messages(std::string_view cut_reply) {
  json messages = json::array();
  messages.push_back(
      json{{"role", "system"}, {"content", std::string(learn_resources::decisions_prompt_txt())}});
  messages.push_back(json{{"role", "user"}, {"content", "The reply was:\n" + std::string(cut_reply)}});
  return messages;
}

bool accept_decision_entry(const json& entry, std::string_view lower_reply) {
  if (!entry.is_string()) return false;
  const std::string_view trimmed = text::trim(entry.get_ref<const std::string&>());
  if (trimmed.empty() || text::char_count(trimmed) > kMaxEntryChars) return false;
  return lower_reply.find(text::to_lower(trimmed)) != std::string_view::npos;
}

std::vector<std::string> accepted_reply_decisions(std::string_view answer, std::string_view cut_reply) {
  std::vector<std::string> accepted;
  const size_t open = answer.find('{');
  const size_t close = answer.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return accepted;
  const json parsed = parse_json_or_discarded(answer.substr(open, close - open + 1));
  if (!parsed.is_object()) return accepted;
  const auto list = parsed.find("decisions");
  if (list == parsed.end() || !list->is_array()) return accepted;
  const std::string lower_reply = text::to_lower(cut_reply);
  for (const auto& entry : *list) {
    if (!accept_decision_entry(entry, lower_reply)) continue;
    accepted.emplace_back(text::trim(entry.get_ref<const std::string&>()));
    if (accepted.size() == kMaxDecisionsPerReply) break;
  }
  return accepted;
}

std::vector<std::string> merge_decisions(std::vector<std::string> stored,
                                         const std::vector<std::string>& accepted) {
  for (const std::string& entry : accepted) {
    const std::string folded = text::ascii_lower(entry);
    std::erase_if(stored, [&folded](const std::string& old) { return text::ascii_lower(old) == folded; });
    stored.push_back(entry);
  }
  if (stored.size() > kMaxConversationDecisions)
    stored.erase(stored.begin(),
                 stored.begin() + static_cast<std::ptrdiff_t>(stored.size() - kMaxConversationDecisions));
  return stored;
}

asio::awaitable<void> read_reply_decisions(std::string reply, int64_t conversation_id,
                                           ReplyDecisionServices services) {
  const size_t reply_chars = text::char_count(reply);
  const std::string_view trimmed = text::trim(reply);
  std::vector<std::string> accepted;
  if (trimmed.size() >= kMinReplyBytes && services.read) {
    const std::string cut = text::utf8_prefix_chars(trimmed, kReadReplyChars);
    SemanticReadRequest request{.messages = reply_decisions_messages(cut),
                                .schema = std::nullopt,
                                .max_tokens = kReplyReadTokens,
                                .chat_port = services.chat_port};
    auto race = race_semantic_read(services.read, std::move(request), services.limit);
    const std::optional<SemanticReadOutcome> outcome = co_await std::move(race);
    if (!outcome) {
      log_nothing_read(fmt::format("timed out after {}ms", services.limit.count()));
    } else if (!outcome->answered) {
      log_nothing_read(outcome->text);
    } else {
      accepted = accepted_reply_decisions(outcome->text, cut);
    }
  }
  log::out(fmt::format("[Decisions] conv {}: reply {} chars -> {} specific(s) {}", conversation_id,
                       reply_chars, accepted.size(), logged_entries(accepted)));
  if (accepted.empty() || !services.merge_and_store) co_return;
  auto merge = services.merge_and_store(conversation_id, std::move(accepted));
  co_await std::move(merge);
}

ReplyDecisionServices node_reply_decision_services(server::AppState& state, const RequestContext& ctx,
                                                   uint16_t chat_port) {
  ReplyDecisionServices services;
  server::AppState* app = &state;
  services.chat_port = chat_port;
  services.read = [app](SemanticReadRequest request) -> asio::awaitable<SemanticReadOutcome> {
    auto read = run_node_semantic_read(*app, std::move(request));
    SemanticReadOutcome outcome = co_await std::move(read);
    co_return outcome;
  };
  services.merge_and_store = [app, ctx](int64_t cid,
                                        std::vector<std::string> accepted) -> asio::awaitable<void> {
    db::Database* db = app->database.get();
    if (db == nullptr) co_return;
    std::function<void()> merge = [app, db, ctx, cid, accepted = std::move(accepted)] {
      // Two replies of one conversation read at once merge one after the other, never over each
      // other's list.
      const auto held =
          app->auth.settings_locks.lock({ctx.account_id, fmt::format("conversation_decisions:{}", cid)});
      const std::vector<std::string> merged =
          merge_decisions(read_conversation_decisions(*db, &ctx, cid), accepted);
      (void)db::write_conversation_decisions_text(*db, &ctx, cid, dump_json(json(merged)));
    };
    co_await server::run_blocking_work(*app, std::move(merge));
  };
  return services;
}

void start_reply_decisions_reader(const asio::any_io_executor& executor, server::AppState& state,
                                  const RequestContext& ctx, int64_t conversation_id, std::string reply) {
  if (conversation_id < 1) return;
  ReplyDecisionServices services = node_reply_decision_services(state, ctx, state.lanes->ports.main);
  auto task = [](std::string text, int64_t cid, ReplyDecisionServices svc) -> asio::awaitable<void> {
    try {
      auto read = read_reply_decisions(std::move(text), cid, std::move(svc));
      co_await std::move(read);
    } catch (const std::exception& e) {
      log::err(fmt::format("[Decisions] the reader of conv {} stopped: {}", cid, e.what()));
    }
  };
  asio::co_spawn(executor, task(std::move(reply), conversation_id, std::move(services)), asio::detached);
}

}  // namespace sivo::chat
