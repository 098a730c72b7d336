// WhatsApp and Telegram sends against HTTP stand-ins: what is sent, that only an accepted answer
// counts, and that no error text carries a token.
#include "integrations/messaging.h"

#include <gtest/gtest.h>

#include <mutex>

#include "core/testing/stub_http_server.h"

namespace sivo::integrations {
namespace {

using nlohmann::json;

struct MessagingStandIn {
  std::mutex mutex;
  int status = 200;
  std::string body = "{}";
  std::vector<sivo::testing::StubRequest> seen;
  sivo::testing::StubHttpServer server{
      [this](const sivo::testing::StubRequest& r, sivo::testing::StubConnection& c) {
        int s = 0;
        std::string b;
        {
          std::lock_guard lock(mutex);
          seen.push_back(r);
          s = status;
          b = body;
        }
        c.send_response(s, "application/json", b);
      }};
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(server.port()); }
};

TEST(Messaging, WhatsAppCountsOnlyAnAcceptedMessage) {
  MessagingStandIn gateway;
  HttpClient http;
  OutboundPolicy policy;
  policy.loopback_origins = {gateway.origin()};
  WhatsAppConfig config{gateway.origin() + "/v1", "wa-token-123456", true};

  ASSERT_TRUE(send_whatsapp_message(http, policy, config, "+4912345", "hello"));
  {
    std::lock_guard lock(gateway.mutex);
    ASSERT_EQ(gateway.seen.size(), 1u);
    EXPECT_EQ(gateway.seen[0].target, "/v1/messages");
    EXPECT_EQ(gateway.seen[0].header("authorization"), "Bearer wa-token-123456");
    EXPECT_EQ(json::parse(gateway.seen[0].body),
              json({{"to", "+4912345"}, {"body", "hello"}, {"typing_time", 0}}));
  }
  gateway.status = 401;
  gateway.body = R"({"error": "bad token wa-token-123456"})";
  const auto refused = send_whatsapp_message(http, policy, config, "+49", "x");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("401"), std::string::npos) << refused.error().message;
  EXPECT_EQ(refused.error().message.find("wa-token-123456"), std::string::npos);

  // The gateway is an outside address: without the stand-in's origin, loopback is refused.
  const auto blocked = send_whatsapp_message(http, OutboundPolicy{}, config, "+49", "x");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(gateway.seen.size(), 2u);
  EXPECT_EQ(send_whatsapp_message(http, policy, WhatsAppConfig{gateway.origin(), "", false}, "+49", "x")
                .error()
                .message,
            "WhatsApp not configured");
}

TEST(Messaging, TelegramNeedsTwoHundredAndOk) {
  MessagingStandIn bot;
  HttpClient http;
  const TelegramConfig config{"123:secret-bot-token", "-100200", true};
  bot.body = R"({"ok": true, "result": {}})";
  ASSERT_TRUE(send_telegram_message(http, bot.origin() + "/", config, "*hi*"));
  {
    std::lock_guard lock(bot.mutex);
    EXPECT_EQ(bot.seen[0].target, "/bot123:secret-bot-token/sendMessage");
    EXPECT_EQ(json::parse(bot.seen[0].body),
              json({{"chat_id", "-100200"}, {"text", "*hi*"}, {"parse_mode", "Markdown"}}));
  }
  struct Case {
    int status;
    const char* body;
    const char* expect;
  };
  const Case cases[] = {
      {200, R"({"ok": false, "description": "Bad Request: chat not found"})",
       "Telegram refused the message: Bad Request: chat not found"},
      {200, "not json", "Telegram refused the message: the answer did not say ok"},
      {401, R"({"ok": false, "description": "Unauthorized"})", "Telegram refused the message: HTTP 401: "},
  };
  for (const auto& c : cases) {
    bot.status = c.status;
    bot.body = c.body;
    const auto sent = send_telegram_message(http, bot.origin(), config, "x");
    ASSERT_FALSE(sent) << c.body;
    EXPECT_TRUE(sent.error().message.starts_with(c.expect)) << sent.error().message;
  }
  // A transport failure names no token either.
  const auto down = send_telegram_message(http, "http://127.0.0.1:1", config, "x");
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message.find("secret-bot-token"), std::string::npos) << down.error().message;
  EXPECT_EQ(send_telegram_message(http, bot.origin(), TelegramConfig{"t", "", false}, "x").error().message,
            "Telegram not configured");
}

}  // namespace
}  // namespace sivo::integrations
