#include "lanes/engine_client.h"

#include <gtest/gtest.h>

#include <vector>

#include "lanes/lane_api_keys.h"

namespace sivo::lanes {
namespace {

using nlohmann::json;

std::string header(const HttpRequest& r, std::string_view name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return "";
}

TEST(EngineClient, RequestsCarryPathBodyAndTheLaneKeyOnlyForTheLane) {
  LaneApiKeys keys;
  keys.set(18080, "k1");
  const std::string body = R"({"b":1,"a":2})";
  const HttpRequest lane = engine_chat_request(EngineDialect::openai, "http://127.0.0.1:18080", &keys, 18080,
                                               body, std::chrono::seconds(5));
  EXPECT_EQ(lane.method, "POST");
  EXPECT_EQ(lane.url, "http://127.0.0.1:18080/v1/chat/completions");
  EXPECT_EQ(lane.body, body);
  EXPECT_EQ(header(lane, "Content-Type"), "application/json");
  EXPECT_EQ(header(lane, "Authorization"), "Bearer k1");
  ASSERT_TRUE(lane.total_timeout);
  EXPECT_EQ(*lane.total_timeout, std::chrono::seconds(5));

  // Ollama gets no key, even on a port that has one; a port without a key gets none either.
  const HttpRequest ollama =
      engine_chat_request(EngineDialect::ollama, "http://127.0.0.1:18080", &keys, 18080, body, {});
  EXPECT_EQ(ollama.url, "http://127.0.0.1:18080/api/chat");
  EXPECT_EQ(header(ollama, "Authorization"), "");
  EXPECT_EQ(header(engine_chat_request(EngineDialect::openai, "http://h", &keys, 9, "", {}), "Authorization"),
            "");
}

TEST(EngineClient, LaneGetCarriesTheLanesKeyAndOneLimit) {
  LaneApiKeys keys;
  keys.set(18080, "k1");
  struct Case {
    uint16_t port;
    const char* path;
    int seconds;
    const char* url;
    const char* authorization;
  };
  const Case cases[] = {
      {18080, "/props", 2, "http://127.0.0.1:18080/props", "Bearer k1"},
      {18081, "/v1/models", 3, "http://127.0.0.1:18081/v1/models", ""},
  };
  for (const auto& c : cases) {
    const HttpRequest r = lane_get_request(&keys, c.port, c.path, std::chrono::seconds(c.seconds));
    EXPECT_EQ(r.method, "GET") << c.url;
    EXPECT_EQ(r.url, c.url);
    EXPECT_EQ(header(r, "Authorization"), c.authorization) << c.url;
    EXPECT_TRUE(r.body.empty()) << c.url;
    EXPECT_EQ(r.connect_timeout, std::chrono::milliseconds(c.seconds * 1000)) << c.url;
    EXPECT_EQ(r.total_timeout, Clock::Duration(std::chrono::seconds(c.seconds))) << c.url;
  }
  // Without a node's keys no key is sent, even for a port another node holds one for.
  EXPECT_EQ(header(lane_get_request(nullptr, 18080, "/props", std::chrono::seconds(2)), "Authorization"), "");
}

// A POST to a lane is lane_get_request's request with the method, the JSON body and its type, and
// never through a proxy (llama-server lanes listen on loopback only).
TEST(EngineClient, LanePostCarriesBodyTheLanesKeyAndOneLimit) {
  LaneApiKeys keys;
  keys.set(18080, "k1");
  const HttpRequest r = lane_post_request(&keys, 18080, kEngineCompletionPath, R"({"prompt":"p"})",
                                          std::chrono::milliseconds(1500));
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.url, "http://127.0.0.1:18080/completion");
  EXPECT_EQ(r.body, R"({"prompt":"p"})");
  EXPECT_EQ(header(r, "Content-Type"), "application/json");
  EXPECT_EQ(header(r, "Authorization"), "Bearer k1");
  EXPECT_EQ(r.connect_timeout, std::chrono::milliseconds(1500));
  EXPECT_EQ(r.total_timeout, Clock::Duration(std::chrono::milliseconds(1500)));
  EXPECT_TRUE(r.no_proxy);
  EXPECT_EQ(header(lane_post_request(&keys, 18081, "/slots/0?action=save", "{}", std::chrono::seconds(5)),
                   "Authorization"),
            "");
  EXPECT_EQ(engine_chat_url(EngineDialect::openai, "http://127.0.0.1:9"),
            "http://127.0.0.1:9/v1/chat/completions");
  EXPECT_EQ(engine_chat_url(EngineDialect::ollama, "http://127.0.0.1:9"), "http://127.0.0.1:9/api/chat");
}

TEST(EngineClient, KeyHeadersForAnAddressCarryTheKeyOfTheLaneOnThatLoopbackPort) {
  LaneApiKeys keys;
  keys.set(4321, "lane-key");
  const std::pair<const char*, bool> cases[] = {
      {"http://127.0.0.1:4321/v1/chat/completions", true},
      {"http://127.0.0.1:4321", true},
      {"http://127.0.0.1:4322/v1/chat/completions", false},
      {"http://127.0.0.1:43210/v1", false},
      {"http://127.0.0.1:4321x/v1", false},
      {"https://api.example.test:4321/v1", false},
  };
  for (const auto& [url, keyed] : cases) {
    const HttpHeaders headers = lane_auth_headers_for_url(&keys, url);
    if (keyed) {
      EXPECT_EQ(headers, (HttpHeaders{{"Authorization", "Bearer lane-key"}})) << url;
    } else {
      EXPECT_TRUE(headers.empty()) << url;
    }
  }
  keys.clear();
  EXPECT_TRUE(lane_auth_headers_for_url(&keys, "http://127.0.0.1:4321/v1").empty());
  EXPECT_TRUE(lane_auth_headers_for_url(nullptr, "http://127.0.0.1:4321/v1").empty());
}

TEST(EngineClient, PlainReplyContentPerDialect) {
  const json lane = json::parse(R"({"choices":[{"message":{"content":"hi"}}]})");
  const json ollama = json::parse(R"({"message":{"content":"yo"},"done":true})");
  EXPECT_EQ(engine_reply_content(EngineDialect::openai, lane), "hi");
  EXPECT_EQ(engine_reply_content(EngineDialect::ollama, ollama), "yo");
  EXPECT_EQ(engine_reply_content(EngineDialect::openai, ollama), "");
  EXPECT_EQ(engine_reply_content(EngineDialect::ollama, json::parse(R"({"message":{"content":3}})")), "");
}

TEST(EngineClient, StreamLinesPerFraming) {
  struct Case {
    const char* line;
    EngineFraming framing;
    bool record;
    bool end;
  };
  const Case cases[] = {
      {"data: {\"a\":1}", EngineFraming::sse, true, false},
      {"  data:{\"a\":1}\r", EngineFraming::sse, true, false},
      {"data: [DONE]", EngineFraming::sse, true, true},
      {"data: [DONE]", EngineFraming::ndjson, false, false},
      {"{\"a\":1}", EngineFraming::sse, false, false},
      {"{\"a\":1}", EngineFraming::ndjson, true, false},
      {"{\"a\":1}", EngineFraming::either, true, false},
      {"data: [DONE]", EngineFraming::either, true, true},
      {"[DONE]", EngineFraming::either, false, false},
      {": keep-alive", EngineFraming::either, false, false},
      {"data: [1,2]", EngineFraming::sse, false, false},
      {"data: {broken", EngineFraming::sse, false, false},
      {"", EngineFraming::either, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const auto got = EngineStreamReader(c.framing).read_line(c.line);
    ASSERT_EQ(got.has_value(), c.record);
    if (got) {
      EXPECT_EQ(got->end, c.end);
    }
  }
}

TEST(EngineClient, FeedJoinsRecordsSplitAcrossChunksAndReadsDeltas) {
  EngineStreamReader reader(EngineFraming::sse);
  std::vector<EngineStreamRecord> got;
  auto take = [&](EngineStreamRecord&& r) { got.push_back(std::move(r)); };
  const std::string stream =
      "data: {\"choices\":[{\"delta\":{\"content\":\"h\xC3\xA9\",\"reasoning_content\":\"r\"}}]}\n\n"
      "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n";
  // Cut inside the two-byte character and inside a line.
  reader.feed(stream.substr(0, 41), take);
  reader.feed(stream.substr(41, 30), take);
  reader.feed(stream.substr(71), take);
  ASSERT_EQ(got.size(), 3u);
  const EngineDelta first = engine_delta(got[0].record);
  EXPECT_EQ(first.content, "h\xC3\xA9");
  EXPECT_EQ(first.reasoning, "r");
  EXPECT_FALSE(first.finished);
  EXPECT_TRUE(engine_delta(got[1].record).finished);
  EXPECT_TRUE(got[2].end);

  const EngineDelta ollama =
      engine_delta(json::parse(R"({"message":{"content":"x","thinking":"t"},"done":true})"));
  EXPECT_EQ(ollama.content, "x");
  EXPECT_EQ(ollama.reasoning, "t");
  EXPECT_TRUE(ollama.finished);
  EXPECT_FALSE(engine_delta(json::parse(R"({"message":{"content":"x"},"done":"yes"})")).finished);
}

TEST(EngineClient, ReadsTheEnginesCountsOfAnAnswer) {
  struct Case {
    const char* name;
    std::vector<const char*> records;  // read in order into one usage
    int64_t prompt;
    int64_t completion;
    bool cut;
    bool counted;
  };
  const Case cases[] = {
      {"openai usage and length",
       {R"({"choices":[{"finish_reason":"length","message":{"content":"a"}}],"usage":{"prompt_tokens":5,"completion_tokens":3}})"},
       5,
       3,
       true,
       true},
      {"openai stop",
       {R"({"choices":[{"finish_reason":"stop"}],"usage":{"prompt_tokens":7,"completion_tokens":2}})"},
       7,
       2,
       false,
       true},
      {"llama-server timings count cached prompt tokens",
       {R"({"choices":[{"finish_reason":"length","delta":{}}],"timings":{"cache_n":4,"prompt_n":1,"predicted_n":3}})"},
       5,
       3,
       true,
       true},
      {"a later usage chunk wins over the timings",
       {R"({"choices":[{"finish_reason":"stop","delta":{}}],"timings":{"cache_n":0,"prompt_n":9,"predicted_n":9}})",
        R"({"choices":[],"usage":{"prompt_tokens":6,"completion_tokens":4}})"},
       6,
       4,
       false,
       true},
      {"timings after the usage are ignored",
       {R"({"choices":[],"usage":{"prompt_tokens":6,"completion_tokens":4}})",
        R"({"choices":[{"finish_reason":"stop"}],"timings":{"prompt_n":1,"predicted_n":1}})"},
       6,
       4,
       false,
       true},
      {"content chunks carry nothing",
       {R"({"choices":[{"finish_reason":null,"delta":{"content":"x"}}]})"},
       0,
       0,
       false,
       false},
      {"negative and text counts are no counts",
       {R"({"choices":[{"finish_reason":"stop"}],"usage":{"prompt_tokens":-1,"completion_tokens":"3"}})"},
       0,
       0,
       false,
       false},
      {"ollama done line",
       {R"({"done":true,"done_reason":"length","prompt_eval_count":11,"eval_count":16})"},
       11,
       16,
       true,
       true},
      {"ollama stop",
       {R"({"done":true,"done_reason":"stop","prompt_eval_count":3,"eval_count":1})"},
       3,
       1,
       false,
       true},
      {"not an object", {R"([1,2])"}, 0, 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineUsage usage;
    for (const char* record : c.records) read_engine_usage(json::parse(record), usage);
    EXPECT_EQ(usage.prompt_tokens, c.prompt);
    EXPECT_EQ(usage.completion_tokens, c.completion);
    EXPECT_EQ(usage.cut_by_limit, c.cut);
    EXPECT_EQ(usage.counted, c.counted);
  }
}

}  // namespace
}  // namespace sivo::lanes
