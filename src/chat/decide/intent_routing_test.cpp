// Intent routing with a scripted reader (answers by read index, moving an injected clock): the
// fallbacks, reply reading, label and confidence normalisation, the record's details and the media
// re-check; the prompts' openings.
#include "chat/decide/intent_routing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/testing/run_awaitable.h"

namespace sivo::chat {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

// One scripted read: how long it takes on the clock and what it gives.
struct ScriptedIntentRead {
  milliseconds takes{0};
  bool answered = true;
  std::string text;
};

struct IntentScript {
  ManualClock clock;
  std::vector<ScriptedIntentRead> reads;
  std::vector<SemanticReadRequest> asked;
  std::atomic<int64_t> last_read{0};

  IntentServices services() {
    return IntentServices{.read =
                              [this](SemanticReadRequest request) -> boost::asio::awaitable<SemanticReadOutcome> {
                                const size_t index = asked.size();
                                asked.push_back(request);
                                if (index >= reads.size()) co_return SemanticReadOutcome{false, "no more script"};
                                clock.advance(reads[index].takes);
                                co_return SemanticReadOutcome{reads[index].answered, reads[index].text};
                              },
                          .clock = &clock,
                          .chat_port = 18080,
                          .last_read_secs = &last_read};
  }
  json classify(const json& input) {
    const IntentServices s = services();
    return sivo::testing::run_awaitable(classify_message_intent(s, input));
  }
};

TEST(IntentRouting, BlankTextFallsBackWithoutARead) {
  IntentScript script;
  log::Capture logs;
  EXPECT_EQ(script.classify({{"text", "   "}}),
            (json{{"intent", "chat"}, {"confidence", 0}, {"source", "server_conservative_fallback"}, {"reason", "empty text"}}));
  EXPECT_TRUE(script.asked.empty());
  EXPECT_GT(script.last_read.load(), 0);
}

TEST(IntentRouting, TheFirstReadAsksWithThePromptAndSurface) {
  IntentScript script;
  script.reads = {{milliseconds(2550), true, R"({"intent": "operator_task", "confidence": 0.8})"}};
  log::Capture logs;
  const json record = script.classify({{"text", " build me a site "}, {"surface", "voice"}});
  ASSERT_EQ(script.asked.size(), 1u);
  const SemanticReadRequest& request = script.asked[0];
  EXPECT_EQ(request.max_tokens, 80u);
  EXPECT_FALSE(request.schema.has_value());
  EXPECT_EQ(request.chat_port, 18080);
  EXPECT_EQ(request.messages[0]["content"], intent_prompt());
  EXPECT_EQ(request.messages[1]["content"], "Request: build me a site\n\nSurface: voice");
  EXPECT_EQ(record["intent"], "operator_task");
  EXPECT_DOUBLE_EQ(record["confidence"].get<double>(), 0.8);
  EXPECT_EQ(record["source"], "server_semantic_preflight");
  EXPECT_EQ(record["requires_confirmation"], true);
  EXPECT_TRUE(logs.contains("[Intent] verdict=operator_task conf=0.80 src=server_semantic_preflight"));
}

TEST(IntentRouting, FailuresTakeTheConservativeRoute) {
  {
    IntentScript script;
    script.reads = {{milliseconds(10), false, "every lane failed"}, {milliseconds(10), true, "chat"}};
    log::Capture logs;
    const json record = script.classify({{"text", "hi"}});
    EXPECT_EQ(record["source"], "server_conservative_fallback");
    EXPECT_EQ(record["reason"], "semantic preflight failed: every lane failed");
    EXPECT_TRUE(logs.contains("[IntentRoute] lane error → nobody read this request"));
  }
  {
    IntentScript script;
    script.reads = {{milliseconds(10), true, "I think maybe"}};
    log::Capture logs;
    const json record = script.classify({{"text", "hi"}});
    EXPECT_EQ(record["reason"], "semantic response was not valid JSON");
    EXPECT_TRUE(logs.contains("[IntentRoute] the classifier answered something this cannot read"));
  }
}

TEST(IntentRouting, AChatVerdictIsReCheckedForMediaWhileTimeRemains) {
  const std::string media = R"({"intent": "image", "confidence": 0.9, "prompt": "a red fox at dawn"})";
  {
    IntentScript script;
    script.reads = {{milliseconds(300), true, R"({"intent": "chat", "confidence": 0})"}, {milliseconds(50), true, media}};
    log::Capture logs;
    const json record = script.classify({{"text", "draw me a fox"}, {"debug_raw", true}});
    ASSERT_EQ(script.asked.size(), 2u);
    EXPECT_EQ(script.asked[1].messages[0]["content"], media_intent_prompt());
    EXPECT_EQ(script.asked[1].messages[1]["content"], "Request: draw me a fox");
    EXPECT_EQ(record["intent"], "media_generate_image");
    EXPECT_EQ(record["media_prompt_en"], "a red fox at dawn");
    EXPECT_EQ(record["_media_raw"], media);
  }
  {
    IntentScript script;
    script.reads = {{milliseconds(2550), true, R"({"intent": "chat"})"}, {milliseconds(50), true, media}};
    log::Capture logs;
    const json record = script.classify({{"text", "draw me a fox"}});
    EXPECT_EQ(script.asked.size(), 1u) << "no re-check with under 120 ms left";
    EXPECT_EQ(record["intent"], "chat");
    EXPECT_DOUBLE_EQ(record["confidence"].get<double>(), 0.82);
  }
  {
    IntentScript script;
    script.reads = {{milliseconds(100), true, "chat"}, {milliseconds(10), true, R"({"intent":"video","confidence":0.5})"}};
    log::Capture logs;
    EXPECT_EQ(script.classify({{"text", "x"}})["intent"], "chat") << "a re-check below 0.72 changes nothing";
  }
}

TEST(IntentReplyReading, FencesObjectsAndBareLabels) {
  EXPECT_EQ(parse_intent_reply("B.")->dump(),
            json({{"intent", "operator_task"}, {"confidence", 0.9}, {"source", "server_semantic_label_preflight"}}).dump());
  EXPECT_EQ((*parse_intent_reply("```JSON\n{\"intent\": \"web\"}\n```"))["intent"], "web");
  EXPECT_EQ((*parse_intent_reply("Sure: {\"intent\": \"a}b\", \"x\": {\"y\": 1}} done"))["intent"], "a}b");
  EXPECT_EQ((*parse_intent_reply("`web_research_now`"))["intent"], "web_research");
  EXPECT_EQ((*parse_intent_reply("(e), because"))["intent"], "web_research");
  EXPECT_FALSE(parse_intent_reply("weather").has_value());
  EXPECT_FALSE(parse_intent_reply("").has_value());
}

TEST(IntentLabels, SynonymsAndConfidence) {
  EXPECT_EQ(normalize_intent_label(json{{"intent", " Generate-Image "}}), "media_generate_image");
  EXPECT_EQ(normalize_intent_label(json("web/re search")), "web_research");
  EXPECT_EQ(normalize_intent_label(json("__memory__")), "memory_request");
  EXPECT_EQ(normalize_intent_label(json{{"intent", "weather"}}), std::nullopt);
  EXPECT_EQ(normalize_intent_label(json{{"intent", 3}}), std::nullopt);
  const std::pair<json, double> cases[] = {{"85", 0.85}, {1.7, 1.0},   {"likely", 0.75}, {" High ", 0.9},
                                           {"low", 0.35}, {"meh", 0.0}, {-2, 0.0},        {"0.4", 0.4}};
  for (const auto& [value, expected] : cases)
    EXPECT_DOUBLE_EQ(read_intent_confidence(json{{"confidence", value}}), expected) << value.dump();
  EXPECT_DOUBLE_EQ(read_intent_confidence(json::object()), 0);
}

TEST(IntentRecord, DetailsKeptOnlyForTheirIntent) {
  log::Capture logs;
  json setting = {{"intent", "settings"}, {"setting_action", "colour"}, {"setting_value", "Teal "}, {"model_ref", "x"},
                  {"media_prompt_en", "p"}, {"prompt_en", "q"}};
  normalize_intent_record(setting);
  EXPECT_EQ(setting["setting_action"], "accent");
  EXPECT_EQ(setting["setting_value"], "teal");
  EXPECT_FALSE(setting.contains("model_ref") || setting.contains("media_prompt_en") || setting.contains("prompt_en"));

  json theme = {{"intent", "app_setting_change"}, {"setting_action", "theme"}, {"setting_value", "midnight"}};
  normalize_intent_record(theme);
  EXPECT_EQ(theme["setting_action"], "theme");
  EXPECT_FALSE(theme.contains("setting_value"));

  json work = {{"intent", "operator"},
               {"missing_inputs", {"  the address ", "", 4, "prices", "names", "extra"}},
               {"ack", std::string(200, 'a')},
               {"source", "kept"}};
  normalize_intent_record(work);
  EXPECT_EQ(work["missing_inputs"], (json{"the address"})) << "only the first three elements count";
  EXPECT_EQ(work["ack"].get<std::string>().size(), 160u);
  EXPECT_EQ(work["source"], "kept");

  json model = {{"intent", "switch_model"}, {"model_ref", " qwen 7b "}, {"setting_action", "theme"}};
  normalize_intent_record(model);
  EXPECT_EQ(model["model_ref"], "qwen 7b");
  EXPECT_FALSE(model.contains("setting_action"));

  json noise = json::array();
  normalize_intent_record(noise);
  EXPECT_EQ(noise["intent"], "chat");
  EXPECT_DOUBLE_EQ(noise["confidence"].get<double>(), 0.82);
}

TEST(IntentPrompts, OpenAsWritten) {
  EXPECT_TRUE(intent_prompt().starts_with(
      "Classify the user's intent from meaning, in any language. Return only compact JSON with intent and confidence "
      "(0-1). Valid intents: chat, operator_task, media_generate_image, media_generate_video, web_research, "
      "app_setting_change, model_switch, memory_request."));
  EXPECT_NE(intent_prompt().find("Do not rely on keyword spotting; infer the requested action from the full sentence."),
            std::string_view::npos);
  EXPECT_TRUE(media_intent_prompt().starts_with(
      "Decide only whether to call local media synthesis from the user's meaning in any language. Return compact JSON "
      "with intent and confidence."));
}

}  // namespace
}  // namespace sivo::chat
