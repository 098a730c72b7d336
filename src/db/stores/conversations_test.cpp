// Conversation and message stores on real database files: appends and repeats, the content limit,
// keyset pages in both directions, search with its substring fallback, the delete cascade and
// the sync log, and the separation of accounts.
#include "db/stores/conversations.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "core/time.h"
#include "db/statement.h"
#include "db/stores/conversation_delete.h"
#include "db/stores/conversation_search.h"
#include "db/stores/messages.h"
#include "db/stores/row_views.h"
#include "db/stores/sync_log.h"
#include "db/stores/users.h"
#include "db/testing/db_fixtures.h"

namespace sivo::db {
namespace {

using nlohmann::json;
using namespace testing;  // the folder's test helpers

struct ChatDb : testing::TwoAccountDb {
  int64_t conversation(const RequestContext& ctx, std::string_view title = "t") {
    return insert_conversation_row(*db, &ctx, title).value();
  }
  int64_t append(int64_t conv, std::string_view role, std::string_view content,
                 std::optional<std::string_view> attachments = std::nullopt) {
    auto id = append_chat_message_row(*db, conv, role, content, attachments);
    EXPECT_TRUE(id.has_value()) << id.error().message;
    return id.value_or(-1);
  }
  int64_t count(const std::string& sql) { return query_int(db->lock_database_connection().get(), sql); }
  std::string text(const std::string& sql) { return query_text(db->lock_database_connection().get(), sql); }
  void exec(const std::string& sql) { exec_ok(db->lock_database_connection().get(), sql); }
};

std::vector<int64_t> ids_of(const json& items, const char* key = "id") {
  std::vector<int64_t> out;
  for (const auto& item : items) out.push_back(item[key].get<int64_t>());
  return out;
}

TEST(MessageAppend, RepeatOfNewestIsStoredOnceOthersAreNew) {
  ChatDb t;
  const int64_t conv = t.conversation(t.owner);
  const int64_t a = t.append(conv, "user", "A");
  const int64_t b = t.append(conv, "user", "B");
  const int64_t a2 = t.append(conv, "user", "A");
  EXPECT_NE(a, a2) << "only the newest message is compared";
  EXPECT_EQ(t.append(conv, "user", "A"), a2);
  EXPECT_NE(t.append(conv, "assistant", "A"), a2) << "another role is a new message";
  EXPECT_NE(b, a);
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM messages"), 4);
}

TEST(MessageAppend, CommitmentQueueAndAttachmentsOfRepeats) {
  ChatDb t;
  const int64_t conv = t.conversation(t.owner);
  t.append(conv, "Assistant", "x");
  const int64_t reply = t.append(conv, "assistant", "y");
  t.append(conv, "assistant", "y");
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM commitment_reads"), 1);
  EXPECT_EQ(t.count("SELECT message_id FROM commitment_reads"), reply);

  // A blank repeat changes nothing; a real one fills empty attachments once.
  EXPECT_EQ(t.append(conv, "assistant", "y", "   "), reply);
  EXPECT_EQ(t.text("SELECT attachments IS NULL FROM messages WHERE id = " + std::to_string(reply)), "1");
  EXPECT_EQ(t.append(conv, "assistant", "y", "[1]"), reply);
  EXPECT_EQ(t.append(conv, "assistant", "y", "[2]"), reply);
  EXPECT_EQ(t.text("SELECT attachments FROM messages WHERE id = " + std::to_string(reply)), "[1]");
}

TEST(MessageAppend, ContentIsCutAtTheLimitAndCutTextsCompareEqual) {
  ChatDb t;
  const int64_t conv = t.conversation(t.owner);
  const std::string long_text = std::string(kMaxMessageChars, 'a') + "b";
  const int64_t id = t.append(conv, "user", long_text);
  EXPECT_EQ(t.text("SELECT content FROM messages WHERE id = " + std::to_string(id)),
            std::string(kMaxMessageChars, 'a') + "…[truncated 1 chars]");
  EXPECT_EQ(t.append(conv, "user", std::string(kMaxMessageChars, 'a') + "c"), id)
      << "texts differing only after the limit are the same message";
  const std::string exact(kMaxMessageChars, 'z');
  const int64_t whole = t.append(conv, "user", exact);
  EXPECT_EQ(t.text("SELECT content FROM messages WHERE id = " + std::to_string(whole)), exact);
}

TEST(MessageAppend, MovesConversationUpAndSyncLogHoldsFullText) {
  ChatDb t;
  const int64_t older = t.conversation(t.owner, "older");
  const int64_t newer = t.conversation(t.owner, "newer");
  t.exec("UPDATE conversations SET updated_at = '2020-01-01 00:00:00' WHERE id = " + std::to_string(older));
  t.exec("UPDATE conversations SET updated_at = '2021-01-01 00:00:00' WHERE id = " + std::to_string(newer));
  const std::string content(5000, 'q');
  t.append(older, "user", content);
  auto recent = list_recent_chat_conversations(*t.db, &t.owner, 10);
  ASSERT_TRUE(recent.has_value()) << recent.error().message;
  EXPECT_EQ(ids_of(*recent), (std::vector<int64_t>{older, newer}));
  EXPECT_EQ(t.text("SELECT json_extract(data, '$.content') FROM sync_log WHERE table_name = 'messages'"),
            content);
}

TEST(RecentMessages, NewestInAscendingOrder) {
  ChatDb t;
  const int64_t conv = t.conversation(t.owner);
  for (int i = 1; i <= 10; ++i) t.append(conv, "user", std::to_string(i));
  struct Case {
    int64_t limit;
    std::vector<std::string> contents;
  };
  const Case cases[] = {
      {3, {"8", "9", "10"}}, {0, {}}, {-1, {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}}};
  for (const Case& c : cases) {
    auto rows = recent_messages(*t.db, conv, c.limit);
    ASSERT_TRUE(rows.has_value());
    std::vector<std::string> got;
    for (const auto& m : *rows) got.push_back(m["content"]);
    EXPECT_EQ(got, c.contents) << "limit " << c.limit;
  }
  EXPECT_TRUE(recent_messages(*t.db, 999, 5)->empty());
}

TEST(StoredChars, CharactersOfOneConversationOnly) {
  ChatDb t;
  const int64_t conv = t.conversation(t.owner);
  const int64_t other = t.conversation(t.owner);
  struct Case {
    int64_t conversation;
    int64_t chars;
  };
  EXPECT_EQ(conversation_stored_chars(*t.db, conv), 0);
  t.append(conv, "user", "hello");
  t.append(conv, "assistant", "caf\xC3\xA9 au lait");  // "é" counts once
  t.append(other, "user", "elsewhere");
  const Case cases[] = {{conv, 17}, {other, 9}, {999, 0}};
  for (const Case& c : cases)
    EXPECT_EQ(conversation_stored_chars(*t.db, c.conversation), c.chars) << c.conversation;
}

TEST(MessagePages, KeysetPagesAtTheirEdges) {
  ChatDb t;
  const int64_t conv = t.conversation(t.owner);
  std::vector<int64_t> ids;
  for (int i = 0; i < 250; ++i) ids.push_back(t.append(conv, "user", "m" + std::to_string(i)));
  auto at = [&](int index) { return ids[static_cast<size_t>(index)]; };
  struct Case {
    MessageCursorKind kind;
    int64_t cursor;
    int64_t limit;
    int first, last;  // indexes into ids, -1 for an empty page
    bool has_more;
  };
  const Case cases[] = {
      {MessageCursorKind::kNewest, 0, 100, 150, 249, true},
      {MessageCursorKind::kBefore, at(150), 100, 50, 149, true},
      {MessageCursorKind::kBefore, at(50), 100, 0, 49, false},
      {MessageCursorKind::kBefore, at(0), 100, -1, -1, false},
      {MessageCursorKind::kAfter, at(0), 100, 1, 100, true},
      {MessageCursorKind::kAfter, at(149), 100, 150, 249, false},
      {MessageCursorKind::kAfter, at(249), 100, -1, -1, false},
      {MessageCursorKind::kNewest, 0, 250, 0, 249, false},
  };
  for (const Case& c : cases) {
    auto page = read_message_page(*t.db, conv, c.limit, c.kind, c.cursor);
    ASSERT_TRUE(page.has_value()) << page.error().message;
    const auto got = ids_of(page->items);
    if (c.first < 0) {
      EXPECT_TRUE(got.empty());
    } else {
      ASSERT_EQ(got.size(), static_cast<size_t>(c.last - c.first + 1)) << "cursor " << c.cursor;
      EXPECT_EQ(got.front(), at(c.first));
      EXPECT_EQ(got.back(), at(c.last));
      EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
    }
    EXPECT_EQ(page->has_more, c.has_more) << "cursor " << c.cursor;
  }
  EXPECT_EQ(count_conversation_messages(*t.db, conv), 250);
}

// Four turns queued behind one another: their questions are stored at once, their answers later,
// each naming the question it answers. Every read puts each answer right after its question.
TEST(MessagePages, AnAnswerStandsAfterItsOwnQuestionWhateverWasStoredBetween) {
  ChatDb t;
  const int64_t conv = t.conversation(t.owner);
  const int64_t elsewhere = t.conversation(t.owner);
  const int64_t stray = t.append(elsewhere, "user", "in another conversation");
  std::map<std::string, int64_t> id;
  for (const char* q : {"U1", "U2", "U3", "U4"}) id[q] = t.append(conv, "user", q);
  const auto answer = [&](const std::string& name, std::optional<int64_t> reply_to) {
    auto stored = append_chat_message_row(*t.db, conv, "assistant", name, std::nullopt, reply_to);
    ASSERT_TRUE(stored.has_value()) << stored.error().message;
    id[name] = *stored;
  };
  answer("A1", id["U1"]);
  answer("A2", id["U2"]);
  answer("A1b", id["A1"]);  // an answer to an answer stands with the question both answer
  answer("A3", id["U3"]);
  answer("X", stray);  // a message of another conversation places nothing: it stands at its id
  answer("A4", id["U4"]);
  answer("N", std::nullopt);
  const std::vector<std::string> order = {"U1", "A1", "A1b", "U2", "A2", "U3", "A3", "U4", "A4", "X", "N"};
  const auto names = [&](const json& items) {
    std::vector<std::string> out;
    for (const json& m : items) out.push_back(m["content"].get<std::string>());
    return out;
  };
  const auto slice = [&](size_t from, size_t to) {
    return std::vector<std::string>(order.begin() + static_cast<std::ptrdiff_t>(from),
                                    order.begin() + static_cast<std::ptrdiff_t>(to));
  };
  struct Case {
    const char* name;
    MessageCursorKind kind;
    std::string cursor;
    int64_t limit;
    std::vector<std::string> want;
    bool has_more;
  };
  const Case cases[] = {
      {"newest, all", MessageCursorKind::kNewest, "", 50, order, false},
      {"newest three", MessageCursorKind::kNewest, "", 3, slice(8, 11), true},
      {"before an answer", MessageCursorKind::kBefore, "A2", 50, slice(0, 4), false},
      {"before a question, nearest two", MessageCursorKind::kBefore, "U3", 2, slice(3, 5), true},
      {"after an answer", MessageCursorKind::kAfter, "A1", 4, slice(2, 6), true},
      {"after a question", MessageCursorKind::kAfter, "U4", 50, slice(8, 11), false},
      {"up to a question", MessageCursorKind::kUpTo, "U3", 50, slice(0, 6), false},
      {"up to the last", MessageCursorKind::kUpTo, "N", 50, order, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = read_message_page(*t.db, conv, c.limit, c.kind, c.cursor.empty() ? 0 : id.at(c.cursor));
    ASSERT_TRUE(page.has_value()) << page.error().message;
    EXPECT_EQ(names(page->items), c.want);
    EXPECT_EQ(page->has_more, c.has_more);
  }
  EXPECT_EQ(names(recent_messages(*t.db, conv, 4).value()), slice(7, 11));
  EXPECT_EQ(names(recent_messages(*t.db, conv, -1).value()), order);
}

// Questions queued before any answer, answered with the same words: each answer is its own row
// after its own question (an answer compares only with what stands at its question's place), a
// repeat at that place is still stored once, and the journal names the message each answer stands
// after, so the account's other devices place it there too.
TEST(MessageAppend, AnswersThatReadAlikeToQueuedQuestionsAreEachStoredAfterTheirOwn) {
  ChatDb t;
  const int64_t conv = t.conversation(t.owner);
  std::vector<int64_t> questions;
  for (const char* q : {"U1", "U2", "U3"}) questions.push_back(t.append(conv, "user", q));
  std::vector<int64_t> answers;
  for (const int64_t q : questions) {
    auto stored = append_chat_message_row(*t.db, conv, "assistant", "Same words.", std::nullopt, q);
    ASSERT_TRUE(stored.has_value()) << stored.error().message;
    answers.push_back(*stored);
  }
  EXPECT_NE(answers[0], answers[1]);
  EXPECT_NE(answers[1], answers[2]);
  auto again = append_chat_message_row(*t.db, conv, "assistant", "Same words.", std::nullopt, questions[1]);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, answers[1]) << "the same answer at the same place again is a repeat";
  EXPECT_EQ(t.text("SELECT group_concat(content, ',') FROM (SELECT content FROM messages WHERE "
                   "conversation_id = " +
                   std::to_string(conv) + " ORDER BY place_at, place_device, order_at, order_device, id)"),
            "U1,Same words.,U2,Same words.,U3,Same words.");
  for (size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string where =
        " FROM sync_log WHERE table_name = 'messages' AND row_id = " + std::to_string(answers[i]);
    EXPECT_EQ(t.count("SELECT json_extract(data, '$.reply_to')" + where), questions[i]);
    EXPECT_EQ(t.count("SELECT json_extract(data, '$.msg_id')" + where), answers[i]);
    EXPECT_EQ(t.text("SELECT json_type(data, '$.reply_ref')" + where), "null");
  }
}

// Every device orders a conversation by where each message was written: a copy keeps the clock
// value and device its change carried (ties between devices go by device id), a carried answer
// stands at the place of its question, a message written here follows everything the conversation
// already holds (even a copy stamped ahead of this device's clock), and the journal carries the
// message's place for the other devices.
TEST(MessageOrder, CopiesKeepWhereTheyWereWrittenAndNewMessagesFollowEverything) {
  ChatDb t;
  t.db->set_device_id("dev-b");
  const int64_t conv = t.conversation(t.owner);
  const int64_t here = t.append(conv, "user", "written here");
  const int64_t at = t.count("SELECT order_at FROM messages WHERE id = " + std::to_string(here));
  ASSERT_GT(at, 1'600'000'000'000) << "a clock value in milliseconds";
  const auto copy = [&](const std::string& content, int64_t when, const std::string& device,
                        std::optional<std::pair<int64_t, std::string>> place = std::nullopt) {
    MessageOrder order{.at = when, .device = device};
    if (place) {
      order.place_at = place->first;
      order.place_device = place->second;
    }
    auto stored = append_chat_message_row(*t.db, conv, "user", content, std::nullopt, std::nullopt, order);
    ASSERT_TRUE(stored.has_value()) << stored.error().message;
  };
  copy("from c, earlier", at - 5000, "dev-c");
  copy("from a, as early", at - 5000, "dev-a");
  copy("from a, before", at - 9000, "dev-a");
  copy("answer to a's earliest", at + 1, "dev-a", std::pair{at - 9000, std::string("dev-a")});
  copy("from a, ahead of this clock", at + 3'600'000, "dev-a");
  const int64_t after = t.append(conv, "user", "written here after");
  EXPECT_EQ(t.count("SELECT order_at FROM messages WHERE id = " + std::to_string(after)), at + 3'600'000 + 1);
  const Result<json> all = recent_messages(*t.db, conv, -1);
  ASSERT_TRUE(all.has_value()) << all.error().message;
  std::vector<std::string> read;
  for (const json& m : *all) read.push_back(m["content"]);
  EXPECT_EQ(read, (std::vector<std::string>{"from a, before", "answer to a's earliest", "from a, as early",
                                            "from c, earlier", "written here", "from a, ahead of this clock",
                                            "written here after"}));
  const std::string journal =
      " FROM sync_log WHERE table_name = 'messages' AND row_id = " + std::to_string(after);
  EXPECT_EQ(
      t.text("SELECT json_extract(data, '$.order_device') || ' ' || json_extract(data, '$.place_device')" +
             journal),
      "dev-b dev-b");
  EXPECT_EQ(t.count("SELECT json_extract(data, '$.order_at')" + journal), at + 3'600'001);
  EXPECT_EQ(t.count("SELECT json_extract(data, '$.place_at')" + journal), at + 3'600'001);
}

TEST(ConversationPages, TiesOnUpdatedAtSplitByIdAndNullTitleStillLists) {
  ChatDb t;
  std::vector<int64_t> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(t.conversation(t.owner, "c" + std::to_string(i)));
  t.exec("UPDATE conversations SET updated_at = '2024-05-05 10:00:00'");
  t.exec("UPDATE conversations SET title = NULL WHERE id = " + std::to_string(ids[2]));
  t.exec("UPDATE conversations SET conv_type = NULL WHERE id = " + std::to_string(ids[3]));
  const int64_t op = t.conversation(t.owner);
  t.exec("UPDATE conversations SET conv_type = 'operator' WHERE id = " + std::to_string(op));
  t.conversation(t.other);

  std::vector<int64_t> seen;
  std::optional<ConversationCursor> cursor;
  for (int round = 0; round < 5; ++round) {
    auto page = list_conversations_page(*t.db, &t.owner, 2, cursor);
    ASSERT_TRUE(page.has_value()) << page.error().message;
    for (const auto& item : page->items) seen.push_back(item["id"]);
    if (!page->has_more) break;
    cursor = ConversationCursor{page->items.back()["updated_at"], page->items.back()["id"]};
  }
  EXPECT_EQ(seen, (std::vector<int64_t>{ids[4], ids[3], ids[2], ids[1], ids[0]}));
  EXPECT_EQ(count_chat_conversations(*t.db, &t.owner), 5);
  auto untitled = get_conversation_summary(*t.db, &t.owner, ids[2]);
  ASSERT_TRUE(untitled.has_value());
  EXPECT_EQ((*untitled)["title"], kUntitledConversation);
  EXPECT_EQ((*untitled)["conv_type"], "chat");
}

TEST(Accounts, NeverSeeEachOthersRows) {
  ChatDb t;
  const int64_t mine = t.conversation(t.owner, "mine");
  const int64_t theirs = t.conversation(t.other, "theirs");
  t.append(mine, "user", "shared secret word");
  t.append(theirs, "user", "shared secret word");

  EXPECT_EQ(ids_of(list_recent_chat_conversations(*t.db, &t.owner, 10).value()), std::vector<int64_t>{mine});
  EXPECT_EQ(ids_of(list_recent_chat_conversations(*t.db, &t.other, 10).value()),
            std::vector<int64_t>{theirs});
  EXPECT_FALSE(get_conversation_summary(*t.db, &t.owner, theirs).has_value());
  EXPECT_FALSE(conversation_belongs_to_account(*t.db, &t.owner, theirs).value());
  EXPECT_TRUE(conversation_belongs_to_account(*t.db, &t.other, theirs).value());
  for (const char* q : {"secret", "ecre", "theirs"}) {
    auto hits = search_conversation_messages(*t.db, &t.owner, q, 10);
    ASSERT_TRUE(hits.has_value());
    for (const auto& hit : *hits) EXPECT_EQ(hit["conversation_id"], mine) << q;
  }
  ASSERT_TRUE(rename_conversation_row(*t.db, &t.owner, theirs, "hijacked").has_value());
  EXPECT_EQ(t.text("SELECT title FROM conversations WHERE id = " + std::to_string(theirs)), "theirs");
  ASSERT_TRUE(rename_conversation_row(*t.db, &t.owner, mine, "renamed").has_value());
  EXPECT_EQ(t.text("SELECT title FROM conversations WHERE id = " + std::to_string(mine)), "renamed");
}

TEST(MatchTerms, QuotedPrefixTermsWithoutRepeats) {
  struct Case {
    std::string query;
    std::vector<std::string> terms;
  };
  const Case cases[] = {
      {"hello, world! Hello", {"\"hello\"*", "\"world\"*"}},
      {"?!  ...", {}},
      {"\"quo\"ted\"", {"\"quoted\"*"}},
      {"(Straße) über", {"\"Straße\"*", "\"über\"*"}},
      {"a b c d e f g h i j k l m n",
       {"\"a\"*", "\"b\"*", "\"c\"*", "\"d\"*", "\"e\"*", "\"f\"*", "\"g\"*", "\"h\"*", "\"i\"*", "\"j\"*",
        "\"k\"*", "\"l\"*"}},
  };
  for (const Case& c : cases) EXPECT_EQ(fts_match_terms(c.query), c.terms) << c.query;
}

TEST(Search, FullTextFirstThenSubstringFallback) {
  ChatDb t;
  const int64_t conv = t.conversation(t.owner, "Gardening notes");
  t.append(conv, "user", "The tomatoes need watering every morning");
  t.append(conv, "assistant", "Die Hauptstraßenbahn fährt um acht");
  t.append(conv, "user", "discount 100% off_now");
  struct Case {
    std::string query;
    size_t hits;
    bool full_text;  // the hit comes from the index (negative score, bracketed snippet)
    std::string excerpt_has;
  };
  const Case cases[] = {
      {"tomato", 1, true, "[tomatoes]"},
      {"WATERING", 1, true, "[watering]"},
      {"matoes", 1, false, "tomatoes"},               // inside a longer word: only the substring search
      {"straßenbahn", 1, false, "Hauptstraßenbahn"},  // non-ASCII, inside a word
      {"Gardening", 3, false, ""},                    // only in the title
      {"100%", 1, true, "[100]%"},
      {"%", 1, false, "100%"},  // no match terms; % is literal, not a wildcard
      {"_", 1, false, "off_now"},
      {"absent", 0, false, ""},
  };
  for (const Case& c : cases) {
    auto hits = search_conversation_messages(*t.db, &t.owner, c.query, 10);
    ASSERT_TRUE(hits.has_value()) << hits.error().message;
    ASSERT_EQ(hits->size(), c.hits) << c.query;
    if (c.hits == 0) continue;
    const json& hit = (*hits)[0];
    EXPECT_EQ(hit["source"], "session");
    EXPECT_EQ(hit["text"], hit["excerpt"]);
    EXPECT_EQ(hit["title"], "Gardening notes");
    if (c.full_text) {
      EXPECT_LT(hit["score"].get<double>(), 0.0) << c.query;
    } else {
      EXPECT_EQ(hit["score"].get<double>(), 0.0) << c.query;
    }
    EXPECT_NE(hit["excerpt"].get<std::string>().find(c.excerpt_has), std::string::npos)
        << c.query << ": " << hit["excerpt"];
  }
  auto limited = search_conversation_messages(*t.db, &t.owner, "Gardening", 2);
  EXPECT_EQ(limited->size(), 2u);
}

// Both rankings short of scoring every match (the ranking index, and the window of the best
// matches of every account ranked before joining): another account's better matches filling
// that window, and rank ties running across its edge, give the same hits in the same order as
// ranking every match of the account.
TEST(Search, RankingWindowGivesTheFullRankingsHits) {
  ChatDb t;
  const int64_t mine = t.conversation(t.owner, "mine");
  const int64_t theirs = t.conversation(t.other, "theirs");
  const auto apples = [](int n, int i) {
    std::string text;
    for (int k = 0; k < n; ++k) text += "apple ";
    return text + std::to_string(i);
  };
  // Mine: five of the best rank and twenty weak ones; theirs: 150 of one rank just below, so the
  // window's edge falls inside that run of equal ranks, where the newest come first.
  for (int i = 0; i < 20; ++i)
    t.append(mine, "user", "apple with a long tail of other words " + std::to_string(i));
  for (int i = 0; i < 5; ++i) t.append(mine, "assistant", apples(3, 100 + i));
  for (int i = 0; i < 150; ++i) t.append(theirs, "user", apples(1, i));
  // Distinct times, newer with each message, so the order among equal ranks is fixed.
  t.exec("UPDATE messages SET created_at = datetime(1700000000 + id * 60, 'unixepoch')");

  const auto full_ranking = [&t](int64_t account, int64_t limit) {
    std::vector<int64_t> ids;
    auto conn = t.db->lock_database_connection();
    auto stmt =
        Statement::prepare(conn.get(),
                           "SELECT m.id FROM messages_fts JOIN messages m ON m.id = messages_fts.rowid "
                           "JOIN conversations c ON c.id = m.conversation_id "
                           "WHERE c.user_id = ?1 AND messages_fts MATCH '\"apple\"*' "
                           "ORDER BY bm25(messages_fts) ASC, m.created_at DESC LIMIT ?2");
    if (!stmt) return ids;
    stmt->bind(1, account).bind(2, limit);
    while (true) {
      auto row = stmt->step();
      if (!row || !*row) break;
      ids.push_back(stmt->column_int64(0));
    }
    return ids;
  };
  // "x-ray" is a phrase of two tokens that matches nothing: the ranking index leaves such a query
  // to the full-text window, whose ranks it does not change.
  for (const char* query : {"apple", "apple x-ray"})
    for (const RequestContext* who : {&t.owner, &t.other}) {
      for (const int64_t limit : {3, 10, 40}) {
        SCOPED_TRACE(std::string(query) + " " + std::to_string(who->account_id) + " limit " +
                     std::to_string(limit));
        auto hits = search_conversation_messages(*t.db, who, query, limit);
        ASSERT_TRUE(hits.has_value()) << hits.error().message;
        const std::vector<int64_t> expected = full_ranking(who->account_id, limit);
        ASSERT_EQ(expected.size(),
                  static_cast<size_t>(who == &t.owner ? std::min<int64_t>(limit, 25) : limit));
        EXPECT_EQ(ids_of(*hits, "message_id"), expected);
      }
    }
}

TEST(PlainExcerpt, WindowAroundTheMatch) {
  auto text_with_query_at = [](size_t at) {
    std::string s(500, 'x');
    s.replace(at, 3, "abc");
    return s;
  };
  const std::string mid = text_with_query_at(200);
  EXPECT_EQ(plain_search_excerpt(mid, "ABC"), "…" + mid.substr(127, 222) + "…");
  const std::string early = text_with_query_at(10);
  EXPECT_EQ(plain_search_excerpt(early, "abc"), early.substr(0, 159) + "…");
  const std::string late = text_with_query_at(400);
  EXPECT_EQ(plain_search_excerpt(late, "abc"), "…" + late.substr(327));
  EXPECT_EQ(plain_search_excerpt(std::string(300, 'y'), "abc"), std::string(220, 'y'));
  EXPECT_EQ(plain_search_excerpt("  short \n\t text  ", "zzz"), "short text");
  EXPECT_EQ(plain_search_excerpt(" \n ", "a"), "");
  // Characters, not bytes: a window in a non-ASCII text never splits a letter.
  std::string wide;
  for (int i = 0; i < 300; ++i) wide += "ä";
  const std::string excerpt = plain_search_excerpt(wide + "needle" + wide, "needle");
  EXPECT_EQ(excerpt.substr(0, 3), "…");
  EXPECT_NE(excerpt.find("needle"), std::string::npos);
}

TEST(DeleteCascade, RemovesDependentsIndexAndReachesSyncLog) {
  ChatDb t;
  const int64_t conv = t.conversation(t.owner);
  const int64_t keep = t.conversation(t.owner);
  t.append(conv, "user", "zebra crossing");
  t.append(conv, "assistant", "zebra answer");
  t.append(keep, "user", "zebra kept");
  const std::string id = std::to_string(conv);
  t.exec("INSERT INTO conversation_usage (conversation_id) VALUES (" + id + ")");
  t.exec("INSERT INTO operator_sessions (id, conversation_id) VALUES ('s1', " + id + ")");
  t.exec("INSERT INTO operator_events (conversation_id, session_id, event_type) VALUES (" + id +
         ", 's1', 'x')");
  t.exec("DROP TABLE IF EXISTS operator_resume_state");

  ASSERT_TRUE(delete_conversation_cascade(*t.db, conv).has_value());
  for (const char* table :
       {"messages", "conversation_usage", "operator_sessions", "operator_events", "commitment_reads"})
    EXPECT_EQ(t.count(std::string("SELECT COUNT(*) FROM ") + table + " WHERE conversation_id = " + id), 0)
        << table;
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM conversations WHERE id = " + id), 0);
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'zebra'"), 1);
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM messages WHERE conversation_id = " + std::to_string(keep)), 1);

  ManualClock clock;
  ASSERT_TRUE(
      append_sync_log(*t.db, clock, 1, "conversations", conv, "DELETE", "{\"id\":" + id + "}", "dev-1"));
  EXPECT_EQ(t.text("SELECT operation || ' ' || data || ' ' || device_id FROM sync_log WHERE table_name = "
                   "'conversations' AND operation = 'DELETE'"),
            "DELETE {\"id\":" + id + "} dev-1");
}

TEST(SyncLogClock, NeverGoesBackwards) {
  ChatDb t;
  ManualClock clock(std::chrono::system_clock::time_point(std::chrono::hours(500000)));
  const int64_t first = max_sync_log_hlc(*t.db, clock);
  EXPECT_EQ(first, unix_millis(clock.system_now()));
  ASSERT_TRUE(append_sync_log(*t.db, clock, 1, "conversations", 1, "DELETE", "{}", "d"));
  clock.set_system_now(clock.system_now() - std::chrono::hours(1));
  const int64_t after_setback = max_sync_log_hlc(*t.db, clock);
  EXPECT_GT(after_setback, first);
  ASSERT_TRUE(append_sync_log(*t.db, clock, 1, "conversations", 2, "DELETE", "{}", "d"));
  EXPECT_GT(max_sync_log_hlc(*t.db, clock), after_setback);
}

}  // namespace
}  // namespace sivo::db
