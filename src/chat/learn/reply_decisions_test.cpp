// Conversation decisions: the stored list's reading, which entries of a read are accepted, the
// merge that keeps the newest twelve, the reader's race against its limit with a stand-in read,
// and the list's row on a real database file, kept to its account.
#include "chat/learn/reply_decisions.h"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.h"
#include "core/testing/run_awaitable.h"
#include "db/testing/db_fixtures.h"
#include "core/text.h"
#include "db/database.h"
#include "db/stores/conversations.h"
#include "sivo_chat_learn_embedded.h"

namespace sivo::chat {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using sivo::testing::run_awaitable;
using Strings = std::vector<std::string>;
using namespace std::chrono_literals;

std::string captured_text(const log::Capture& capture) {
  std::string out;
  for (const auto& l : capture.lines()) out += l.text + "\n";
  return out;
}

TEST(ConversationDecisions, StoredListReading) {
  const struct {
    std::optional<std::string> stored;
    Strings list;
  } cases[] = {
      {std::nullopt, {}},  {"not json", {}}, {R"({"decisions":["a"]})", {}},
      {R"(["a", 1])", {}}, {R"([])", {}},    {R"(["RTX 4070 Ti", "$799"])", {"RTX 4070 Ti", "$799"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_decisions_list(c.stored), c.list) << c.stored.value_or("null");
}

TEST(ConversationDecisions, PromptIsTheFixedText) {
  const std::string_view prompt = learn_resources::decisions_prompt_txt();
  EXPECT_EQ(prompt.size(), 569u);
  EXPECT_NE(prompt.find(R"(Return ONLY compact JSON: {"decisions":["..."]} with at most 5 short entries)"),
            std::string_view::npos);
  const json messages = reply_decisions_messages("Buy the X5.");
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0]["role"], "system");
  EXPECT_EQ(messages[1]["content"], "The reply was:\nBuy the X5.");
}

TEST(ConversationDecisions, AcceptedEntries) {
  const std::string reply =
      "Get the Über-Router X5 (model RX-5000) for $129.99 from the shop at 12 Elm Street; firmware 2.4.1 "
      "fixes the drop-outs.";
  const std::string long_entry(91, 'a');
  const struct {
    const char* name;
    std::string answer;
    Strings accepted;
  } cases[] = {
      {"price as written, rounded price dropped", R"({"decisions":["$129.99","$130"]})", {"$129.99"}},
      {"prose around the object",
       R"(Sure! {"decisions":[" model RX-5000 "]} Hope that helps.)",
       {"model RX-5000"}},
      {"full Unicode case", R"({"decisions":["über-router x5"]})", {"über-router x5"}},
      {"91 characters never", R"({"decisions":[")" + long_entry + R"("]})", {}},
      {"five of six",
       R"({"decisions":["$129.99","RX-5000","12 Elm Street","2.4.1","X5","firmware"]})",
       {"$129.99", "RX-5000", "12 Elm Street", "2.4.1", "X5"}},
      {"non-text and blank entries skipped", R"({"decisions":[5, "  ", null, "2.4.1"]})", {"2.4.1"}},
      {"no object", "RX-5000", {}},
      {"no decisions array", R"({"decisions":"RX-5000"})", {}},
      {"broken JSON", R"({"decisions":["RX-5000"})", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(accepted_reply_decisions(c.answer, reply), c.accepted) << c.name;
  const std::string reply_91 = reply + " " + long_entry;
  EXPECT_FALSE(accept_decision_entry(json(long_entry), reply_91)) << "an entry of 91 characters is too long";
}

TEST(ConversationDecisions, MergeKeepsTheNewestTwelve) {
  Strings stored;
  for (int i = 1; i <= 12; ++i) stored.push_back("item " + std::to_string(i));
  const Strings merged = merge_decisions(stored, {"new a", "new b"});
  ASSERT_EQ(merged.size(), 12u);
  EXPECT_EQ(merged.front(), "item 3");
  EXPECT_EQ(merged[10], "new a");
  EXPECT_EQ(merged.back(), "new b");

  EXPECT_EQ(merge_decisions({"RX-5000", "$129.99", "rx-5000"}, {"Rx-5000"}), (Strings{"$129.99", "Rx-5000"}));
  EXPECT_EQ(merge_decisions({}, {"a"}), Strings{"a"});
}

// A read that answers `text` after `delay`.
SemanticReader answer_after(std::string text, bool answered, std::chrono::milliseconds delay,
                            std::vector<SemanticReadRequest>* seen) {
  return [text, answered, delay, seen](SemanticReadRequest request) -> asio::awaitable<SemanticReadOutcome> {
    if (seen) seen->push_back(request);
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
    co_return SemanticReadOutcome{.answered = answered, .text = text};
  };
}

TEST(ConversationDecisions, ReaderReadsRacesAndMerges) {
  const std::string reply = "  The plan: order the RX-5000 router for $129.99 and set channel 36.  ";
  struct Case {
    const char* name;
    std::string reply;
    SemanticReader read;
    std::string line;
    std::optional<Strings> merged;
    size_t reads;
  };
  std::vector<SemanticReadRequest> seen;
  const Case cases[] = {
      {"answered", reply, answer_after(R"({"decisions":["RX-5000","$130","channel 36"]})", true, 1ms, &seen),
       "[Decisions] conv 7: reply 70 chars -> 2 specific(s) [\"RX-5000\", \"channel 36\"]",
       Strings{"RX-5000", "channel 36"}, 1},
      {"too short to read", std::string(39, 'x') + "   ", answer_after("{}", true, 1ms, &seen),
       "[Decisions] conv 7: reply 42 chars -> 0 specific(s) []", std::nullopt, 0},
      {"limit passes first", reply, answer_after(R"({"decisions":["RX-5000"]})", true, 2s, &seen),
       "[Decisions] nothing was read from this reply, so nothing is remembered from it (timed out after "
       "50ms)",
       std::nullopt, 1},
      {"lane error", reply, answer_after("no lane available for a decision read", false, 1ms, &seen),
       "[Decisions] nothing was read from this reply, so nothing is remembered from it (no lane available "
       "for a "
       "decision read)",
       std::nullopt, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seen.clear();
    log::Capture capture;
    std::optional<Strings> merged;
    ReplyDecisionServices services;
    services.read = c.read;
    services.chat_port = 18080;
    services.limit = std::chrono::milliseconds(50);
    services.merge_and_store = [&merged](int64_t cid, Strings accepted) -> asio::awaitable<void> {
      EXPECT_EQ(cid, 7);
      merged = std::move(accepted);
      co_return;
    };
    run_awaitable(read_reply_decisions(c.reply, 7, services));
    EXPECT_TRUE(capture.contains(c.line)) << captured_text(capture);
    EXPECT_EQ(merged, c.merged);
    ASSERT_EQ(seen.size(), c.reads);
    if (!seen.empty()) {
      EXPECT_EQ(seen[0].max_tokens, 320u);
      EXPECT_EQ(seen[0].chat_port, 18080);
      EXPECT_FALSE(seen[0].schema.has_value());
      EXPECT_EQ(seen[0].messages[1]["content"], "The reply was:\n" + std::string(text::trim(c.reply)));
    }
  }
}

TEST(ConversationDecisions, StoredRowBelongsToItsAccount) {
  db::testing::TwoAccountDb accounts;
  db::Database& db = *accounts.db;
  const auto cid = db::insert_conversation_row(db, &accounts.owner, "Router");
  ASSERT_TRUE(cid.has_value()) << cid.error().message;
  EXPECT_TRUE(read_conversation_decisions(db, &accounts.owner, *cid).empty());
  ASSERT_TRUE(db::write_conversation_decisions_text(db, &accounts.owner, *cid, R"(["RX-5000"])").has_value());
  EXPECT_EQ(read_conversation_decisions(db, &accounts.owner, *cid), Strings{"RX-5000"});
  // Another account neither reads nor changes the list.
  EXPECT_TRUE(read_conversation_decisions(db, &accounts.other, *cid).empty());
  ASSERT_TRUE(db::write_conversation_decisions_text(db, &accounts.other, *cid, R"(["X"])").has_value());
  EXPECT_EQ(read_conversation_decisions(db, &accounts.owner, *cid), Strings{"RX-5000"});
  ASSERT_TRUE(db::write_conversation_decisions_text(db, &accounts.owner, *cid, "garbage").has_value());
  EXPECT_TRUE(read_conversation_decisions(db, &accounts.owner, *cid).empty());
}

}  // namespace
}  // namespace sivo::chat
