// The web step of a socket turn with scripted reads: the frustration phrases, the web-wanted and
// recall rules, the clock judge and the computed time, the weather card split, the web-need gate's
// answers, the pre-search thought and the research run's events in order (a stalled run ending at
// its limit, an error with sources); the research query, the page pictures and the context block.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <thread>

#include "chat/web/clock_reading.h"
#include "chat/web/research_context.h"
#include "chat/web/session_research.h"
#include "chat/web/session_web_gate.h"
#include "core/log.h"
#include "core/testing/run_awaitable.h"

namespace sivo::chat::web {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using ordered = nlohmann::ordered_json;

// 2026-03-14 09:05:00 UTC.
constexpr std::chrono::system_clock::time_point kGateInstant{std::chrono::seconds(1773479100)};

json gate_message(const std::string& role, const std::string& content) {
  return json{{"role", role}, {"content", content}};
}

SearchHit gate_hit(const std::string& title, const std::string& url, const std::string& snippet = "",
                   const std::string& price = "") {
  SearchHit hit;
  hit.title = title;
  hit.url = url;
  hit.snippet = snippet;
  hit.price = price;
  return hit;
}

// Scripted services: each read answers from its field; calls are counted.
struct GateScript {
  std::optional<json> recall;
  std::optional<json> intent;
  std::optional<std::string> weather;
  std::optional<std::string> clock_reply;
  WebNeed need = WebNeed::undecided;
  std::optional<std::string> thought;
  ResearchOutcome outcome;
  std::map<std::string, FetchedPage> pages;
  int intent_calls = 0;
  int clock_calls = 0;
  int need_calls = 0;
  int research_calls = 0;
  std::vector<std::string> fetched;
  std::string in_hand;
  std::string research_query;
  ManualClock clock{kGateInstant};

  SessionWebServices services();
};

// The node's reads as the script answers them.
class ScriptedReads final : public WebGateReads {
 public:
  explicit ScriptedReads(GateScript& script) : g_(script) {}
  asio::awaitable<std::optional<json>> check_recall(const TurnWebRequest&) override { co_return g_.recall; }
  asio::awaitable<json> classify_intent(const TurnWebRequest&) override {
    ++g_.intent_calls;
    co_return g_.intent.value_or(json::object());
  }
  asio::awaitable<std::optional<std::string>> weather(const TurnWebRequest&) override {
    co_return g_.weather;
  }
  asio::awaitable<std::optional<std::string>> clock_judge(const TurnWebRequest&) override {
    ++g_.clock_calls;
    co_return g_.clock_reply;
  }
  asio::awaitable<WebNeed> judge_web_need(const TurnWebRequest&, std::string described) override {
    ++g_.need_calls;
    g_.in_hand = described;
    co_return g_.need;
  }
  asio::awaitable<std::optional<std::string>> pre_read_thought(const TurnWebRequest&, json) override {
    co_return g_.thought;
  }
  bool mentions_file_path(std::string_view m) override { return m.find("./") != std::string_view::npos; }
  std::string local_zone() override { return "Europe/Berlin"; }

 private:
  GateScript& g_;
};

SessionWebServices GateScript::services() {
  SessionWebServices s;
  s.clock = &clock;
  s.reads = std::make_shared<ScriptedReads>(*this);
  s.research.research = [this](std::string, std::string query,
                               ResearchProgress progress) -> asio::awaitable<ResearchOutcome> {
    ++research_calls;
    research_query = query;
    progress("Searching: " + query);
    progress("Reading 2 pages");
    co_return outcome;
  };
  s.research.fetch_page = [this](std::string url) -> asio::awaitable<std::optional<FetchedPage>> {
    fetched.push_back(url);
    auto it = pages.find(url);
    if (it == pages.end()) co_return std::nullopt;
    co_return it->second;
  };
  return s;
}

struct GateRun {
  TurnWebResult result;
  std::vector<json> events;
  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (const json& e : events) out.push_back(e.value("type", "?"));
    return out;
  }
};

GateRun run_gate(GateScript& script, TurnWebRequest request) {
  GateRun run;
  request.send = [&run](const ordered& event) -> asio::awaitable<bool> {
    run.events.push_back(json::parse(event.dump()));
    co_return true;
  };
  const SessionWebServices services = script.services();
  run.result = sivo::testing::run_awaitable(run_session_web_gate(services, std::move(request)));
  return run;
}

TurnWebRequest gate_request(const std::string& message, bool web_switch) {
  TurnWebRequest request;
  request.message = message;
  request.web_switch = web_switch;
  return request;
}

TEST(SessionWebGate, FrustrationPhrasesGiveTheOneFixedHint) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"This is wrong and you keep doing it", true}, {"WTF is this", true}, {"Seriously? again", true},
      {"It works now, thanks", false},               {"I said hello", true}, {"come back later", false}};
  for (const auto& [message, hinted] : cases) {
    const auto hint = frustration_hint(message);
    EXPECT_EQ(hint.has_value(), hinted) << message;
    if (hint) {
      EXPECT_EQ(*hint, kFrustrationHint);
    }
  }
  EXPECT_EQ(kFrustrationHint.size(), 229u);
}

TEST(SessionWebGate, WebWantedFollowsTheSwitchTheIntentAndTheSignal) {
  struct Case {
    bool web_switch;
    std::optional<double> research_confidence;
    bool current_facts;
    bool observed;
    bool wanted;
  };
  const std::vector<Case> cases = {
      {true, std::nullopt, false, false, true},  {false, 0.72, false, false, true},
      {false, 0.71, false, false, false},        {false, 0.71, true, false, true},
      {true, 0.9, true, true, false},            {false, std::nullopt, false, false, false},
  };
  for (const Case& c : cases) {
    TurnWebRequest request = gate_request("what happened today", c.web_switch);
    if (c.research_confidence) request.intent = json{{"intent", "web_research"}, {"confidence", *c.research_confidence}};
    request.signals.needs_current_facts = c.current_facts;
    if (c.observed) request.observed_action = "[Observed local app action]\ntype: theme";
    EXPECT_EQ(web_research_wanted(request), c.wanted)
        << c.web_switch << " " << c.research_confidence.value_or(-1) << " " << c.current_facts << " " << c.observed;
  }
}

TEST(SessionWebGate, ClockJudgeComputesTheTimeAndSkipsTheSearch) {
  log::Capture capture;
  GateScript script;
  script.clock_reply = R"({"asking_the_timezone": true, "zone": " Asia/Tokyo "})";
  script.need = WebNeed::search;
  const GateRun run = run_gate(script, gate_request("wie spät ist es in Tokio", true));

  EXPECT_EQ(script.clock_calls, 1);
  EXPECT_EQ(script.need_calls, 0);
  EXPECT_EQ(script.research_calls, 0);
  EXPECT_TRUE(run.events.empty());  // the switch was on: no notice, and no search
  // 09:05 UTC is 18:05 in Tokyo.
  EXPECT_EQ(run.result.clock_time, "18:05");
  EXPECT_EQ(run.result.message_note,
            "\n\n[computed] The current time in Asia/Tokyo is 18:05 on Saturday 14 March. This is computed and "
            "exact - state this time, do not work it out again. Reply in the language the user wrote in.");
  ASSERT_TRUE(run.result.clock_card);
  const std::string card = *run.result.clock_card;
  ASSERT_TRUE(card.starts_with("\n```sivo-widget\n") && card.ends_with("\n```"));
  EXPECT_EQ(json::parse(card.substr(16, card.size() - 20)),
            (json{{"kind", "card"},
                  {"data",
                   {{"title", "Tokyo"},
                    {"subtitle", "Saturday 14 March"},
                    {"value", "18:05"},
                    {"value_note", "Asia/Tokyo"},
                    {"source", "system clock"}}}}));
  EXPECT_FALSE(run.result.live_context);  // the clock reaches the model through the note only
  EXPECT_TRUE(capture.contains("[Clock] Asia/Tokyo -> 18:05 (computed, no search)"));
  EXPECT_TRUE(capture.contains("[Weather] structured reading in hand - skipping web research for this turn"));
  EXPECT_TRUE(capture.contains("[Route] weather+clock judged together in "));
}

TEST(SessionWebGate, ClockZonesAndJudgeAnswers) {
  EXPECT_EQ(clock_place_name("America/Argentina/Buenos_Aires"), "Buenos Aires");
  EXPECT_EQ(clock_place_name("America/New_York"), "New York");
  EXPECT_FALSE(clock_reading_for_zone("Asia/Tokio", kGateInstant));
  const auto ny = clock_reading_for_zone("America/New_York", kGateInstant);
  ASSERT_TRUE(ny);
  EXPECT_EQ(ny->time, "05:05");  // daylight saving time began on 8 March
  const std::vector<std::pair<std::string, std::optional<std::string>>> replies = {
      {R"({"asking_the_timezone": true, "zone": "Europe/Paris"})", "Europe/Paris"},
      {R"({"asking_the_timezone": false, "zone": "Europe/Paris"})", std::nullopt},
      {R"({"asking_the_timezone": true, "zone": "  "})", std::nullopt},
      {R"({"asking_the_timezone": "yes", "zone": "Europe/Paris"})", std::nullopt},
      {"not json", std::nullopt}};
  for (const auto& [reply, zone] : replies) EXPECT_EQ(parse_clock_zone(reply), zone) << reply;

  // A misspelt zone gives no clock answer and leaves the weather reading standing.
  GateScript script;
  script.clock_reply = R"({"asking_the_timezone": true, "zone": "Asia/Tokio"})";
  script.weather = "Rain in Leeds, 9°C.\nCARD:{\"kind\":\"weather\"}";
  const GateRun run = run_gate(script, gate_request("weather in Leeds and the time in Tokio", true));
  EXPECT_FALSE(run.result.clock_answer);
  EXPECT_EQ(run.result.live_context, "Rain in Leeds, 9°C.");
  EXPECT_EQ(run.result.weather_card, "{\"kind\":\"weather\"}");
  EXPECT_EQ(script.need_calls, 0);
}

TEST(SessionWebGate, AnAskTimeOfNoMakesNoClockCallAndBlankCardsStayInTheReading) {
  GateScript script;
  TurnWebRequest request = gate_request("hello there", false);
  request.signals.ask_time = SignalAnswer::no;
  run_gate(script, request);
  EXPECT_EQ(script.clock_calls, 0);

  const WeatherParts blank = split_weather_reading("Sunny.\nCARD:   ");
  EXPECT_EQ(blank.reading, "Sunny.\nCARD:   ");
  EXPECT_FALSE(blank.card);
  const WeatherParts carded = split_weather_reading("Sunny.\nCARD: {\"a\":1}\nCARD: x");
  EXPECT_EQ(carded.reading, "Sunny.");
  EXPECT_EQ(carded.card, "{\"a\":1}\nCARD: x");
}

TEST(SessionWebGate, GateAnswersDecideTheSearch) {
  struct Case {
    WebNeed need;
    bool current_facts;
    std::string message;
    bool searched;
    std::string line;
    bool skipped_line;
  };
  const std::vector<Case> cases = {
      {WebNeed::no_search, true, "who won", false, "[Route] web search skipped - answerable", true},
      {WebNeed::undecided, false, "who won", false, "[Route] web-need gate unavailable - no search", false},
      {WebNeed::undecided, true, "who won", true, "[Route] web-need gate unavailable - the pre-think signal says SEARCH",
       false},
      {WebNeed::search, false, "what does ./build.sh do", false,
       "[Route] web-need gate says search, but the message names a local path - the operator handles it", false},
      {WebNeed::search, false, "who won", true, "", false},
  };
  for (const Case& c : cases) {
    log::Capture capture;
    GateScript script;
    script.need = c.need;
    TurnWebRequest request = gate_request(c.message, true);
    request.signals.needs_current_facts = c.current_facts;
    const GateRun run = run_gate(script, request);
    EXPECT_EQ(script.research_calls, c.searched ? 1 : 0) << c.message << " " << web_need_name(c.need);
    if (!c.line.empty()) {
      EXPECT_TRUE(capture.contains(c.line)) << c.line;
    }
    EXPECT_EQ(capture.contains("[Route] web search skipped"), c.skipped_line) << web_need_name(c.need);
    EXPECT_TRUE(script.in_hand.starts_with("today's date and the current time (")) << script.in_hand;
    EXPECT_NE(script.in_hand.find(" Europe/Berlin), the user's timezone, your own general knowledge, and this "
                                  "conversation so far"),
              std::string::npos)
        << script.in_hand;
  }
}

TEST(SessionWebGate, RecallAndObservedActionsKeepResearchOff) {
  log::Capture capture;
  GateScript script;
  script.need = WebNeed::search;
  script.recall = json{{"content", "The dog is called Rex."}};
  TurnWebRequest request = gate_request("what is my dog called", true);
  request.signals.asks_about_own_past = true;
  run_gate(script, request);
  EXPECT_TRUE(capture.contains("[Recall] personal facts matched - suppressing web research this turn"));
  EXPECT_EQ(script.need_calls, 0);

  // Not about the person's past: research stays, and the gate hears about the matched memories.
  GateScript second;
  second.need = WebNeed::no_search;
  second.recall = json{{"content", "Likes jazz."}};
  run_gate(second, gate_request("jazz festivals this summer", true));
  EXPECT_EQ(second.need_calls, 1);
  EXPECT_TRUE(second.in_hand.ends_with(", plus saved memories about the user that matched this question"));

  GateScript observed;
  observed.need = WebNeed::search;
  TurnWebRequest action = gate_request("I changed the theme", true);
  action.observed_action = "[Observed local app action]\ntype: theme";
  const GateRun run = run_gate(observed, action);
  EXPECT_EQ(observed.need_calls + observed.research_calls + observed.intent_calls, 0);
  EXPECT_TRUE(run.events.empty());

  // The pre-think read already wants current facts: no intent read, and the notice goes out.
  GateScript facts;
  facts.need = WebNeed::no_search;
  TurnWebRequest current = gate_request("price of gold now", false);
  current.signals.needs_current_facts = true;
  const GateRun noticed = run_gate(facts, current);
  EXPECT_EQ(facts.intent_calls, 0);
  ASSERT_EQ(noticed.events.size(), 1u);
  EXPECT_EQ(noticed.events[0]["content"], "Auto-enabling web research for this request.\n");
}

TEST(SessionWebGate, AResearchTurnSendsItsEventsInOrderAndBuildsTheContext) {
  log::Capture capture;
  GateScript script;
  script.intent = json{{"intent", "web_research"}, {"confidence", 0.9}};
  script.need = WebNeed::search;
  script.thought = "I will look up the latest reviews first.";
  script.outcome.source = "searxng";
  script.outcome.searches = {"reddit best budget headphones discussion reviews", "budget headphones 2026"};
  script.outcome.hits = {gate_hit("Weak", "https://example.net/x", "about headphones"),
                         gate_hit("Budget headphones thread", "https://www.reddit.com/r/headphones/1",
                                  "people like the X1", "$49")};
  script.outcome.pages = {"Budget headphones thread — the X1 is loved"};
  script.outcome.finding = "The X1 is the most recommended pair.";
  script.outcome.answers_it = true;
  TurnWebRequest request = gate_request("what does reddit say about these headphones", false);
  const GateRun run = run_gate(script, request);

  EXPECT_EQ(script.intent_calls, 1);
  EXPECT_EQ(run.types(), (std::vector<std::string>{"info", "thinking_start", "thinking_delta", "web_searching", "info",
                                                   "info", "research_step", "research_step", "web_sources", "info"}));
  EXPECT_EQ(run.events[0]["content"], "Auto-enabling web research for this request.\n");
  EXPECT_EQ(run.events[2]["text"], "I will look up the latest reviews first.");
  EXPECT_EQ(run.events[4]["content"], "Researching the web...\n");
  EXPECT_EQ(run.events[5]["content"], "Including community discussion and opinion sources.\n");
  EXPECT_EQ(run.events[6]["step"], "Searching: " + script.research_query);
  EXPECT_EQ(script.research_query, "what does reddit say about these headphones discussion reviews");
  EXPECT_EQ(run.events[9]["content"], "Web research found 2 source(s) via searxng.\n");
  ASSERT_EQ(run.events[8]["sources"].size(), 2u);
  EXPECT_TRUE(run.result.thinking_opened);
  EXPECT_TRUE(capture.contains("[PreRead] research: "));
  EXPECT_TRUE(capture.contains("[Research] chat answer built from 2 searches"));
  EXPECT_TRUE(script.fetched.empty());  // no pictures were asked for

  ASSERT_TRUE(run.result.live_context);
  const std::string& block = *run.result.live_context;
  EXPECT_TRUE(block.starts_with("[Web research context]\nTHIS SEARCH HAS ALREADY RUN."));
  EXPECT_NE(block.find("\nQuery: what does reddit say about these headphones\nSource backend: searxng\n"),
            std::string::npos);
  // The ranked order puts the discussion first; its price line and the shopping rules come along.
  EXPECT_NE(block.find("1. Budget headphones thread — https://www.reddit.com/r/headphones/1\nLive price: $49\nSnippet: "
                       "people like the X1"),
            std::string::npos);
  EXPECT_NE(block.find("\nPRICES: "), std::string::npos);
  EXPECT_NE(block.find("\nWhen the user asks what people think or say"), std::string::npos);
  EXPECT_NE(block.find("\nPage detail: Budget headphones thread — the X1 is loved"), std::string::npos);
  EXPECT_TRUE(block.ends_with(
      "\n\nSearches run: \"reddit best budget headphones discussion reviews\", \"budget headphones 2026\"\nWhat the "
      "sources actually support: The X1 is the most recommended pair.\nAnswer from this. Do not add a name, number, "
      "date or title that is not in it."));
  EXPECT_NE(block.find("Current local date: "), std::string::npos);
}

TEST(SessionWebGate, AStalledRunEndsAtItsLimitAndAnErrorWithSourcesStillShowsThem) {
  SessionResearchServices stalled;
  stalled.limit = std::chrono::milliseconds(150);
  stalled.research = [](std::string, std::string, ResearchProgress progress) -> asio::awaitable<ResearchOutcome> {
    progress("Searching: slow");
    asio::steady_timer wait(co_await asio::this_coro::executor, std::chrono::milliseconds(600));
    co_await wait.async_wait(asio::use_awaitable);
    ResearchOutcome late;
    late.hits = {gate_hit("late", "https://late.example/")};
    co_return late;
  };
  std::vector<json> events;
  TurnWebEventSend send = [&events](const ordered& e) -> asio::awaitable<bool> {
    events.push_back(json::parse(e.dump()));
    co_return true;
  };
  const auto started = std::chrono::steady_clock::now();
  SessionResearch run =
      sivo::testing::run_awaitable(run_session_research(stalled, "slow question", {}, false, 2026, send));
  EXPECT_FALSE(run.outcome);
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events[2]["type"], "research_step");
  EXPECT_EQ(events.back()["content"], "Web research unavailable: web search timed out before returning sources\n");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));

  // A stop of the turn ends the wait at once, with no outcome and no further event.
  auto stop = std::make_shared<CancelToken>();
  stalled.limit = std::chrono::seconds(30);
  stalled.step_poll = std::chrono::milliseconds(20);
  events.clear();
  auto stop_soon = std::make_shared<std::thread>([stop] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop->cancel();
  });
  const auto stopped_at = std::chrono::steady_clock::now();
  SessionResearch stopped =
      sivo::testing::run_awaitable(run_session_research(stalled, "slow question", {}, false, 2026, send, stop));
  stop_soon->join();
  EXPECT_FALSE(stopped.outcome);
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, std::chrono::seconds(5));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["type"], "research_step");

  SessionResearchServices failing;
  failing.research = [](std::string, std::string, ResearchProgress) -> asio::awaitable<ResearchOutcome> {
    ResearchOutcome outcome;
    outcome.source = "brave";
    outcome.error = "searxng unavailable";
    outcome.hits = {gate_hit("a", "https://a.example/"), gate_hit("b", "https://b.example/"),
                    gate_hit("c", "https://c.example/")};
    co_return outcome;
  };
  events.clear();
  run = sivo::testing::run_awaitable(run_session_research(failing, "question", {}, false, 2026, send));
  ASSERT_TRUE(run.outcome);
  std::vector<std::string> types;
  for (const json& e : events) types.push_back(e["type"]);
  EXPECT_EQ(types, (std::vector<std::string>{"web_searching", "info", "web_sources", "info"}));
  EXPECT_EQ(events.back()["content"], "Web research found 3 source(s) via brave.\n");
}

TEST(SessionResearchQuery, QueriesFromMessages) {
  const std::vector<json> earlier = {
      gate_message("user", "I need a quiet mechanical keyboard for the office, quiet switches please"),
      gate_message("assistant", "Here are keyboards."),
      gate_message("user", "Budget keyboard with quiet switches, refund rights matter"),
  };
  struct Case {
    std::string message;
    std::vector<json> earlier;
    std::string query;
    std::vector<std::string> notes;
  };
  const std::vector<Case> cases = {
      {"https://example.com/page?x=1", {}, "https://example.com/page?x=1", {}},
      {"how much is a steam deck", {}, "how much is a steam deck 2026", {}},
      {"how much is a steam deck in 2025", {}, "how much is a steam deck in 2025", {}},
      {"check www.shop.example/item for me", {}, "check for me", {}},
      {"what does reddit think of the framework laptop", {},
       "what does reddit think of the framework laptop discussion reviews", {std::string(kCommunityNote)}},
      {"spotify episodes to listen about space", {}, "spotify episodes to listen about space podcast transcript",
       {std::string(kMediaNote)}},
      {"vimeo tutorials on knitting", {}, "vimeo tutorials on knitting youtube video", {std::string(kMediaNote)}},
      {"redo the search", earlier, "redo the search quiet keyboard switches budget", {}},
  };
  for (const Case& c : cases) {
    const ResearchQuery q = build_research_query(c.message, c.earlier, 2026);
    EXPECT_EQ(q.query, c.query) << c.message;
    EXPECT_EQ(q.notes, c.notes) << c.message;
  }
  // Short words, stop words, dispute words and words of the query never become keywords.
  const auto keywords = follow_up_keywords("redo the search with the office", earlier);
  for (const std::string& k : keywords) {
    EXPECT_GE(k.size(), 4u);
    EXPECT_NE(k, "refund");
    EXPECT_NE(k, "rights");
    EXPECT_NE(k, "office");
    EXPECT_NE(k, "please");
  }
  EXPECT_EQ(keywords.front(), "quiet");
}

TEST(SessionResearchPictures, PagePicturesAndTheShopFallback) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> pages = {
      {R"(<meta property="og:image" content=" https://cdn.example/a.jpg ">)", "https://cdn.example/a.jpg"},
      {R"(<META NAME='twitter:image' CONTENT='https://cdn.example/T.png'>)", "https://cdn.example/T.png"},
      {R"(<meta property="og:image" content="/relative.jpg"><meta property="og:image:url" content="https://x.example/b.webp">)",
       "https://x.example/b.webp"},
      {R"(<meta property="og:image" content="https://s.example/placeholder/none.jpg"><img src="https://s.example/media/catalog/product/k/b/kb.jpg">)",
       "https://s.example/media/catalog/product/k/b/kb.jpg"},
      {R"(<img src="https://s.example/media/catalog/product/cache/x.html"> <img src='https://s.example/media/catalog/product/a.png'>)",
       "https://s.example/media/catalog/product/a.png"},
      {"<p>no pictures</p>", std::nullopt},
  };
  for (const auto& [body, picture] : pages) EXPECT_EQ(page_picture_url(body), picture) << body;

  GateScript script;
  script.pages["https://shop.example/kb"] = {"text/html; charset=utf-8",
                                             R"(<meta property="og:image" content="https://shop.example/kb.jpg">)"};
  script.pages["https://api.example/kb"] = {"application/json", R"({"image":"https://api.example/kb.jpg"})"};
  const SessionWebServices services = script.services();
  const std::vector<SearchHit> ranked = {gate_hit("Direct", "https://img.example/photo.PNG"),
                                         gate_hit("Shop", "https://shop.example/kb"),
                                         gate_hit("", "https://api.example/kb"), gate_hit("Empty", "  ")};
  const json images = sivo::testing::run_awaitable(gather_web_images(services.research, ranked));
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(images[0], web_image("https://img.example/photo.PNG", "Direct", "https://img.example/photo.PNG"));
  EXPECT_EQ(images[1], (json{{"url", "https://shop.example/kb.jpg"},
                             {"img_src", "https://shop.example/kb.jpg"},
                             {"thumbnail_src", "https://shop.example/kb.jpg"},
                             {"title", "Shop"},
                             {"source_url", "https://shop.example/kb"}}));
  EXPECT_EQ(script.fetched, (std::vector<std::string>{"https://shop.example/kb", "https://api.example/kb"}));
}

TEST(SessionResearchContext, BlocksForEachKindOfOutcome) {
  ResearchOutcome plain;
  plain.source = "duckduckgo";
  plain.hits = {gate_hit("", "https://a.example/", std::string(300, 's'))};
  ResearchContextInput input{.outcome = &plain, .ranked = &plain.hits, .picture_count = 0,
                             .message = "tell me about a", .local_date = "Saturday, March 14, 2026"};
  const std::string block = build_research_context(input);
  const std::vector<std::string> lines = {"[Web research context]", "THIS SEARCH HAS ALREADY RUN."};
  EXPECT_TRUE(block.starts_with(lines[0] + "\n" + lines[1]));
  EXPECT_NE(block.find("\nCurrent local date: Saturday, March 14, 2026.\n"), std::string::npos);
  EXPECT_TRUE(block.ends_with("\n1. Untitled result — https://a.example/\nSnippet: " + std::string(220, 's') + "..."));
  EXPECT_EQ(block.find("PRICES:"), std::string::npos);
  EXPECT_EQ(block.find("The person asked to SEE this"), std::string::npos);
  input.picture_count = 2;
  EXPECT_TRUE(build_research_context(input).ends_with(
      "so cite the sources whose pictures show what they asked for and no others."));

  // A price question with 25 sources lists 20 of them.
  ResearchOutcome many;
  many.source = "searxng";
  for (int i = 1; i <= 25; ++i)
    many.hits.push_back(gate_hit("Card " + std::to_string(i), "https://s.example/" + std::to_string(i), "", "$" + std::to_string(i)));
  ResearchContextInput priced{.outcome = &many, .ranked = &many.hits, .message = "cheapest graphics card price"};
  const std::string listed = build_research_context(priced);
  EXPECT_NE(listed.find("\n20. Card 20 — https://s.example/20\nLive price: $20"), std::string::npos);
  EXPECT_EQ(listed.find("\n21. "), std::string::npos);
  EXPECT_NE(listed.find("\nLINKS: "), std::string::npos);

  ResearchOutcome findings;
  findings.searches = {"a", "b"};
  findings.finding = "Nothing specific.";
  ResearchContextInput found{.outcome = &findings, .picture_count = 3, .message = "q"};
  const std::string summary = build_research_context(found);
  EXPECT_TRUE(summary.starts_with("Searches run: \"a\", \"b\"\nWhat the sources actually support: Nothing specific.\n"
                                  "This may not contain the specific thing that was asked."));
  EXPECT_EQ(summary.find("SEE this"), std::string::npos);

  ResearchOutcome disputed;
  disputed.disagreement = "A says 3, B says 4.";
  ResearchContextInput split{.outcome = &disputed, .message = "q"};
  EXPECT_EQ(build_research_context(split), "The sources do not agree: A says 3, B says 4.");
}

TEST(SessionResearchContext, ShoppingRulesLinkOnlyToSourcesAndCarryNoDatedHardware) {
  const std::string rules = std::string(research_shopping_rules()) + std::string(research_direct_answer_rule());
  for (const char* point : {"PRICES:", "PRODUCT NAMES:", "RECENCY:", "ANSWER SHAPE:", "LINKS:", "EXCEPTION:",
                            "Part | Pick | Price | Link", "[UK Link]"})
    EXPECT_NE(rules.find(point), std::string::npos) << point;
  // No generation of a maker's hardware is named as current or stale, and no address is made up.
  for (const char* dated : {"RTX", "40-series", "50-series", "search page", "written as +"})
    EXPECT_EQ(rules.find(dated), std::string::npos) << dated;
}

}  // namespace
}  // namespace sivo::chat::web
