// The chat context settings read from real settings rows.
#include "chat/context/context_settings.h"

#include <gtest/gtest.h>

#include "core/testing/temp_dir.h"
#include "db/database.h"
#include "db/settings_store.h"

namespace sivo::chat {
namespace {

TEST(ChatContextSettings, ModeAndOverrideRules) {
  struct Case {
    std::optional<std::string> mode, override_text;
    std::string want_mode;
    std::optional<uint32_t> want_override;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "adaptive", std::nullopt},
      {"  ", "2047", "adaptive", std::nullopt},
      {" max ", "2048", " max ", 2048u},
      {"manual", "abc", "manual", std::nullopt},
      {"manual", " 32768 ", "manual", 32768u},
      {"manual", "4294967296", "manual", std::nullopt},
      {"manual", "-4096", "manual", std::nullopt},
  };
  for (const auto& c : cases) {
    const ChatContextSettings s = chat_context_settings_from(c.mode, c.override_text);
    EXPECT_EQ(s.mode, c.want_mode);
    EXPECT_EQ(s.window_override, c.want_override) << c.override_text.value_or("(none)");
  }
}

TEST(ChatContextSettings, ReadsTheOwnersRows) {
  testing::TempDir dir;
  auto db = db::Database::open(dir.file("s.db"));
  ASSERT_TRUE(db.has_value()) << db.error().message;
  EXPECT_EQ(read_chat_context_settings(**db).mode, "adaptive");
  ASSERT_TRUE(db::upsert_setting(**db, nullptr, 1, "chat_context_mode", "max").has_value());
  ASSERT_TRUE(db::upsert_setting(**db, nullptr, 1, "chat_context_window_override", "65536").has_value());
  const ChatContextSettings s = read_chat_context_settings(**db);
  EXPECT_EQ(s.mode, "max");
  EXPECT_EQ(s.window_override, 65536u);
}

}  // namespace
}  // namespace sivo::chat
