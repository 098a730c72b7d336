// End-of-turn saves: the KV-slot save reaches the lane with the turn's reason, and the location
// hint is cleared once per process (a blank one is left alone).
#include "chat/turn/end_of_turn_saves.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "chat/turn/testing/turn_fixtures.h"
#include "core/log.h"
#include "core/testing/stub_http_server.h"
#include "db/settings_store.h"
#include "db/testing/db_fixtures.h"

namespace sivo::chat {
namespace {

using sivo::testing::StubConnection;
using sivo::testing::StubHttpServer;
using sivo::testing::StubRequest;

TEST(EndOfTurnSavesTest, KvSlotSaveAsksTheLaneToSaveTheConversationsSlot) {
  sivo::testing::TempDir dir;
  StubHttpServer lane(
      [](const StubRequest&, StubConnection& c) { c.send_response(200, "application/json", "{}"); });
  HttpClient client;
  lanes::KvSlotConfig config;
  config.slot_dir = dir.path() / "kv-slots";
  config.client = &client;
  lanes::LaneReadinessMap readiness;
  config.readiness = &readiness;
  auto kv = std::make_shared<lanes::KvSlotPersistence>(config);
  server::AppState state{server::AppStateInit{}};

  log::Capture capture;
  save_turn_complete_kv_slot(state, kv, 5, 4, lane.port());
  bool saved = false;
  for (const StubRequest& r : lane.requests())
    saved = saved || (r.method == "POST" && r.target.find("action=save") != std::string::npos);
  EXPECT_TRUE(saved);
  EXPECT_TRUE(capture.contains(log::Stream::out, "reason=turn_complete"));
  EXPECT_EQ(kv->lookup_kv_slot_owner(static_cast<int32_t>(lanes::conversation_slot(5, 4))), 5);
}

TEST(EndOfTurnSavesTest, LocationHintIsClearedOnlyByTheFirstRun) {
  testing::TurnDb t;
  auto hint = [&] { return db::get_setting(*t.db, nullptr, kOwnerAccountId, "last_location_hint"); };
  {
    ChatTurnState turns;
    ASSERT_TRUE(db::upsert_setting(*t.db, nullptr, kOwnerAccountId, "last_location_hint", "Lisbon \"old\""));
    log::Capture capture;
    clear_guessed_location_hint(turns, *t.db);
    EXPECT_TRUE(capture.contains(
        log::Stream::out, R"([Location] clearing remembered hint "Lisbon \"old\"" - it was guesswork)"));
    EXPECT_EQ(hint(), "");
    ASSERT_TRUE(db::upsert_setting(*t.db, nullptr, kOwnerAccountId, "last_location_hint", "Porto"));
    clear_guessed_location_hint(turns, *t.db);
    EXPECT_EQ(hint(), "Porto") << "later runs in the same process do nothing";
  }
  {
    ChatTurnState fresh;
    ASSERT_TRUE(db::upsert_setting(*t.db, nullptr, kOwnerAccountId, "last_location_hint", "   "));
    log::Capture capture;
    clear_guessed_location_hint(fresh, *t.db);
    EXPECT_TRUE(capture.lines().empty());
    EXPECT_EQ(hint(), "   ");
  }
}

// The turn's question and answer are stored in order; a save that fails says which of the two
// was lost under the turn's own log tag, and the turn is not reported as saved.
TEST(EndOfTurnSavesTest, TheExchangeIsStoredAndALostSaveSaysWhichPart) {
  testing::TurnDb t;
  const int64_t conv = t.conversation(t.owner);
  {
    log::Capture capture;
    EXPECT_TRUE(store_turn_exchange(*t.db, conv, std::string_view("what is 2+2"), "4", "[Stream]"));
    EXPECT_FALSE(capture.contains("could not save"));
  }
  EXPECT_EQ(db::testing::query_text(*t.db, "SELECT group_concat(x, '|') FROM (SELECT role || ':' || content AS x "
                                           "FROM messages WHERE conversation_id = " +
                                               std::to_string(conv) + " ORDER BY id)"),
            "user:what is 2+2|assistant:4");

  log::Capture capture;
  EXPECT_FALSE(store_turn_exchange(*t.db, 999999, std::string_view("hello"), "hi", "[Stream]"));
  EXPECT_TRUE(capture.contains(log::Stream::out, "[Stream] could not save the user message: "));
  EXPECT_TRUE(capture.contains(log::Stream::out, "[Stream] could not save the reply: "));
}

}  // namespace
}  // namespace sivo::chat
