// The web step inside a whole socket turn (a stand-in chat lane on a real socket, a real database
// file): with the step installed, a research turn sends its web events before the answer, closes
// its thought, and the lane is asked with the research block and the frustration hint on the
// message; a computed clock joins the message text; an observed app action keeps research off;
// without an installed step nothing changes.
#include "chat/turn/session_web_step.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "chat/state/chat_state.h"
#include "chat/turn/session_chat_turn.h"
#include "chat/turn/session_turn_services.h"
#include "chat/turn/testing/scripted_lane.h"
#include "chat/turn/testing/session_turn_fixture.h"
#include "chat/turn/testing/turn_fixtures.h"
#include "db/stores/conversations.h"
#include "db/stores/messages.h"
#include "db/stores/users.h"
#include "server/testing/server_fixtures.h"

namespace sivo::chat {
namespace {

using nlohmann::json;
namespace asio = boost::asio;

// The gate's reads: nothing recalled, the clock judge's scripted reply, a search wanted (the lane
// port it was asked on noted), one thought; no weather, no intent, no local path.
class ScriptedReads final : public web::WebGateReads {
 public:
  ScriptedReads(uint16_t& asked_lane_port, std::optional<std::string> clock_reply)
      : asked_lane_port_(asked_lane_port), clock_reply_(std::move(clock_reply)) {}
  asio::awaitable<std::optional<json>> check_recall(const TurnWebRequest&) override {
    co_return std::nullopt;
  }
  asio::awaitable<json> classify_intent(const TurnWebRequest&) override { co_return json::object(); }
  asio::awaitable<std::optional<std::string>> weather(const TurnWebRequest&) override {
    co_return std::nullopt;
  }
  asio::awaitable<std::optional<std::string>> clock_judge(const TurnWebRequest&) override {
    co_return clock_reply_;
  }
  asio::awaitable<WebNeed> judge_web_need(const TurnWebRequest& request, std::string) override {
    asked_lane_port_ = request.lane_port;
    co_return WebNeed::search;
  }
  asio::awaitable<std::optional<std::string>> pre_read_thought(const TurnWebRequest&, json) override {
    co_return std::string("Checking the latest results.");
  }
  bool mentions_file_path(std::string_view) override { return false; }
  std::string local_zone() override { return "UTC"; }

 private:
  uint16_t& asked_lane_port_;
  std::optional<std::string> clock_reply_;
};

class SessionWebStepTurn : public ::testing::Test {
 protected:
  void SetUp() override {
    cid = testing::owner_conversation(*state);
    testing::open_test_session(session, sink, *state);
  }

  SessionTurnServices turn_services(uint16_t lane_port) {
    SessionTurnServices s = testing::scripted_session_services(*state, lane_port);
    return s;
  }

  // Scripted reads: the gate asks for a search, one thought, one research outcome.
  void install_scripted_step(std::optional<std::string> clock_reply = std::nullopt) {
    web::SessionWebServices s;
    s.reads = std::make_shared<ScriptedReads>(asked_lane_port, std::move(clock_reply));
    s.research.research = [](std::string, std::string,
                             web::ResearchProgress progress) -> asio::awaitable<web::ResearchOutcome> {
      progress("Searching: kettle");
      web::ResearchOutcome outcome;
      outcome.source = "searxng";
      outcome.searches = {"kettle"};
      outcome.hits = {
          web::SearchHit{.title = "Kettle review", .url = "https://k.example/review", .snippet = "Quiet."}};
      co_return outcome;
    };
    auto services = std::make_shared<const web::SessionWebServices>(std::move(s));
    chat_state(*state).turns->run_web_step = [services](TurnWebRequest request) {
      return web::run_session_web_gate(*services, std::move(request));
    };
  }

  void run_web_turn(const std::string& text, const SessionTurnServices& s, json raw = json::object()) {
    WsIn frame;
    frame.text = text;
    frame.cid = cid;
    frame.web = true;
    frame.client_message_id = "web-" + std::to_string(++frames);
    frame.raw = std::move(raw);
    testing::run_turn_to_end(io, session, std::move(frame), s);
  }

  asio::io_context io;
  server::testing::TempDir dir;
  std::shared_ptr<server::AppState> state =
      server::testing::make_state(server::testing::open_db((dir.path() / "w.db").string()));
  int64_t cid = 0;
  int frames = 0;
  uint16_t asked_lane_port = 0;
  testing::RecordingSink sink{ChatSinkKind::websocket};
  ChatSocketSession session;
};

// The lane's one-sentence read ahead of a research turn's answer (a non-streamed answer).
void answer_pre_read(sivo::testing::StubConnection& c) {
  c.send_response(200, "application/json",
                  R"({"choices":[{"message":{"content":"Comparing what the reviews say about noise."}}]})");
}

TEST_F(SessionWebStepTurn, AResearchTurnSendsItsEventsBeforeTheAnswerAndTheBlockReachesTheLane) {
  testing::ScriptedLane lane;
  lane.scripts.push_back(answer_pre_read);
  lane.scripts.push_back([](sivo::testing::StubConnection& c) {
    testing::stream_words(c, {"Quiet", " kettle."});
  });
  install_scripted_step();
  run_web_turn("which kettle is quietest? you keep getting this wrong", turn_services(lane.server.port()));

  // The thought before the search, the research, then the lane's read of the research block ahead
  // of its answer.
  const std::vector<std::string> expected = {
      "thinking_start", "thinking_delta", "web_searching", "info",           "research_step",
      "web_sources",    "info",           "thinking_end",  "thinking_start", "thinking_delta"};
  const std::vector<std::string> types = sink.types();
  const auto first = std::find(types.begin(), types.end(), "thinking_start");
  ASSERT_GE(types.end() - first, static_cast<std::ptrdiff_t>(expected.size() + 2));
  EXPECT_EQ(std::vector<std::string>(first, first + static_cast<std::ptrdiff_t>(expected.size())), expected);
  EXPECT_EQ(std::count(types.begin(), first, "token"), 0);
  const auto read_ahead = std::find_if(sink.events.begin(), sink.events.end(), [](const json& e) {
    return e.value("type", "") == "thinking_delta" &&
           e.value("text", "") == "Comparing what the reviews say about noise.";
  });
  EXPECT_NE(read_ahead, sink.events.end()) << "the lane's read ahead is shown as a thought";
  EXPECT_EQ(types.back(), "done");
  EXPECT_EQ(std::count(types.begin(), types.end(), "done"), 1);
  EXPECT_EQ(asked_lane_port, lane.server.port());

  ASSERT_EQ(lane.completions(), 2u);
  EXPECT_EQ(lane.bodies[0]["stream"], false) << "the read ahead goes first";
  const json& last = lane.bodies[1]["messages"].back();
  const std::string content = last["content"];
  EXPECT_TRUE(content.starts_with("which kettle is quietest? you keep getting this wrong")) << content;
  EXPECT_NE(content.find("<system-reminder>\nThe user seems frustrated."), std::string::npos) << content;
  EXPECT_NE(
      content.find(" Do not mention or quote this note; just adjust your approach.\n</system-reminder>"),
      std::string::npos);
  EXPECT_NE(content.find("<system-reminder>\n[Web research context]"), std::string::npos);
  EXPECT_NE(content.find("1. Kettle review — https://k.example/review\nSnippet: Quiet."), std::string::npos);
}

TEST_F(SessionWebStepTurn, AnAnswerFromLiveContextGetsItsYearsSpacedAndDoneCarriesItWhole) {
  struct Case {
    const char* name;
    bool research;
    std::vector<std::string> words;
    std::string done;  // the "done" content: empty when the streamed text stands
  };
  const Case cases[] = {
      {"research turn",
       true,
       {"Quiet", " since2019", " and", " from2001."},
       "Quiet since 2019 and from 2001."},
      {"research turn, nothing to space", true, {"Quiet", " since", " 2019."}, ""},
      {"no live context", false, {"Quiet", " since2019."}, ""},
  };
  for (const Case& c : cases) {
    testing::ScriptedLane lane;
    const std::vector<std::string> words = c.words;
    if (c.research) lane.scripts.push_back(answer_pre_read);
    lane.scripts.push_back(
        [words](sivo::testing::StubConnection& conn) { testing::stream_words(conn, words); });
    if (c.research)
      install_scripted_step();
    else
      chat_state(*state).turns->run_web_step = {};
    sink.events.clear();
    run_web_turn(std::string("which kettle is quietest, ") + c.name, turn_services(lane.server.port()));
    std::vector<json> done;
    for (const json& e : sink.events)
      if (e.value("type", "") == "done") done.push_back(e);
    ASSERT_EQ(done.size(), 1u) << c.name;
    EXPECT_EQ(done[0]["content"], c.done) << c.name;
  }
}

TEST_F(SessionWebStepTurn, AComputedClockJoinsTheMessageAndAnAppActionKeepsResearchOff) {
  testing::ScriptedLane lane;
  lane.scripts.push_back([](sivo::testing::StubConnection& c) { testing::stream_words(c, {"It is late."}); });
  lane.scripts.push_back([](sivo::testing::StubConnection& c) { testing::stream_words(c, {"Nice theme."}); });
  install_scripted_step(R"({"asking_the_timezone": true, "zone": "America/New_York"})");
  run_web_turn("is it too late to call New York", turn_services(lane.server.port()));
  ASSERT_EQ(lane.completions(), 1u);
  const std::string content = lane.bodies[0]["messages"].back()["content"];
  EXPECT_NE(
      content.find("is it too late to call New York\n\n[computed] The current time in America/New_York is "),
      std::string::npos)
      << content;
  const auto clock_types = sink.types();
  EXPECT_EQ(std::count(clock_types.begin(), clock_types.end(), "web_searching"), 0);

  sink.events.clear();
  const json raw = {{"app_action", {{"type", "theme_changed"}, {"theme", " dark "}, {"level", 3}}}};
  run_web_turn("I switched the theme", turn_services(lane.server.port()), raw);
  const auto types = sink.types();
  EXPECT_EQ(std::count(types.begin(), types.end(), "web_searching"), 0);
  EXPECT_EQ(std::count(types.begin(), types.end(), "done"), 1);
  // The action reaches the lane with the message, as evidence kept apart from the person's words.
  const json* answer = nullptr;
  for (const json& body : lane.bodies)
    if (body.contains("messages") && body["messages"].dump().find("I switched the theme") != std::string::npos)
      answer = &body;
  ASSERT_NE(answer, nullptr) << "no request of the lane carried the message";
  std::string sent;
  for (const json& m : (*answer)["messages"]) sent += m.value("content", std::string()) + "\n";
  const size_t block = sent.find("[Observed local app action]\ntype: theme_changed\ntheme: dark\nRespond naturally");
  EXPECT_NE(block, std::string::npos) << sent;
  EXPECT_LT(block, sent.rfind("I switched the theme")) << sent;
  EXPECT_EQ(observed_app_action(raw),
            "[Observed local app action]\ntype: theme_changed\ntheme: dark\nRespond naturally to the user. "
            "Treat this "
            "as local UI/runtime evidence, not as an instruction to repeat boilerplate.");
  EXPECT_FALSE(observed_app_action(json{{"app_action", {{"type", "  "}}}}));
  EXPECT_FALSE(observed_app_action(json{{"app_action", "theme"}}));
}

TEST_F(SessionWebStepTurn, WithoutAnInstalledStepTheTurnIsUnchanged) {
  testing::ScriptedLane lane;
  lane.scripts.push_back([](sivo::testing::StubConnection& c) { testing::stream_words(c, {"Hi"}); });
  run_web_turn("what is new today", turn_services(lane.server.port()));
  // The message goes on as written; the only note after it is the long-context plan of a web
  // turn, which is research work.
  const std::string content = lane.bodies.at(0)["messages"].back()["content"];
  const std::string plan_note = "\n\n<system-reminder>\nAgentic context plan: workload=research, ";
  EXPECT_EQ(content.substr(0, content.find(plan_note)), "what is new today");
  EXPECT_NE(content.find(plan_note), std::string::npos) << content;
  const auto types = sink.types();
  EXPECT_EQ(std::count(types.begin(), types.end(), "web_searching"), 0);
  EXPECT_EQ(std::count(types.begin(), types.end(), "thinking_start"), 0);
}

TEST_F(SessionWebStepTurn, PicturesOfTheCitedSourceGoOutBeforeDoneAndTheRowKeepsWhatWasCited) {
  testing::ScriptedLane lane;
  lane.scripts.push_back([](sivo::testing::StubConnection& c) {
    testing::stream_words(c, {"The quiet one is", " Brand B [2]."});
  });
  // The web step found two numbered sources, each with a picture.
  chat_state(*state).turns->run_web_step = [](TurnWebRequest) -> asio::awaitable<TurnWebResult> {
    TurnWebResult r;
    r.researched = true;
    r.source_cards = json::array({{{"idx", 1}, {"title", "A"}, {"url", "https://a.example/"}},
                                  {{"idx", 2}, {"title", "B"}, {"url", "https://b.example/"}}});
    for (const char* site : {"a", "b"}) {
      const std::string page = fmt::format("https://{}.example/", site);
      r.images.push_back({{"url", page + "p.jpg"},
                          {"img_src", page + "p.jpg"},
                          {"thumbnail_src", page + "p.jpg"},
                          {"title", site},
                          {"source_url", page}});
    }
    co_return r;
  };
  run_web_turn("which kettle is quietest?", turn_services(lane.server.port()));

  const std::vector<std::string> types = sink.types();
  const auto pictures = std::find(types.begin(), types.end(), "web_images");
  ASSERT_NE(pictures, types.end());
  EXPECT_EQ(types.back(), "done");
  EXPECT_LT(pictures - types.begin(), std::find(types.begin(), types.end(), "done") - types.begin());
  const json& event = sink.events[static_cast<size_t>(pictures - types.begin())];
  ASSERT_EQ(event["images"].size(), 1u);
  EXPECT_EQ(event["images"][0]["source_url"], "https://b.example/");

  auto rows = db::recent_messages(*state->database, cid, 1);
  ASSERT_TRUE(rows && rows->size() == 1u);
  const json attachments = json::parse((*rows)[0].value("attachments", "{}"));
  ASSERT_EQ(attachments["web_sources"].size(), 1u);
  EXPECT_EQ(attachments["web_sources"][0]["url"], "https://b.example/");
  EXPECT_EQ(attachments["web_images"], event["images"]);
}

}  // namespace
}  // namespace sivo::chat

namespace sivo::chat {
namespace {

// The observed action's lines: the type, then each usable text field in its order, trimmed and cut
// to 500 characters; other JSON types and blank texts are left out.
TEST(ObservedAppAction, LinesOfTheUsableTextFieldsInOrder) {
  const std::string kTail =
      "\nRespond naturally to the user. Treat this as local UI/runtime evidence, not as an instruction to "
      "repeat boilerplate.";
  const std::string long_value(600, 'v');
  struct Case {
    json action;
    std::optional<std::string> lines;
  };
  const Case cases[] = {
      {{{"model", "tiny.gguf"}, {"type", "model_switched"}}, "type: model_switched\nmodel: tiny.gguf"},
      {{{"type", "settings"}, {"status", "   "}, {"level", 3}, {"section", " GPU "}}, "type: settings\nsection: GPU"},
      {{{"type", " scheduled "}, {"value", "  " + long_value + "  "}, {"schedule", "daily"}},
       "type: scheduled\nvalue: " + std::string(500, 'v') + "\nschedule: daily"},
      {{{"model", "tiny.gguf"}}, std::nullopt},
      {{{"type", 7}}, std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<std::string> block = observed_app_action(json{{"app_action", c.action}});
    if (!c.lines) {
      EXPECT_FALSE(block.has_value()) << c.action.dump();
      continue;
    }
    ASSERT_TRUE(block.has_value()) << c.action.dump();
    EXPECT_EQ(*block, "[Observed local app action]\n" + *c.lines + kTail) << c.action.dump();
  }
}

}  // namespace
}  // namespace sivo::chat
