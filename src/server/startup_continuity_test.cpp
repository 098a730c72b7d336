// The daemon brought back at start-up from the stored autonomy settings.
#include "server/startup_continuity.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/log.h"
#include "core/testing/temp_dir.h"
#include "db/settings_store.h"
#include "server/app_state.h"
#include "server/daemon_record.h"
#include "server/testing/server_fixtures.h"

namespace sivo::server {
namespace {

TEST(StartupContinuity, TheDaemonComesBackWheneverTheLevelIsAboveOff) {
  struct Case {
    const char* name;
    const char* level;
    std::optional<std::string> switched;  // autonomy_running as stored before the start
    bool comes_back;
    std::optional<std::string> switched_after;
  };
  const Case cases[] = {
      {"a level alone", "3", std::nullopt, true, "true"},
      {"a level with the switch on", "high", "true", true, "true"},
      {"a level with the switch off", "3", "false", true, "true"},
      {"autonomy off", "off", std::nullopt, false, "false"},
      {"autonomy off with the switch left on", "0", "true", false, "false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sivo::testing::TempDir dir;
    std::shared_ptr<AppState> state = testing::make_state(testing::open_db((dir.path() / "s.db").string()));
    ASSERT_TRUE(db::upsert_setting(*state->database, nullptr, kOwnerAccountId, kAutonomyLevelKey, c.level));
    if (c.switched) {
      ASSERT_TRUE(db::upsert_setting(*state->database, nullptr, kOwnerAccountId, kAutonomyRunningKey, *c.switched));
    }
    log::Capture capture;
    restart_autonomy_daemon(*state);
    bool running = false;
    state->daemon_state.read([&](const DaemonState& daemon) { running = daemon.running; });
    EXPECT_EQ(running, c.comes_back);
    EXPECT_EQ(capture.contains("[ZEVOZU] Daemon auto-started from saved autonomy settings"), c.comes_back);
    EXPECT_EQ(read_autonomy_running(*state->database), c.switched_after);
  }
}

}  // namespace
}  // namespace sivo::server
