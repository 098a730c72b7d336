// Recall by meaning through the built binary on the set-up's real models: SmolLM2-135M-Instruct on
// the chat lane (greedy) and the sentence-embedding model the node finds installed by itself
// (nothing switches embeddings on). A fact told in one conversation answers a question put in other
// words ("sibling" for "sister") in a new one, over the chat socket, whose one-slot lane never runs
// the pre-think read, and over POST /api/chat/stream; the ranked search keeps the model's order.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "chat_socket_node.h"
#include "lanes/testing/llama_assets.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr auto kRecallTurnLimit = 45s;
const std::string kSisterFact = "my sister Ana lives in Lisbon";
const std::string kSiblingQuestion = "Which city is my sibling in?";

class RecallByMeaningLive : public ChatSocketNode {
 protected:
  static void SetUpTestSuite() {
    model_file_ = lanes::lane_assets::chat_model_for_tests().string();
    // Only the likeliest token: every answer is the same from run to run.
    engine_extra_args_ = {"--top-k", "1", "--seed", "42"};
    ChatSocketNode::SetUpTestSuite();
  }
  static void TearDownTestSuite() {
    ChatSocketNode::TearDownTestSuite();
    engine_extra_args_.clear();
    model_file_.clear();
    model_name_ = "tiny-llama.gguf";
  }

  // What the node writes for itself around a turn's recall; none of it may show in an answer.
  static void expect_no_recall_text(const std::string& answer) {
    for (const char* own : {"Private background recall", "Relevant memory", "[facts]", "(learned ", "Remembered:"})
      EXPECT_EQ(answer.find(own), std::string::npos) << "the answer repeats the recall block: " << answer;
  }

  // The answer of one chat stream turn as the page shows it: its tokens, or the last replace.
  static std::string stream_turn(int64_t cid, const std::string& text, const std::string& request_id,
                                 std::string* body_seen = nullptr) {
    const json body = {{"conversation_id", cid},
                       {"request_id", request_id},
                       {"messages", {{{"role", "user"}, {"content", text}}}}};
    const auto reply = http_send(port_, "POST", "/api/chat/stream",
                                 {{"x-sivo-local-key", key_},
                                  {"Content-Type", "application/json"}},
                                 body.dump(), kRecallTurnLimit);
    EXPECT_TRUE(reply && reply->status == 200) << (reply ? reply->body : std::string("no answer"));
    if (!reply) return {};
    if (body_seen) *body_seen = reply->body;
    std::string answer;
    std::istringstream lines(reply->body);
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with("data: ") || line == "data: [DONE]") continue;
      const json event = json::parse(line.substr(6), nullptr, false);
      if (event.is_object() && event.value("type", "") == "token" && event["content"].is_string())
        answer += event["content"];
      // The page shows a replace in place of what streamed before it.
      if (event.is_object() && event.value("type", "") == "replace" && event["text"].is_string())
        answer = event["text"];
    }
    return answer;
  }

  // The told fact is the owner's memory, and its vector came from the installed model without any
  // setting.
  static void expect_fact_stored_with_its_vector() {
    const auto listed = call("GET", "/api/memory", "", owner_token_);
    ASSERT_TRUE(listed && listed->status == 200);
    EXPECT_NE(listed->body.find(kSisterFact), std::string::npos) << listed->body << "\n" << node_->output();
    const auto stats = call("GET", "/api/memory/stats", "", owner_token_);
    ASSERT_TRUE(stats && stats->status == 200);
    const json embeddings = json::parse(stats->body, nullptr, false)["embeddings"];
    EXPECT_EQ(embeddings["enabled"], true) << embeddings.dump();
    EXPECT_EQ(embeddings["model_id"], "npu-minilm-qnn:all-minilm-l6-v2-f16.gguf:seq48:cpu") << embeddings.dump();
    EXPECT_EQ(embeddings["pending_backfill"], 0) << embeddings.dump();
  }

  // A recall after the first `before` lines let the person's own entries show and showed some.
  static void expect_personal_recall_since(size_t before) {
    const std::vector<std::string> lines = recall_lines();
    ASSERT_GT(lines.size(), before) << node_->output();
    EXPECT_TRUE(lines.back().starts_with("[Recall] personal=true")) << lines.back();
    EXPECT_EQ(lines.back().find("memories=0"), std::string::npos) << lines.back();
  }

  // The node's "[Recall] personal=..." lines so far.
  static std::vector<std::string> recall_lines() {
    std::vector<std::string> lines;
    const std::string out = node_->output();
    for (size_t at = out.find("[Recall] personal="); at != std::string::npos;
         at = out.find("[Recall] personal=", at + 1))
      lines.push_back(out.substr(at, out.find('\n', at) - at));
    return lines;
  }
};

TEST_F(RecallByMeaningLive, OnTheSocketAFactToldInOneConversationAnswersOtherWordsInANewOne) {
  ASSERT_TRUE(fs::exists(lanes::lane_assets::sentence_embed_model_for_tests()))
      << "the sentence-embedding model is missing - run scripts/setup";
  auto chat = open_chat(owner_token_);
  ASSERT_TRUE(chat);

  // Told, asked to be kept: the node stores it as it stores any such request.
  const int64_t told = new_conversation("told on the socket");
  ASSERT_TRUE(chat->send_json(chat_frame("Remember that " + kSisterFact + ".", told, "recall-tell-1")));
  ASSERT_TRUE(chat->read_until_type("done", kRecallTurnLimit).found) << node_->output();
  expect_fact_stored_with_its_vector();

  // Asked in other words in a new conversation: no read ran (the lane has one slot), and the
  // person's own fact was recalled all the same.
  const size_t recalls_before = recall_lines().size();
  const int64_t asked = new_conversation("asked on the socket");
  ASSERT_TRUE(chat->send_json(chat_frame(kSiblingQuestion, asked, "recall-ask-1")));
  const auto turn = chat->read_until_type("done", kRecallTurnLimit);
  ASSERT_TRUE(turn.found) << node_->output();
  const json rows = messages_of(asked, 2);
  ASSERT_EQ(rows.size(), 2u) << rows.dump();
  const std::string answer = rows[1]["content"];
  EXPECT_NE(answer.find("Lisbon"), std::string::npos)
      << "saved: " << answer << "\nstreamed: " << joined_tokens(turn.events) << "\n" << node_->output();
  expect_no_recall_text(answer);
  expect_personal_recall_since(recalls_before);
}

TEST_F(RecallByMeaningLive, OnTheChatStreamAFactToldInOneConversationAnswersOtherWordsInANewOne) {
  ASSERT_TRUE(fs::exists(lanes::lane_assets::sentence_embed_model_for_tests()))
      << "the sentence-embedding model is missing - run scripts/setup";
  (void)stream_turn(new_conversation("told on the stream"), "Remember that " + kSisterFact + ".", "recall-tell-2");
  expect_fact_stored_with_its_vector();

  const size_t recalls_before = recall_lines().size();
  std::string body;
  const std::string answer = stream_turn(new_conversation("asked on the stream"), kSiblingQuestion, "recall-ask-2", &body);
  EXPECT_NE(answer.find("Lisbon"), std::string::npos) << body << "\n" << node_->output();
  expect_no_recall_text(answer);
  expect_personal_recall_since(recalls_before);
}

// The ranked search on the real sentence model: the entry nearest in meaning comes first although
// another entry is as fresh and the words of the question say little ("play" alone is shared).
TEST_F(RecallByMeaningLive, TheRankedSearchKeepsTheModelsOrder) {
  ASSERT_TRUE(fs::exists(lanes::lane_assets::sentence_embed_model_for_tests()))
      << "the sentence-embedding model is missing - run scripts/setup";
  for (const char* value : {"I play the guitar on weekends", "I drive a blue Toyota"}) {
    const auto saved = call("POST", "/api/memory", json{{"value", value}}.dump(), guest_token_);
    ASSERT_TRUE(saved && saved->status == 200) << (saved ? saved->body : node_->output());
  }
  const auto found = call("GET", "/api/memory/search?q=what%20instrument%20do%20I%20play", "", guest_token_);
  ASSERT_TRUE(found && found->status == 200);
  const json hits = json::parse(found->body, nullptr, false);
  ASSERT_TRUE(hits.is_array() && hits.size() >= 2) << found->body;
  EXPECT_EQ(hits[0]["value"], "I play the guitar on weekends") << hits.dump(1);
  EXPECT_GT(hits[0]["embedding_cosine"].get<double>(), hits[1]["embedding_cosine"].get<double>()) << hits.dump(1);
}

}  // namespace
}  // namespace sivo::e2e
