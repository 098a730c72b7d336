// Test helpers for this folder: a real database file with two accounts and their conversations,
// small SQL reads of what the turn code stored, and a sink that records a turn's events.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "chat/turn/chat_event_sink.h"
#include "core/request_context.h"
#include "core/testing/run_awaitable.h"
#include "db/stores/conversations.h"
#include "db/stores/messages.h"
#include "db/stores/users.h"
#include "db/testing/db_fixtures.h"

namespace sivo::chat::testing {

struct TurnDb {
  sivo::testing::TempDir dir;
  std::shared_ptr<db::Database> db = db::testing::open_or_die(dir.file("sivora.db"));
  RequestContext owner;
  RequestContext other;

  TurnDb() {
    owner.account_id = db::get_or_create_user_id(*db, "owner").value();
    other.account_id = db::get_or_create_user_id(*db, "other").value();
  }
  int64_t conversation(const RequestContext& ctx) {
    return db::insert_conversation_row(*db, &ctx, "t").value();
  }
  int64_t append(int64_t conv, std::string_view role, std::string_view content) {
    return db::append_chat_message_row(*db, conv, role, content, std::nullopt).value();
  }
  int64_t count(const std::string& sql) {
    return db::testing::query_int(db->lock_database_connection().get(), sql);
  }
  std::string text(const std::string& sql) {
    return db::testing::query_text(db->lock_database_connection().get(), sql);
  }
  void exec(const std::string& sql) { db::testing::exec_ok(db->lock_database_connection().get(), sql); }
};

// The folder's tests call the shared helper by this folder's testing name.
using sivo::testing::run_awaitable;

// A sink that keeps every event it is handed (parsed back), for either transport kind; it can
// play a client that has gone, and `on_send` sees each event as it arrives.
class RecordingSink final : public ChatEventSink {
 public:
  explicit RecordingSink(ChatSinkKind kind = ChatSinkKind::sse) : kind_(kind) {}
  ChatSinkKind kind() const override { return kind_; }
  boost::asio::awaitable<bool> send_text(std::string text) override {
    if (gone) co_return false;
    texts.push_back(text);
    events.push_back(nlohmann::json::parse(text));
    if (on_send) on_send(events.back());
    co_return true;
  }
  // The events of one type, in order.
  std::vector<nlohmann::json> of_type(const std::string& type) const {
    std::vector<nlohmann::json> out;
    for (const nlohmann::json& e : events)
      if (e.value("type", "") == type) out.push_back(e);
    return out;
  }
  // The text of the "token" events, joined.
  std::string tokens() const {
    std::string out;
    for (const nlohmann::json& e : of_type("token")) out += e["content"].get<std::string>();
    return out;
  }
  // Each event's type in order; "?" for an event without one.
  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (const nlohmann::json& e : events) out.push_back(e.value("type", "?"));
    return out;
  }
  bool gone = false;
  std::vector<std::string> texts;
  std::vector<nlohmann::json> events;
  std::function<void(const nlohmann::json&)> on_send;

 private:
  ChatSinkKind kind_;
};

}  // namespace sivo::chat::testing
