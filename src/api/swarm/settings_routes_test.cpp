#include "api/swarm/settings_routes.h"

#include <gtest/gtest.h>

namespace sivo::api::swarm_routes {
namespace {

using nlohmann::json;

TEST(SwarmSettings, EveryCredentialIsMasked) {
  for (const char* key :
       {"openai_api_key", "telegram_bot_token", "smtp_password", "Client_Secret", "APIKEY", "password"})
    EXPECT_TRUE(is_swarm_secret_key(key)) << key;
  for (const char* key : {"telegram_chat_id", "voice_enabled", "smtp_host"})
    EXPECT_FALSE(is_swarm_secret_key(key)) << key;
  const json masked = mask_swarm_secrets({{"openai_api_key", "sk-1"},
                                          {"anthropic_api_key", ""},
                                          {"my_secret", "s"},
                                          {"telegram_chat_id", "42"},
                                          {"n_key", 5}});
  EXPECT_EQ(masked, (json{{"openai_api_key", "****"},
                          {"anthropic_api_key", ""},
                          {"my_secret", "****"},
                          {"telegram_chat_id", "42"},
                          {"n_key", 5}}));
  EXPECT_EQ(mask_swarm_secrets(json::array({1})), json::array({1}));
}

}  // namespace
}  // namespace sivo::api::swarm_routes
