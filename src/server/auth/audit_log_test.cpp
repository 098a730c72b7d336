#include "server/auth/audit_log.h"

#include <gtest/gtest.h>

#include "db/testing/db_fixtures.h"

namespace sivo::server::auth {
namespace {

using db::testing::query_int;

struct AuditLogFixture : db::testing::FreshDbTest {
  std::string summary_of(int64_t id) {
    auto guard = db_->lock_read_connection();
    auto st = db::Statement::prepare(guard.get(),
                                     "SELECT args_summary FROM audit_log WHERE id = " + std::to_string(id));
    (void)st->step();
    return st->column_text(0);
  }
};

TEST_F(AuditLogFixture, MasksCutsAndPrunes) {
  std::string words;
  while (words.size() < 1000) words += "word ";
  write_audit_entry(*db_, "operator", "bash", words, "blocked", 2'000'000'000);
  EXPECT_EQ(summary_of(1), words.substr(0, 400));
  write_audit_entry(*db_, "operator", "bash", "token Abc123Def456 see /usr/share/doc", "allowed",
                    2'000'000'000);
  EXPECT_EQ(summary_of(2), "token **** see /usr/share/doc");

  // Old rows go only when a multiple of 500 is written.
  AuditEntry old{100, "operator", "read_file", "path=a", "allowed"};
  for (int i = 3; i < 500; ++i) ASSERT_EQ(insert_audit_entry(*db_, old), std::nullopt);
  auto count = [&] {
    auto guard = db_->lock_read_connection();
    return query_int(guard.get(), "SELECT COUNT(*) FROM audit_log");
  };
  EXPECT_EQ(count(), 499);
  AuditEntry now{2'000'000'000, "operator", "read_file", "path=b", "allowed"};
  ASSERT_EQ(insert_audit_entry(*db_, now), std::nullopt);
  EXPECT_EQ(count(), 3) << "the 500th row prunes the rows more than 90 days older than it";
  ASSERT_EQ(insert_audit_entry(*db_, old), std::nullopt);
  EXPECT_EQ(count(), 4);
}

// The audit read shows the hundred newest stored rows, newest first, whatever order they were
// written in.
TEST_F(AuditLogFixture, TheNewestStoredRowsComeFirstAndAtMostTheLimit) {
  for (int i = 0; i < 150; ++i) {
    const int64_t at = 1'000'000 + (i * 37) % 150;  // every second of the range once, out of order
    ASSERT_EQ(insert_audit_entry(*db_, {at, "api", "undo", "n=" + std::to_string(at), "ok"}), std::nullopt);
  }
  const auto newest = read_newest_audit_entries(*db_, 100);
  ASSERT_TRUE(newest);
  ASSERT_EQ(newest->size(), 100u);
  for (size_t i = 0; i < newest->size(); ++i) {
    EXPECT_EQ((*newest)[i].timestamp, 1'000'149 - static_cast<int64_t>(i)) << i;
    EXPECT_EQ((*newest)[i].args_summary, "n=" + std::to_string((*newest)[i].timestamp));
  }
}

TEST_F(AuditLogFixture, RouteEntriesAreCutAt200AndSayOk) {
  const std::string long_summary(300, 'x');
  KeptRouteAuditEntries kept;
  record_route_audit_entry(db_.get(), &kept, "system", "undo", long_summary, 2'000'000'000);
  EXPECT_EQ(summary_of(1), std::string(200, 'x'));
  const std::vector<AuditEntry> listed = kept.newest(10);
  ASSERT_EQ(listed.size(), 1u) << "the stored entry is kept in the node's list too";
  EXPECT_EQ(listed[0].args_summary, std::string(200, 'x'));
  auto guard = db_->lock_read_connection();
  EXPECT_EQ(db::testing::query_text(guard.get(),
                                    "SELECT agent_id || ' ' || tool_name || ' ' || result FROM audit_log"),
            "system undo ok");
}

// Route entries are also kept in the node's own list (the audit read's stand-by when no row can
// be read): newest first, and a list past its cap loses its oldest half before the next entry.
TEST(RouteAuditList, KeepsTheNewestEntriesWithoutADatabase) {
  KeptRouteAuditEntries kept;
  const size_t filled = kKeptRouteAuditEntries + 1;
  for (size_t i = 0; i < filled; ++i)
    record_route_audit_entry(nullptr, &kept, "api", "fill", std::to_string(i), 1);
  std::vector<AuditEntry> newest = kept.newest(2);
  ASSERT_EQ(newest.size(), 2u);
  EXPECT_EQ(newest[0].args_summary, std::to_string(filled - 1));
  EXPECT_EQ(newest[1].args_summary, std::to_string(filled - 2));
  EXPECT_EQ(newest[0].result, "ok");
  EXPECT_EQ(kept.newest(100000).size(), kKeptRouteAuditEntries + 1) << "at the cap nothing went";

  record_route_audit_entry(nullptr, &kept, "api", "permissions_bypass", "enabled=true", 2);
  const std::vector<AuditEntry> all = kept.newest(100000);
  ASSERT_EQ(all.size(), kKeptRouteAuditEntries + 1 - kDroppedRouteAuditEntries + 1);
  EXPECT_EQ(all.front().tool_name, "permissions_bypass");
  EXPECT_EQ(all.back().args_summary, std::to_string(kDroppedRouteAuditEntries))
      << "the oldest entries went first";
}

// Each node keeps its own list: an entry one node records is not in another's, and an entry
// recorded with no list is only stored.
TEST_F(AuditLogFixture, EachNodeKeepsItsOwnRouteEntries) {
  KeptRouteAuditEntries first;
  KeptRouteAuditEntries second;
  record_route_audit_entry(nullptr, &first, "api", "permissions_bypass", "enabled=true", 5);
  record_route_audit_entry(nullptr, &second, "owner", "undo", "2 files", 6);
  record_route_audit_entry(db_.get(), nullptr, "operator", "hashline_edit", "a.txt:3", 7);
  const std::vector<AuditEntry> of_first = first.newest(10);
  const std::vector<AuditEntry> of_second = second.newest(10);
  ASSERT_EQ(of_first.size(), 1u);
  ASSERT_EQ(of_second.size(), 1u);
  EXPECT_EQ(of_first[0].tool_name, "permissions_bypass");
  EXPECT_EQ(of_second[0].tool_name, "undo");
  EXPECT_EQ(summary_of(1), "a.txt:3");
}

}  // namespace
}  // namespace sivo::server::auth
