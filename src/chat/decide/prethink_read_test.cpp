// The pre-think read with a scripted reader and chat lane (answers by call index, an injected
// clock): reading a reply into MessageSignals, the adaptive limit, the skip and re-probe rule, the
// retry, the narrowed reads and the premise check; the schema and the prompt's opening.
#include "chat/decide/prethink_read.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "chat/decide/schema_grammar.h"
#include "core/log.h"
#include "core/testing/run_awaitable.h"

namespace sivo::chat {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

TEST(PrethinkSchema, TwentySevenKeysThatCompileToAGrammar) {
  const json& schema = message_signals_schema();
  ASSERT_EQ(schema["required"].size(), 27u);
  EXPECT_EQ(schema["required"].front(), "name");
  EXPECT_EQ(schema["required"].back(), "counted");
  EXPECT_EQ(schema["properties"].size(), 27u);
  EXPECT_EQ(schema["additionalProperties"], false);
  const auto grammar = grammar_from_json_schema(schema);
  ASSERT_TRUE(grammar.has_value());
  EXPECT_TRUE(grammar->starts_with("root ::= \"{\\\"name\\\": \" sn \", \\\"reply\\\": \" (")) << *grammar;
  EXPECT_NE(grammar->find("\no1 ::= \"{\\\"unit\\\": \""), std::string::npos);
  EXPECT_NE(grammar->find("\nint ::= "), std::string::npos);
  EXPECT_TRUE(grammar_from_json_schema(critical_read_schema()).has_value());
  EXPECT_TRUE(
      prethink_prompt().starts_with("You read ONE message from a person to their assistant and report what "
                                    "it means. The message may be in ANY "
                                    "language or script; judge meaning, never keywords, and never translate "
                                    "the message. Return ONLY compact JSON "
                                    "with exactly these keys:"));
  EXPECT_TRUE(critical_read_prompt().starts_with(
      "You classify one message. Reply with ONLY a JSON object matching the schema."));
  EXPECT_TRUE(premise_prompt().starts_with(
      "Read the question LITERALLY, word by word, before recognising what kind of problem it is."));
}

TEST(ParseMessageSignals, ProseAroundTheObjectAndEachMembersRules) {
  const std::string message = "Hi, I'm Ana Lima. Write it without the letter e, please, and mention Lisbon?";
  const json reply = {
      {"name", "ana lima"},
      {"reply", "answer"},
      {"work_kind", "digital_work"},
      {"needs_user_facts_first", true},
      {"questions_first", {"one?", "two?", "three?", "four?"}},
      {"about_the_person", {"name: Ana", "no colon here", "city: Lisbon", "a: b", "pet: cat"}},
      {"recall_topics", {" Lisbon Trip "}},
      {"ask_time", "yes"},
      {"brief_reply", false},
      {"makes_media", " IMAGE "},
      {"standing_directive", "NULL"},
      {"device_target", "laptop"},
      {"counted",
       {{{"unit", "letters"}, {"bound", "at_most"}, {"count", 0}, {"target", "\"E\""}},
        {{"unit", "letters"}, {"bound", "at_most"}, {"count", 0}, {"target", "ee"}},
        {{"unit", "sentences"}, {"bound", "at_most"}, {"count", 1}, {"target", "x"}},
        {{"unit", "letters"}, {"bound", "at_most"}, {"count", 0}, {"target", "'e'"}}}}};
  const MessageSignals s = parse_message_signals("Sure! " + reply.dump() + " hope that helps", message);
  EXPECT_TRUE(s.ran);
  EXPECT_EQ(s.name, "ana lima");
  EXPECT_EQ(s.reply, ReplyKind::answer);
  EXPECT_EQ(s.work_kind, WorkKind::digital_work);
  EXPECT_EQ(s.needs_user_facts_first, SignalAnswer::yes);
  EXPECT_EQ(s.questions_first.size(), 3u);
  EXPECT_EQ(s.about_the_person, (std::vector<std::string>{"name: Ana", "city: Lisbon", "a: b"}));
  EXPECT_EQ(s.recall_topics, (std::vector<std::string>{"lisbon trip"}));
  EXPECT_EQ(s.ask_time, SignalAnswer::unknown) << "a text is not a boolean";
  EXPECT_EQ(s.brief_reply, SignalAnswer::no);
  EXPECT_EQ(s.makes_media, MediaKind::image);
  EXPECT_FALSE(s.standing_directive.has_value());
  EXPECT_FALSE(s.device_target.has_value()) << "a target without an action is not read";
  ASSERT_TRUE(s.counted.has_value());
  ASSERT_EQ(s.counted->size(), 2u) << "the two-letter target is dropped and the repeat too";
  EXPECT_EQ((*s.counted)[0].target, "e");
  EXPECT_EQ((*s.counted)[1].unit, CountedUnit::sentences);
  EXPECT_FALSE((*s.counted)[1].target.has_value());

  const std::pair<const char*, bool> names[] = {
      {"Null", false}, {"R2D2", false}, {"Ana Maria de Lima", false},
      {"Bob", false},  {"ANA", true},   {"admin", false}};
  for (const auto& [name, kept] : names)
    EXPECT_EQ(parse_message_signals(json{{"name", name}}.dump(), "I am Ana, the admin").name.has_value(),
              kept)
        << name;

  EXPECT_FALSE(parse_message_signals("no json here", message).ran);
  EXPECT_FALSE(parse_message_signals("[1, 2]", message).ran);
  EXPECT_FALSE(parse_message_signals("{\"work_kind\": \"maybe\"}", message).work_kind.has_value());
}

TEST(PrethinkLimit, GrowsAtOnceAndShrinksByAQuarter) {
  EXPECT_EQ(update_prethink_limit(9000, 400), 7125u);
  EXPECT_EQ(update_prethink_limit(1500, 2000), 4000u);
  EXPECT_EQ(update_prethink_limit(1500, -5), 9000u);
  EXPECT_EQ(update_prethink_limit(1500, 10), 1500u);
}

TEST(PrethinkUserText, CutsAndNotes) {
  EXPECT_EQ(prethink_user_text("hello", std::nullopt, ""),
            "The assistant asked no question before this.\n\nThe person wrote:\nhello");
  EXPECT_EQ(prethink_user_text("hi", std::string("  "), "Abilities: none."),
            "The assistant asked no question before this.\n\nThe person wrote:\nhi\n\nAbilities: none.");
  const std::string text = prethink_user_text(std::string(1805, 'x'), std::string(700, 'p'), "");
  EXPECT_NE(text.find("The assistant's previous message was:\n" + std::string(600, 'p') + "\n\n"),
            std::string::npos);
  EXPECT_TRUE(text.ends_with(std::string(1800, 'x') + " … [the message continues for 5 more characters]"));
}

// A scripted pre-think: full reads answer by call index; the chat lane answers by call index too.
struct PrethinkScript;

// The decision lane's starts counted, no tagger, and the chat lane answering from the script's list.
class BenchLanes final : public PrethinkLanes {
 public:
  explicit BenchLanes(PrethinkScript& script) : b_(script) {}
  void start_decision_lane() override;
  void restart_lost_decision_lane() override;
  boost::asio::awaitable<std::optional<LocalTurnTags>> tagger(std::string text) override;
  uint32_t chat_slot_count() override;
  boost::asio::awaitable<std::optional<std::string>> busy_check() override { co_return std::nullopt; }
  boost::asio::awaitable<Result<std::string>> ask_chat_lane(json body, milliseconds) override;

 private:
  PrethinkScript& b_;
};

struct PrethinkScript {
  ManualClock clock;
  MapEnv env;
  PrethinkCounters counters;
  std::vector<SemanticReadOutcome> reads;
  std::vector<SemanticReadRequest> asked;
  std::vector<Result<std::string>> lane;
  std::vector<json> lane_bodies;
  uint32_t slots = 2;
  int lane_starts = 0;
  int lane_restarts = 0;
  std::optional<LocalTurnTags> tags;  // the tagger's answer; none: it did not answer
  std::vector<std::string> tagged;    // the texts the tagger was given

  PrethinkServices services() {
    PrethinkServices s{.read = [this](SemanticReadRequest r) -> boost::asio::awaitable<SemanticReadOutcome> {
                         const size_t i = asked.size();
                         asked.push_back(r);
                         clock.advance(milliseconds(100));
                         co_return i < reads.size() ? reads[i] : SemanticReadOutcome{false, "lane down"};
                       },
                       .clock = &clock,
                       .env = &env,
                       .chat_port = 18080,
                       .counters = &counters};
    s.lanes = std::make_shared<BenchLanes>(*this);
    s.decision_slot = 1;
    return s;
  }
  MessageSignals read(std::string message) {
    const PrethinkServices s = services();
    return sivo::testing::run_awaitable(
        run_prethink_read(s, MessageSignalsRequest{std::move(message), std::nullopt, ""}));
  }
};

void BenchLanes::start_decision_lane() { ++b_.lane_starts; }
void BenchLanes::restart_lost_decision_lane() { ++b_.lane_restarts; }
uint32_t BenchLanes::chat_slot_count() { return b_.slots; }
boost::asio::awaitable<std::optional<LocalTurnTags>> BenchLanes::tagger(std::string text) {
  b_.tagged.push_back(std::move(text));
  co_return b_.tags;
}
boost::asio::awaitable<Result<std::string>> BenchLanes::ask_chat_lane(json body, milliseconds) {
  const size_t i = b_.lane_bodies.size();
  b_.lane_bodies.push_back(body);
  co_return i < b_.lane.size() ? b_.lane[i] : Result<std::string>(fail("no more"));
}

TEST(PrethinkRead, AnsweredFullReadFillsTheRecordAndTunesTheLimit) {
  PrethinkScript script;
  script.env.set("SIVO_DECISION_LANE", "on");
  script.reads = {{true, R"({"work_kind": "conversation", "needs_deliberation": true})"}};
  log::Capture logs;
  const MessageSignals s = script.read("  why is the sky blue?  ");
  EXPECT_TRUE(s.ran);
  EXPECT_EQ(s.needs_deliberation, SignalAnswer::yes);
  ASSERT_EQ(script.asked.size(), 1u);
  EXPECT_EQ(script.asked[0].schema, message_signals_schema());
  EXPECT_EQ(script.asked[0].max_tokens, 320u);
  EXPECT_EQ(script.asked[0].messages[1]["content"],
            "The assistant asked no question before this.\n\nThe person wrote:\nwhy is the sky blue?");
  EXPECT_EQ(script.counters.last_cost_ms.load(), 100);
  EXPECT_EQ(script.counters.limit_ms.load(), 1500u);
  EXPECT_EQ(script.lane_starts, 1);
  EXPECT_EQ(script.lane_restarts, 0);
  EXPECT_TRUE(logs.contains("[Signals] ran=true work=conversation"));
  script.read("again");
  EXPECT_EQ(script.lane_starts, 1) << "the decision lane is started once";
  EXPECT_EQ(script.lane_restarts, 1) << "a later turn asks whether a lost lane may start again";
  // A blank message makes no request.
  EXPECT_EQ(script.asked.size(), 3u) << "the second message: a failed full read and its retry";
  EXPECT_FALSE(script.read("   ").ran);
  EXPECT_EQ(script.asked.size(), 3u);
}

// With SIVO_PRETHINK_TAGGER on, an answered full read takes the local tagger's labels: its
// needs_thought, and the lookups its gating labels ask for; without the variable it is not asked.
TEST(PrethinkRead, TheLocalTaggerAddsItsGatingLabelsToAnAnsweredRead) {
  struct Case {
    const char* tagger_env;  // nullptr: unset
    std::vector<std::string> gating;
    bool needs_thought;
    bool current_facts;
    SignalAnswer weather;
    SignalAnswer time;
    const char* added;
  };
  const std::vector<Case> cases = {
      {"1", {"weather"}, true, true, SignalAnswer::yes, SignalAnswer::unknown, "added=true needs_thought=true"},
      {"on", {"web_current_facts"}, false, true, SignalAnswer::unknown, SignalAnswer::unknown, "added=true"},
      {"true", {"ask_time", "smalltalk"}, false, false, SignalAnswer::unknown, SignalAnswer::yes, "added=true"},
      {"1", {"smalltalk"}, false, false, SignalAnswer::unknown, SignalAnswer::unknown, "added=false"},
      {nullptr, {"weather"}, true, false, SignalAnswer::unknown, SignalAnswer::unknown, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gating.front());
    PrethinkScript script;
    if (c.tagger_env) script.env.set("SIVO_PRETHINK_TAGGER", c.tagger_env);
    script.tags = LocalTurnTags{.gating = c.gating, .advisory_class_a = {"chat"}, .needs_thought = c.needs_thought};
    script.reads = {{true, R"({"work_kind": "conversation"})"}};
    log::Capture logs;
    const MessageSignals s = script.read("  how is it out there?  ");
    EXPECT_EQ(s.needs_current_facts, c.current_facts);
    EXPECT_EQ(s.asks_weather, c.weather);
    EXPECT_EQ(s.ask_time, c.time);
    EXPECT_EQ(s.needs_thought, c.tagger_env && c.needs_thought);
    if (c.added) {
      EXPECT_EQ(script.tagged, std::vector<std::string>{"how is it out there?"});
      EXPECT_TRUE(logs.contains(c.added));
      EXPECT_TRUE(logs.contains("[PrethinkTag] gating="));
    } else {
      EXPECT_TRUE(script.tagged.empty());
    }
  }
}

TEST(PrethinkRead, UndecidedWorkIsReAskedWithMoreTokens) {
  PrethinkScript script;
  script.reads = {{true, R"({"brief_reply": true})"}, {true, R"({"work_kind": "digital_work"})"}};
  log::Capture logs;
  const MessageSignals s = script.read("make it");
  ASSERT_EQ(script.asked.size(), 2u);
  EXPECT_EQ(script.asked[1].max_tokens, 700u);
  EXPECT_TRUE(script.asked[1].schema.has_value());
  EXPECT_EQ(s.work_kind, WorkKind::digital_work);
  EXPECT_TRUE(logs.contains("[Signals] undecided-retry ran=true work=digital_work"));
}

// The re-ask is made only while the read's window leaves a read's shortest limit; the window is a
// setting (a test with a slow lane keeps its turn short with it).
TEST(PrethinkRead, TheReAskWaitsOnlyInsideTheReadWindow) {
  struct Case {
    const char* window;
    size_t asked;
  };
  for (const Case& c : {Case{nullptr, 2}, Case{"1500", 1}, Case{"100", 1}, Case{"99999", 2}}) {
    SCOPED_TRACE(c.window ? c.window : "unset");
    PrethinkScript script;
    if (c.window) script.env.set("SIVO_PRETHINK_READ_WINDOW_MS", c.window);
    script.reads = {{true, R"({"brief_reply": true})"}, {true, R"({"work_kind": "digital_work"})"}};
    const MessageSignals s = script.read("make it");
    EXPECT_EQ(script.asked.size(), c.asked);
    EXPECT_EQ(s.work_kind.has_value(), c.asked == 2);
  }
}

TEST(PrethinkRead, FailedReadsFallToTheNarrowedReadsAndCountFailures) {
  PrethinkScript script;
  script.lane = {
      Result<std::string>(R"({"needs_current_facts": false, "sure_from_memory": false,
                                         "work_kind": "conversation", "reply": "go_ahead",
                                         "continuous_mandate": true, "revises_prior_work": false})"),
      Result<std::string>(R"({"premise_note": "The cat was already dead, so it cannot be alive."})")};
  log::Capture logs;
  const MessageSignals s = script.read("Is the cat alive?");
  ASSERT_EQ(script.asked.size(), 2u) << "the full read and its retry";
  EXPECT_FALSE(script.asked[1].schema.has_value());
  EXPECT_EQ(script.counters.failures.load(), 1u);
  EXPECT_TRUE(logs.contains("[Signals] pre-think failed (lane down), retrying without the grammar"));
  EXPECT_FALSE(s.ran);
  EXPECT_TRUE(s.needs_current_facts) << "not sure from memory means a lookup";
  EXPECT_EQ(s.reply, ReplyKind::go_ahead);
  EXPECT_TRUE(s.continuous_mandate);
  EXPECT_EQ(s.premise_note, "The cat was already dead, so it cannot be alive.");
  ASSERT_EQ(script.lane_bodies.size(), 2u);
  EXPECT_EQ(script.lane_bodies[0]["response_format"]["json_schema"]["name"], "critical_read");
  EXPECT_EQ(script.lane_bodies[0]["id_slot"], 1);
  EXPECT_EQ(script.lane_bodies[0]["messages"][1]["content"], "Is the cat alive?");
  EXPECT_EQ(script.lane_bodies[1]["response_format"]["json_schema"]["name"], "premise_note");

  // A one-slot chat lane lends nothing: the defaults, said once.
  PrethinkScript lone;
  lone.slots = 1;
  lone.read("x");
  lone.read("y");
  size_t said = 0;
  for (const auto& line : logs.lines())
    if (line.text.starts_with("[Signals] narrowed reads skipped for this session")) ++said;
  EXPECT_EQ(said, 1u);
  EXPECT_TRUE(lone.lane_bodies.empty());
}

TEST(PrethinkRead, AfterTwoFailuresOnlyEveryTwentyFifthTurnTriesTheFullRead) {
  PrethinkScript script;
  script.counters.failures = 2;
  script.counters.turns = 49;
  log::Capture logs;
  script.read("turn fifty");
  EXPECT_TRUE(logs.contains("[Signals] re-probing the full read on turn 50"));
  EXPECT_EQ(script.counters.failures.load(), 3u);
  script.read("turn fifty-one");
  EXPECT_TRUE(logs.contains("[Signals] full read skipped (last cost"));
  EXPECT_TRUE(logs.contains("re-probe on turn 75"));
  EXPECT_EQ(script.counters.failures.load(), 3u) << "a skipped turn measures nothing";
  EXPECT_EQ(script.asked.size(), 2u) << "a skipped full read is not sent (the re-probe asked two)";
}

}  // namespace
}  // namespace sivo::chat
