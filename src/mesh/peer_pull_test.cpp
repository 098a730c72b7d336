// Pulling a paired peer's log from a stand-in peer on a loopback port that answers the change
// feed and the snapshot as a node does: pages applied in process and the cursor moved after each,
// a gap past the peer's oldest kept row caught up from its snapshot, a refused token and a peer that
// does not answer leaving the cursor where it was, and a change that fails to apply stopping the
// cursor before it until it applies.
#include "mesh/peer_pull.h"

#include <gtest/gtest.h>

#include "core/hash.h"
#include "core/log.h"
#include "core/testing/stub_http_server.h"
#include "db/settings_store.h"
#include "db/stores/conversations.h"
#include "db/stores/sync_log.h"
#include "db/testing/db_fixtures.h"

namespace sivo::mesh {
namespace {

using nlohmann::json;
using sivo::testing::StubConnection;
using sivo::testing::StubHttpServer;
using sivo::testing::StubRequest;

json change(int64_t seq, const std::string& table, const json& data, const std::string& device = "local") {
  return json{{"seq", seq},          {"table", table},
              {"row_id", seq},       {"op", "INSERT"},
              {"data", data.dump()}, {"at", "2026-05-01 12:00:00"},
              {"device_id", device}, {"hlc", 0}};
}

json page(const json& changes, int64_t oldest = 1) {
  return json{{"ok", true}, {"changes", changes}, {"oldest_seq", oldest}};
}

struct PullFixture {
  db::testing::TwoAccountDb t;
  MeshSyncState state;
  HttpClient client;
  SyncApplier applier{*t.db, &t.owner, SystemClock::instance(), "dev-here"};

  std::string cursor() {
    return db::get_setting(*t.db, &t.owner, kOwnerAccountId, sync_cursor_key("dev-a")).value_or("");
  }
  void set_cursor(int64_t value) {
    ASSERT_TRUE(db::upsert_setting(*t.db, &t.owner, kOwnerAccountId, sync_cursor_key("dev-a"),
                                   std::to_string(value)));
  }
  PullResult pull(uint16_t port) {
    return pull_peer_changes({client, applier, state},
                             {kOwnerAccountId, "dev-a", "http://127.0.0.1:" + std::to_string(port), "tok"});
  }
};

// Answers GET /api/sync/pull?since=N with the page `pages` holds for N (an empty page otherwise),
// and the snapshot at /api/sync/full.
StubHttpServer::Handler feed(std::map<int64_t, json> pages, json snapshot = json()) {
  return [pages = std::move(pages), snapshot = std::move(snapshot)](const StubRequest& r, StubConnection& c) {
    if (r.header("authorization") != "Bearer tok") {
      c.send_response(401, "application/json", R"({"error":"Authentication required."})");
      return;
    }
    if (r.target.starts_with("/api/sync/full")) {
      c.send_response(200, "application/json", snapshot.dump());
      return;
    }
    const int64_t since = std::stoll(r.target.substr(r.target.find("since=") + 6));
    auto it = pages.find(since);
    c.send_response(200, "application/json", (it == pages.end() ? page(json::array()) : it->second).dump());
  };
}

TEST(PeerPull, APageOfAnySizeIsAppliedAndTheCursorFollowsIt) {
  PullFixture f;
  json first = json::array({change(1, "conversations", {{"title", "Long"}})});
  // 499 messages of 5 KiB: far more than one push body would hold.
  for (int64_t seq = 2; seq <= 500; ++seq)
    first.push_back(change(
        seq, "messages",
        {{"conv_id", 1}, {"role", "user"}, {"content", std::string(5000, 'a') + std::to_string(seq)}}));
  StubHttpServer peer(feed({{0, page(first)}}));
  const PullResult result = f.pull(peer.port());
  EXPECT_EQ(result.applied, 500);
  EXPECT_EQ(f.cursor(), "500");
  // A full page asks for the next one.
  ASSERT_EQ(peer.request_count(), 2u);
  EXPECT_NE(peer.requests()[1].target.find("since=500"), std::string::npos);
  EXPECT_EQ(db::testing::query_int(*f.t.db, "SELECT COUNT(*) FROM messages"), 499);
}

// A page shorter than a full one ends the run; a page whose changes carry no seq moves nothing and
// ends it too.
TEST(PeerPull, AShortPageOrAPageWithoutNumbersEndsTheRun) {
  {
    PullFixture f;
    json short_page = json::array();
    for (int64_t seq = 1; seq <= 499; ++seq) short_page.push_back(change(seq, "conversations", {{"title", "t"}}));
    StubHttpServer peer(feed({{0, page(short_page)}}));
    EXPECT_EQ(f.pull(peer.port()).applied, 499);
    EXPECT_EQ(f.cursor(), "499");
    EXPECT_EQ(peer.request_count(), 1u) << "499 changes is the last page";
  }
  {
    PullFixture f;
    f.set_cursor(7);
    json unnumbered = json::array({change(8, "conversations", {{"title", "a"}}),
                                   change(9, "conversations", {{"title", "b"}})});
    for (json& c : unnumbered) c.erase("seq");
    StubHttpServer peer(feed({{7, page(unnumbered)}}));
    EXPECT_EQ(f.pull(peer.port()).applied, 0);
    EXPECT_EQ(f.cursor(), "7");
    EXPECT_EQ(peer.request_count(), 1u);
    EXPECT_EQ(db::testing::query_int(*f.t.db, "SELECT COUNT(*) FROM conversations"), 0);
  }
}

TEST(PeerPull, RowsThatBeganHereAreSkippedAndTheCursorStillMoves) {
  PullFixture f;
  StubHttpServer peer(feed({{0, page(json::array({change(1, "conversations", {{"title", "Ours"}}, "dev-here"),
                                                  change(2, "conversations", {{"title", "Theirs"}})}))}}));
  EXPECT_EQ(f.pull(peer.port()).applied, 1);
  EXPECT_EQ(f.cursor(), "2");
  EXPECT_EQ(db::testing::query_text(*f.t.db, "SELECT group_concat(title) FROM conversations"), "Theirs");
}

TEST(PeerPull, APeerThatNoLongerKeepsOurNextRowsIsCaughtUpFromItsSnapshot) {
  PullFixture f;
  f.set_cursor(10);
  const json snapshot{
      {"ok", true},
      {"last_seq", 80},
      {"snapshot",
       {{"conversations",
         json::array({{{"id", 4},
                       {"title", "While away"},
                       {"messages", json::array({{{"role", "user"}, {"content", "missed"}}})}}})},
        {"memory", json::array({{{"key", "city"}, {"value", "Lyon"}, {"type", "facts"}}})}}}};
  StubHttpServer peer(feed(
      {{10, page(json::array({change(60, "messages", {{"conv_id", 4}, {"content", "x"}})}), 50)}}, snapshot));
  const PullResult result = f.pull(peer.port());
  EXPECT_TRUE(result.snapshot);
  EXPECT_EQ(f.cursor(), "80");
  EXPECT_EQ(db::testing::query_text(*f.t.db, "SELECT title FROM conversations"), "While away");
  EXPECT_EQ(db::testing::query_text(*f.t.db, "SELECT content FROM messages"), "missed");
  EXPECT_EQ(db::testing::query_text(*f.t.db, "SELECT value FROM memory WHERE key = 'city'"), "Lyon");
}

TEST(PeerPull, ARefusedTokenOrASilentPeerLeavesTheCursor) {
  PullFixture f;
  f.set_cursor(7);
  StubHttpServer refusing([](const StubRequest&, StubConnection& c) {
    c.send_response(401, "application/json", R"({"error":"Authentication required."})");
  });
  EXPECT_EQ(f.pull(refusing.port()).applied, 0);
  EXPECT_TRUE(f.state.token_refused("dev-a"));
  EXPECT_EQ(f.cursor(), "7");

  uint16_t closed = 0;
  {
    StubHttpServer gone([](const StubRequest&, StubConnection&) {});
    closed = gone.port();
  }
  EXPECT_EQ(f.pull(closed).applied, 0);
  EXPECT_TRUE(f.state.sync_failed("dev-a"));
  EXPECT_EQ(f.cursor(), "7");
}

TEST(PeerPull, ChangesAlreadyHereAreDroppedByTheirFingerprint) {
  const json own = change(3, "messages", {{"content", "same"}});
  const json other = change(4, "messages", {{"content", "new"}});
  auto [kept, dropped] = drop_changes_already_here(json::array({own, other}), {own});
  EXPECT_EQ(dropped, 1);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0], other);
  EXPECT_NE(sync_entry_fingerprint(own), sync_entry_fingerprint(other));
}

// The fingerprint covers the six members that name a change and nothing else: their order and
// any other member make no difference, a number and its text are one, and each member's text
// ends with 0xff, so moving characters from one member to the next changes it.
TEST(PeerPull, TheFingerprintCoversTheSixMembersOfAChange) {
  const json base =
      json::parse(R"({"seq":5,"table":"messages","row_id":9,"op":"insert","at":"t","data":{"a":1}})");
  const json reordered = json::parse(
      R"({"data":{"a":1},"at":"t","op":"insert","row_id":9,"table":"messages","seq":5,"x":true})");
  const json seq_as_text =
      json::parse(R"({"seq":"5","table":"messages","row_id":"9","op":"insert","at":"t","data":{"a":1}})");
  const json shifted =
      json::parse(R"({"seq":5,"table":"messagesi","row_id":9,"op":"nsert","at":"t","data":{"a":1}})");
  const json other_data =
      json::parse(R"({"seq":5,"table":"messages","row_id":9,"op":"insert","at":"t","data":{"a":2}})");
  EXPECT_EQ(sync_entry_fingerprint(base), sync_entry_fingerprint(reordered));
  EXPECT_EQ(sync_entry_fingerprint(base), sync_entry_fingerprint(seq_as_text));
  EXPECT_NE(sync_entry_fingerprint(base), sync_entry_fingerprint(shifted));
  EXPECT_NE(sync_entry_fingerprint(base), sync_entry_fingerprint(other_data));
  // SipHash-1-3 with both keys zero over the member texts, each followed by 0xff.
  std::string fed;
  for (const char* text : {"5", "messages", "9", "insert", "t", R"({"a":1})"})
    fed += std::string(text) + '\xff';
  EXPECT_EQ(sync_entry_fingerprint(base), hash::siphash13_zero_key(fed));
  EXPECT_EQ(sync_entry_fingerprint(json::object()), hash::siphash13_zero_key(std::string(6, '\xff')));
  EXPECT_EQ(sync_entry_fingerprint(json::object()), 0x4a9cf01eb04a747aULL)
      << "the value of a separate reckoning";
}

TEST(PeerPull, AChangeThatFailsStopsTheCursorBeforeItUntilItApplies) {
  PullFixture f;
  const json rows = json::array({
      change(1, "conversations", {{"title", "Known"}}),
      change(2, "messages", {{"conv_id", 1}, {"role", "user"}}),  // no content: it can never apply
      change(3, "messages", {{"conv_id", 7}, {"content", "for a conversation not here yet"}}),
      change(4, "messages", {{"conv_id", 1}, {"content", "after it"}}),
  });
  json rest = json::array();
  for (size_t i = 2; i < rows.size(); ++i) rest.push_back(rows[i]);
  StubHttpServer peer(feed({{0, page(rows)}, {2, page(rest)}}));
  const PullResult first = f.pull(peer.port());
  EXPECT_EQ(first.stopped_at, 3);
  EXPECT_EQ(f.cursor(), "2");
  EXPECT_EQ(db::testing::query_int(*f.t.db, "SELECT COUNT(*) FROM messages"), 0);
  // Tried again on the next pull, and stopped again while it cannot apply.
  EXPECT_EQ(f.pull(peer.port()).stopped_at, 3);
  EXPECT_EQ(f.cursor(), "2");
  // Once its conversation is here it applies, and so does what follows it.
  ASSERT_TRUE(apply_sync_changes(
                  f.applier, "dev-a",
                  json::array({{{"table", "conversations"}, {"row_id", 7}, {"data", {{"title", "Late"}}}}}))
                  .ok());
  const PullResult again = f.pull(peer.port());
  EXPECT_FALSE(again.stopped_at);
  EXPECT_EQ(f.cursor(), "4");
  EXPECT_EQ(db::testing::query_text(*f.t.db, "SELECT group_concat(content, ',') FROM messages ORDER BY id"),
            "for a conversation not here yet,after it");
}

TEST(PeerPull, AMessageTheCopyWroteReachesOurConversationByTheHomeItNames) {
  PullFixture f;
  const int64_t mine = *db::insert_conversation_row(*f.t.db, &f.t.owner, "ours");
  json written = change(1, "messages", {{"conv_id", 12}, {"role", "user"}, {"content", "from the copy"}});
  written["home_device"] = "dev-here";
  written["home_cid"] = mine;
  StubHttpServer peer(feed({{0, page(json::array({written}))}}));
  EXPECT_EQ(f.pull(peer.port()).applied, 1);
  EXPECT_EQ(f.cursor(), "1");
  EXPECT_EQ(db::testing::query_text(
                *f.t.db, "SELECT content FROM messages WHERE conversation_id = " + std::to_string(mine)),
            "from the copy");
}

}  // namespace
}  // namespace sivo::mesh

namespace sivo::mesh {
namespace {

// A peer that already holds this database's rows (a copy of it) is recognised before the first
// pull: with a tail its cursor starts there, without one (an older build) its log is paged and
// every row already here is skipped.
TEST(PeerPull, APeerHoldingOurRowsStartsAtItsTailOrReplaysSkippingWhatIsHere) {
  for (const bool with_tail : {true, false}) {
    SCOPED_TRACE(with_tail ? "tail" : "no tail");
    PullFixture f;
    ASSERT_TRUE(db::insert_conversation_row(*f.t.db, &f.t.owner, "Shared"));
    const auto own = db::read_sync_log_page(*f.t.db, kOwnerAccountId, 0);
    ASSERT_TRUE(own && !own->empty());
    const int64_t first = (*own)[0]["seq"].get<int64_t>();
    json copy = page(json(*own));
    if (with_tail) copy["tail"] = 41;
    StubHttpServer peer(feed({{first - 1, copy}}));
    log::Capture lines;
    const PullResult result = f.pull(peer.port());
    EXPECT_EQ(result.applied, 0) << "nothing of ours is applied again";
    EXPECT_EQ(db::testing::query_int(*f.t.db, "SELECT COUNT(*) FROM conversations"), 1);
    if (with_tail) {
      EXPECT_EQ(f.cursor(), "41");
      EXPECT_TRUE(lines.contains("[Sync] peer dev-a holds our rows from seq " + std::to_string(first) +
                                 " on (the two databases share an origin); its cursor starts at its tail 41"));
      EXPECT_EQ(peer.request_count(), 1u) << "no page is pulled";
    } else {
      EXPECT_TRUE(lines.contains("[Sync] peer dev-a holds our rows from seq " + std::to_string(first) +
                                 " on but reports no tail (older build); replaying with every row already "
                                 "here skipped"));
      EXPECT_GE(peer.request_count(), 2u) << "the log is paged after the probe";
    }
  }
}

}  // namespace
}  // namespace sivo::mesh
