// Facts learned from "remember" requests, and the recall support check with a scripted reader.
#include "chat/turn/turn_memory.h"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/testing/run_awaitable.h"
#include "core/env.h"
#include "db/memory/memory_entries.h"
#include "db/settings_store.h"
#include "db/testing/agent_records.h"
#include "db/testing/db_fixtures.h"

namespace sivo::chat {
namespace {

using nlohmann::json;

std::vector<std::string> learned_texts(std::string_view message,
                                       const std::vector<std::string>& agents = {}) {
  std::vector<std::string> out;
  for (const auto& f : find_user_facts(message, agents))
    out.push_back(f.agent_id + "|" + f.key.value_or("-") + "|" + f.text);
  return out;
}

TEST(RememberFacts, RequestsListsQuestionsAndNegations) {
  struct Case {
    std::string message;
    std::vector<std::string> facts;
  } cases[] = {
      {"What did I ask you to remember?", {}},
      {"Please remember that the boiler service is on Friday.", {"sivo|-|boiler service is on Friday"}},
      {"Please remember that my cat is called Tom", {"sivo|-|my cat is called Tom"}},
      {"Remember: 1. use tabs 2) run tests first 3. ship on Friday",
       {"sivo|-|use tabs", "sivo|-|run tests first", "sivo|-|ship on Friday"}},
      {"Remember: 1. use tabs", {}},
      {"Remember these for me: buy milk. And call mom!", {"sivo|-|these for me: buy milk"}},
      {"Remember the design target is 60 frames per second",
       {"sivo|remembered_design_target|design target is 60 frames per second"}},
      {"remember that I'll confirm later", {"sivo|-|I'll confirm later"}},
      // "this:" points at the fact; it is not part of it.
      {"Please remember this: my sister Ana lives in Lisbon.", {"sivo|-|my sister Ana lives in Lisbon"}},
      {"Remember the following: the gate code is 4512", {"sivo|-|gate code is 4512"}},
      {"remember that ok", {}},
      {"Remember that X is 1. remember that x is 1", {"sivo|-|X is 1"}},
      // Asking not to keep something stores nothing.
      {"Don't remember that my dog is called Rex", {}},
      {"Please do not remember my address", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(learned_texts(c.message), c.facts) << c.message;
  EXPECT_EQ(learned_texts("remember this for the coder agent: run the tests first", {"sivo", "coder"}),
            std::vector<std::string>{"coder|-|run the tests first"});
  EXPECT_EQ(clean_fact_text("  that \"the plan\"!  "), "the plan");
}

TEST(RecallSupportCheck, QueryTopicsAndTheSmallModelsVerdict) {
  EXPECT_EQ(recall_query("Where is my Dog?", {"dog", " Rex ", ""}), "Where is my Dog? Rex");
  EXPECT_EQ(recall_query("  as given ", {}), "  as given ");

  struct Case {
    bool personal;
    std::optional<std::string> answer;  // nothing: the reader never answers in time
    bool unsupported;
    int reads;
  } cases[] = {{false, R"({"supported":false})", false, 0},
               {true, R"(Sure. {"supported": false} done)", true, 1},
               {true, R"({"supported":true})", false, 1},
               {true, R"({"supported":"no"})", false, 1},
               {true, "not json", false, 1},
               {true, std::nullopt, false, 1}};
  for (const auto& c : cases) {
    int reads = 0;
    std::string asked;
    RecallSupportServices services;
    services.recall = [](std::string, bool) -> boost::asio::awaitable<std::optional<json>> {
      co_return std::nullopt;
    };
    services.read = [&](SemanticReadRequest request) -> boost::asio::awaitable<SemanticReadOutcome> {
      ++reads;
      asked = request.messages.dump();
      if (!c.answer) {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                        std::chrono::milliseconds(600));
        co_await timer.async_wait(boost::asio::use_awaitable);
        co_return SemanticReadOutcome{};
      }
      co_return SemanticReadOutcome{true, *c.answer};
    };
    services.limit = std::chrono::milliseconds(100);
    MessageSignals signals;
    signals.asks_about_own_past = c.personal;
    const RecallCheck check =
        sivo::testing::run_awaitable(recall_and_check_support(services, "Where is my dog?", signals));
    EXPECT_EQ(check.unsupported, c.unsupported) << c.answer.value_or("(timeout)");
    EXPECT_EQ(reads, c.reads);
    if (reads) {
      EXPECT_NE(asked.find("(nothing was recalled)"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace sivo::chat

namespace sivo::chat {
namespace {

TEST(ConfiguredAgents, OneStoredAgentThatDoesNotReadCostsOnlyItself) {
  db::testing::TwoAccountDb accounts;
  const nlohmann::json good = db::testing::full_agent_record("writer", "Writer");
  const nlohmann::json list = nlohmann::json::array({good, {{"id", "half a record"}}});
  ASSERT_TRUE(
      db::upsert_setting(*accounts.db, &accounts.owner, accounts.owner.account_id, "agents", list.dump()));
  EXPECT_EQ(configured_agent_ids(*accounts.db, &accounts.owner), std::vector<std::string>{"writer"})
      << "the stored agents stay; the built-in list does not replace them";
}

}  // namespace
}  // namespace sivo::chat

namespace sivo::chat {
namespace {

// A later reading of a message recalls the person's own past only when it asks about it and a
// personal recall on its query (the question with its recall topics) finds stored entries.
TEST(LateRecall, TheOwnPastIsRecalledOnlyWhenAskedAndSomethingIsStored) {
  db::testing::TwoAccountDb store;
  MapEnv env;
  const db::MemoryAccess memory{.db = *store.db, .ctx = &store.owner, .env = &env};
  for (const auto& [value, type] : {std::pair{"My cat is called Tom", "facts"},
                                    std::pair{"The harbour ferry leaves at noon on Saturdays", "lessons"}})
    ASSERT_TRUE(db::save_memory_entry(memory, store.owner.account_id, "global", std::nullopt, value, type, false));

  auto signals = [](std::vector<std::string> topics, bool past) {
    MessageSignals s;
    s.ran = true;
    s.recall_topics = std::move(topics);
    s.asks_about_own_past = past;
    return s;
  };
  struct Case {
    const char* name;
    const char* question;
    MessageSignals late;
    bool recalls;
  } cases[] = {
      {"the person's past through a topic with a stored fact", "What should we do this weekend?",
       signals({"cat"}, true), true},
      {"the person's past named in the question", "What is my cat called?", signals({}, true), true},
      {"the person's past with nothing stored", "Which piano did I buy?", signals({"piano tuning"}, true), false},
      {"a topic with a stored note, not about the past", "What should we do this weekend?",
       signals({"harbour ferry"}, false), false},
      {"no topics and not the past", "When does the harbour ferry leave?", signals({}, false), false},
  };
  for (const Case& c : cases) EXPECT_EQ(late_record_recalls_own_past(memory, c.question, c.late), c.recalls) << c.name;
  // The reading counts no recall.
  EXPECT_EQ(db::testing::query_int(*store.db, "SELECT COALESCE(SUM(recall_count), 0) FROM memory"), 0);
}

}  // namespace
}  // namespace sivo::chat
