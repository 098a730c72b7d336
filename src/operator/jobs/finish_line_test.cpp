#include "operator/jobs/finish_line.h"

#include <gtest/gtest.h>

#include "core/log.h"
#include "core/testing/run_awaitable.h"
#include "core/testing/temp_dir.h"
#include "operator/testing/slow_decision.h"
#include "server/app_state.h"

namespace sivo::operator_ {
namespace {

using nlohmann::json;

const Facts kFacts = {{"how the job ended", "done"},
                      {"files created or changed", "1"},
                      {"file names", "index.html"},
                      {"steps run", "2"}};

TEST(FinishLine, AReplyIsCheckedAgainstEveryNumberAndNameInTheFacts) {
  struct Case {
    const char* reply;
    const char* say;      // nullptr: refused
    const char* refusal;  // the reason, when refused
  };
  const Case cases[] = {
      {R"({"say":"I built index.html in 2 steps."})", "I built index.html in 2 steps.", ""},
      {R"(Here it is: {"say":"  Done, one file.  "} thanks)", "Done, one file.", ""},
      // Every number counts, the short ones too: the run took 2 steps, not 12.
      {R"({"say":"I built it in 12 steps."})", nullptr, "number 12 is not in the facts"},
      {R"({"say":"I built it in 3 steps."})", nullptr, "number 3 is not in the facts"},
      {R"({"say":"It is 1,500 bytes."})", nullptr, "number 1500 is not in the facts"},
      {R"({"say":"Open page.html to see it."})", nullptr, "page.html is not in the facts"},
      {R"({"say":"Look in /tmp/site for it."})", nullptr, "/tmp/site is not in the facts"},
      {R"({"say":"Done, e.g. the page is there."})", "Done, e.g. the page is there.", ""},
      {"no json at all", nullptr, "the model did not return a reply that could be read"},
      {R"({"say":"   "})", nullptr, "the model returned nothing to say"},
  };
  for (const auto& c : cases) {
    const CheckedReply checked = check_reply_against_facts(c.reply, kFacts);
    if (c.say) {
      EXPECT_EQ(checked.say, std::optional<std::string>(c.say)) << c.reply << " " << checked.refusal;
    } else {
      EXPECT_FALSE(checked.say) << c.reply;
      EXPECT_EQ(checked.refusal, c.refusal) << c.reply;
    }
  }
  EXPECT_EQ(number_tokens("2.5 and 1,500 and 07, 3"), (std::vector<std::string>{"25", "1500", "07", "3"}));
  EXPECT_EQ(named_things("see (index.html), https://a.b/c and e.g. notes"),
            (std::vector<std::string>{"index.html", "https://a.b/c"}));
}

// A lane that answers from a list, one answer a call, and keeps what it was asked.
struct ScriptedAsk {
  std::vector<Result<std::string>> answers;
  std::vector<json> asked;
  DecisionAsk ask() {
    return [this](json messages, json) -> boost::asio::awaitable<Result<std::string>> {
      asked.push_back(messages);
      if (answers.empty()) co_return fail("no answer");
      Result<std::string> next = answers.front();
      answers.erase(answers.begin());
      co_return next;
    };
  }
};

TEST(FinishLine, ARefusedReplyIsAskedForOnceMoreWithItsReason) {
  log::Capture capture;
  ScriptedAsk lane{{std::string(R"({"say":"Built in 12 steps."})"), std::string(R"({"say":"Built it."})")}};
  const auto said =
      sivo::testing::run_awaitable(say_from_facts(lane.ask(), kFacts, "make a page", "how it ended"));
  EXPECT_EQ(said, std::optional<std::string>("Built it."));
  ASSERT_EQ(lane.asked.size(), 2u);
  const std::string retry = lane.asked[1][1]["content"];
  EXPECT_NE(retry.find("Your previous answer was thrown away: number 12 is not in the facts."),
            std::string::npos)
      << retry;
  EXPECT_NE(retry.find("- file names: index.html"), std::string::npos) << retry;
  EXPECT_TRUE(capture.contains("[SayFromFacts] refused a composed reply - number 12 is not in the facts"));
  // An answer that cannot be read is asked for again with its reason, but it refused no fact.
  ScriptedAsk garbled{{std::string("no json here"), std::string(R"({"say":"Built it."})")}};
  EXPECT_EQ(sivo::testing::run_awaitable(say_from_facts(garbled.ask(), kFacts, "make a page", "how it ended")),
            std::optional<std::string>("Built it."));
  ASSERT_EQ(garbled.asked.size(), 2u);
  EXPECT_NE(garbled.asked[1][1]["content"].get<std::string>().find(
                "Your previous answer was thrown away: the model did not return a reply that could be read."),
            std::string::npos);
  size_t refusals = 0;
  for (const auto& line : capture.lines()) refusals += line.text.find("refused a composed reply") != std::string::npos;
  EXPECT_EQ(refusals, 1u);

  ScriptedAsk twice{{std::string(R"({"say":"12"})"), std::string(R"({"say":"13"})")}};
  EXPECT_FALSE(sivo::testing::run_awaitable(say_from_facts(twice.ask(), kFacts, "x", "y")));
  ScriptedAsk down{{fail("lane down")}};
  EXPECT_FALSE(sivo::testing::run_awaitable(say_from_facts(down.ask(), kFacts, "x", "y")));
  EXPECT_EQ(down.asked.size(), 1u) << "a failed lane is not asked again";
  ScriptedAsk none;
  EXPECT_FALSE(sivo::testing::run_awaitable(say_from_facts(none.ask(), {}, "x", "y")));
  EXPECT_TRUE(none.asked.empty()) << "no facts, no question";
}

// With a card the lane is asked for its title and decline label too (in the schema and the
// prompt); a field over 40 characters or blank is dropped while the reply is kept.
TEST(FinishLine, ACardReplyCarriesItsTitleAndDeclineLabel) {
  std::vector<json> schemas;
  std::vector<json> asked;
  std::vector<std::string> answers = {
      R"(Here: {"say":"Built it.","card_title":"  Pick a model  ","decline_label":"Not now"})",
      R"({"say":"Built it.","card_title":"An overly long card title that runs past forty","decline_label":" "})"};
  DecisionAsk ask = [&](json messages, json schema) -> boost::asio::awaitable<Result<std::string>> {
    asked.push_back(messages);
    schemas.push_back(schema);
    std::string next = answers.front();
    answers.erase(answers.begin());
    co_return next;
  };
  const auto said = sivo::testing::run_awaitable(
      say_from_facts_with_card(ask, kFacts, "draw me a cat", "that a model is needed", true));
  ASSERT_TRUE(said);
  EXPECT_EQ(said->say, "Built it.");
  EXPECT_EQ(said->card_title, std::optional<std::string>("Pick a model"));
  EXPECT_EQ(said->decline_label, std::optional<std::string>("Not now"));
  ASSERT_EQ(schemas.size(), 1u);
  EXPECT_EQ(schemas[0]["required"], json::array({"say", "card_title", "decline_label"}));
  EXPECT_NE(asked[0][1]["content"].get<std::string>().find("A card with buttons is shown under your reply."),
            std::string::npos);

  const auto dropped = sivo::testing::run_awaitable(say_from_facts_with_card(ask, kFacts, "x", "y", true));
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->say, "Built it.");
  EXPECT_FALSE(dropped->card_title);
  EXPECT_FALSE(dropped->decline_label);

  answers = {R"({"say":"Built it."})"};
  ASSERT_TRUE(sivo::testing::run_awaitable(say_from_facts(ask, kFacts, "x", "y")));
  EXPECT_EQ(schemas.back()["required"], json::array({"say"})) << "no card, no card fields asked";
  EXPECT_EQ(asked.back()[1]["content"].get<std::string>().find("A card with buttons"), std::string::npos);
}

TEST(FinishLine, TheFactsOfARun) {
  OperatorResult done{
      .summary = "Built the counter page.", .files_changed = {}, .iterations = 2, .status = "done"};
  for (int i = 0; i < 11; ++i) done.files_changed.push_back("/w/f" + std::to_string(i) + ".html");
  const Facts facts = finish_line_facts(done, {}, "make pages");
  ASSERT_GE(facts.size(), 4u);
  EXPECT_EQ(facts[0], (std::pair<std::string, std::string>{"how the job ended", "done"}));
  EXPECT_EQ(facts[1], (std::pair<std::string, std::string>{"files created or changed", "11"}));
  EXPECT_TRUE(facts[2].second.ends_with("f7.html, +3 more")) << facts[2].second;
  EXPECT_EQ(facts[3],
            (std::pair<std::string, std::string>{"what the run itself reported", "Built the counter page."}));
  for (const auto& [label, value] : facts) EXPECT_NE(label, "why it stopped, in the run's own words");

  OperatorResult stuck{.summary = "The lane went away.\n\nMore detail.",
                       .files_changed = {},
                       .iterations = 0,
                       .status = "needs_input",
                       .verdict = json::array({"render", true, "turn limit", 3, false, nullptr})};
  const std::vector<json> evidence = {{{"tool", "bash"}, {"result", {{"ok", false}, {"error", "exit 2"}}}},
                                      {{"kind", "preview"}},
                                      {{"kind", "text_output"}, {"tool", "grep"}, {"text", "3 hits"}},
                                      {{"kind", "text_output"}, {"tool", "rep"}},
                                      {{"kind", "text_output"}, {"tool", "grep"}}};
  const Facts told = finish_line_facts(stuck, evidence, "why?");
  const auto value = [&](const std::string& label) {
    for (const auto& [l, v] : told)
      if (l == label) return v;
    return std::string("(none)");
  };
  EXPECT_EQ(value("the person has to reply before Sivo can go on"), "yes");
  EXPECT_EQ(value("why it stopped, in the run's own words"), "The lane went away.");
  EXPECT_EQ(value("what its tools reported"), "exit 2 3 hits");
  EXPECT_EQ(value("the check that did not pass"), "render");
  EXPECT_EQ(value("separate attempts it made"), "3");
  EXPECT_EQ(value("tool bash"), "failed");
  EXPECT_EQ(value("tool output shown under this message, from"), "grep, rep")
      << "each tool named once, a name inside another's still its own";
  EXPECT_EQ(value("a preview of the built page is open beside the chat"), "yes");

  sivo::testing::TempDir dir;
  const std::string answer = dir.write("report.md", "  The capital is Paris.  ").string();
  OperatorResult asked{.summary = "Wrote it.", .files_changed = {answer}, .iterations = 1, .status = "done"};
  EXPECT_EQ(finish_line_facts(asked, {}, "what is the capital of France?").back().second,
            "The capital is Paris.");
  EXPECT_NE(finish_line_facts(asked, {}, "write the capital of France").back().first,
            "the answer the run wrote to the file");
  const std::string binary = dir.write("notes.txt", "Paris\xff\xfe").string();
  OperatorResult unreadable{.summary = "Wrote it.", .files_changed = {binary}, .iterations = 1, .status = "done"};
  EXPECT_NE(finish_line_facts(unreadable, {}, "what is the capital of France?").back().first,
            "the answer the run wrote to the file")
      << "a file that does not read as text gives no answer fact";
}

TEST(FinishLine, WithoutAModelTheRunsOwnWordsGoOut) {
  ScriptedAsk down{{fail("lane down")}};
  const OperatorResult result{.summary = "could not start: the lane is down",
                              .files_changed = {},
                              .iterations = 0,
                              .status = "error"};
  EXPECT_EQ(sivo::testing::run_awaitable(compose_operator_finish_line(down.ask(), result, {}, "make a page")),
            "could not start: the lane is down");
  ScriptedAsk up{{std::string(R"({"say":"I could not start: the lane is down."})")}};
  EXPECT_EQ(sivo::testing::run_awaitable(compose_operator_finish_line(up.ask(), result, {}, "make a page")),
            "I could not start: the lane is down.");
}

// The node's ask bounds each attempt as a whole: a lane that never answers (a timer of an hour
// here) is cancelled when the window ends and the run's own words go out; within the window the
// composed reply goes out. The lane is given the window, in whole seconds, as its own limit.
TEST(FinishLine, EachAttemptOfTheNodesAskIsBoundedByTheWindow) {
  const OperatorResult result{
      .summary = "Built the page.", .files_changed = {}, .iterations = 2, .status = "done"};
  for (const auto& c : operator_::testing::kWindowCases) {
    SCOPED_TRACE(c.name);
    server::AppState state{server::AppStateInit{}};
    const MapEnv env{{"SIVO_FINISH_LINE_WINDOW_MS", "150"}};
    operator_::testing::SlowDecision lane{c.answers_after, R"({"say":"The page is built, in 2 steps."})"};
    OperatorServices services;
    lane.install(services, env);
    install_operator_services(state, std::move(services));
    log::Capture capture;
    const std::string line = sivo::testing::run_awaitable(
        compose_operator_finish_line(node_finish_line_ask(state), result, {}, "make a page"));
    EXPECT_EQ(lane.seen.max_tokens, 220u);
    EXPECT_EQ(lane.seen.time_limit_secs, 1u);
    EXPECT_EQ(lane.cancelled, c.timed_out);
    EXPECT_EQ(capture.contains("[SayFromFacts] no words from the model (timed out)"), c.timed_out);
    EXPECT_EQ(line, c.timed_out ? "Built the page." : "The page is built, in 2 steps.");
  }
}

TEST(FinishLine, TheWindowIsASetting) {
  EXPECT_EQ(finish_line_window(MapEnv{}), std::chrono::milliseconds(23000));
  EXPECT_EQ(finish_line_window(MapEnv{{"SIVO_FINISH_LINE_WINDOW_MS", "4000"}}),
            std::chrono::milliseconds(4000));
  EXPECT_EQ(finish_line_window(MapEnv{{"SIVO_FINISH_LINE_WINDOW_MS", "7"}}), std::chrono::milliseconds(100));
  EXPECT_EQ(finish_line_window(MapEnv{{"SIVO_FINISH_LINE_WINDOW_MS", "later"}}),
            std::chrono::milliseconds(23000));
  // A longer decision time-out of the node lengthens the default, never shortens it.
  EXPECT_EQ(finish_line_window(MapEnv{{"SIVO_DECISION_TIMEOUT_SECS", "60"}}), std::chrono::milliseconds(60000));
  EXPECT_EQ(finish_line_window(MapEnv{{"SIVO_DECISION_TIMEOUT_SECS", "6"}}), std::chrono::milliseconds(23000));
  EXPECT_EQ(finish_line_window(
                MapEnv{{"SIVO_DECISION_TIMEOUT_SECS", "60"}, {"SIVO_FINISH_LINE_WINDOW_MS", "4000"}}),
            std::chrono::milliseconds(4000));
}

}  // namespace
}  // namespace sivo::operator_
