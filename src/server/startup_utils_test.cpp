#include "server/startup_utils.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "db/settings_store.h"
#include "db/statement.h"
#include "server/testing/server_fixtures.h"

namespace sivo::server {
namespace {

using testing::TempDir;

class StartupUtils : public ::testing::Test {
 protected:
  void SetUp() override { db_ = testing::open_db((dir_.path() / "sivora.db").string()); }
  void exec(const std::string& sql) {
    auto guard = db_->lock_database_connection();
    auto status = db::exec_batch(guard.get(), sql);
    ASSERT_TRUE(status.has_value()) << status.error().message;
  }

  TempDir dir_;
  std::shared_ptr<db::Database> db_;
};

TEST_F(StartupUtils, MainLaneSlotFollowsEffectiveSlots) {
  struct Case {
    std::optional<std::string> setting;
    int in_flight;
    bool free;
  };
  const std::vector<Case> cases = {
      {"3", 2, true}, {"3", 3, false}, {" 3 ", 2, true},        {"0", 0, true},           {"0", 1, false},
      {"x", 0, true}, {"x", 1, false}, {std::nullopt, 0, true}, {std::nullopt, 1, false}, {"-2", 1, false},
  };
  for (const auto& c : cases) {
    if (c.setting) {
      ASSERT_TRUE(db::upsert_setting(*db_, nullptr, kOwnerAccountId, "chat_slots_effective", *c.setting));
    } else {
      exec("DELETE FROM settings WHERE key = 'chat_slots_effective'");
    }
    EXPECT_EQ(main_lane_slot_free(*db_, static_cast<uint64_t>(c.in_flight)), c.free)
        << c.setting.value_or("(unset)") << " with " << c.in_flight;
  }
}

TEST_F(StartupUtils, FollowingDelegationsOnly) {
  exec(
      "INSERT INTO mesh_delegations (request_id, task_hash, peer_device_id, peer_name, peer_endpoint, "
      "local_job_id, remote_job_id, cursor_seq, state, note) VALUES "
      "('r1', 'h1', 'peer-a', 'Peer A', 'http://10.0.0.2:18000', 5, 9, 3, 'following', 'n1'),"
      "('r2', 'h2', 'peer-b', 'Peer B', '', 6, 0, 0, 'following', ''),"
      "('r3', 'h3', 'peer-c', 'Peer C', '', 0, 4, 0, 'following', ''),"
      "('r4', 'h4', 'peer-d', 'Peer D', '', 7, 8, 0, 'done', '')");
  const auto rows = list_following_mesh_delegations(*db_);
  ASSERT_EQ(rows.size(), 1u);
  const MeshDelegationRow& r = rows[0];
  EXPECT_EQ(r.request_id, "r1");
  EXPECT_EQ(r.task_hash, "h1");
  EXPECT_EQ(r.peer_device_id, "peer-a");
  EXPECT_EQ(r.peer_name, "Peer A");
  EXPECT_EQ(r.peer_endpoint, "http://10.0.0.2:18000");
  EXPECT_EQ(r.local_job_id, 5);
  EXPECT_EQ(r.remote_job_id, 9);
  EXPECT_EQ(r.cursor_seq, 3);
  EXPECT_EQ(r.state, "following");
  EXPECT_EQ(r.note, "n1");
}

TEST_F(StartupUtils, FailingQueryGivesAnEmptyList) {
  exec("DROP TABLE mesh_delegations");
  EXPECT_TRUE(list_following_mesh_delegations(*db_).empty());
}

// A read that fails on a later row gives no list either, not the rows before it.
TEST_F(StartupUtils, AQueryFailingOnALaterRowGivesAnEmptyList) {
  exec(
      "ALTER TABLE mesh_delegations RENAME TO raw_delegations;"
      "CREATE VIEW mesh_delegations AS SELECT request_id, task_hash, peer_device_id, peer_name, "
      "peer_endpoint, local_job_id, remote_job_id, cursor_seq, state, "
      "CASE WHEN request_id = 'r2' THEN json('not json') ELSE note END AS note FROM raw_delegations;"
      "INSERT INTO raw_delegations (request_id, task_hash, peer_device_id, peer_name, peer_endpoint, "
      "local_job_id, remote_job_id, cursor_seq, state, note) VALUES "
      "('r1', 'h1', 'peer-a', 'Peer A', '', 5, 9, 3, 'following', ''),"
      "('r2', 'h2', 'peer-b', 'Peer B', '', 6, 7, 0, 'following', '')");
  EXPECT_TRUE(list_following_mesh_delegations(*db_).empty());
}

}  // namespace
}  // namespace sivo::server
