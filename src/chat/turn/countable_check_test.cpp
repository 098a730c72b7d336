// Counting a draft against countable limits: each unit with and without a target, unspaced
// scripts, the list-item marks, each bound's edge, and the violation texts; and the one retry of a
// draft that breaks a limit, against a stand-in engine.
#include "chat/turn/countable_check.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "chat/turn/testing/turn_fixtures.h"
#include "core/http_client.h"
#include "core/log.h"
#include "core/testing/stub_http_server.h"

namespace sivo::chat {
namespace {

CountedLimit countable_limit(CountedUnit unit, CountedBound bound, uint32_t count,
                             std::optional<std::string> target = std::nullopt) {
  CountedLimit l;
  l.unit = unit;
  l.bound = bound;
  l.count = count;
  l.target = std::move(target);
  return l;
}

TEST(CountForLimit, EachUnit) {
  using U = CountedUnit;
  const auto most = CountedBound::at_most;
  const struct {
    const char* name;
    CountedLimit limit;
    std::string draft;
    size_t count;
  } cases[] = {
      {"letters", countable_limit(U::letters, most, 0), "Ab c1 é", 4},
      {"letter target, capital target", countable_limit(U::letters, most, 0, "E"), "Eel see", 4},
      {"words", countable_limit(U::words, most, 0), "one two  three", 3},
      {"words with unspaced script", countable_limit(U::words, most, 0), "abc日本", 3},
      {"word target, any case, not inside longer words", countable_limit(U::words, most, 0, "moon"),
       "Moon, moon! moonlight 'moon'", 3},
      {"capital word target", countable_limit(U::words, most, 0, "Moon"), "the moon", 1},
      {"target with a space counts inside longer words", countable_limit(U::words, most, 0, "the day"),
       "the days; bathe day", 2},
      {"unspaced target", countable_limit(U::words, most, 0, "日本"), "日本の日本", 2},
      {"sentences", countable_limit(U::sentences, most, 0), "One. Two! Three", 3},
      {"dots alone", countable_limit(U::sentences, most, 0), "...", 0},
      {"items", countable_limit(U::items, most, 0), "1) a\n2. b\n1234. c\n- d\n  * e\n\xE2\x80\xA2 f\n-g\n3.", 6},
  };
  for (const auto& c : cases) EXPECT_EQ(count_for_limit(c.limit, c.draft), c.count) << c.name;
}

TEST(CountConstraintViolations, BoundsAndTexts) {
  using U = CountedUnit;
  using B = CountedBound;
  const std::string ten = "a b c d e f g h i j";
  EXPECT_TRUE(count_constraint_violations(std::vector{countable_limit(U::words, B::at_most, 10)}, ten).empty());
  EXPECT_EQ(count_constraint_violations(std::vector{countable_limit(U::words, B::at_most, 10)}, ten + " k"),
            std::vector<std::string>{"your draft has 11 words; allowed: at most 10"});
  const std::vector<CountedLimit> limits = {
      countable_limit(U::sentences, B::at_least, 2), countable_limit(U::items, B::exactly, 1),
      countable_limit(U::words, B::exactly, 1, "moon"), countable_limit(U::letters, B::exactly, 2, "z"),
      countable_limit(U::words, B::exactly, 0, "sun")};
  EXPECT_EQ(count_constraint_violations(limits, "The sun is up and the sun is bright"),
            (std::vector<std::string>{"your draft has 1 sentences; needed: at least 2",
                                      "your draft has 0 list items; required: exactly 1",
                                      "your draft uses the word 'moon' 0 times; required: exactly 1",
                                      "your draft uses the letter z 0 times; required: exactly 2",
                                      "your draft uses the word 'sun' 2 times; required: exactly 0"}));
  EXPECT_EQ(count_constraint_violations(std::vector{countable_limit(U::words, B::at_most, 0, "sun")}, "a sun"),
            std::vector<std::string>{"your draft uses the word 'sun' once; allowed: at most 0"});
}

// Only an answer the main lane streamed is counted on the socket: not a non-streamed fall-back's,
// not a stream from another lane.
TEST(CountableAnswerPort, OnlyAStreamOfTheMainLane) {
  struct Case {
    const char* source;
    uint16_t main;
    std::optional<uint16_t> port;
  };
  const Case cases[] = {
      {"local-stream:18080", 18080, 18080},
      {"local-stream:11434", 18080, std::nullopt},
      {"llama-nonstream:18080", 18080, std::nullopt},
      {"fast-local-fallback:18080", 18080, std::nullopt},
      {"local-stream:18080x", 18080, std::nullopt},
      {"local-stream:", 18080, std::nullopt},
      {"local-stream:18080", 0, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(countable_answer_port(c.source, c.main), c.port) << c.source;
}

TEST(CountableRetry, KeepsTheTextThatBreaksFewerLimitsAndSaysSoWhenOneStillBreaks) {
  using nlohmann::json;
  const std::vector<CountedLimit> at_most_three{countable_limit(CountedUnit::words, CountedBound::at_most, 3)};
  const std::vector<CountedLimit> three_in_one{countable_limit(CountedUnit::words, CountedBound::at_most, 3),
                                               countable_limit(CountedUnit::sentences, CountedBound::exactly, 1)};
  struct Case {
    const char* name;
    std::vector<CountedLimit> limits;
    std::string draft;
    int status;              // the engine's answer to the retry
    std::string retry;       // its content
    std::optional<std::string> preface;  // what the fact writer says
    std::optional<std::string> reply;    // the corrected reply; none: the draft stands
    size_t asked;            // retries sent
  };
  const std::vector<Case> cases = {
      {"no limits", {}, "one two three four", 200, "x", std::nullopt, std::nullopt, 0},
      {"the draft keeps them", at_most_three, "one two three", 200, "x", std::nullopt, std::nullopt, 0},
      {"the retry meets them", at_most_three, "one two three four", 200, "one two", "unused", "one two", 1},
      {"a retry that breaks more of them keeps the draft, prefaced", three_in_one, "one two three four", 200,
       "One. Two. Three. Four.", "It runs long.", "It runs long.\n\none two three four", 1},
      {"a tie keeps the retry", at_most_three, "one two three four", 200, "five six seven eight", std::nullopt,
       "five six seven eight", 1},
      {"a failed retry keeps the draft", at_most_three, " one two three four ", 500, "", std::nullopt,
       "one two three four", 1},
      {"a retry of only thinking keeps the draft", at_most_three, "one two three four", 200,
       "<think>counting</think>", std::nullopt, "one two three four", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log::Capture quiet;
    std::vector<json> bodies;
    sivo::testing::StubHttpServer engine(
        [&](const sivo::testing::StubRequest& request, sivo::testing::StubConnection& conn) {
          bodies.push_back(json::parse(request.body, nullptr, false));
          conn.send_response(
              c.status, "application/json",
              json{{"choices", {{{"message", {{"role", "assistant"}, {"content", c.retry}}}}}}}.dump());
        });
    HttpClient http;
    const LocalReach reach{.http = http};
    CountableRetryCall call;
    call.reach = &reach;
    call.url = "http://127.0.0.1:" + std::to_string(engine.port()) + "/v1/chat/completions";
    call.model = "tiny.gguf";
    call.messages = {json{{"role", "user"}, {"content", "Say it in at most three words."}}};
    call.temperature = 0.4;
    call.user_text = "Say it in at most three words.";
    call.say = [&c](const ChatFacts& facts, const std::string&,
                    const std::string&) -> boost::asio::awaitable<std::optional<std::string>> {
      EXPECT_EQ(facts.size(), 1u);
      if (!facts.empty()) {
        EXPECT_EQ(facts[0].first, "limit on the reply that could not be kept");
      }
      co_return c.preface;
    };
    MessageSignals signals;
    if (!c.limits.empty()) signals.counted = c.limits;
    testing::RecordingSink sink;
    const std::optional<std::string> reply =
        testing::run_awaitable(retry_countable_constraints(call, signals, c.draft, sink, ""));
    EXPECT_EQ(reply, c.reply);
    ASSERT_EQ(bodies.size(), c.asked);
    EXPECT_EQ(quiet.contains("[Chat] the draft breaks a countable constraint"), c.asked > 0);
    if (c.asked > 0) {
      const json& body = bodies[0];
      EXPECT_EQ(body["max_tokens"], 700);
      EXPECT_EQ(body["temperature"], 0.4);
      EXPECT_EQ(body["stream"], false);
      ASSERT_EQ(body["messages"].size(), 3u);
      EXPECT_EQ(body["messages"][1]["role"], "assistant");
      EXPECT_EQ(body["messages"][2]["content"],
                "Your draft broke a constraint of the request: your draft has 4 words; allowed: at most 3. Write it "
                "again so it meets every constraint, and reply with only the new text.\n\nThe request again: Say it "
                "in at most three words.");
    }
    // A corrected reply reaches the client that saw nothing yet as one token event.
    if (c.reply) {
      ASSERT_EQ(sink.events.size(), 1u);
      EXPECT_EQ(sink.events[0], (json{{"content", *c.reply}, {"type", "token"}}));
    } else {
      EXPECT_TRUE(sink.events.empty());
    }
  }
}

}  // namespace
}  // namespace sivo::chat
