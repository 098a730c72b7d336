// Turn routing: the message flags, the intent choice, the operator decision with its log lines,
// the stage-one triage and status line, the missing-facts reply and the triage average, and whole
// routings of a message with stand-ins for the classifier, the stored rows and the lane reads.
#include "chat/turn/turn_routing.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/testing/run_awaitable.h"

namespace sivo::chat {
namespace {

using nlohmann::json;
namespace asio = boost::asio;

json routing_intent(const std::string& label, double confidence) {
  return json{{"intent", label}, {"confidence", confidence}, {"source", "server"}};
}

TEST(TurnRoutingFlags, MessageWordsSetTheirFlags) {
  struct Case {
    const char* text;
    bool media_reference, by_name, own_tool, other_slash;
    std::optional<std::string> prefix;
  };
  const std::string long_job = "media_" + std::string(40, 'a');
  const std::vector<Case> cases = {
      {"operator, build me a page", false, true, false, false, std::nullopt},
      {"  operator: fix it", false, true, false, false, std::nullopt},
      {"Operator, build", false, false, false, false, std::nullopt},  // lower case only
      {"the operator, please", false, false, false, false, std::nullopt},
      {"use computer_click on it", false, false, true, false, std::nullopt},
      {"/review the diff", false, false, false, true, "reviewer"},
      {"/reviewer check", false, false, false, true, "reviewer"},
      {"/coder write", false, false, false, true, "coder"},
      {"/op build", false, false, false, false, std::nullopt},
      {"/plan a trip", false, false, false, false, std::nullopt},
      {"redo shot_3 please", true, false, false, false, std::nullopt},
      {"see media_short", false, false, false, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(names_media_reference(c.text), c.media_reference);
    EXPECT_EQ(addresses_operator_by_name(c.text), c.by_name);
    EXPECT_EQ(names_own_computer_tool(c.text), c.own_tool);
    EXPECT_EQ(is_other_slash_command(c.text), c.other_slash);
    EXPECT_EQ(role_prefix(c.text), c.prefix);
  }
  // A 40-character job id is a media reference and raises no operator wish.
  EXPECT_TRUE(names_media_reference("revise " + long_job + " now"));
  TurnRouteRecord route;
  route.intent = routing_intent("operator_task", 0.9);
  RouteMessage message;
  message.text = "operator, revise " + long_job;
  derive_message_flags(route, message);
  EXPECT_TRUE(route.media_reference);
  EXPECT_FALSE(route.keywords);
}

TEST(TurnRoutingFlags, AudioAttachmentsAndTheVideoWithAudioMark) {
  struct Case {
    json attachment;
    bool audio;
  };
  const std::vector<Case> cases = {
      {json{{"kind", "AUDIO"}}, true},     {json{{"mime", "Audio/Wav"}}, true},
      {json{{"name", "song.MP3"}}, true},  {json{{"name", "take.(flac)"}}, true},
      {json{{"name", "clip.mp4"}}, false}, {json{{"kind", "image"}, {"name", "a.png"}}, false},
      {json("song.mp3"), false},
      // As the chat window sends them: a path, a MIME type and a category.
      {json{{"path", "/up/clip.bin"}, {"mime", "application/octet-stream"}, {"category", "Audio"}}, true},
      {json{{"path", "C:/x/song.MP3 "}, {"mime", ""}, {"category", "file"}}, true},
      {json{{"path", "a.b/noext"}, {"mime", ""}, {"category", "file"}}, false},
      {json{{"path", "wav"}, {"mime", ""}, {"category", "file"}}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(is_audio_attachment(c.attachment), c.audio) << c.attachment.dump();

  TurnRouteRecord route;
  route.intent = routing_intent("media_generate_video", 0.9);
  RouteMessage message;
  message.text = "make a video for this song";
  message.attachments = json::array({json{{"name", "song.mp3"}}});
  derive_message_flags(route, message);
  EXPECT_TRUE(route.media_video_intent);
  EXPECT_TRUE(route.video_with_audio);
  // In operator mode no media intent is read.
  message.mode = "operator";
  TurnRouteRecord operator_mode;
  operator_mode.intent = route.intent;
  derive_message_flags(operator_mode, message);
  EXPECT_FALSE(operator_mode.media_video_intent);
  EXPECT_FALSE(operator_mode.video_with_audio);
}

TEST(TurnRoutingIntent, ClientReadServerReadAndTheFastRoute) {
  const json client_chat = {{"intent", "chat"}, {"confidence", 0.6}, {"source", "client"}};
  const json fast_operator = {
      {"intent", "operator_task"}, {"confidence", 0}, {"source", "client_fast_route"}};
  const json server_web = routing_intent("web_research", 0.9);
  const json server_chat_sure = routing_intent("chat", 0.85);
  const json server_chat_unsure = routing_intent("chat", 0.7);
  const json fallback = {{"intent", "chat"}, {"confidence", 0}, {"source", "server_conservative_fallback"}};
  struct Case {
    const char* name;
    json client, server;
    bool asks_server;
    json chosen;
    bool fast;
  };
  const std::vector<Case> cases = {
      {"client read with a confidence", client_chat, server_web, false, client_chat, false},
      {"no client read", json(), server_web, true, server_web, false},
      {"no read at all", json(), json(), true, json(), false},
      {"client without confidence, no server read", json{{"intent", "chat"}}, json(), true,
       json{{"intent", "chat"}}, false},
      {"fast route, server sure of chat", fast_operator, server_chat_sure, true, server_chat_sure, true},
      {"fast route, server unsure", fast_operator, server_chat_unsure, true, fast_operator, true},
      {"fast route, server fallback", fast_operator, fallback, true, fallback, true},
      {"fast route, server web", fast_operator, server_web, true, fast_operator, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(needs_server_read(c.client), c.asks_server);
    bool fast = false;
    EXPECT_EQ(choose_intent(c.client, c.asks_server ? c.server : json(), fast), c.chosen);
    EXPECT_EQ(fast, c.fast);
  }
  EXPECT_TRUE(intent_is(routing_intent("operator_task", 0.72), "operator_task"));
  EXPECT_FALSE(intent_is(routing_intent("operator_task", 0.71), "operator_task"));
  EXPECT_TRUE(confidently_chat(routing_intent("chat", 0.8)));
  EXPECT_FALSE(confidently_chat(routing_intent("chat", 0.79)));
}

TEST(TurnRoutingDecision, FollowUpBuildRules) {
  MessageSignals s;
  s.ran = true;
  s.reply = ReplyKind::go_ahead;
  const std::optional<std::string> question = "Shall I start?";
  const std::optional<std::string> statement = "Done.";
  EXPECT_TRUE(is_follow_up_build(s, false, false, question));
  EXPECT_FALSE(is_follow_up_build(s, false, false, statement));
  EXPECT_FALSE(is_follow_up_build(s, false, false, std::nullopt));
  s.reply = ReplyKind::answer;
  EXPECT_FALSE(is_follow_up_build(s, false, false, question));
  EXPECT_TRUE(is_follow_up_build(s, true, false, statement));  // answers the missing-facts question
  EXPECT_TRUE(is_follow_up_build(s, false, true, statement));
  s.reply = ReplyKind::cancel;
  EXPECT_FALSE(is_follow_up_build(s, true, false, question));
  EXPECT_TRUE(is_follow_up_build(s, true, true, question));
  s.ran = false;
  EXPECT_FALSE(is_follow_up_build(s, true, true, question));
}

TEST(TurnRoutingDecision, WorkKindTableWithItsLogLines) {
  struct Case {
    const char* name;
    std::optional<WorkKind> kind;
    SignalAnswer facts_first;
    json intent;
    bool by_name, keywords;
    bool needs_operator;
    const char* line;
  };
  const json op = routing_intent("operator_task", 0.9);
  const json chat = routing_intent("chat", 0.9);
  const std::vector<Case> cases = {
      {"conversation, by name", WorkKind::conversation, SignalAnswer::unknown, json(), true, true, true,
       "[Route] the user handed this to the Operator by name - dispatching (work_kind=Conversation)"},
      {"conversation, wish", WorkKind::conversation, SignalAnswer::unknown, op, false, true, false,
       "[Route] routing wanted Operator (keywords=true intent_operator=true); the turn reads as conversation "
       "- "
       "staying in chat"},
      {"digital work", WorkKind::digital_work, SignalAnswer::no, json(), false, false, true,
       "[Route] the turn reads as work and nothing says otherwise - dispatching to the Operator"},
      {"digital work, sure chat", WorkKind::digital_work, SignalAnswer::no, chat, false, false, false,
       "[Route] the turn reads as work but the intent is confidently chat - answering instead of building"},
      {"ask first", WorkKind::digital_work, SignalAnswer::yes, op, false, true, true,
       "[Route] no thinker answered; the intent classifier said operator_task, keywords=true - dispatching "
       "to the "
       "Operator"},
      {"unknown, own tool", std::nullopt, SignalAnswer::unknown, json(), false, true, true,
       "[Route] no thinker answered, but the message names one of Sivo' own tools - dispatching to the "
       "Operator"},
      {"unknown, nothing", std::nullopt, SignalAnswer::unknown, json(), false, false, false,
       "[Route] no thinker answered - staying in chat"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log::Capture capture;
    MessageSignals s;
    s.work_kind = c.kind;
    s.needs_user_facts_first = c.facts_first;
    TurnRouteRecord route;
    route.intent = c.intent;
    route.intent_operator = intent_is(c.intent, "operator_task");
    route.operator_by_name = c.by_name;
    route.keywords = c.keywords;
    // The quiet decision, which judges a record that comes late, is the same and logs nothing.
    EXPECT_EQ(operator_needed(route, s), c.needs_operator);
    EXPECT_TRUE(capture.lines().empty());
    decide_operator(route, s);
    EXPECT_EQ(route.needs_operator, c.needs_operator);
    EXPECT_TRUE(capture.contains(log::Stream::err, c.line));
    EXPECT_TRUE(capture.contains(log::Stream::err, std::string("[Route] decision: needs_operator=") +
                                                       (c.needs_operator ? "true" : "false")));
  }
}

TEST(TurnRoutingDecision, MemoryQuestionWithAWishStaysInChat) {
  log::Capture capture;
  MessageSignals s;
  s.ran = true;
  s.work_kind = WorkKind::digital_work;
  s.needs_user_facts_first = SignalAnswer::no;
  TurnRouteRecord route;
  route.intent = routing_intent("memory_request", 0.9);
  route.follow_up_build = true;
  decide_operator(route, s);
  EXPECT_FALSE(route.wants_operator);
  EXPECT_TRUE(capture.contains("[Route] a memory question is never a build - staying in chat"));
}

TEST(TurnRoutingTriage, LanesThinkingAndStatusLines) {
  const std::string fifteen =
      "one two three four five six seven eight nine ten eleven twelve thirteen fourteen fifteen";
  const std::string sixteen = fifteen + " sixteen";
  MessageSignals none;
  struct Case {
    const char* name;
    bool op, media, web, thinking;
    std::string text;
    TriageRoute route;
    bool deep;
    std::string_view reason;
    const char* status;
  };
  const std::vector<Case> cases = {
      {"operator first", true, true, true, true, "x", TriageRoute::operator_work, false, "routed_work",
       "Handing this to Operator - it will create real files. Say stop if you just wanted to chat."},
      {"media", false, true, true, true, "x", TriageRoute::media, false, "routed_work",
       "Setting up the media job..."},
      {"web, even small talk", false, false, true, true, "hi", TriageRoute::web, false, "routed_work",
       "Checking current sources..."},
      {"thinking off", false, false, false, false, sixteen, TriageRoute::direct, false,
       "thinking_disabled_or_validated", "Answering..."},
      {"sixteen words", false, false, false, true, sixteen, TriageRoute::direct, true, "tricky_direct_chat",
       "Thinking it through..."},
      {"fifteen words", false, false, false, true, fifteen, TriageRoute::direct, false,
       "simple_recall_or_direct_answer", "Answering..."},
      {"turn label dropped", false, false, false, true, "Turn 12: " + fifteen, TriageRoute::direct, false,
       "simple_recall_or_direct_answer", "Answering..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Stage1Triage t = stage1_triage(c.op, c.media, c.web, c.thinking, none, c.text);
    EXPECT_EQ(t.route, c.route);
    EXPECT_EQ(t.deep_think, c.deep);
    EXPECT_EQ(t.reason, c.reason);
    EXPECT_EQ(route_status_text(json(), t.route, t.deep_think, c.text), c.status);
  }
  MessageSignals sure;
  sure.needs_deliberation = SignalAnswer::no;
  EXPECT_FALSE(stage1_triage(false, false, false, true, sure, sixteen).deep_think);
  sure.needs_thought = true;
  EXPECT_EQ(stage1_triage(false, false, false, true, sure, "hi").reason, "prethink_unsure");
  EXPECT_EQ(route_status_text(json{{"status_text", "  Drawing...  "}}, TriageRoute::direct, false, "x"),
            "Drawing...");
  EXPECT_EQ(route_status_text(json(), TriageRoute::operator_work, false, "   "),
            "Handing this to Operator...");
}

TEST(TurnRoutingMissingInputs, RepliesKeepShortQuestionsOnly) {
  const std::string twelve = "one two three four five six seven eight nine ten eleven twelve";
  const std::string thirteen = twelve + " thirteen";
  const std::string bytes90(90, 'a');
  const std::string bytes91(91, 'b');
  struct Case {
    std::string reply;
    std::vector<std::string> questions;
  };
  const std::vector<Case> cases = {
      {"Sure: [\"the times\", \"the address\", \"" + thirteen + "\"] ok", {"the times", "the address"}},
      {"[\"" + twelve + "\"]", {twelve}},
      {"[\"" + bytes90 + "\", \"" + bytes91 + "\"]", {bytes90}},
      {"[\" a \", 7, \"\", \"b\", \"c\", \"d\"]", {"a", "b", "c"}},
      {"[]", {}},
      {"no list", {}},
      {"[not json]", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_missing_inputs_reply(c.reply), c.questions) << c.reply;
  const std::string prompt = missing_inputs_question_prompt("a club page", {"the times", "the place"});
  EXPECT_NE(prompt.find("The person asked for something to be built: a club page\n"), std::string::npos);
  EXPECT_NE(prompt.find("\n- the times\n- the place\nAsk them"), std::string::npos);
  EXPECT_TRUE(missing_inputs_prompt().starts_with("You check whether a build request can start."));
}

TEST(TurnRoutingTriage, AverageAndStatusEvent) {
  EXPECT_EQ(next_triage_average(0, 40), 40u);
  EXPECT_EQ(next_triage_average(40, 80), 50u);
  EXPECT_EQ(next_triage_average(0, 1ULL << 40), 4294967295u);
  TurnRouteRecord route;
  route.status_text = "Answering...";
  route.elapsed_ms = 7;
  route.triage.reason = "simple_recall_or_direct_answer";
  EXPECT_EQ(
      response_status_event(route).dump(),
      R"({"type":"response_status","content":"Answering...","elapsed_ms":7,"stage1_triage":{"stage":"triage",)"
      R"("route":"direct","deep_think":false,"reason":"simple_recall_or_direct_answer"}})");
}

// A whole routing with stand-ins: the classifier's read, the stored rows and settings, and the
// missing-facts read and wording.
struct RoutingStandIns {
  json classifier_read;
  json rows = json::array();
  std::map<std::string, std::string> settings;
  std::optional<std::string> facts_reply;  // none: the read fails
  std::string worded;
  std::vector<std::string> acks;
  int reads = 0;
  bool drives_computer = false;  // what the desktop-route reads hold for the message

  TurnRoutingServices services() {
    TurnRoutingServices s;
    s.classify = [this](std::string) -> asio::awaitable<json> { co_return classifier_read; };
    s.recent_messages = [this](int64_t, int64_t) { return rows; };
    s.read_setting = [this](const std::string& key) -> std::optional<std::string> {
      const auto it = settings.find(key);
      if (it == settings.end()) return std::nullopt;
      return it->second;
    };
    s.write_setting = [this](const std::string& key, const std::string& value) { settings[key] = value; };
    s.semantic_read = [this](SemanticReadRequest) -> asio::awaitable<SemanticReadOutcome> {
      ++reads;
      SemanticReadOutcome out;
      out.answered = facts_reply.has_value();
      out.text = facts_reply.value_or("connection refused");
      co_return out;
    };
    s.word_reply = [this](json) -> asio::awaitable<std::string> { co_return worded; };
    s.needs_computer_driven = [this](const std::string&) { return drives_computer; };
    return s;
  }

  RoutingOutcome route(const RouteMessage& message, const MessageSignals& signals) {
    const TurnRoutingServices s = services();
    std::function<asio::awaitable<void>(const std::string&)> ack =
        [this](const std::string& a) -> asio::awaitable<void> {
      acks.push_back(a);
      co_return;
    };
    TurnRouteRecord route;
    sivo::testing::run_awaitable(route_before_signals(route, message, s, ack));
    std::function<uint64_t()> elapsed = [] { return uint64_t{0}; };
    return sivo::testing::run_awaitable(route_after_signals(route, message, signals, true, s, elapsed));
  }
};

RouteMessage routing_message(const std::string& text) {
  RouteMessage m;
  m.text = text;
  m.conversation_id = 5;
  m.user_message_id = 11;
  return m;
}

// A request the desktop-route reads hold needs the computer driven goes to the operator before any
// other rule, even when the turn reads as conversation; without that verdict it stays in chat.
TEST(TurnRoutingWhole, ARequestThatNeedsTheComputerDrivenGoesToTheOperator) {
  for (const bool drives : {true, false}) {
    SCOPED_TRACE(drives ? "drives the computer" : "no verdict");
    log::Capture capture;
    RoutingStandIns r;
    r.drives_computer = drives;
    MessageSignals s;
    s.ran = true;
    s.work_kind = WorkKind::conversation;
    const RoutingOutcome out = r.route(routing_message("close the settings window"), s);
    EXPECT_EQ(out.route.needs_operator, drives);
    EXPECT_EQ(out.route.triage.route, drives ? TriageRoute::operator_work : TriageRoute::direct);
    EXPECT_EQ(
        capture.contains(log::Stream::err,
                         "[Route] this needs the computer driven, not described - dispatching to Operator"),
        drives);
  }
}

TEST(TurnRoutingWhole, RoutesOfTheEdgeCases) {
  log::Capture capture;
  {
    // Addressed by name with the signals reading conversation: operator, and no missing facts asked.
    RoutingStandIns r;
    r.classifier_read = routing_intent("operator_task", 0.9);
    r.facts_reply = R"(["the times"])";
    MessageSignals s;
    s.ran = true;
    s.work_kind = WorkKind::conversation;
    const RoutingOutcome out = r.route(routing_message("operator, build our club page"), s);
    EXPECT_EQ(out.route.triage.route, TriageRoute::operator_work);
    EXPECT_FALSE(out.missing_inputs_reply);
    EXPECT_EQ(out.route.elapsed_ms, 1u);  // at least 1
  }
  {
    // A go-ahead after a question, read as digital work: operator; the missing facts are asked.
    RoutingStandIns r;
    r.classifier_read = json{{"intent", "chat"}, {"confidence", 0.5}, {"ack", "  On it  "}};
    r.rows = json::array({json{{"id", 3}, {"role", "assistant"}, {"content", "Shall I build it?"}},
                          json{{"id", 4}, {"role", "user"}, {"content", "yes"}}});
    r.facts_reply = R"(["the actual meeting times", ")" + std::string(91, 'x') + R"("])";
    r.worded = "What are your meeting times?";
    MessageSignals s;
    s.ran = true;
    s.reply = ReplyKind::go_ahead;
    s.work_kind = WorkKind::digital_work;
    const RoutingOutcome out = r.route(routing_message("yes go ahead"), s);
    EXPECT_EQ(r.acks, std::vector<std::string>{"On it"});
    EXPECT_TRUE(out.route.follow_up_build);
    EXPECT_EQ(out.route.triage.route, TriageRoute::operator_work);
    ASSERT_TRUE(out.missing_inputs_reply);
    EXPECT_EQ(*out.missing_inputs_reply, "What are your meeting times?");
  }
  {
    // After the missing-facts question, an answer that is not a cancel builds without asking again.
    RoutingStandIns r;
    r.rows = json::array({json{{"id", 9}, {"role", "assistant"}, {"content", "Which times?"}}});
    r.settings[missing_inputs_asked_key(5)] = " 9 ";
    r.facts_reply = R"(["x"])";
    MessageSignals s;
    s.ran = true;
    s.reply = ReplyKind::answer;
    s.work_kind = WorkKind::digital_work;
    const RoutingOutcome out = r.route(routing_message("Tuesdays at 7"), s);
    EXPECT_TRUE(out.route.asked_missing_inputs);
    EXPECT_EQ(out.route.triage.route, TriageRoute::operator_work);
    EXPECT_EQ(r.reads, 0);
    EXPECT_FALSE(out.missing_inputs_reply);
  }
  {
    // "/review " sends the turn down the operator route; a failed read asks nothing.
    RoutingStandIns r;
    const RoutingOutcome out = r.route(routing_message("/review the last change"), MessageSignals{});
    EXPECT_EQ(out.route.prefix, "reviewer");
    EXPECT_EQ(out.route.triage.route, TriageRoute::operator_work);
    EXPECT_EQ(r.reads, 1);
    EXPECT_FALSE(out.missing_inputs_reply);
    EXPECT_TRUE(capture.contains("[MissingInputs] lane error - nothing was read"));
    EXPECT_TRUE(capture.contains(
        "[Route] operator route: needs_operator=false mode_flag=false prefix=Some(\"reviewer\")"));
  }
  {
    // Without a wording the question list is the reply; a standing mandate is kept per conversation.
    RoutingStandIns r;
    r.facts_reply = R"(["the rules text"])";
    MessageSignals s;
    s.continuous_mandate = true;
    const RoutingOutcome out = r.route(routing_message("keep our rules page current"), s);
    EXPECT_TRUE(out.route.needs_operator);
    ASSERT_TRUE(out.missing_inputs_reply);
    EXPECT_EQ(*out.missing_inputs_reply, "- the rules text");
    EXPECT_EQ(r.settings[continuous_mandate_key(5)], "11|keep our rules page current");
  }
  {
    // The web switch with small talk takes the web lane.
    RoutingStandIns r;
    r.classifier_read = routing_intent("chat", 0.95);
    RouteMessage m = routing_message("hi there");
    m.web_switch = true;
    const RoutingOutcome out = r.route(m, MessageSignals{});
    EXPECT_EQ(out.route.triage.route, TriageRoute::web);
    EXPECT_EQ(out.route.status_text, "Checking current sources...");
  }
}

// The remembered question is the stored id read as a number; anything else was not asked here.
TEST(TurnRoutingWhole, TheRememberedQuestionIsTheStoredIdReadAsANumber) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {" 9 ", true}, {"009", true}, {"+9", true}, {"10", false}, {"9x", false}, {"", false}, {"-9", false}};
  for (const auto& [stored, asked] : cases) {
    SCOPED_TRACE(stored);
    RoutingStandIns r;
    r.rows = json::array({json{{"id", 9}, {"role", "assistant"}, {"content", "Which times?"}}});
    r.settings[missing_inputs_asked_key(5)] = stored;
    const RoutingOutcome out = r.route(routing_message("Tuesdays at 7"), MessageSignals{});
    EXPECT_EQ(out.route.asked_missing_inputs, asked);
  }
}

}  // namespace
}  // namespace sivo::chat
