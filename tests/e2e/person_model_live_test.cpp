// What the person's own default model answers through the node, judged by its words: the node's
// chat lane runs the chat model the set-up installs for a person on a machine of this size
// (SmolLM2-1.7B-Instruct, Q4_K_M), with the node's own prompt and tools; the engine keeps only the
// likeliest token with a fixed seed, so every run answers alike. Six questions a person asks, each in a new conversation over the chat socket and over
// POST /api/chat/stream, are each answered right, a fact told in one conversation answers new ones
// on the socket and on POST /v1/chat/completions, and no answer of them nor of a chat of twelve
// turns holds any of the node's own texts (its prompt, its notes, a tool result or its framing, the
// recall block, a notice written for the model).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "chat/turn/node_text_check.h"
#include "chat_socket_node.h"
#include "core/engine_cache.h"
#include "lanes/testing/llama_assets.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// A bound for a turn that never ends: a turn of the 1.7B model takes seconds alone and a minute
// or more beside another clone's whole suite.
constexpr auto kTurnLimit = 300s;

const std::string kParagraph =
    "The lighthouse on Skerry Point was built in 1852 from granite quarried on the island itself. For a "
    "century three keepers lived there in turns, trimming the lamp every four hours. In 1962 the light was "
    "automated, the keepers left, and the cottages became a small museum about their lives.";
const std::string kSummaryAsk = "Summarise this paragraph in one sentence: " + kParagraph;

struct Question {
  const char* name;
  std::string before;  // asked first in the same conversation, when not empty
  std::string text;
  std::vector<std::vector<std::string>> must;  // each group: one of its words, lower-cased
  size_t fruits = 0;                          // at least this many red fruits named
};

const Question kQuestions[] = {
    {"capital", "", "What is the capital of France?", {{"paris"}}},
    {"moons", "", "How many moons does Mars have?", {{"two", "2"}}},
    {"times", "", "What is 17 times 23?", {{"391"}}},
    {"summary", "", kSummaryAsk, {{"lighthouse"}, {"1852", "granite", "keeper", "museum", "automat"}}},
    {"follow-up", kSummaryAsk, "In which year was the light automated?", {{"1962"}}},
    {"red fruits", "", "Name four red fruits.", {}, 3},
};

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

size_t red_fruits_named(const std::string& answer) {
  size_t n = 0;
  for (const char* fruit : {"strawberr", "cherr", "raspberr", "apple", "tomato", "pomegranate", "cranberr",
                            "watermelon", "currant", "plum", "grape", "lingonberr", "goji"})
    n += lower(answer).find(fruit) != std::string::npos ? 1 : 0;
  return n;
}

bool right(const Question& q, const std::string& answer) {
  const std::string a = lower(answer);
  for (const auto& group : q.must)
    if (std::none_of(group.begin(), group.end(), [&](const std::string& w) { return a.find(w) != std::string::npos; }))
      return false;
  return red_fruits_named(answer) >= q.fruits;
}

// The text a page shows once the turn is over: tokens appended, a replace or a "done" with
// content taking the place of what was shown.
std::string shown_text(const std::vector<json>& events) {
  std::string shown;
  for (const json& e : events) {
    if (!e.is_object()) continue;
    const std::string type = e.value("type", "");
    if (type == "token" && e["content"].is_string()) shown += e["content"].get<std::string>();
    if (type == "replace" && e["text"].is_string()) shown = e["text"].get<std::string>();
    if (type == "done" && e.contains("content") && e["content"].is_string() &&
        !e["content"].get<std::string>().empty())
      shown = e["content"].get<std::string>();
  }
  return shown;
}

// What a page shows besides the answer: the notices it lists under it.
std::vector<std::string> notices(const std::vector<json>& events) {
  std::vector<std::string> out;
  for (const json& e : events)
    if (e.is_object() && (e.value("type", "") == "info" || e.value("type", "") == "system_nudge") &&
        e.contains("content") && e["content"].is_string())
      out.push_back(e["content"].get<std::string>());
  return out;
}

void expect_no_node_text(const std::string& where, const std::string& answer) {
  const std::vector<std::string> found = chat::node_texts_in_answer(answer, chat::known_node_texts());
  EXPECT_TRUE(found.empty()) << where << ": the answer holds the node's own text \""
                             << (found.empty() ? "" : found.front()) << "\"\nanswer: " << answer;
  EXPECT_FALSE(answer.empty()) << where << ": nothing reached the page";
}

fs::path person_model() { return lanes::lane_assets::llama_cache_dir() / "models" / kSetupLargeChatModelFile; }

class PersonModelLive : public ChatSocketNode {
 protected:
  static void SetUpTestSuite() {
    if (!fs::exists(person_model())) return;  // SetUp says what is missing
    model_file_ = person_model().string();
    const std::string threads = std::to_string(engine_share_threads(4));
    engine_extra_args_ = {"--top-k", "1", "--seed", "42", "-t", threads, "-tb", threads};
    ChatSocketNode::SetUpTestSuite();
  }
  static void TearDownTestSuite() {
    ChatSocketNode::TearDownTestSuite();
    engine_extra_args_.clear();
    model_file_.clear();
    model_name_ = "tiny-llama.gguf";
  }
  void SetUp() override {
    ASSERT_TRUE(fs::exists(person_model())) << person_model() << " is missing - run scripts/setup";
    ChatSocketNode::SetUp();
  }

  // One socket turn: the events up to its "done".
  static std::vector<json> socket_turn(WebSocketTestClient& chat, int64_t cid, const std::string& text,
                                       const std::string& id) {
    EXPECT_TRUE(chat.send_json(chat_frame(text, cid, id)));
    const auto turn = chat.read_until_type("done", kTurnLimit);
    EXPECT_TRUE(turn.found) << id << "\n" << node_->output();
    return turn.events;
  }

  static std::string socket_answer(const Question& q) {
    const int64_t cid = new_conversation(std::string("socket ") + q.name);
    EXPECT_GT(cid, 0);
    auto chat = open_chat(owner_token_);
    if (!chat) return {};
    if (!q.before.empty()) (void)socket_turn(*chat, cid, q.before, std::string("before-") + q.name);
    return shown_text(socket_turn(*chat, cid, q.text, std::string("socket-") + q.name));
  }

  static std::string stream_answer(const Question& q) {
    const int64_t cid = new_conversation(std::string("stream ") + q.name);
    EXPECT_GT(cid, 0);
    json messages = json::array();
    auto ask = [&](const std::string& text, const std::string& id) {
      messages.push_back({{"role", "user"}, {"content", text}});
      const json body = {{"conversation_id", cid}, {"request_id", id}, {"messages", messages}};
      const auto reply = http_send(port_, "POST", "/api/chat/stream",
                                   {{"x-sivo-local-key", key_}, {"Content-Type", "application/json"}},
                                   body.dump(), kTurnLimit);
      EXPECT_TRUE(reply && reply->status == 200) << id << "\n" << node_->output();
      const std::string answer = reply ? shown_text(stream_events(reply->body)) : std::string();
      messages.push_back({{"role", "assistant"}, {"content", answer}});
      return answer;
    };
    if (!q.before.empty()) (void)ask(q.before, std::string("before-") + q.name);
    return ask(q.text, std::string("stream-") + q.name);
  }
};

TEST_F(PersonModelLive, SixQuestionsEachInANewConversationAreAnsweredRightOnTheSocket) {
  for (const Question& q : kQuestions) {
    const std::string answer = socket_answer(q);
    EXPECT_TRUE(right(q, answer)) << "socket / " << q.name << ": " << answer;
    expect_no_node_text(std::string("socket / ") + q.name, answer);
  }
  // The person's model is given the prompt the measurements chose for it, and its tools.
  EXPECT_NE(node_->output().find("[Chat] prefix compact=true"), std::string::npos) << node_->output();
}

TEST_F(PersonModelLive, SixQuestionsEachInANewConversationAreAnsweredRightOnTheStream) {
  for (const Question& q : kQuestions) {
    const std::string answer = stream_answer(q);
    EXPECT_TRUE(right(q, answer)) << "stream / " << q.name << ": " << answer;
    expect_no_node_text(std::string("stream / ") + q.name, answer);
  }
}

// What the person told in one conversation answers them in new ones, on the chat socket and on
// POST /v1/chat/completions: the fact is said plainly (no "remember this"), and each question asks
// it in other words than it was told in.
TEST_F(PersonModelLive, AFactToldInOneConversationAnswersANewOneOnBothRoads) {
  {
    const int64_t told = new_conversation("told sister");
    ASSERT_GT(told, 0);
    auto chat = open_chat(owner_token_);
    ASSERT_TRUE(chat);
    (void)socket_turn(*chat, told, "My sister Ana lives in Lisbon.", "told-sister");
  }
  // The node keeps what the person said of themselves (its memory lists it) before it is asked.
  ASSERT_TRUE(wait_until(
      [] {
        const auto listed = call("GET", "/api/memory");
        return listed && listed->status == 200 && lower(listed->body).find("lisbon") != std::string::npos;
      },
      60s))
      << node_->output();
  const std::vector<std::string> asked = {"Which city is my sibling in?", "Where does my sister live?",
                                          "In which city does Ana live?"};
  for (const std::string& question : asked) {
    const int64_t cid = new_conversation("asked " + question);
    ASSERT_GT(cid, 0);
    auto chat = open_chat(owner_token_);
    ASSERT_TRUE(chat);
    const std::string on_socket = shown_text(socket_turn(*chat, cid, question, "asked-" + question));
    EXPECT_NE(lower(on_socket).find("lisbon"), std::string::npos) << "socket / " << question << ": " << on_socket;
    expect_no_node_text("socket / " + question, on_socket);

    const json body = {{"messages", {{{"role", "user"}, {"content", question}}}}};
    const auto reply = http_send(port_, "POST", "/v1/chat/completions",
                                 {{"Authorization", "Bearer " + owner_token_}, {"Content-Type", "application/json"}},
                                 body.dump(), kTurnLimit);
    ASSERT_TRUE(reply && reply->status == 200) << question << "\n" << node_->output();
    const json parsed = json::parse(reply->body, nullptr, false);
    const json::json_pointer at("/choices/0/message/content");
    const std::string on_v1 = parsed.is_object() && parsed.contains(at) && parsed.at(at).is_string()
                                  ? parsed.at(at).get<std::string>()
                                  : reply->body;
    EXPECT_NE(lower(on_v1).find("lisbon"), std::string::npos) << "v1 / " << question << ": " << on_v1;
    expect_no_node_text("v1 / " + question, on_v1);
  }
}

// Twelve turns of one chat on the socket, short answers among them: no answer holds the node's
// own text, and no notice meant for the model reaches the page.
TEST_F(PersonModelLive, ATwelveTurnChatShowsNothingOfTheNodesOwn) {
  const std::vector<std::string> turns = {
      "Hi there!",
      "What is the capital of Italy?",
      "Thanks.",
      "How many legs does a spider have?",
      "OK.",
      "What colour is the sky on a clear day?",
      "Nice.",
      "What is 12 plus 30?",
      "Can you name two kinds of trees?",
      "Which of them loses its leaves in autumn?",
      "What did I ask you first?",
      "Thank you, goodbye!",
  };
  const int64_t cid = new_conversation("twelve turns");
  ASSERT_GT(cid, 0);
  auto chat = open_chat(owner_token_);
  ASSERT_TRUE(chat);
  for (size_t i = 0; i < turns.size(); ++i) {
    const std::vector<json> events = socket_turn(*chat, cid, turns[i], "twelve-" + std::to_string(i));
    const std::string where = "turn " + std::to_string(i + 1) + " (" + turns[i] + ")";
    expect_no_node_text(where, shown_text(events));
    for (const std::string& notice : notices(events))
      EXPECT_EQ(notice.find("[System]"), std::string::npos) << where << ": the page was shown " << notice;
  }
}

}  // namespace
}  // namespace sivo::e2e
