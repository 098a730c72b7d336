#include "chat/turn/session_context_fit.h"

#include <gtest/gtest.h>

#include "chat/turn/turn_routing.h"
#include "core/testing/run_awaitable.h"
#include "core/testing/temp_dir.h"
#include "db/database.h"
#include "db/settings_store.h"
#include "server/app_state.h"

namespace sivo::chat {
namespace {

// The lane a turn was routed to names its workload first; a direct turn falls back on what the
// read of the message says and on a picture it carries.
TEST(TurnWorkload, TheRoutedLaneNamesTheWorkloadBeforeTheMessagesRead) {
  MessageSignals makes_image;
  makes_image.makes_media = MediaKind::image;
  MessageSignals current;
  current.needs_current_facts = true;
  const MessageSignals plain;
  struct Case {
    TriageRoute route;
    const MessageSignals* signals;
    bool picture;
    ContextWorkload expected;
  };
  const Case cases[] = {
      {TriageRoute::web, &plain, false, ContextWorkload::research},
      {TriageRoute::web, &makes_image, true, ContextWorkload::research},
      {TriageRoute::operator_work, &plain, false, ContextWorkload::app_control},
      {TriageRoute::media, &current, false, ContextWorkload::media},
      {TriageRoute::direct, &plain, false, ContextWorkload::general},
      {TriageRoute::direct, &makes_image, false, ContextWorkload::media},
      {TriageRoute::direct, &current, false, ContextWorkload::research},
      {TriageRoute::direct, &plain, true, ContextWorkload::design},
  };
  for (const Case& c : cases) {
    const std::string_view word = triage_route_name(c.route);
    EXPECT_EQ(turn_workload(*c.signals, c.picture, word), c.expected)
        << word << " picture=" << c.picture << " got " << context_workload_name(turn_workload(*c.signals, c.picture, word));
  }
  // No word at all reads as a direct turn.
  EXPECT_EQ(turn_workload(current, false, ""), ContextWorkload::research);
}

// The history cut compresses a crowded history while the device's `history_snip` switch is on (as
// it is by default, and where no database holds the switch) and only trims it when it is off.
TEST(HistoryShorteningSwitch, ReadFromTheDevicesFeatureFlags) {
  server::AppState bare{server::AppStateInit{}};
  EXPECT_EQ(sivo::testing::run_awaitable(read_history_shortening(&bare)), HistoryShortening::compress);

  sivo::testing::TempDir dir;
  auto db = db::Database::open(dir.file("flags.db"));
  ASSERT_TRUE(db.has_value());
  server::AppStateInit init;
  init.database = *db;
  server::AppState state(std::move(init));
  struct Case {
    const char* document;  // nullptr: no row
    HistoryShortening shortening;
  };
  const Case cases[] = {
      {nullptr, HistoryShortening::compress},
      {R"({"zevozu":false,"proactive":true,"coordinator_mode":false,"auto_continue":true,)"
       R"("history_snip":false,"token_budget":true})",
       HistoryShortening::trim},
      {"[false,true,false,true,true,true]", HistoryShortening::compress},
      {"[false,true,false,true,false,true]", HistoryShortening::trim},
      {R"({"history_snip":false})", HistoryShortening::compress},  // incomplete: the defaults
  };
  for (const Case& c : cases) {
    if (c.document) {
      ASSERT_TRUE(db::upsert_setting(**db, nullptr, 1, "feature_flags", c.document).has_value());
    }
    EXPECT_EQ(sivo::testing::run_awaitable(read_history_shortening(&state)), c.shortening)
        << (c.document ? c.document : "no row");
  }
}

}  // namespace
}  // namespace sivo::chat
