// The pure decisions of the local lane call: the protocol, the candidate ports and their order,
// thinking, the time limit, the "thinking_progress" line and the streamed request body.
#include "chat/turn/local_lane_call.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "chat/turn/local_lane_stream.h"

namespace sivo::chat {
namespace {

using nlohmann::json;

TEST(LocalLaneCall, ChoosesTheProtocolByModelNameEngineAndReference) {
  struct Case {
    const char* model;
    const char* engine;
    const char* reference;
    bool ollama;
  };
  const Case cases[] = {
      {"qwen3:8b", "", "", true},                 // a tag with no engine kind
      {"Qwen3-8B-Q4.gguf", "", "", false},        // a model file
      {"Qwen3-8B-Q4.gguf", "ollama", "", false},  // a file name wins over the engine kind
      {"llama3", "ollama", "", true},             // the engine kind
      {"gpt:4", "", "openai/gpt:4", false},       // a provider reference
      {"tiny", "", "", false},                    // neither tag nor file
  };
  for (const Case& c : cases)
    EXPECT_EQ(prefers_ollama(c.model, c.engine, c.reference), c.ollama) << c.model << " " << c.engine;
}

TEST(LocalLaneCall, OrdersCandidatesByTheMessageWhenNoModelIsNamed) {
  struct Case {
    const char* message;
    bool deliberation;
    bool names_model;
    uint16_t best;
  };
  const Case cases[] = {
      {"hello there", false, false, 11437},                                       // fewer than 3 words
      {"one two three four five six seven eight nine ten", false, false, 11436},  // count / 2
      {"one two three four five six seven eight nine ten", true, false, 11434},   // deliberation
      {"hi", false, true, 11434},                                                 // a named model
  };
  for (const Case& c : cases) {
    CandidateInputs in;
    in.prefer_ollama = true;
    in.message = c.message;
    in.needs_deliberation = c.deliberation;
    in.names_model = c.names_model;
    const LaneCandidates out = plan_lane_candidates(in);
    EXPECT_EQ(out.best, c.best) << c.message;
    ASSERT_EQ(out.candidates.size(), 4u);
    EXPECT_EQ(out.candidates.front(), c.best);
    // Every Ollama port is tried once.
    std::vector<uint16_t> sorted = out.candidates;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<uint16_t>{11434, 11435, 11436, 11437}));
  }
}

TEST(LocalLaneCall, PreferredPortLeadsAndShortTurnsKeepOnlyIt) {
  CandidateInputs in;
  in.prefer_ollama = true;
  in.preferred_port = 11436;
  in.names_model = true;
  in.message = "what is the capital of france";
  LaneCandidates out = plan_lane_candidates(in);
  EXPECT_EQ(out.lanes, (std::vector<uint16_t>{11436, 11434, 11435, 11437}));
  EXPECT_EQ(out.candidates, out.lanes);

  in.short_turn = true;
  out = plan_lane_candidates(in);
  EXPECT_EQ(out.candidates, (std::vector<uint16_t>{11436}));

  in.short_chat = true;
  out = plan_lane_candidates(in);
  EXPECT_TRUE(out.candidates.empty());
  EXPECT_EQ(out.best, 11436);
}

TEST(LocalLaneCall, MainLaneIsTheOnlyCandidateWithoutOllama) {
  CandidateInputs in;
  in.main_lane_port = 18080;
  in.message = "a b c d e";
  const LaneCandidates out = plan_lane_candidates(in);
  EXPECT_EQ(out.best, 18080);
  EXPECT_EQ(out.candidates, (std::vector<uint16_t>{18080}));
}

TEST(LocalLaneCall, PortTraceLine) {
  EXPECT_EQ(port_trace_line(true, 11435, 11435, {11435, 11437}),
            "[PortTrace] prefer_ollama=true preferred=11435 best=11435 alive=[11435, 11437]");
  EXPECT_EQ(port_trace_line(false, std::nullopt, 18080, {}),
            "[PortTrace] prefer_ollama=false preferred=None best=18080 alive=[]");
}

TEST(LocalLaneCall, ThinkingNeedsPermissionTheTriageAndRoom) {
  EXPECT_TRUE(thinking_switched_on(true, true, 385));
  EXPECT_FALSE(thinking_switched_on(true, true, 384));
  EXPECT_FALSE(thinking_switched_on(false, true, 4096));
  EXPECT_FALSE(thinking_switched_on(true, false, 4096));

  EXPECT_TRUE(thinking_setting_allows(std::nullopt));
  EXPECT_TRUE(thinking_setting_allows(std::string("1")));
  EXPECT_FALSE(thinking_setting_allows(std::string("0")));
  EXPECT_FALSE(thinking_setting_allows(std::string("false")));

  EXPECT_TRUE(family_has_thinking_switch("Qwen3-8B.gguf"));
  EXPECT_TRUE(family_has_thinking_switch("phi-4-mini"));
  EXPECT_TRUE(family_has_thinking_switch("my-deepseek-r1:7b"));
  EXPECT_FALSE(family_has_thinking_switch("llama3.2:3b"));
}

TEST(LocalLaneCall, TimeLimitFollowsTheContextAndShortOllamaTurns) {
  struct Case {
    uint64_t context;
    bool ollama;
    bool short_turn;
    uint64_t secs;
  };
  const Case cases[] = {
      {8192, false, false, 300},   {131071, false, false, 300},  {131072, false, false, 600},
      {262144, false, false, 900}, {524288, false, false, 1800}, {8192, true, true, 18},
      {8192, true, false, 300},    {8192, false, true, 300},
  };
  for (const Case& c : cases)
    EXPECT_EQ(local_call_time_limit_secs(c.context, c.ollama, c.short_turn), c.secs) << c.context;
}

TEST(LocalLaneCall, ThinkingProgressLineFollowsTheByteSum) {
  // "aaaa": 4 x 97 = 388, a multiple of 4.
  EXPECT_EQ(thinking_progress_message("aaaa"), "Let me think about this for a second.");
  EXPECT_EQ(thinking_progress_message("a"), "Oh, I see the shape of it. Thinking it through.");  // 97 % 4 = 1
  EXPECT_EQ(thinking_progress_message("b"), "Tricky tricky. I’ll reason this out.");             // 98 % 4 = 2
  EXPECT_EQ(thinking_progress_message("c"), "Give me a moment; this one needs a proper pass.");  // 99 % 4 = 3
}

TEST(LocalLaneCall, ShortTurnNeedsAPlainShortMessage) {
  EXPECT_TRUE(is_short_turn(std::string(600, 'x'), false, false, false));
  EXPECT_FALSE(is_short_turn(std::string(601, 'x'), false, false, false));
  EXPECT_FALSE(is_short_turn("hi", true, false, false));
  EXPECT_FALSE(is_short_turn("hi", false, true, false));
  EXPECT_FALSE(is_short_turn("hi", false, false, true));
}

TEST(LocalLaneCall, MainLaneBodyLeadsWithTheSystemPromptAndAsksForTheSlot) {
  LocalLaneCall call;
  call.model = "tiny.gguf";
  call.main_lane = true;
  call.temperature = 0.0;
  call.max_tokens = 256;
  const std::vector<json> messages = {json{{"role", "user"}, {"content", "hi"}}};
  StreamBodyInputs in;
  in.call = &call;
  in.messages = &messages;
  in.system_prompt = "be brief";
  in.conversation_id = 7;
  in.slot_count = 4;
  const nlohmann::ordered_json body = local_stream_body(in);
  std::vector<std::string> keys;
  for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"model", "messages", "stream", "temperature", "max_tokens",
                                            "return_progress", "cache_prompt", "id_slot",
                                            "chat_template_kwargs", "thinking_budget_tokens"}));
  ASSERT_EQ(body["messages"].size(), 2u);
  EXPECT_EQ(body["messages"][0]["role"], "system");
  EXPECT_EQ(body["messages"][0]["content"], "be brief");
  EXPECT_EQ(body["id_slot"], 7 % 3);
  EXPECT_EQ(body["chat_template_kwargs"]["enable_thinking"], false);
  EXPECT_EQ(body["temperature"], 0.0);
}

TEST(LocalLaneCall, OllamaBodyAsksToThinkOnlyForFamiliesWithTheSwitch) {
  LocalLaneCall call;
  call.model = "qwen3:8b";
  call.is_ollama = true;
  call.thinking_on = true;
  call.family_has_switch = true;
  call.max_tokens = 1024;
  const std::vector<json> messages = {json{{"role", "system"}, {"content", "old"}},
                                      json{{"role", "user"}, {"content", "hi"}}};
  StreamBodyInputs in;
  in.call = &call;
  in.messages = &messages;
  in.system_prompt = "composed";
  nlohmann::ordered_json body = local_stream_body(in);
  EXPECT_EQ(body["think"], true);
  EXPECT_EQ(body["options"]["num_predict"], 4096);
  EXPECT_EQ(body["messages"][0]["content"], "composed");
  EXPECT_FALSE(body.contains("return_progress"));
  EXPECT_FALSE(body.contains("id_slot"));

  call.family_has_switch = false;
  body = local_stream_body(in);
  EXPECT_FALSE(body.contains("think"));
  call.thinking_on = false;
  body = local_stream_body(in);
  EXPECT_FALSE(body.contains("options"));
}

TEST(LocalLaneCall, KeepaliveAfterMoreThanFifteenSecondsOfQuiet) {
  const std::chrono::steady_clock::time_point t0{};
  EXPECT_FALSE(keepalive_due(t0, t0 + std::chrono::seconds(15)));
  EXPECT_TRUE(keepalive_due(t0, t0 + std::chrono::milliseconds(15'001)));
}

TEST(LocalLaneCall, PreReadOnlyForPromptsLongerThanTwiceTheSpeedOrWithResearch) {
  struct Case {
    size_t chars;
    size_t research_chars;
    uint32_t speed;
    bool wanted;
  };
  const Case cases[] = {
      {1200, 0, 150, false},  // 300 tokens against 2 x 150
      {1204, 0, 150, true},   // 301
      {320, 0, 10, false},    // the speed counts as at least 40: 80 against 80
      {8, 4, 150, true},      // a research turn reads ahead however short
      {324, 0, 10, true},
  };
  for (const Case& c : cases) {
    const std::string research(c.research_chars, 'r');
    EXPECT_EQ(
        pre_read_wanted(pre_read_estimate(std::string(c.chars, 'x'), research), c.speed, !research.empty()),
        c.wanted)
        << c.chars;
  }
  // The research block's characters count with the message's.
  EXPECT_EQ(pre_read_estimate(std::string(400, 'x'), std::string(800, 'r')), 300u);
}

}  // namespace
}  // namespace sivo::chat
