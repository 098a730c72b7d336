// Test helper of the chat turn tests that ask providers: one configured provider row serving
// "m1" at a stand-in server, and the account's provider list stored in its settings row.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "core/testing/stub_http_server.h"
#include "db/database.h"
#include "db/settings_store.h"

namespace sivo::chat::testing {

// An enabled provider without a key whose one model "m1" is served at `server`'s "/v1".
inline nlohmann::json provider_row(const std::string& id, const std::string& name, const std::string& type,
                                   const sivo::testing::StubHttpServer& server) {
  return {{"id", id},
          {"name", name},
          {"api_url", server.url("/v1")},
          {"api_key", ""},
          {"provider_type", type},
          {"enabled", true},
          {"models", nlohmann::json::array({"m1"})}};
}

// The owner's provider list, stored as the node reads it.
inline void store_providers(db::Database& database, const nlohmann::json& providers) {
  ASSERT_TRUE(db::upsert_setting(database, nullptr, 1, "model_providers", providers.dump()).has_value());
}

}  // namespace sivo::chat::testing
