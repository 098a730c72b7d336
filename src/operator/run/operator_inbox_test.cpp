#include "operator/run/operator_inbox.h"

#include <gtest/gtest.h>

#include "core/testing/temp_dir.h"
#include "db/settings_document.h"
#include "db/settings_store.h"
#include "db/stores/users.h"
#include "server/testing/server_fixtures.h"

namespace sivo::operator_ {
namespace {

class OperatorInboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = server::testing::open_db(dir_.file("sivora.db"));
    ASSERT_EQ(db::get_or_create_user_id(*db_, "owner").value_or(0), 1);
  }
  size_t post(std::string msg, std::optional<std::string> to, int64_t account = 1) {
    return append_operator_inbox_entry(*db_, locks_,
                                       OperatorInboxEntry{std::move(msg), std::move(to), 1, account});
  }
  std::vector<std::string> take(int64_t account, const std::string& session) {
    std::vector<std::string> out;
    for (const auto& e : post_operator_inbox_entry(*db_, locks_, account, session)) out.push_back(e.msg);
    return out;
  }
  sivo::testing::TempDir dir_;
  std::shared_ptr<db::Database> db_;
  db::SettingsKeyLocks locks_;
};

TEST_F(OperatorInboxTest, ARunTakesItsOwnAndTheUnaddressedEntries) {
  post("for a", "A");
  post("for b", "B");
  post("for anyone", std::nullopt);
  post("blank target", "   ");
  post("another account", std::nullopt, 2);
  EXPECT_EQ(take(1, "A"), (std::vector<std::string>{"for a", "for anyone", "blank target"}));
  EXPECT_EQ(take(1, ""), std::vector<std::string>{}) << "what is left is B's and another account's";
  EXPECT_EQ(take(2, ""), std::vector<std::string>{"another account"});
  EXPECT_EQ(take(1, "B"), std::vector<std::string>{"for b"});
  EXPECT_EQ(db::get_setting(*db_, nullptr, 1, "operator_inbox"), std::optional<std::string>("[]"));
}

TEST_F(OperatorInboxTest, OutsideARunOnlyUnaddressedEntriesAreTakenAndTheNewest200Stay) {
  post("for a", "A");
  post("any", std::nullopt);
  EXPECT_EQ(take(1, ""), std::vector<std::string>{"any"});
  size_t queued = 0;
  for (int i = 0; i < 205; ++i) queued = post("m" + std::to_string(i), "C");
  EXPECT_EQ(queued, kOperatorInboxCap);
  const std::vector<std::string> taken = take(1, "C");
  ASSERT_EQ(taken.size(), kOperatorInboxCap);
  EXPECT_EQ(taken.front(), "m5");
}

}  // namespace
}  // namespace sivo::operator_

namespace sivo::operator_ {
namespace {

TEST(OperatorInboxText, EachElementShapeIsReadOrSkipped) {
  const struct {
    const char* text;
    size_t entries;
  } whole[] = {{"", 0},       {"  ", 0}, {" [] ", 0}, {R"({"msg":"x"})", 0}, {"[1, null, true]", 0},
               {"[\"a\",", 0}};
  for (const auto& c : whole) EXPECT_EQ(parse_operator_inbox(c.text).size(), c.entries) << c.text;

  const auto entries = parse_operator_inbox(
      R"([" plain ", ["one"], ["a","b",5,"x"], [], {"msg":"m","to":null}, {"msg":"x","msg":"y"}, {"to":"s"},
          {"msg":"extra","at":7,"note":1}, {"msg":"neg","at":-1}, {"msg":"half","at":1.5}, {"msg":"   "},
          ["arr", "s2", 9], {"msg":"theirs","account_id":2}])");
  ASSERT_EQ(entries.size(), 6u);
  EXPECT_EQ(entries[0].msg, " plain ") << "a kept message keeps its spaces";
  EXPECT_FALSE(entries[0].to.has_value());
  EXPECT_EQ(entries[0].at, 0u);
  EXPECT_EQ(entries[1].msg, "one");
  EXPECT_EQ(entries[2].msg, "m");
  EXPECT_FALSE(entries[2].to.has_value());
  EXPECT_EQ(entries[3].msg, "extra");
  EXPECT_EQ(entries[3].at, 7u);
  EXPECT_EQ(entries[4].to, std::optional<std::string>("s2"));
  EXPECT_EQ(entries[4].at, 9u);
  EXPECT_EQ(entries[5].account_id, 2);
  EXPECT_EQ(entries[0].account_id, kOwnerAccountId);

  EXPECT_EQ(serialize_operator_inbox({}), "[]");
  EXPECT_EQ(serialize_operator_inbox({entries[0], entries[4]}),
            R"([{"msg":" plain ","at":0,"account_id":1},{"msg":"arr","to":"s2","at":9,"account_id":1}])");
  const auto again = parse_operator_inbox(serialize_operator_inbox(entries));
  ASSERT_EQ(again.size(), entries.size());
  for (size_t i = 0; i < again.size(); ++i) {
    EXPECT_EQ(again[i].msg, entries[i].msg);
    EXPECT_EQ(again[i].to, entries[i].to);
    EXPECT_EQ(again[i].at, entries[i].at);
  }
}

TEST_F(OperatorInboxTest, AFinishedRunDropsItsOwnAndStaleEntriesOnly) {
  constexpr uint64_t kNow = 100'000'000;
  append_operator_inbox_entry(*db_, locks_, {"for the ending run", "S", kNow, 1});
  append_operator_inbox_entry(*db_, locks_, {"stale", std::nullopt, kNow - 21'600'001, 1});
  append_operator_inbox_entry(*db_, locks_, {"undated", std::nullopt, 0, 1});
  append_operator_inbox_entry(*db_, locks_, {"future", std::nullopt, kNow + 5, 1});
  append_operator_inbox_entry(*db_, locks_, {"for another run", "T", kNow - 10, 1});
  EXPECT_EQ(prune_operator_inbox(*db_, locks_, " S ", kNow), 3u);
  EXPECT_EQ(take(1, "T"), (std::vector<std::string>{"undated", "future", "for another run"}));
}

TEST(OperatorInboxPrune, OwnAndStaleEntriesGoAndTheNewest200Stay) {
  constexpr uint64_t kNow = 100'000'000;
  const std::vector<OperatorInboxEntry> stored = {
      {"mine", " sess-1 ", kNow, 1},
      {"other", "sess-2", kNow, 1},
      {"six hours", std::nullopt, kNow - kOperatorInboxMaxAgeMs, 1},
      {"older", std::nullopt, kNow - kOperatorInboxMaxAgeMs - 1, 1},
      {"undated", std::nullopt, 0, 1},
  };
  std::vector<std::string> msgs;
  for (const auto& e : pruned_operator_inbox(stored, "sess-1", kNow)) msgs.push_back(e.msg);
  EXPECT_EQ(msgs, (std::vector<std::string>{"other", "six hours", "undated"}));
  msgs.clear();
  for (const auto& e : pruned_operator_inbox(stored, "  ", kNow)) msgs.push_back(e.msg);
  EXPECT_EQ(msgs, (std::vector<std::string>{"mine", "other", "six hours", "undated"}))
      << "a blank session drops nobody's entries";
  std::vector<OperatorInboxEntry> many;
  for (int i = 0; i < 250; ++i) many.push_back({std::to_string(i), "x", kNow, 1});
  const auto cut = pruned_operator_inbox(many, "sess-1", kNow);
  ASSERT_EQ(cut.size(), kOperatorInboxCap);
  EXPECT_EQ(cut.front().msg, "50");
}

TEST_F(OperatorInboxTest, AStartingRunsPruneLeavesAValueThatIsNoListAsItIs) {
  constexpr uint64_t kNow = 100'000'000;
  EXPECT_EQ(prune_operator_inbox(*db_, locks_, "s", kNow), 0u) << "no inbox";
  EXPECT_FALSE(db::read_setting_row(*db_, 1, "operator_inbox")) << "no row is made";
  for (const std::string unreadable : {"{broken", R"({"msg":"an object"})"}) {
    ASSERT_TRUE(db::upsert_setting(*db_, nullptr, 1, "operator_inbox", unreadable));
    EXPECT_EQ(prune_operator_inbox(*db_, locks_, "s", kNow), 0u);
    EXPECT_EQ(db::read_setting_row(*db_, 1, "operator_inbox"), std::optional<std::string>(unreadable))
        << "an unreadable value is left as it is";
  }
  ASSERT_TRUE(db::upsert_setting(*db_, nullptr, 1, "operator_inbox",
                                 R"([{"msg":"for s","to":"s","at":100000000},{"msg":"keep","at":0}])"));
  EXPECT_EQ(prune_operator_inbox(*db_, locks_, "s", kNow), 1u);
  const std::string kept = R"([{"msg":"keep","at":0,"account_id":1}])";
  EXPECT_EQ(db::read_setting_row(*db_, 1, "operator_inbox"), std::optional<std::string>(kept));
  EXPECT_EQ(prune_operator_inbox(*db_, locks_, "s", kNow), 1u) << "nothing left to prune";
  EXPECT_EQ(db::read_setting_row(*db_, 1, "operator_inbox"), std::optional<std::string>(kept));
}

}  // namespace
}  // namespace sivo::operator_
