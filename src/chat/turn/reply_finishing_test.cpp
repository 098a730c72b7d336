// The finishing steps of a session chat turn on a real database file: the failure events when
// nothing answered, the reply of a client that went away (kept only while it answers the latest
// question), the answer guard's replace, the "done" event and the delivery check.
#include "chat/turn/reply_finishing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "chat/reply/answer_guards.h"
#include "chat/turn/answer_guard.h"
#include "core/env.h"
#include "core/log.h"
#include "db/stores/conversations.h"
#include "db/stores/messages.h"
#include "db/stores/operator_events.h"
#include "db/stores/operator_sessions.h"
#include "db/stores/users.h"
#include "chat/reply/quality_repair.h"
#include "server/testing/server_fixtures.h"

namespace sivo::chat {
namespace {

using nlohmann::json;
namespace asio = boost::asio;

class ReplyFinishingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db::get_or_create_user_id(*state->database, "owner").has_value());
    auto id = db::insert_conversation_row(*state->database, nullptr, "t");
    ASSERT_TRUE(id.has_value());
    in.conversation_id = *id;
    in.user_text = "what is two plus two?";
    in.model = "tiny.gguf";
    in.client_gone = std::make_shared<std::atomic<bool>>(false);
    services.db = state->database.get();
    services.fallback_model = []() -> asio::awaitable<std::string> {
      co_return std::string("fallback-model");
    };
    services.mirror_done = [this](int64_t, const std::string& text) { mirrored.push_back(text); };
    send = [this](const nlohmann::ordered_json& event) -> asio::awaitable<bool> {
      sent.push_back(json::parse(event.dump()));
      co_return !send_fails;
    };
  }

  void store(const std::string& role, const std::string& content) {
    ASSERT_TRUE(
        db::append_chat_message_row(*state->database, in.conversation_id, role, content, std::nullopt));
  }
  std::vector<std::string> rows() {
    std::vector<std::string> out;
    auto all = db::recent_messages(*state->database, in.conversation_id, -1);
    if (all)
      for (const json& r : *all) out.push_back(r.value("role", "") + ":" + r.value("content", ""));
    return out;
  }
  FinishStep finish(TurnAnswer& answer, std::string& final_answer) {
    return sivo::testing::run_awaitable(finish_reply(in, services, send, answer, final_answer));
  }

  server::testing::TempDir dir;
  std::shared_ptr<server::AppState> state =
      server::testing::make_state(server::testing::open_db((dir.path() / "t.db").string()));
  FinishingInputs in;
  FinishingServices services;
  TurnEventSend send;
  std::vector<json> sent;
  std::vector<std::string> mirrored;
  bool send_fails = false;
  log::Capture capture;
};

TEST_F(ReplyFinishingTest, NothingAnsweredWithoutANoteExplainsTheMissingLane) {
  TurnAnswer answer;
  std::string final_answer;
  EXPECT_EQ(finish(answer, final_answer), FinishStep::ended);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["type"], "error");
  EXPECT_EQ(sent[0]["code"], "BACKEND_UNAVAILABLE");
  EXPECT_EQ(sent[0]["headline"], "Nothing answered at fallback-model");
  const std::string content = sent[0]["content"];
  const size_t first = content.find("The request never reached a model.");
  const size_t detail = content.find("No lane on this device took the request.");
  const size_t advice = content.find("Check that the model is running");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(detail, std::string::npos);
  ASSERT_NE(advice, std::string::npos);
  EXPECT_LT(first, detail);
  EXPECT_LT(detail, advice);
  EXPECT_TRUE(capture.contains("[Chat] the turn ends with nothing to show: BACKEND_UNAVAILABLE"));
}

TEST_F(ReplyFinishingTest, NothingAnsweredWithTextSaysNoBackendOnlyToAPresentClient) {
  for (const bool gone : {false, true}) {
    sent.clear();
    in.client_gone->store(gone);
    TurnAnswer answer;
    answer.text = "half";
    std::string final_answer;
    EXPECT_EQ(finish(answer, final_answer), FinishStep::ended);
    if (gone) {
      EXPECT_TRUE(sent.empty());
    } else {
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0], (json{{"type", "error"}, {"content", "All LLM backends unavailable"}}));
    }
  }
}

TEST_F(ReplyFinishingTest, GoneClientKeepsTheReplyOnlyWhileItAnswersTheLatestQuestion) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> before;
    bool kept;
  };
  const Case cases[] = {
      {"the question is still the latest", {{"user", "what is two plus two?"}}, true},
      {"a newer question came after it", {{"user", "what is two plus two?"}, {"user", "never mind"}}, false},
      {"no question stored", {}, false},
  };
  for (const Case& c : cases) {
    auto id = db::insert_conversation_row(*state->database, nullptr, c.name);
    ASSERT_TRUE(id.has_value());
    in.conversation_id = *id;
    for (const auto& [role, content] : c.before) store(role, content);
    const size_t rows_before = rows().size();
    mirrored.clear();
    sent.clear();
    in.client_gone->store(true);
    TurnAnswer answer;
    answer.answered = true;
    answer.text = "Four.";
    answer.source = "local-stream:1";
    std::string final_answer;
    EXPECT_EQ(finish(answer, final_answer), FinishStep::ended) << c.name;
    EXPECT_TRUE(sent.empty()) << c.name;
    if (c.kept) {
      EXPECT_EQ(rows().back(), "assistant:Four.") << c.name;
      EXPECT_EQ(rows().size(), rows_before + 1) << c.name;
      EXPECT_EQ(mirrored, (std::vector<std::string>{"Four."})) << c.name;
    } else {
      EXPECT_EQ(rows().size(), rows_before) << c.name;
      EXPECT_TRUE(mirrored.empty()) << c.name;
    }
  }
}

TEST_F(ReplyFinishingTest, GuardedStreamedAnswerIsReplacedAndDoneCarriesNoText) {
  in.user_text = "Return JSON only: the sum of two and two";
  TurnAnswer answer;
  answer.answered = true;
  answer.streamed = true;
  answer.text = "```json\n{\"sum\": 4}\n```";
  answer.source = "local-stream:9";
  std::string final_answer;
  EXPECT_EQ(finish(answer, final_answer), FinishStep::deliver);
  // The JSON-only contract unwraps the fence and writes the value again compactly.
  EXPECT_EQ(final_answer, "{\"sum\":4}");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], (json{{"type", "replace"}, {"text", "{\"sum\":4}"}}));

  const nlohmann::ordered_json done = done_event(answer, final_answer, "tiny.gguf");
  EXPECT_EQ(done.dump(), R"({"type":"done","content":"","model":"tiny.gguf","source":"local-stream:9"})");
  answer.streamed = false;
  EXPECT_EQ(done_event(answer, final_answer, "tiny.gguf")["content"], "{\"sum\":4}");
}

TEST_F(ReplyFinishingTest, OnlyAnAnswerStreamedFromTheChatLaneInATurnThatIsNotStrictRunsItsTools) {
  struct Case {
    const char* name;
    std::string source;
    bool strict;
    std::optional<std::string> tool_loop;  // SIVO_CHAT_TOOL_LOOP
    bool runs;
  };
  const std::vector<Case> cases = {
      {"streamed from the chat lane", "local-stream:9", false, std::nullopt, true},
      {"switch on in words", "local-stream:9", false, "yes", true},
      {"switch off", "local-stream:9", false, "0", false},
      {"strict turn", "local-stream:9", true, std::nullopt, false},
      {"another lane's stream", "local-stream:10", false, std::nullopt, false},
      {"non-streamed fallback", "llama-nonstream:9", false, std::nullopt, false},
      {"cloud provider", "cloud-first:openai/gpt-4o", false, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MapEnv env;
    if (c.tool_loop) env.set("SIVO_CHAT_TOOL_LOOP", *c.tool_loop);
    services.env = &env;
    std::vector<std::string> run;
    std::vector<std::string> searched;
    services.tools.run_tool = [&run](tools::ChatToolCall call,
                                     std::vector<std::string>&) -> asio::awaitable<tools::ChatToolResult> {
      run.push_back(call.name);
      co_return tools::ChatToolResult{"1+1 = 2", std::nullopt, true};
    };
    services.tools.search = [&searched](std::string query) -> asio::awaitable<web::WebSearchOutcome> {
      searched.push_back(query);
      co_return web::WebSearchOutcome{};
    };
    services.tools.continue_answer = [](nlohmann::json,
                                        uint32_t) -> asio::awaitable<std::optional<std::string>> {
      co_return std::string("It is 2.");
    };
    in.chat_port = 9;
    in.strict = c.strict;
    TurnAnswer answer;
    answer.answered = true;
    answer.text = R"({"name":"calculate","arguments":{"expression":"1+1"}})";
    answer.source = c.source;
    std::string final_answer;
    // A call nothing runs is taken out: nothing else is left, so the person is told plainly.
    EXPECT_EQ(finish(answer, final_answer), c.runs ? FinishStep::deliver : FinishStep::ended);
    EXPECT_EQ(final_answer.find("\"calculate\""), std::string::npos) << final_answer;
    EXPECT_EQ(run, c.runs ? std::vector<std::string>{"calculate"} : std::vector<std::string>{});
    EXPECT_TRUE(searched.empty());
    EXPECT_EQ(final_answer.find("It is 2.") != std::string::npos, c.runs) << final_answer;
  }
  services.env = &ProcessEnv::instance();
}

// An answer the engine cut off at its length, or one that stops mid-sentence, is continued; the
// same answer stopped by the person is not: their stop ends the turn where they made it.
TEST_F(ReplyFinishingTest, ACutOffAnswerIsContinuedUnlessThePersonStoppedIt) {
  struct Case {
    const char* name;
    std::string text;
    bool length_known;  // the engine said it stopped at its length limit
  };
  const Case cases[] = {{"ended at the length limit", "The lighthouse keeper climbed the stairs", true},
                        {"no closing mark, long enough to read as cut off", std::string(260, 'a'), false}};
  for (const Case& c : cases)
    for (const bool stopped : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (stopped ? ", stopped by the person" : ", cut off by the engine"));
      sent.clear();
      size_t calls = 0;
      services.continue_answer = [&calls](json) -> asio::awaitable<std::optional<ContinuationReply>> {
        ++calls;
        co_return ContinuationReply{" and that is all.", false};
      };
      TurnAnswer answer;
      answer.answered = true;
      answer.streamed = true;
      answer.cancelled = stopped;
      answer.text = c.text;
      answer.source = "local-stream:9";
      answer.finish_reason_known = c.length_known;
      answer.finish_was_length = c.length_known;
      std::string final_answer;
      EXPECT_EQ(finish(answer, final_answer), FinishStep::deliver);
      EXPECT_EQ(calls, stopped ? 0u : 1u);
      EXPECT_EQ(final_answer, stopped ? c.text : c.text + " and that is all.");
      const bool told = std::any_of(sent.begin(), sent.end(), [](const json& e) {
        return e.value("type", "") == "info" && e.value("content", "") == "Continuing... (1/3)";
      });
      EXPECT_EQ(told, !stopped);
    }
}

// The node's own texts never stay in the answer: a copied note or persona line is taken out, and
// an answer that was nothing else is asked again once, greedily, without the node's notes.
TEST_F(ReplyFinishingTest, TheNodesOwnTextsAreTakenOutAndAnAnswerOfNothingElseIsAskedAgain) {
  const std::string plan_note =
      "Agentic context plan: workload=general, mode=indexed_effective_memory, lookup=indexed_context_map. "
      "Treat the "
      "full addressable context as indexed memory, use recalled and retrieved evidence first.";
  in.user_text = "And why is that?";
  in.request_messages = {
      {{"role", "system"}, {"content", "You are Sivo, a private AI assistant running on this device."}},
      {{"role", "user"},
       {"content", "And why is that?\n\n<system-reminder>\n" + plan_note + "\n</system-reminder>"}}};
  struct Case {
    const char* name;
    std::string answer;
    std::optional<std::string> retried;  // what the retry answers; none: it fails
    std::string shown;                   // the final answer; empty: the turn ends with the failure
    bool asks_again;
  };
  const Case cases[] = {
      {"a copied note before the answer", plan_note + "\nBecause the walls stand on piles.", std::nullopt,
       "Because the walls stand on piles.", false},
      {"a persona line after the answer",
       "Because of the tides. You are Sivo, a private AI assistant running on "
       "this device.",
       std::nullopt, "Because of the tides.", false},
      {"only the note, the retry answers", plan_note, std::string("Because the sea is strong."),
       "Because the sea is strong.", true},
      {"only the note, the retry repeats it", plan_note, plan_note, "", true},
      {"only the note, the retry fails", plan_note, std::nullopt, "", true},
      {"an answer of its own", "Because the sea is strong.", std::nullopt, "Because the sea is strong.",
       false},
      // A retry that is a call in the model's own syntax runs as the first answer's call would.
      {"only the note, the retry is a call", plan_note,
       std::string(R"({"name": "calculate", "arguments": {"expression": "17*23"}})"), "It is 391.", true},
  };
  std::vector<std::string> run;
  services.tools.run_tool = [&run](tools::ChatToolCall call,
                                   std::vector<std::string>&) -> asio::awaitable<tools::ChatToolResult> {
    run.push_back(call.name);
    co_return tools::ChatToolResult{"17*23 = 391", std::nullopt, true};
  };
  services.tools.continue_answer = [](nlohmann::json, uint32_t) -> asio::awaitable<std::optional<std::string>> {
    co_return std::string("It is 391.");
  };
  in.chat_port = 9;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sent.clear();
    run.clear();
    std::vector<json> asked;
    services.retry_greedy =
        [&asked, &c](json messages, std::string& failure) -> asio::awaitable<std::optional<std::string>> {
      asked.push_back(std::move(messages));
      if (!c.retried) failure = "no lane";
      co_return c.retried;
    };
    TurnAnswer answer;
    answer.answered = true;
    answer.streamed = true;
    answer.text = c.answer;
    answer.source = "local-stream:9";
    std::string final_answer;
    const FinishStep step = finish(answer, final_answer);
    ASSERT_EQ(asked.size(), c.asks_again ? 1u : 0u);
    if (c.asks_again) {
      // Asked without the note: the person's words alone.
      EXPECT_EQ(asked[0].dump().find("system-reminder"), std::string::npos) << asked[0].dump();
      EXPECT_EQ(asked[0][1]["content"], "And why is that?");
    }
    if (c.shown.empty()) {
      EXPECT_EQ(step, FinishStep::ended);
      ASSERT_FALSE(sent.empty());
      EXPECT_EQ(sent.back()["type"], "error");
      continue;
    }
    EXPECT_EQ(step, FinishStep::deliver);
    const bool call = c.retried && c.retried->starts_with("{");
    EXPECT_EQ(run.size(), call ? 1u : 0u);
    if (call) {
      // The call's result goes on as the continuation's words, streamed after the call was taken back.
      EXPECT_EQ(text::trim(final_answer), c.shown);
      continue;
    }
    EXPECT_EQ(final_answer, c.shown);
    const bool replaced = std::any_of(sent.begin(), sent.end(), [&](const json& e) {
      return e.value("type", "") == "replace" && e.value("text", "") == c.shown;
    });
    EXPECT_EQ(replaced, c.shown != c.answer);
  }
}

// An answer that copies the recalled turn of another conversation is no reply: it is asked for
// once more without the node's notes, and the new answer takes its place when it passes the check;
// an answer of its own is never asked again.
TEST_F(ReplyFinishingTest, AnAnswerCopiedFromTheRequestIsAskedAgainWithoutTheNotes) {
  const std::string earlier =
      "The lighthouse on Skerry Point was built in 1852 from granite and became a small museum in 1962.";
  in.user_text = "Name four red fruits.";
  in.request_messages = {
      {{"role", "system"}, {"content", "You are Sivo, a private AI assistant running on this device."}},
      {{"role", "user"},
       {"content", "Name four red fruits.\n\n<system-reminder>\n[Indexed context recall]\nassistant: " + earlier +
                       "\n</system-reminder>"}}};
  services.check_answer_quality = [](const std::string& user_text, const std::vector<json>& messages,
                                     const std::string& answer) -> std::optional<std::string> {
    const auto verdict = answer_quality_verdict(user_text, json(messages), answer);
    return verdict ? std::optional<std::string>(*verdict) : std::nullopt;
  };
  struct Case {
    const char* name;
    std::string answer;
    std::optional<std::string> retried;
    std::string shown;
    bool asks_again;
  };
  const Case cases[] = {
      {"the recalled answer, the retry answers", earlier, "Strawberries, cherries, raspberries and apples.",
       "Strawberries, cherries, raspberries and apples.", true},
      {"the recalled answer, the retry copies it again", earlier, earlier, earlier, true},
      {"an answer of its own", "Strawberries, cherries, raspberries and red apples.", std::nullopt,
       "Strawberries, cherries, raspberries and red apples.", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sent.clear();
    std::vector<json> asked;
    services.retry_greedy =
        [&asked, &c](json messages, std::string&) -> asio::awaitable<std::optional<std::string>> {
      asked.push_back(std::move(messages));
      co_return c.retried;
    };
    TurnAnswer answer;
    answer.answered = true;
    answer.streamed = true;
    answer.text = c.answer;
    answer.source = "local-stream:9";
    std::string final_answer;
    in.repair_allowed = false;
    ASSERT_EQ(finish(answer, final_answer), FinishStep::deliver);
    ASSERT_EQ(asked.size(), c.asks_again ? 1u : 0u);
    if (c.asks_again) {
      EXPECT_EQ(asked[0].dump().find("Skerry"), std::string::npos) << asked[0].dump();
    }
    EXPECT_EQ(final_answer, c.shown);
  }
}

TEST_F(ReplyFinishingTest, ARewriteThatCopiesTheRewriteInstructionNeverShowsIt) {
  in.user_text = "Which city is my sibling in?";
  in.request_messages = {
      {{"role", "system"}, {"content", "You are Sivo, a private AI assistant running on this device."}},
      {{"role", "user"}, {"content", in.user_text}}};
  in.repair_allowed = true;
  services.check_answer_quality = [](const std::string&, const std::vector<json>&,
                                     const std::string& answer) -> std::optional<std::string> {
    if (answer == "I can't say.") return std::string("too vague");
    return std::nullopt;
  };
  struct Case {
    const char* name;
    std::string rewrite;
    std::string shown;
  };
  const Case cases[] = {
      // A small model hands the instruction back as its rewrite: its words are the node's.
      {"the instruction copied back", quality_repair_instruction("too vague", in.user_text), ""},
      {"a rewrite of its own", "Your sister lives in Lisbon.", "Your sister lives in Lisbon."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    services.repair = [&c](json, uint32_t) -> asio::awaitable<std::optional<std::string>> { co_return c.rewrite; };
    TurnAnswer answer;
    answer.answered = true;
    answer.text = "I can't say.";
    answer.source = "local-stream:9";
    std::string final_answer;
    ASSERT_EQ(finish(answer, final_answer), FinishStep::deliver);
    EXPECT_EQ(final_answer.find("actually wrote"), std::string::npos) << final_answer;
    EXPECT_EQ(final_answer.find("Rewrite your last answer"), std::string::npos) << final_answer;
    if (!c.shown.empty()) {
      EXPECT_EQ(final_answer, c.shown);
    }
  }
}

// The finished answer, and a rewrite of it, are held to the request's contracts: the ending a
// standing directive asks for, the word limit of a brief reply, and the phrases the request forbids.
TEST_F(ReplyFinishingTest, TheAnswerIsHeldToEndingsBriefLimitsAndForbiddenPhrases) {
  struct Case {
    const char* name;
    std::string request;
    std::vector<std::string> directives;
    std::optional<bool> brief;
    std::string reply;
    std::optional<std::string> rewrite;  // a quality rewrite of the reply
    std::string shown;
  };
  const Case cases[] = {
      {"an ending", "say hello", {"Always end with the word Cheers"}, std::nullopt, "Hello there.", {},
       "Hello there. Cheers"},
      {"an ending already there", "say hello", {"Always end with the word Cheers"}, std::nullopt,
       "Hello Cheers", {}, "Hello Cheers"},
      {"a brief reply", "in 3 words, why local?", {}, true, "Sure, it is fast, simple and local.", {}, "Sure it is"},
      {"not brief", "in 3 words, why local?", {}, false, "Sure, it is fast, simple and local.", {},
       "Sure, it is fast, simple and local."},
      {"a forbidden word", "Describe a yellow fruit but never use banana in your answer", {}, std::nullopt,
       "Banana is a yellow fruit.", {}, "the restricted phrase is a yellow fruit."},
      {"a forbidden word in a rewrite", "Describe a yellow fruit but never use banana in your answer", {},
       std::nullopt, "I can't say.", "A Banana, long and sweet.", "A the restricted phrase, long and sweet."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    in.user_text = c.request;
    in.standing_directives = c.directives;
    in.brief_reply = c.brief;
    in.request_messages = {{{"role", "user"}, {"content", c.request}}};
    services.check_answer_quality = [](const std::string&, const std::vector<json>&,
                                       const std::string& answer) -> std::optional<std::string> {
      if (answer == "I can't say.") return std::string("too vague");
      return std::nullopt;
    };
    services.repair = [&c](json, uint32_t) -> asio::awaitable<std::optional<std::string>> { co_return c.rewrite; };
    TurnAnswer answer;
    answer.answered = true;
    answer.text = c.reply;
    answer.source = "local-stream:9";
    std::string final_answer;
    ASSERT_EQ(finish(answer, final_answer), FinishStep::deliver);
    EXPECT_EQ(final_answer, c.shown);
  }
}

// A work turn whose answer stays unusable says what the conversation's newest run wrote so far;
// without a run it offers to run the task, and a chat turn only asks to be asked again.
TEST_F(ReplyFinishingTest, NothingUsableInAWorkTurnSaysWhatItsRunWroteSoFar) {
  const auto told = [this](bool work_turn) {
    in.work_turn = work_turn;
    sent.clear();
    TurnAnswer answer;
    answer.answered = true;
    answer.text = "[RETRY]";
    std::string final_answer;
    EXPECT_EQ(finish(answer, final_answer), FinishStep::ended);
    std::string error;
    for (const json& e : sent)
      if (e.value("type", "") == "error") error = e.value("content", "");
    return error;
  };
  EXPECT_EQ(told(false), kNothingUsableText);
  EXPECT_EQ(told(true), kNothingUsableWorkText);
  EXPECT_TRUE(capture.contains("(work_turn=true, run_state=none)"));

  db::Database& db = *state->database;
  const int64_t cid = in.conversation_id;
  ASSERT_TRUE(db::create_operator_session(db, "run-1", cid, "older", "dev"));
  ASSERT_TRUE(db::save_operator_event(db, cid, "run-1", json{{"type", "op_thinking"}, {"iteration", 9}}));
  ASSERT_TRUE(db::create_operator_session(db, "run-2", cid, "newer", "dev"));
  for (const json& event :
       {json{{"type", "op_thinking"}, {"iteration", 2}},
        json{{"type", "tool_result"}, {"tool", "write_file"}, {"args", {{"path", "site/index.html"}}}},
        json{{"type", "tool_result"},
             {"tool", "write_file"},
             {"args", {{"path", "site/broken.css"}}},
             {"result", {{"error", "disk full"}}}},
        json{{"type", "op_thinking"}, {"iteration", 3}},
        json{{"type", "tool_call"}, {"tool", "edit_file"}, {"args", {{"path", "site/app.js"}}}}})
    ASSERT_TRUE(db::save_operator_event(db, cid, "run-2", event));
  const std::string expected =
      "The model gave me nothing usable on turn 3. So far 1 file is written: site/index.html; the last step "
      "that ran was editing site/app.js. Say 'keep going' and I will carry on from there.";
  EXPECT_EQ(told(true), expected);
  EXPECT_TRUE(capture.contains("(work_turn=true, run_state=turn 3 files 1 last edit_file)"));
  EXPECT_EQ(rows().back(), "assistant:" + expected);
}

TEST_F(ReplyFinishingTest, FailedDeliveryStillSavesACurrentReply) {
  send_fails = true;
  TurnAnswer answer;
  answer.answered = true;
  answer.streamed = true;
  store("user", in.user_text);
  EXPECT_TRUE(sivo::testing::run_awaitable(deliver_reply(in, services, send, answer, "Four.")));
  EXPECT_TRUE(capture.contains("[chat] delivery failed but the finished reply is still current"));

  store("user", "something newer");
  EXPECT_FALSE(sivo::testing::run_awaitable(deliver_reply(in, services, send, answer, "Four.")));
  EXPECT_TRUE(capture.contains("[chat] final delivery failed and user moved on; skipping stale persist"));

  send_fails = false;
  EXPECT_TRUE(sivo::testing::run_awaitable(deliver_reply(in, services, send, answer, "Four.")));
}

TEST(AnswerGuard, UnwrapsOnlyAJsonOnlyAnswerInOneFence) {
  struct Case {
    const char* request;
    const char* answer;
    const char* guarded;
  };
  const Case cases[] = {
      {"Reply with JSON only", "```json\n{\"a\":1}\n```", "{\"a\":1}"},
      {"Reply with JSON only", "{\"a\":1}", "{\"a\":1}"},
      {"Reply with JSON only", "```\n[1]\n``` and ```\n[2]\n```", "```\n[1]\n``` and ```\n[2]\n```"},
      {"Show me some json", "```json\n{\"a\":1}\n```", "```json\n{\"a\":1}\n```"},
  };
  for (const Case& c : cases) EXPECT_EQ(guard_chat_answer(c.request, c.answer), c.guarded) << c.request;
}

TEST(HeldBackPieces, EachPieceEndsAfterWhiteSpace) {
  struct Case {
    std::string text;
    std::vector<std::string> pieces;
  };
  const Case cases[] = {
      {"The sea is calm.", {"The ", "sea ", "is ", "calm."}},
      {"two  spaces", {"two ", " ", "spaces"}},
      {"line\nbreak\tand tab ", {"line\n", "break\t", "and ", "tab "}},
      {"one", {"one"}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(held_back_pieces(c.text), c.pieces) << c.text;
}

}  // namespace
}  // namespace sivo::chat
