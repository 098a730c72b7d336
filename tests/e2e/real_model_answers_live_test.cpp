// What a real chat model answers through the node, judged by its words: one node whose chat lane
// runs SmolLM2-135M-Instruct (the set-up's converted model) answers "What is the capital of France?"
// with Paris over the chat socket, over POST /api/chat/stream and, through the official `openai`
// client, over /v1/chat/completions with the engine's own token counts. The engine samples
// greedily with a fixed seed, so every run gives the same answer.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "chat_socket_node.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr auto kTurnLimit = 240s;  // the chat's system prompt read by one thread, on a busy machine
const std::string kQuestion = "What is the capital of France?";

bool says_paris(const std::string& text) { return text.find("Paris") != std::string::npos; }

class RealModelAnswersLive : public RealChatModelNode {};

TEST_F(RealModelAnswersLive, TheChatSocketAnswersTheQuestionWithParis) {
  const int64_t cid = new_conversation("capital over the socket");
  ASSERT_GT(cid, 0);
  auto chat = open_chat(owner_token_);
  ASSERT_TRUE(chat);
  ASSERT_TRUE(chat->send_json(chat_frame(kQuestion, cid, "capital-socket-1")));
  const auto turn = chat->read_until_type("done", kTurnLimit);
  ASSERT_TRUE(turn.found) << node_->output();
  EXPECT_EQ(count_of(turn.events, "error"), 0u);
  EXPECT_EQ(turn.events.back()["source"], "local-stream:" + std::to_string(lane_))
      << turn.events.back().dump();
  const json rows = messages_of(cid, 2);
  ASSERT_EQ(rows.size(), 2u) << rows.dump();
  const std::string saved = rows[1]["content"];
  EXPECT_TRUE(says_paris(saved)) << "saved: " << saved << "\nstreamed: " << joined_tokens(turn.events);
}

TEST_F(RealModelAnswersLive, TheChatStreamAnswersTheQuestionWithParis) {
  const int64_t cid = new_conversation("capital over the stream");
  ASSERT_GT(cid, 0);
  const json body = {{"conversation_id", cid},
                     {"request_id", "capital-stream-1"},
                     {"messages", {{{"role", "user"}, {"content", kQuestion}}}}};
  std::vector<std::pair<std::string, std::string>> headers = {{"x-sivo-local-key", key_},
                                                              {"Content-Type", "application/json"}};
  const auto reply = http_send(port_, "POST", "/api/chat/stream", headers, body.dump(), kTurnLimit);
  ASSERT_TRUE(reply.has_value()) << node_->output();
  ASSERT_EQ(reply->status, 200) << reply->body;
  // The answer is the text of the token events.
  const std::vector<json> events = stream_events(reply->body);
  const std::string answer = joined_tokens(events);
  json usage;
  for (const json& event : events)
    if (event.value("type", "") == "usage") usage = event;
  EXPECT_TRUE(says_paris(answer)) << reply->body;
  EXPECT_EQ(usage["model"], model_name_) << usage.dump();
  const json rows = messages_of(cid, 2);
  ASSERT_EQ(rows.size(), 2u) << rows.dump();
  EXPECT_TRUE(says_paris(rows[1]["content"].get<std::string>())) << rows.dump();
}

TEST_F(RealModelAnswersLive, TheOpenAiClientGetsParisWithTheEnginesTokenCounts) {
  ASSERT_TRUE(fs::exists(fs::path(SIVO_SOURCE_DIR) / "node_modules" / "openai" / "package.json"))
      << "the openai package is missing - run scripts/setup";
  // The token goes on a command line: it must hold no character a shell would read.
  ASSERT_TRUE(std::regex_match(owner_token_, std::regex(R"([A-Za-z0-9._-]+)")));
  const fs::path script = fs::path(SIVO_SOURCE_DIR) / "tests" / "e2e" / "openai_client_check.mjs";
  std::string out =
      command_output("node " + shell_quoted(script.string()) + " " +
                     shell_quoted("http://127.0.0.1:" + std::to_string(port_) + "/v1") + " " +
                     shell_quoted(owner_token_) + " " + shell_quoted(model_name_) + " capital 2>&1");
  while (!out.empty() && out.back() == '\n') out.pop_back();
  const json seen =
      json::parse(out.substr(out.rfind('\n') == std::string::npos ? 0 : out.rfind('\n') + 1), nullptr, false);
  ASSERT_TRUE(seen.is_object() && seen["capital"].contains("content")) << out << "\n" << node_->output();
  const json& capital = seen["capital"];
  EXPECT_EQ(capital["object"], "chat.completion");
  EXPECT_TRUE(says_paris(capital["content"].get<std::string>())) << capital.dump();
  EXPECT_EQ(capital["finish_reason"], "stop") << capital.dump();
  // Real counts: the question in the model's chat template is a few dozen tokens, the answer a
  // sentence, and the total their sum.
  const json& usage = capital["usage"];
  const int64_t prompt = usage["prompt_tokens"].get<int64_t>();
  const int64_t written = usage["completion_tokens"].get<int64_t>();
  EXPECT_GE(prompt, 10) << usage.dump();
  EXPECT_GT(written, 1) << usage.dump();
  EXPECT_LT(written, 48) << usage.dump();
  EXPECT_EQ(usage["total_tokens"].get<int64_t>(), prompt + written) << usage.dump();
}

}  // namespace
}  // namespace sivo::e2e
