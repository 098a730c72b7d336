#include "operator/run/operator_inbox.h"

#include <gtest/gtest.h>

#include "core/testing/temp_dir.h"
#include "db/settings_store.h"
#include "server/testing/server_fixtures.h"

namespace sivo::operator_ {
namespace {

using nlohmann::json;

constexpr int64_t kNow = 100'000'000;

TEST(OperatorInbox, Pruning) {
  const json stored = json::array({
      {{"msg", "mine"}, {"to", " sess-1 "}, {"at", kNow}},
      {{"msg", "other"}, {"to", "sess-2"}, {"at", kNow}},
      {{"msg", "six hours"}, {"at", kNow - kInboxMaxAgeMs}},
      {{"msg", "older"}, {"at", kNow - kInboxMaxAgeMs - 1}},
      {{"msg", "undated"}, {"at", 0}},
  });
  const auto pruned = prune_operator_inbox(stored.dump(), "sess-1", kNow);
  ASSERT_TRUE(pruned);
  std::vector<std::string> msgs;
  for (const auto& e : *pruned) msgs.push_back(e["msg"]);
  EXPECT_EQ(msgs, (std::vector<std::string>{"other", "six hours", "undated"}));
  EXPECT_FALSE(prune_operator_inbox("not a list", "sess-1", kNow));
  json many = json::array();
  for (int i = 0; i < 250; ++i) many.push_back({{"msg", std::to_string(i)}, {"to", "x"}, {"at", kNow}});
  const auto cut = prune_operator_inbox(many.dump(), "sess-1", kNow);
  ASSERT_EQ(cut->size(), 200u);
  EXPECT_EQ((*cut)[0]["msg"], "50");
}

TEST(OperatorInbox, StoredValueIsRewrittenOnlyWhenItChanged) {
  sivo::testing::TempDir dir;
  auto db = server::testing::open_db(dir.file("sivora.db"));
  EXPECT_FALSE(prune_stored_operator_inbox(*db, "s", kNow)) << "no inbox";
  ASSERT_TRUE(db::upsert_setting(*db, nullptr, 1, "operator_inbox", "{broken"));
  EXPECT_FALSE(prune_stored_operator_inbox(*db, "s", kNow));
  EXPECT_EQ(db::read_setting_row(*db, 1, "operator_inbox"), std::optional<std::string>("{broken"))
      << "an unreadable value is left as it is";
  const json inbox =
      json::array({{{"msg", "for s"}, {"to", "s"}, {"at", kNow}}, {{"msg", "keep"}, {"at", 0}}});
  ASSERT_TRUE(db::upsert_setting(*db, nullptr, 1, "operator_inbox", inbox.dump()));
  EXPECT_TRUE(prune_stored_operator_inbox(*db, "s", kNow));
  EXPECT_EQ(json::parse(*db::read_setting_row(*db, 1, "operator_inbox")).size(), 1u);
  EXPECT_FALSE(prune_stored_operator_inbox(*db, "s", kNow)) << "nothing left to prune";
}

}  // namespace
}  // namespace sivo::operator_
