// The chat socket against a node running the real engine with the tiny model, through a real
// WebSocket client: a message streams tokens, its usage and one "done", and both rows are saved;
// a repeated client message id gets only a duplicate "done"; the 10 MiB frame limit; a stop frame
// ends a running turn; a second view of the conversation sees the mirrored events while another
// account sees nothing; a lane that answers nothing gives the plain failure event and no reply
// row; who may open the socket at all; and a routed turn's one triage status beside a slash command
// that the node answers itself.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "chat_socket_node.h"
#include "core/testing/stub_http_server.h"
#include "lanes/testing/lane_test_ports.h"
#include "providers/testing/provider_key_check.h"

namespace sivo::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using http::testing::connect_websocket;
using nlohmann::json;
using Steady = std::chrono::steady_clock;

constexpr auto kTurnLimit = 180s;  // a whole turn of the tiny model, on a busy machine
constexpr size_t kFrameLimit = 10'485'760;

std::string dump(const std::vector<json>& events) {
  std::string out;
  for (const auto& e : events) {
    std::string line = e.dump();
    if (line.size() > 300) line = line.substr(0, 300) + "...";
    out += line + "\n";
  }
  return out;
}

size_t index_of_last(const std::vector<json>& events, const std::string& type) {
  for (size_t i = events.size(); i-- > 0;)
    if (events[i].value("type", "") == type) return i;
  return events.size();
}

// A control frame that the session answers at once, padded to exactly `size` bytes.
std::string padded_voice_end(size_t size) {
  const std::string head = R"({"type":"voice_end","pad":")";
  const std::string tail = R"("})";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

// Sends `frame` and waits for the session's answer to a later voice_end: frames are handled in
// order, so once the answer is back the first frame was handled too.
void send_and_settle(WebSocketTestClient& chat, const json& frame) {
  ASSERT_TRUE(chat.send_json(frame));
  ASSERT_TRUE(chat.send_json({{"type", "voice_end"}}));
  const auto settled = chat.read_until_type("voice_ended", 30s);
  ASSERT_TRUE(settled.found) << dump(settled.events);
}

// Most cases read their turns to the end and need an answer, not a long one: the engine holds
// its replies short, so a turn takes about a second instead of the tiny model running to the reply
// allowance.
class ChatSocketLive : public ChatSocketNode {
 protected:
  static void SetUpTestSuite() {
    engine_extra_args_ = short_replies();
    ChatSocketNode::SetUpTestSuite();
  }
  static void TearDownTestSuite() {
    ChatSocketNode::TearDownTestSuite();
    engine_extra_args_.clear();
  }
};

// The cases that act while an answer still streams: the tiny model's answers at their full length.
using ChatSocketLongAnswersLive = ChatSocketNode;

TEST_F(ChatSocketLive, AMessageStreamsTokensUsageAndOneDoneAndARepeatedIdGetsOnlyADuplicateDone) {
  const int64_t cid = new_conversation("one message");
  ASSERT_GT(cid, 0);
  auto chat = open_chat(owner_token_);
  ASSERT_TRUE(chat);
  const auto asked = Steady::now();
  ASSERT_TRUE(chat->send_json(chat_frame("Say hello.", cid, "single-1")));
  const auto turn = chat->read_until_type("done", kTurnLimit);
  ASSERT_TRUE(turn.found) << dump(turn.events) << node_->output();
  const auto took = Steady::now() - asked;
  const auto& events = turn.events;
  EXPECT_GT(count_of(events, "token"), 0u) << dump(events);
  EXPECT_EQ(count_of(events, "error"), 0u) << dump(events);
  ASSERT_EQ(count_of(events, "usage"), 1u) << dump(events);
  EXPECT_GT(index_of_last(events, "usage"), index_of_last(events, "token")) << dump(events);
  const json& done = events.back();
  EXPECT_EQ(done["content"], "") << done.dump();
  EXPECT_EQ(done["source"], "local-stream:" + std::to_string(lane_)) << done.dump();
  EXPECT_FALSE(done.contains("duplicate")) << done.dump();
  // Exactly one "done": nothing more comes for this turn.
  EXPECT_EQ(chat->read_text(1s), std::nullopt);

  const json rows = messages_of(cid, 2);
  ASSERT_EQ(rows.size(), 2u) << rows.dump();
  EXPECT_EQ(rows[0]["role"], "user");
  EXPECT_EQ(rows[0]["content"], "Say hello.");
  EXPECT_EQ(rows[1]["role"], "assistant");
  const std::string saved = rows[1]["content"];
  ASSERT_FALSE(saved.empty());
  // Saved as the client was shown it: the streamed text, or the last replacement of it.
  const size_t replaced = index_of_last(events, "replace");
  const std::string shown =
      replaced < events.size() ? events[replaced]["text"].get<std::string>() : joined_tokens(events);
  EXPECT_NE(shown.find(saved.substr(0, 16)), std::string::npos) << "shown: " << shown << "\nsaved: " << saved;
  // The stored reply is read once more in the background for the specifics it committed to: a read
  // of the model, so on this machine it may take about as long as the turn did.
  EXPECT_TRUE(node_->wait_for_line(
      "[Decisions] conv " + std::to_string(cid) + ": reply ",
      std::chrono::duration_cast<std::chrono::milliseconds>(std::max<Steady::duration>(2 * took, 10s))))
      << node_->output();

  // The same frame again: only a "done" that names the earlier admission; nothing runs or is saved.
  ASSERT_TRUE(chat->send_json(chat_frame("Say hello.", cid, "single-1")));
  const auto again = chat->read_until_type("done", 60s);
  ASSERT_TRUE(again.found) << dump(again.events);
  EXPECT_EQ(count_of(again.events, "token"), 0u) << dump(again.events);
  EXPECT_EQ(count_of(again.events, "usage"), 0u) << dump(again.events);
  const json& duplicate = again.events.back();
  EXPECT_EQ(duplicate["content"], "");
  EXPECT_EQ(duplicate["duplicate"], true);
  EXPECT_EQ(duplicate["dedupe"], "client_message_id");
  EXPECT_EQ(duplicate["client_message_id"], "single-1");
  EXPECT_EQ(duplicate["conversation_id"], cid);
  EXPECT_EQ(duplicate["user_message_id"], rows[0]["id"]);
  EXPECT_EQ(chat->read_text(1s), std::nullopt);
  EXPECT_EQ(messages_of(cid).size(), 2u);
}

// A socket turn's tokens prove the lane they came from: the models view's readiness is measured at
// that turn, not at the node's start-up probe.
TEST_F(ChatSocketLive, ATurnsTokensProveItsLaneInTheModelsView) {
  const int64_t cid = new_conversation("proof");
  ASSERT_GT(cid, 0);
  auto chat = open_chat(owner_token_);
  ASSERT_TRUE(chat);
  const uint64_t asked_at = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  ASSERT_TRUE(chat->send_json(chat_frame("Say hello.", cid, "proof-1")));
  const auto turn = chat->read_until_type("done", kTurnLimit);
  ASSERT_TRUE(turn.found) << dump(turn.events) << node_->output();
  ASSERT_GT(count_of(turn.events, "token"), 0u) << dump(turn.events);
  const auto active = call("GET", "/api/models/active");
  ASSERT_TRUE(active && active->status == 200) << (active ? active->body : "no answer");
  const json readiness = json::parse(active->body)["readiness"];
  EXPECT_EQ(readiness["state"], "ready") << readiness.dump();
  ASSERT_TRUE(readiness["measured_at_ms"].is_number()) << readiness.dump();
  EXPECT_GE(readiness["measured_at_ms"].get<uint64_t>(), asked_at) << readiness.dump();
}

TEST_F(ChatSocketLive, AMemoryTheTurnSavedIsOfferedToTheLibrarianOnTheChatLaneAfterTheTurn) {
  auto admission_now = [] {
    auto health = health_report(port_);
    return health && health->status == 200 ? json::parse(health->body, nullptr, false)["work_admission"]
                                           : json();
  };
  const json before = admission_now();
  ASSERT_TRUE(before.is_object());
  const int64_t cid = new_conversation("a fact to keep");
  ASSERT_GT(cid, 0);
  auto chat = open_chat(owner_token_);
  ASSERT_TRUE(chat);
  ASSERT_TRUE(chat->send_json(chat_frame("Please remember that my cat is called Tom", cid, "remember-1")));
  const auto turn = chat->read_until_type("done", kTurnLimit);
  ASSERT_TRUE(turn.found) << dump(turn.events) << node_->output();
  // The filing pass asks the real chat lane once the turn is over, through the node's admission of
  // its own background calls; the tiny model may or may not give a usable filing.
  const uint64_t admitted = before["background_admitted"].get<uint64_t>();
  json admission;
  for (int i = 0; i < 240; ++i) {
    admission = admission_now();
    if (admission.is_object() && admission["background_admitted"].get<uint64_t>() > admitted &&
        admission["background_active"] == 0)
      break;
    std::this_thread::sleep_for(250ms);
  }
  ASSERT_TRUE(admission.is_object());
  EXPECT_EQ(admission["background_admitted"].get<uint64_t>(), admitted + 1) << admission << node_->output();
  EXPECT_EQ(admission["background_deferred"], before["background_deferred"]) << admission;
  // The pass says how it ended once it has read the answer, which may come after the admission
  // has let its call go: it filed the memory, found nothing to parse, or found no usable entry.
  const auto filing_ended = [&] {
    const std::string out = node_->output();
    return out.find("[Sivo-Librarian] filed 1 memories into the wheel") != std::string::npos ||
           out.find("[Sivo-Librarian] no parseable entries in model output (") != std::string::npos ||
           out.find("[Sivo-Librarian] the model's ") != std::string::npos;
  };
  EXPECT_TRUE(wait_until(filing_ended, 10s)) << node_->output();
}

TEST_F(ChatSocketLive, ATurnIsRoutedWithOneTriageStatusAndASlashCommandAnswersInOneDoneWithoutStreaming) {
  const int64_t cid = new_conversation("routing");
  ASSERT_GT(cid, 0);
  auto chat = open_chat(owner_token_);
  ASSERT_TRUE(chat);
  ASSERT_TRUE(chat->send_json(chat_frame("Tell me a short fact about owls.", cid, "routed-1")));
  const auto turn = chat->read_until_type("done", kTurnLimit);
  ASSERT_TRUE(turn.found) << dump(turn.events) << node_->output();
  std::vector<json> triage;
  for (const json& e : turn.events)
    if (e.value("type", "") == "response_status" && e.contains("stage1_triage")) triage.push_back(e);
  ASSERT_EQ(triage.size(), 1u) << dump(turn.events);
  const json& t = triage[0]["stage1_triage"];
  EXPECT_EQ(t["stage"], "triage");
  EXPECT_TRUE(t["route"] == "direct" || t["route"] == "operator" || t["route"] == "media" ||
              t["route"] == "web")
      << t.dump();
  EXPECT_TRUE(t["deep_think"].is_boolean());
  EXPECT_GE(triage[0]["elapsed_ms"].get<uint64_t>(), 1u);
  EXPECT_FALSE(triage[0]["content"].get<std::string>().empty());
  EXPECT_EQ(count_of(turn.events, "done"), 1u) << dump(turn.events);
  EXPECT_TRUE(node_->output().find("[Route] decision: needs_operator=") != std::string::npos);

  ASSERT_TRUE(chat->send_json(chat_frame("/note pick up the owl book", cid, "routed-2")));
  const auto command = chat->read_until_type("done", kTurnLimit);
  ASSERT_TRUE(command.found) << dump(command.events) << node_->output();
  EXPECT_EQ(count_of(command.events, "done"), 1u) << dump(command.events);
  EXPECT_EQ(count_of(command.events, "token"), 0u) << dump(command.events);
  const json& done = command.events.back();
  EXPECT_EQ(done["source"], "chat-command") << done.dump();
  const std::string reply = done["content"].get<std::string>();
  ASSERT_FALSE(reply.empty());
  const json rows = messages_of(cid, 4);
  ASSERT_EQ(rows.size(), 4u) << rows.dump();
  EXPECT_EQ(rows[2]["content"], "/note pick up the owl book");
  EXPECT_EQ(rows[3]["role"], "assistant");
  EXPECT_EQ(rows[3]["content"], reply);
}

TEST_F(ChatSocketLive, ATurnTracesItsTimeBeforeTheModelAndAnExactOutputAnswerIsHeldBackUntilChecked) {
  const int64_t cid = new_conversation("trace and strict");
  ASSERT_GT(cid, 0);
  auto chat = open_chat(owner_token_);
  ASSERT_TRUE(chat);
  struct Case {
    const char* name;
    std::string message;
    std::string source;  // the road the answer took
  };
  const Case cases[] = {
      {"plain", "Tell me one thing about harbours.", ""},
      {"exact output", "Reply with exactly: The harbour is quiet.",
       "llama-nonstream:" + std::to_string(lane_)},
  };
  int n = 0;
  for (const Case& c : cases) {
    const size_t seen = node_->output().size();
    ASSERT_TRUE(chat->send_json(chat_frame(c.message, cid, "trace-" + std::to_string(++n))));
    const auto turn = chat->read_until_type("done", kTurnLimit);
    ASSERT_TRUE(turn.found) << c.name << "\n" << dump(turn.events) << node_->output();
    const std::string log = node_->output().substr(seen);
    EXPECT_NE(log.find("[PipelineTrace] pre_model="), std::string::npos) << c.name << "\n" << log;
    EXPECT_NE(log.find(" web_enabled=false recall="), std::string::npos) << c.name << "\n" << log;
    EXPECT_NE(log.find("[ContextActivePack] addressable="), std::string::npos) << c.name << "\n" << log;
    if (c.source.empty()) continue;
    // Never streamed: the whole checked answer goes out in pieces before the usage event, and
    // "done" adds nothing to it.
    const json& done = turn.events.back();
    EXPECT_EQ(done["source"], c.source) << done.dump();
    EXPECT_EQ(done["content"], "") << done.dump();
    ASSERT_GT(count_of(turn.events, "token"), 0u) << dump(turn.events);
    EXPECT_LT(index_of_last(turn.events, "token"), index_of_last(turn.events, "usage")) << dump(turn.events);
    const json rows = messages_of(cid, 4);
    ASSERT_EQ(rows.size(), 4u) << rows.dump();
    EXPECT_EQ(rows[3]["content"], joined_tokens(turn.events)) << dump(turn.events);
  }
}

TEST_F(ChatSocketLive, AConversationLongerThanTheWindowIsAnsweredFromItsRecentTurns) {
  // About 12,000 tokens of stored history in an 8192-token window: the oldest turns give way, the
  // short new message is answered rather than refused.
  const int64_t cid = new_conversation("long history");
  ASSERT_GT(cid, 0);
  for (int i = 0; i < 12; ++i) {
    const std::string body = std::to_string(i) + " " + std::string(4'000, static_cast<char>('a' + i));
    const json row{{"role", i % 2 == 0 ? "user" : "assistant"}, {"content", body}};
    const auto added = call("POST", "/api/conversations/" + std::to_string(cid) + "/messages", row.dump());
    ASSERT_TRUE(added && added->status == 200) << (added ? added->body : "no reply");
  }
  auto chat = open_chat(owner_token_);
  ASSERT_TRUE(chat);
  const size_t seen = node_->output().size();
  ASSERT_TRUE(chat->send_json(chat_frame("Tell me one thing about harbours.", cid, "long-1")));
  const auto turn = chat->read_until_type("done", kTurnLimit);
  ASSERT_TRUE(turn.found) << dump(turn.events) << node_->output();
  const std::string log = node_->output().substr(seen);
  EXPECT_EQ(log.find("cannot fit: refusing"), std::string::npos) << log;
  EXPECT_TRUE(log.find("[HistoryCap]") != std::string::npos ||
              log.find("[ContextFit] dropped") != std::string::npos)
      << log;
  EXPECT_GT(count_of(turn.events, "token"), 0u) << dump(turn.events);
  const json rows = messages_of(cid, 14);
  ASSERT_EQ(rows.size(), 14u) << rows.dump();  // nothing stored was lost to the cut
  EXPECT_EQ(rows[12]["content"], "Tell me one thing about harbours.");
  EXPECT_EQ(rows[13]["role"], "assistant");
}

TEST_F(ChatSocketLive, MessagesSentRightAfterADoneOrDuringATurnAreAnsweredInTurn) {
  const int64_t cid = new_conversation("in a row");
  ASSERT_GT(cid, 0);
  auto chat = open_chat(owner_token_);
  ASSERT_TRUE(chat);
  // The second message goes out the moment the first "done" is read, while the session may still
  // be saving the first turn; the third goes out while the second one streams.
  ASSERT_TRUE(chat->send_json(chat_frame("First question.", cid, "row-1")));
  const auto first = chat->read_until_type("done", kTurnLimit);
  ASSERT_TRUE(first.found) << dump(first.events);
  ASSERT_TRUE(chat->send_json(chat_frame("Second question.", cid, "row-2")));
  const auto second_started = chat->read_until_type("token", kTurnLimit);
  ASSERT_TRUE(second_started.found) << "the message sent right after a done was never answered\n"
                                    << dump(second_started.events) << node_->output();
  ASSERT_TRUE(chat->send_json(chat_frame("Third question.", cid, "row-3")));
  const auto second = chat->read_until_type("done", kTurnLimit);
  ASSERT_TRUE(second.found) << dump(second.events);
  const auto third = chat->read_until_type("done", kTurnLimit);
  ASSERT_TRUE(third.found) << "the message sent during a turn was never answered\n"
                           << dump(third.events) << node_->output();
  EXPECT_EQ(count_of(third.events, "error"), 0u) << dump(third.events);

  const json rows = messages_of(cid, 6);
  std::vector<std::string> users;
  for (const auto& row : rows)
    if (row["role"] == "user") users.push_back(row["content"]);
  EXPECT_EQ(users, (std::vector<std::string>{"First question.", "Second question.", "Third question."}))
      << rows.dump();
  EXPECT_EQ(rows.size(), 6u) << rows.dump();
}

// Ten messages sent 0.3 s apart on the socket, most of them while a turn runs: the conversation
// reads each answer right after its own question.
TEST_F(ChatSocketLive, TenMessagesSentWhileTurnsRunAreStoredEachAnswerAfterItsQuestion) {
  constexpr int kTurns = 10;
  const int64_t cid = new_conversation("ten in a row");
  ASSERT_GT(cid, 0);
  auto chat = open_chat(owner_token_);
  ASSERT_TRUE(chat);
  for (int i = 0; i < kTurns; ++i) {
    ASSERT_TRUE(
        chat->send_json(chat_frame("Question " + std::to_string(i), cid, "ten-" + std::to_string(i))));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  for (int i = 0; i < kTurns; ++i) {
    const auto done = chat->read_until_type("done", kTurnLimit);
    ASSERT_TRUE(done.found) << i << "\n" << dump(done.events) << node_->output();
  }
  const json rows = messages_of(cid, 2 * kTurns);
  ASSERT_EQ(rows.size(), static_cast<size_t>(2 * kTurns)) << rows.dump();
  std::string roles;
  for (const json& row : rows) roles += row["role"] == "user" ? "U" : "A";
  EXPECT_EQ(roles, "UAUAUAUAUAUAUAUAUAUA") << rows.dump();
  for (int i = 0; i < kTurns; ++i)
    EXPECT_EQ(rows[static_cast<size_t>(2 * i)]["content"], "Question " + std::to_string(i)) << rows.dump();
}

TEST_F(ChatSocketLive, AFrameOfExactlyTheLimitIsHandledAndOneByteMoreEndsTheSession) {
  auto chat = open_chat(owner_token_);
  ASSERT_TRUE(chat);
  ASSERT_EQ(padded_voice_end(kFrameLimit).size(), kFrameLimit);
  ASSERT_TRUE(chat->send_text(padded_voice_end(kFrameLimit)));
  const auto handled = chat->read_json(30s);
  ASSERT_TRUE(handled);
  EXPECT_EQ(*handled, json({{"type", "voice_ended"}}));

  chat->send_text(padded_voice_end(kFrameLimit + 1));
  const auto refused = chat->read_json(30s);
  ASSERT_TRUE(refused) << "no answer to the oversized frame";
  EXPECT_EQ(*refused, json({{"type", "error"}, {"content", "WebSocket message too large"}}));
  EXPECT_TRUE(chat->wait_closed(10s));
  EXPECT_EQ(chat->read_text(100ms), std::nullopt);
}

TEST_F(ChatSocketLongAnswersLive, AnOversizedFrameDuringATurnStillEndsTheSessionAtOnce) {
  const int64_t cid = new_conversation("oversized mid-turn");
  ASSERT_GT(cid, 0);
  auto chat = open_chat(owner_token_);
  ASSERT_TRUE(chat);
  ASSERT_TRUE(chat->send_json(chat_frame("Tell me a long story about a lighthouse.", cid, "big-1")));
  const auto started = chat->read_until_type("token", kTurnLimit);
  ASSERT_TRUE(started.found) << dump(started.events);
  chat->send_text(padded_voice_end(kFrameLimit + 1));
  const auto refused = chat->read_until_type("error", 30s);
  ASSERT_TRUE(refused.found) << dump(refused.events);
  EXPECT_EQ(refused.events.back(), json({{"type", "error"}, {"content", "WebSocket message too large"}}));
  EXPECT_TRUE(chat->wait_closed(10s));
}

TEST_F(ChatSocketLongAnswersLive, AStopFrameEndsTheRunningTurnSoonAndKeepsItsPartialAnswer) {
  const int64_t cid = new_conversation("stopped");
  ASSERT_GT(cid, 0);
  auto chat = open_chat(owner_token_);
  ASSERT_TRUE(chat);
  const auto asked = Steady::now();
  ASSERT_TRUE(chat->send_json(chat_frame("Tell me a very long story about the sea.", cid, "stop-1")));
  const auto started = chat->read_until_type("token", kTurnLimit);
  ASSERT_TRUE(started.found) << dump(started.events) << node_->output();
  const auto stop_sent = Steady::now();
  // "Soon" on this machine: no longer than the turn took to its first token (its routing reads and
  // the whole prompt's prefill), and never held to less than 15 s.
  const auto soon = std::max<Steady::duration>(stop_sent - asked, 15s);
  ASSERT_TRUE(chat->send_json({{"type", "op_cancel"}, {"cid", cid}}));
  const auto rest = chat->read_until_type("done", 60s);
  ASSERT_TRUE(rest.found) << dump(rest.events);
  const auto stop_took = Steady::now() - stop_sent;

  std::vector<json> events = started.events;
  events.insert(events.end(), rest.events.begin(), rest.events.end());
  const size_t tokens = count_of(events, "token");
  const json& done = events.back();
  EXPECT_EQ(done["content"], "") << done.dump();
  // The stop was consumed by the turn: no operator cancel label follows, nothing more comes.
  EXPECT_EQ(count_of(events, "op_thinking"), 0u) << dump(events);
  EXPECT_EQ(chat->read_text(1s), std::nullopt);

  // The turn's reply allowance is the window less the prompt and a share kept back; the tokens
  // streamed before the stop took effect are far fewer.
  const size_t usage_at = index_of_last(events, "usage");
  ASSERT_LT(usage_at, events.size()) << "a delivered partial answer has its usage\n" << dump(events);
  const json& usage = events[usage_at];
  const int64_t window = usage.value("context_window", 0);
  const int64_t prompt = usage.value("prompt_tokens", 0);
  const int64_t allowance = window - prompt - window * 15 / 100;
  EXPECT_LT(static_cast<int64_t>(tokens) * 4, allowance) << tokens << " tokens of about " << allowance << "\n"
                                                         << usage.dump();
  EXPECT_LT(stop_took, soon);

  const json rows = messages_of(cid, 2);
  ASSERT_EQ(rows.size(), 2u) << rows.dump();
  EXPECT_EQ(rows[1]["role"], "assistant");
  EXPECT_FALSE(rows[1]["content"].get<std::string>().empty());
}

TEST_F(ChatSocketLive, ASecondViewSeesTheMirroredTurnAndAnotherAccountSeesNothing) {
  const int64_t cid = new_conversation("two views");
  ASSERT_GT(cid, 0);
  auto writer = open_chat(owner_token_);
  auto viewer = open_chat(owner_token_);
  auto stranger = open_chat(guest_token_);
  ASSERT_TRUE(writer && viewer && stranger);
  send_and_settle(*viewer, {{"type", "view"}, {"cid", cid}});
  // Another account may not follow the owner's conversation: its view counts as no conversation.
  send_and_settle(*stranger, {{"type", "view"}, {"cid", cid}});

  ASSERT_TRUE(writer->send_json(chat_frame("Name a colour.", cid, "views-1")));
  const auto written = writer->read_until_type("done", kTurnLimit);
  ASSERT_TRUE(written.found) << dump(written.events);

  const auto seen = viewer->read_until_type("done", 30s);
  ASSERT_TRUE(seen.found) << dump(seen.events);
  ASSERT_GE(seen.events.size(), 2u);
  EXPECT_EQ(seen.events.front()["type"], "user_message_mirror") << dump(seen.events);
  EXPECT_EQ(seen.events.front()["content"], "Name a colour.");
  EXPECT_EQ(seen.events.front()["_mirror"], true);
  EXPECT_EQ(seen.events.back()["_mirror"], true) << dump(seen.events);
  EXPECT_EQ(count_of(seen.events, "done"), 1u);
  // The mirrored "done" carries the finished answer whole, as it was saved.
  const json rows = messages_of(cid, 2);
  ASSERT_EQ(rows.size(), 2u) << rows.dump();
  EXPECT_EQ(seen.events.back()["content"], rows[1]["content"]) << dump(seen.events);

  // The stranger heard nothing of it.
  EXPECT_EQ(stranger->read_text(1s), std::nullopt);

  // Nor can the stranger write into the owner's conversation: a turn naming it is not admitted
  // there (it lands in a conversation of the stranger's own, or is refused).
  ASSERT_TRUE(stranger->send_json(chat_frame("Intruding words.", cid, "views-2")));
  const auto intruded = stranger->read_until_one_of({"done", "error"}, kTurnLimit);
  ASSERT_TRUE(intruded.found) << dump(intruded.events);
  for (const auto& row : messages_of(cid)) EXPECT_NE(row["content"], "Intruding words.") << row.dump();
  EXPECT_EQ(messages_of(cid).size(), 2u);
  // And the owner's views heard nothing of the stranger's turn.
  EXPECT_EQ(viewer->read_text(500ms), std::nullopt);
  EXPECT_EQ(writer->read_text(100ms), std::nullopt);
}

TEST_F(ChatSocketLive, TheUpgradeNeedsACredentialAndTheNodesOwnOrigin) {
  const std::string own_origin = "http://127.0.0.1:" + std::to_string(port_);
  struct Case {
    const char* what;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  const std::vector<Case> cases = {
      {"no credential, even from loopback", "/api/chat/ws", {}, 401},
      {"no credential on the short path", "/chat/ws", {}, 401},
      {"a token that does not verify", "/api/chat/ws?token=not-a-token", {}, 401},
      {"the token in the query", "/api/chat/ws?token=" + owner_token_, {}, 101},
      {"the token in the query on the short path", "/chat/ws?token=" + owner_token_, {}, 101},
      {"the token as a bearer", "/api/chat/ws", {{"Authorization", "Bearer " + owner_token_}}, 101},
      {"the local key", "/api/chat/ws", {{"x-sivo-local-key", key_}}, 101},
      {"the node's own page", "/api/chat/ws?token=" + owner_token_, {{"Origin", own_origin}}, 101},
      {"a foreign page with a token",
       "/api/chat/ws?token=" + owner_token_,
       {{"Origin", "https://evil.example"}},
       403},
      {"a foreign page with the key", "/api/chat/ws", {{"x-sivo-local-key", key_}, {"Origin", "null"}}, 403},
  };
  for (const auto& c : cases) {
    http::Headers headers;
    for (const auto& [name, value] : c.headers) headers.add(name, value);
    auto opened = connect_websocket(port_, c.target, headers);
    EXPECT_EQ(opened.status, c.status) << c.what << ": " << opened.error << " " << opened.body;
    if (c.status == 401) {
      EXPECT_EQ(opened.body, "Authentication required") << c.what;
    }
    EXPECT_EQ(opened.client != nullptr, c.status == 101) << c.what;
    if (opened.client) opened.client->close();
  }
}

// A node of its own, small, whose chat lane port has nothing behind it. With a model chosen the
// turn gives the plain failure naming it; with none chosen (nor installed) it says that no chat
// model is installed and what to do, never naming the built-in fallback nobody chose.
TEST(ChatSocketDeadLane, ALaneThatAnswersNothingGivesThePlainFailureAndSavesNoReply) {
  struct Case {
    const char* what;
    std::string chosen;    // the active_model setting (an Ollama model's name); empty: none
    std::string code;
    std::string opening;   // how the error's content begins
  };
  const std::vector<Case> cases = {
      {"a chosen model", "llama3:8b", "BACKEND_UNAVAILABLE",
       "Nothing answered at llama3:8b The request never reached a model."},
      {"no model at all", "", "NO_CHAT_MODEL", "No chat model is installed Nothing on this device can answer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir work;
    const uint16_t port = lanes::test_ports::quiet_free_port();
    const uint16_t dead_lane = lanes::test_ports::quiet_free_port();
    NodeProcess node(headless_node_env(work.path() / "data", port, dead_lane), work.path());
    ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
    const std::string key = read_local_key(work.path() / "data");
    if (!c.chosen.empty()) {
      const auto set = http_send(port, "POST", "/api/settings",
                                 {{"x-sivo-local-key", key}, {"Content-Type", "application/json"}},
                                 json{{"active_model", c.chosen}}.dump(), 30s);
      ASSERT_TRUE(set && set->status == 200) << (set ? set->body : "no answer");
    }
    http::Headers headers;
    headers.add("x-sivo-local-key", key);
    auto opened = connect_websocket(port, "/api/chat/ws", headers);
    ASSERT_EQ(opened.status, 101) << opened.error << " " << opened.body;
    auto& chat = *opened.client;
    ASSERT_TRUE(chat.send_json({{"text", "Is anyone there?"}, {"client_message_id", "dead-1"}}));
    const auto failed = chat.read_until_type("error", kTurnLimit);
    ASSERT_TRUE(failed.found) << dump(failed.events) << node.output();
    const json& error = failed.events.back();
    EXPECT_EQ(error["code"], c.code) << error.dump();
    EXPECT_TRUE(error.value("content", "").starts_with(c.opening)) << error.dump();
    EXPECT_EQ(count_of(failed.events, "token"), 0u);
    EXPECT_EQ(count_of(failed.events, "usage"), 0u);
    // The failure ends the turn: no "done" and no usage follow.
    EXPECT_EQ(chat.read_text(2s), std::nullopt);

    // The user's words were admitted; no reply was saved.
    auto listed = http_request(port, "GET", "/api/conversations", {{"x-sivo-local-key", key}});
    ASSERT_TRUE(listed && listed->status == 200);
    const json conversations = json::parse(listed->body, nullptr, false);
    const json& list = conversations.is_array() ? conversations : conversations["conversations"];
    ASSERT_EQ(list.size(), 1u) << listed->body;
    auto rows = http_request(port, "GET",
                             "/api/conversations/" + std::to_string(list[0]["id"].get<int64_t>()) + "/messages",
                             {{"x-sivo-local-key", key}});
    ASSERT_TRUE(rows && rows->status == 200);
    const json saved = json::parse(rows->body);
    ASSERT_EQ(saved.size(), 1u) << saved.dump();
    EXPECT_EQ(saved[0]["role"], "user");
  }
}

// A provider model reaches the provider from the socket as from the other transports: named by the
// frame (provider/model), or, when the frame names none, as the online model of the account's main
// agent. The stand-in answers only the provider's exact key, as the real service does.
TEST_F(ChatSocketLive, AProviderModelOfTheFrameOrOfTheMainAgentIsAnsweredByThatProviderWithItsKey) {
  constexpr const char* kKey = "sk-socket-Qw12Er34Ty56Ui";
  std::atomic<int> accepted{0}, refused{0};
  sivo::testing::StubHttpServer provider(
      [&](const sivo::testing::StubRequest& r, sivo::testing::StubConnection& c) {
        if (!sivo::testing::provider_key_accepted(r, c, "openai-compat", kKey)) {
          ++refused;
          return;
        }
        ++accepted;
        c.send_head(200, "text/event-stream");
        c.send("data: " + json{{"choices", {{{"delta", {{"content", "Keyed socket answer."}}}}}}}.dump() +
               "\n\n");
        c.send("data: [DONE]\n\n");
      });
  auto saved = call("POST", "/api/providers", stand_in_provider_body(provider.port(), kKey));
  ASSERT_TRUE(saved && saved->status == 200) << (saved ? saved->body : node_->output());
  const fs::path db_file = work_->path() / "data" / "sivora.db";
  // Whatever happens below, the other tests find the agents as they were.
  const std::vector<std::string> kept =
      read_node_column(db_file, "SELECT value FROM settings WHERE user_id = 1 AND key = 'agents'");
  struct AgentsAgainAtTheEnd {
    fs::path db;
    std::optional<std::string> value;
    ~AgentsAgainAtTheEnd() { write_node_setting(db, 1, "agents", value); }
  } restore{db_file, kept.empty() ? std::nullopt : std::optional<std::string>(kept.front())};

  const int64_t cid = new_conversation("provider");
  ASSERT_GT(cid, 0);
  auto chat = open_chat(owner_token_);
  ASSERT_TRUE(chat);
  json named = chat_frame("Who answers this?", cid, "provider-1");
  named["model"] = "standin/m1";
  ASSERT_TRUE(chat->send_json(named));
  const auto first = chat->read_until_type("done", kTurnLimit);
  ASSERT_TRUE(first.found) << dump(first.events) << node_->output();
  EXPECT_EQ(joined_tokens(first.events), "Keyed socket answer.") << dump(first.events);
  EXPECT_EQ(accepted.load(), 1) << node_->output();

  ASSERT_TRUE(write_node_setting(db_file, 1, "agents", "[" + agent_record_json("sivo", "standin/m1") + "]"));
  ASSERT_TRUE(chat->send_json(chat_frame("And who answers this one?", cid, "provider-2")));
  const auto second = chat->read_until_type("done", kTurnLimit);
  ASSERT_TRUE(second.found) << dump(second.events) << node_->output();
  EXPECT_EQ(joined_tokens(second.events), "Keyed socket answer.") << dump(second.events);
  EXPECT_EQ(accepted.load(), 2) << node_->output();
  EXPECT_NE(node_->output().find("[CloudFirst] cloud priority active: standin/m1"), std::string::npos)
      << node_->output();
  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(node_->output().find(kKey), std::string::npos) << "the key never shows in the output";
}

// What a socket turn files, as a stream turn does: a request addressed to one of the account's
// agents goes to that agent without its address, and contact details stated in a message are kept
// under their own keys.
TEST_F(ChatSocketLive, AFactForAnAgentGoesToItAndContactDetailsAreKept) {
  const fs::path db_file = work_->path() / "data" / "sivora.db";
  const std::vector<std::string> kept =
      read_node_column(db_file, "SELECT value FROM settings WHERE user_id = 1 AND key = 'agents'");
  struct AgentsAgainAtTheEnd {
    fs::path db;
    std::optional<std::string> value;
    ~AgentsAgainAtTheEnd() { write_node_setting(db, 1, "agents", value); }
  } restore{db_file, kept.empty() ? std::nullopt : std::optional<std::string>(kept.front())};
  ASSERT_TRUE(write_node_setting(db_file, 1, "agents",
                                 "[" + agent_record_json("sivo") + "," + agent_record_json("coder") + "]"));

  const int64_t cid = new_conversation("filing");
  ASSERT_GT(cid, 0);
  auto chat = open_chat(owner_token_);
  ASSERT_TRUE(chat);
  ASSERT_TRUE(
      chat->send_json(chat_frame("remember this for the coder agent: run the linter first", cid, "file-1")));
  ASSERT_TRUE(chat->read_until_type("done", kTurnLimit).found) << node_->output();
  EXPECT_EQ(read_node_column(db_file,
                             "SELECT agent_id FROM memory WHERE value = 'Remembered: run the linter first'"),
            std::vector<std::string>{"coder"});

  ASSERT_TRUE(chat->send_json(chat_frame("My email is robin@example.org.", cid, "file-2")));
  ASSERT_TRUE(chat->read_until_type("done", kTurnLimit).found) << node_->output();
  EXPECT_EQ(read_node_column(db_file,
                             "SELECT agent_id || '|' || key || '|' || value FROM memory "
                             "WHERE value LIKE '%robin@example.org%'"),
            std::vector<std::string>{"global|user_email|My email is robin@example.org"});
}

// Without the node's switch a message that begins with "!" is an ordinary message: the model
// answers it and nothing runs on the machine.
TEST_F(ChatSocketLive, ABangMessageIsAnOrdinaryMessageWhileCommandsAreSwitchedOff) {
  const int64_t cid = new_conversation("bang");
  auto chat = open_chat(owner_token_);
  ASSERT_TRUE(chat);
  ASSERT_TRUE(chat->send_json(chat_frame("!ls", cid, "bang-1")));
  const auto turn = chat->read_until_type("done", kTurnLimit);
  ASSERT_TRUE(turn.found) << dump(turn.events);
  EXPECT_EQ(joined_tokens(turn.events).find("$ ls"), std::string::npos) << dump(turn.events);
  EXPECT_EQ(turn.events.back()["source"], "local-stream:" + std::to_string(lane_)) << turn.events.back().dump();
  const json audit = json::parse(call("GET", "/api/security/audit")->body, nullptr, false);
  EXPECT_EQ(audit.dump().find("chat_command"), std::string::npos) << audit.dump();
}

}  // namespace
}  // namespace sivo::e2e
