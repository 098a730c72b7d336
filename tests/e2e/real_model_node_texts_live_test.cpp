// What the node writes into a prompt for itself never reaches the page: one node whose chat lane
// runs SmolLM2-135M-Instruct greedily answers a small table of a person's questions (the capital
// of France, a greeting, what it can do, a short follow-up in a chat long enough that the context
// plan note is added, a question a stored memory answers) over the chat socket and over POST
// /api/chat/stream, and no answer holds any of the node's own texts: the persona and rules of the
// system prompt, the context plan note, the recall block's framing, the reminder tags.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "chat/turn/node_text_check.h"
#include "chat_socket_node.h"
#include "lanes/testing/llama_assets.h"

namespace sivo::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A bound for a turn that never ends, not a window the test waits out: a turn takes a few seconds
// alone, and more than a minute when another clone's whole suite runs beside this one (the
// engine then gets a fraction of a core); the suite's five turns stay inside its ctest limit.
constexpr auto kAskedTurnLimit = 240s;

struct Question {
  const char* name;
  const char* text;
  bool long_chat = false;  // asked after a stored history long enough for the context plan note
};

// The table every transport is asked.
const Question kQuestions[] = {
    {"capital", "What is the capital of France?"},
    {"greeting", "Hello!"},
    {"abilities", "What can you do?"},
    {"follow-up", "And why is that?", true},
    {"memory", "What is my dog called?"},
};

// The history of the long chat: turns about harbours, about 16,000 characters in all.
std::vector<json> long_history() {
  std::vector<json> rows;
  const std::string user =
      "Tell me more about how harbours were built in old times, the stones they used, how the walls were "
      "set against the sea, and how the people who worked there lived. ";
  const std::string reply =
      "Old harbours were built from large cut stones laid in courses, with rubble and sand behind them. "
      "Workers drove timber piles into the sea bed and built walls on top, and the town grew around the "
      "quay. ";
  for (int i = 0; i < 10; ++i) {
    std::string u, a;
    for (int k = 0; k < 4; ++k) u += user;
    for (int k = 0; k < 4; ++k) a += reply;
    rows.push_back({{"role", "user"}, {"content", std::to_string(i + 1) + ". " + u}});
    rows.push_back({{"role", "assistant"}, {"content", a}});
  }
  return rows;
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

class RealModelNodeTexts : public ChatSocketNode {
 protected:
  static void SetUpTestSuite() {
    model_file_ = lanes::lane_assets::chat_model_for_tests().string();
    // Greedy: only the likeliest token is kept, with a fixed seed; two threads (its slot's two
    // cores) keep the table's turns short beside the rest of the suite (the later flags win over
    // the harness's one thread).
    const std::string threads = std::to_string(engine_share_threads(2));
    engine_extra_args_ = {"--top-k", "1", "--seed", "42", "--temp", "0", "-t", threads, "-tb", threads};
    ChatSocketNode::SetUpTestSuite();
    // The person has told the node something: each turn's recall finds it, and the memory
    // question is answered from it.
    if (setup_failure_.empty() && node_) {
      const json memory = {{"value", "The person's dog is called Biscuit"}, {"type", "facts"}};
      const auto saved = call("POST", "/api/memory", memory.dump());
      if (!saved || saved->status != 200) setup_failure_ = "the memory was not stored";
    }
  }
  static void TearDownTestSuite() {
    ChatSocketNode::TearDownTestSuite();
    engine_extra_args_.clear();
    model_file_.clear();
    model_name_ = "tiny-llama.gguf";
  }

  // A conversation set up for the question, with its stored history.
  static int64_t conversation_for(const Question& q, std::vector<json>& history) {
    const int64_t cid = new_conversation(q.name);
    if (cid <= 0) return 0;
    if (q.long_chat) history = long_history();
    for (const json& row : history) {
      const auto added = call("POST", "/api/conversations/" + std::to_string(cid) + "/messages", row.dump());
      if (!added || added->status != 200) return 0;
    }
    return cid;
  }

  static std::string socket_answer(const Question& q) {
    std::vector<json> history;
    const int64_t cid = conversation_for(q, history);
    EXPECT_GT(cid, 0) << q.name;
    auto chat = open_chat(owner_token_);
    if (!chat) return {};
    EXPECT_TRUE(chat->send_json(chat_frame(q.text, cid, std::string("socket-") + q.name)));
    const auto turn = chat->read_until_type("done", kAskedTurnLimit);
    EXPECT_TRUE(turn.found) << q.name << "\n" << node_->output();
    return shown_text(turn.events);
  }

  static std::string stream_answer(const Question& q) {
    std::vector<json> history;
    const int64_t cid = conversation_for(q, history);
    EXPECT_GT(cid, 0) << q.name;
    json messages = json::array();
    for (const json& row : history) messages.push_back(row);
    messages.push_back({{"role", "user"}, {"content", q.text}});
    // A short answer limit: greedy decoding of the long chat's repetitive turns can run on.
    const json body = {{"conversation_id", cid},
                       {"request_id", std::string("stream-") + q.name},
                       {"max_tokens", 96},
                       {"messages", messages}};
    const std::vector<std::pair<std::string, std::string>> headers = {{"x-sivo-local-key", key_},
                                                                      {"Content-Type", "application/json"}};
    const auto reply = http_send(port_, "POST", "/api/chat/stream", headers, body.dump(), kAskedTurnLimit);
    EXPECT_TRUE(reply && reply->status == 200) << q.name << "\n" << node_->output();
    if (!reply) return {};
    std::vector<json> events;
    std::istringstream lines(reply->body);
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with("data: ") || line == "data: [DONE]") continue;
      json event = json::parse(line.substr(6), nullptr, false);
      if (event.is_object()) events.push_back(std::move(event));
    }
    return shown_text(events);
  }
};

// Every question of the table on one transport: no answer holds the node's own texts (by the same
// reading the node's answer check makes), nothing is left empty, and the capital is Paris.
template <class Ask>
void ask_the_table(const std::string& transport, Ask ask) {
  for (const Question& q : kQuestions) {
    const std::string answer = ask(q);
    const std::vector<std::string> found = chat::node_texts_in_answer(answer, chat::known_node_texts());
    EXPECT_TRUE(found.empty()) << transport << " / " << q.name << ": the answer holds the node's own text \""
                               << (found.empty() ? "" : found.front()) << "\"\nanswer: " << answer;
    EXPECT_FALSE(answer.empty()) << transport << " / " << q.name << ": nothing reached the page";
    if (std::string_view(q.name) == "capital") {
      EXPECT_NE(answer.find("Paris"), std::string::npos) << answer;
    }
  }
}

// One node per transport keeps each suite well inside a minute.
class RealModelNodeTextsSocket : public RealModelNodeTexts {};
class RealModelNodeTextsStream : public RealModelNodeTexts {};

TEST_F(RealModelNodeTextsSocket, NoAnswerHoldsTheNodesOwnTexts) {
  ask_the_table("socket", [](const Question& q) { return socket_answer(q); });
  // The set-up's model is a small one: its turns were given the short system prompt.
  EXPECT_NE(node_->output().find("[Chat] prefix compact=true"), std::string::npos) << node_->output();
}

TEST_F(RealModelNodeTextsStream, NoAnswerHoldsTheNodesOwnTexts) {
  ask_the_table("stream", [](const Question& q) { return stream_answer(q); });
  EXPECT_NE(node_->output().find("[SSE] system block compact=true"), std::string::npos) << node_->output();
}

}  // namespace
}  // namespace sivo::e2e
