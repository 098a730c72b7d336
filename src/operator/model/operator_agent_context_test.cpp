// The operator agent's context settings from the stored agents list, and the built-in agent's
// when the list does not say.
#include "operator/model/operator_agent_context.h"

#include <gtest/gtest.h>

#include "core/testing/temp_dir.h"
#include "db/database.h"
#include "db/settings_store.h"

namespace sivo::operator_ {
namespace {

TEST(OperatorAgentContext, StoredEntryElseTheBuiltInAgent) {
  ManualClock clock;
  struct Case {
    std::string stored;
    std::string mode;
    std::optional<uint32_t> override_window;
  };
  const Case cases[] = {
      {"", "max", std::nullopt},
      {"not json", "max", std::nullopt},
      {R"([{"id":"sivo","context_mode":"manual"}])", "max", std::nullopt},
      {R"([{"id":"operator","context_mode":"manual","context_window_override":12000}])", "manual", 12000},
      {R"([{"id":"operator","context_mode":"  ","context_window_override":null}])", "max", std::nullopt},
      {R"([{"id":"operator","context_mode":"auto","context_window_override":-4}])", "auto", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto s = operator_agent_context_settings(c.stored, clock);
    EXPECT_EQ(s.context_mode, c.mode) << c.stored;
    EXPECT_EQ(s.context_window_override, c.override_window) << c.stored;
  }
}

TEST(OperatorAgentContext, ReadsTheAccountsAgentsSetting) {
  sivo::testing::TempDir dir;
  auto db = db::Database::open(dir.file("sivora.db"));
  ASSERT_TRUE(db.has_value());
  ManualClock clock;
  EXPECT_EQ(stored_operator_agent_context_settings(**db, nullptr, clock).context_mode, "max");
  ASSERT_TRUE(
      db::upsert_setting(**db, nullptr, 1, "agents",
                         R"([{"id":"operator","context_mode":"manual","context_window_override":9000}])")
          .has_value());
  const auto s = stored_operator_agent_context_settings(**db, nullptr, clock);
  EXPECT_EQ(s.context_mode, "manual");
  EXPECT_EQ(s.context_window_override, 9000u);
}

}  // namespace
}  // namespace sivo::operator_
