#include "mesh/delegations.h"

#include <gtest/gtest.h>

#include "core/testing/temp_dir.h"

namespace sivo::mesh {
namespace {

TEST(Delegations, TheRowIsUpsertedWithACursorThatNeverGoesBackAndEndsAsItsNoteSays) {
  testing::TempDir dir;
  auto opened = db::Database::open(dir.file("sivora.db"));
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  db::Database& db = **opened;

  EXPECT_FALSE(save_delegation(db, DelegationRow{.request_id = "  "}).has_value());
  EXPECT_FALSE(load_delegation(db, "req-1").has_value());

  DelegationRow row{.request_id = " req-1 ", .task_hash = "h", .state = "intent"};
  ASSERT_TRUE(save_delegation(db, row).has_value());
  row.peer_device_id = "dev-b";
  row.peer_name = "Desk";
  row.local_job_id = 7;
  row.remote_job_id = 3;
  row.cursor_seq = 12;
  row.state = "following";
  ASSERT_TRUE(save_delegation(db, row).has_value());
  row.cursor_seq = 4;  // an older writer's cursor does not take the row back
  ASSERT_TRUE(save_delegation(db, row).has_value());
  auto stored = load_delegation(db, "req-1");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->request_id, "req-1");
  EXPECT_EQ(stored->peer_device_id, "dev-b");
  EXPECT_EQ(stored->local_job_id, 7);
  EXPECT_EQ(stored->cursor_seq, 12);
  EXPECT_EQ(stored->state, "following");
  ASSERT_EQ(list_followed_delegations(db).size(), 1u);

  ASSERT_TRUE(record_follow_progress(db, "req-1", 20).has_value());
  ASSERT_TRUE(record_follow_progress(db, "req-1", 15).has_value());
  EXPECT_EQ(load_delegation(db, "req-1")->cursor_seq, 20);
  EXPECT_EQ(load_delegation(db, "req-1")->state, "following");

  const struct {
    const char* note;
    const char* state;
  } endings[] = {{"done", "finished"}, {"failed", "finished"}, {"unresolved", "unresolved"}};
  for (const auto& end : endings) {
    row.state = "following";
    ASSERT_TRUE(save_delegation(db, row).has_value());
    ASSERT_TRUE(record_follow_progress(db, "req-1", 25, std::string_view(end.note)).has_value());
    stored = load_delegation(db, "req-1");
    EXPECT_EQ(stored->state, end.state) << end.note;
    EXPECT_EQ(stored->note, end.note);
    EXPECT_EQ(stored->cursor_seq, 25);
  }
  EXPECT_TRUE(list_followed_delegations(db).empty());
}

}  // namespace
}  // namespace sivo::mesh
