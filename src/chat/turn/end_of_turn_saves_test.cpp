// End-of-turn saves: the KV-slot save reaches the lane with the turn's reason, and the location
// hint is cleared once per process (a blank one is left alone).
#include "chat/turn/end_of_turn_saves.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "chat/turn/testing/turn_fixtures.h"
#include "core/log.h"
#include "core/testing/stub_http_server.h"
#include "db/settings_store.h"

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

}  // namespace
}  // namespace sivo::chat
