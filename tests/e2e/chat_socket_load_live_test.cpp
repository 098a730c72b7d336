// Fifty chat sessions at once against the node with the tiny model, each on a conversation of its
// own with a marker of its own in its client message ids and texts: every turn ends with exactly
// one "done", no session hears of another's conversation, every conversation holds only its own
// session's words, and the whole run stays within its time bound. The figures go out on one line
// beginning "[load]".
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "chat_socket_node.h"
#include "core/log.h"

namespace sivo::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Steady = std::chrono::steady_clock;

// How many sessions chat at once, how many turns each takes, and the bound of the whole run.
struct LoadShape {
  int sessions = 0;
  int turns_per_session = 0;
  std::chrono::seconds wall_limit{};
};

struct TurnFigures {
  int64_t first_token_ms = -1;  // -1: no token came
  int64_t done_ms = -1;         // -1: no "done" came
};

struct SessionOutcome {
  int64_t cid = 0;
  std::vector<TurnFigures> turns;
  std::vector<std::string> faults;  // what went wrong, one line each
};

std::string marker_of(int session) { return "load" + std::to_string(session) + "x"; }

std::string text_of(int session, int turn) {
  return "Hi from " + marker_of(session) + ", message " + std::to_string(turn) + ". Reply in one word.";
}

int64_t ms_since(Steady::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - start).count();
}

int64_t percentile(std::vector<int64_t> values, int p) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  const size_t at = std::min(values.size() - 1, (values.size() * static_cast<size_t>(p) + 99) / 100 - 1);
  return values[at];
}

// One session: its turns one after another, each read to its "done". The deadline is the run's.
void run_session(int session, int turns, WebSocketTestClient& chat, SessionOutcome& out,
                 Steady::time_point deadline) {
  for (int turn = 0; turn < turns; ++turn) {
    const std::string id = marker_of(session) + "-" + std::to_string(turn);
    TurnFigures figures;
    const auto sent = Steady::now();
    if (!chat.send_json(chat_frame(text_of(session, turn), out.cid, id))) {
      out.faults.push_back(id + ": the send failed");
      return;
    }
    size_t dones = 0;
    std::string seen;  // the types of this turn's events, for the report
    while (dones == 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now());
      const auto event = left.count() > 0 ? chat.read_json(left) : std::nullopt;
      if (!event) {
        out.faults.push_back(id + ": no done before the run's time bound; it saw " + seen);
        out.turns.push_back(figures);
        return;
      }
      const std::string type = event->is_object() ? event->value("type", "") : "";
      if (seen.size() < 200) seen += type + " ";
      if (event->is_object() && event->contains("_mirror"))
        out.faults.push_back(id + ": heard a mirrored event " + event->dump());
      if (type == "user_message_mirror") out.faults.push_back(id + ": heard another view " + event->dump());
      if (type == "error") out.faults.push_back(id + ": error " + event->dump());
      if (type == "token" && figures.first_token_ms < 0) figures.first_token_ms = ms_since(sent);
      if (type == "done") {
        ++dones;
        figures.done_ms = ms_since(sent);
        if (event->value("duplicate", false)) out.faults.push_back(id + ": taken for a duplicate");
      }
    }
    out.turns.push_back(figures);
  }
  // Nothing more may come once the last turn is done: no second "done", nothing of others.
  if (auto stray = chat.read_text(500ms)) out.faults.push_back("after the last turn: " + *stray);
}

class ChatSocketLoad : public ChatSocketNode {
 protected:
  static void run_load(const LoadShape& shape);
};

void ChatSocketLoad::run_load(const LoadShape& shape) {
  const int kSessions = shape.sessions;
  const int kTurnsPerSession = shape.turns_per_session;
  const auto kWallLimit = shape.wall_limit;
  std::vector<SessionOutcome> outcomes(kSessions);
  std::vector<std::unique_ptr<WebSocketTestClient>> sockets(kSessions);
  for (int s = 0; s < kSessions; ++s) {
    outcomes[s].cid = new_conversation("load " + marker_of(s));
    ASSERT_GT(outcomes[s].cid, 0) << s;
    sockets[s] = open_chat(owner_token_);
    ASSERT_TRUE(sockets[s]) << s;
  }

  const auto start = Steady::now();
  const auto deadline = start + kWallLimit;
  std::vector<std::thread> threads;
  for (int s = 0; s < kSessions; ++s)
    threads.emplace_back([&, s] { run_session(s, kTurnsPerSession, *sockets[s], outcomes[s], deadline); });
  for (auto& t : threads) t.join();
  const int64_t total_ms = ms_since(start);

  std::vector<int64_t> first_tokens, dones;
  int completed = 0;
  for (int s = 0; s < kSessions; ++s) {
    const auto& outcome = outcomes[s];
    for (const auto& fault : outcome.faults) ADD_FAILURE() << "session " << s << ": " << fault;
    for (const auto& t : outcome.turns) {
      if (t.first_token_ms >= 0) first_tokens.push_back(t.first_token_ms);
      if (t.done_ms >= 0) {
        dones.push_back(t.done_ms);
        ++completed;
      }
    }
  }
  log::out("[load] sessions=" + std::to_string(kSessions) + " turns=" +
           std::to_string(kSessions * kTurnsPerSession) + " completed=" + std::to_string(completed) +
           " first_token_p50_ms=" + std::to_string(percentile(first_tokens, 50)) +
           " first_token_p95_ms=" + std::to_string(percentile(first_tokens, 95)) +
           " done_p50_ms=" + std::to_string(percentile(dones, 50)) +
           " done_p95_ms=" + std::to_string(percentile(dones, 95)) + " total_ms=" + std::to_string(total_ms));
  EXPECT_EQ(completed, kSessions * kTurnsPerSession);
  EXPECT_LT(total_ms, std::chrono::duration_cast<std::chrono::milliseconds>(kWallLimit).count());

  // Every conversation holds its own session's words, each once, and a reply to each.
  for (int s = 0; s < kSessions; ++s) {
    const json rows = messages_of(outcomes[s].cid);
    std::vector<std::string> users;
    size_t replies = 0;
    for (const auto& row : rows) {
      if (row["role"] == "user") users.push_back(row["content"]);
      if (row["role"] == "assistant") ++replies;
    }
    std::vector<std::string> expected;
    for (int t = 0; t < kTurnsPerSession; ++t) expected.push_back(text_of(s, t));
    EXPECT_EQ(users, expected) << "session " << s << ": " << rows.dump();
    EXPECT_EQ(replies, static_cast<size_t>(kTurnsPerSession)) << "session " << s;
  }
  for (auto& socket : sockets) socket->close();
}

// A few sessions first: a fault of sessions taking turns side by side shows here quickly.
TEST_F(ChatSocketLoad, FourSessionsAtOnceEachGetEveryTurnAnswered) { run_load({4, 2, 120s}); }

// The chat lane has one slot: turns take it one after another, one and a half to two seconds
// each here, so two turns a session fit the bound with room to spare.
TEST_F(ChatSocketLoad, FiftySessionsChatAtOnceAndNoTurnIsLostOrCrossesOver) { run_load({50, 2, 270s}); }

}  // namespace
}  // namespace sivo::e2e
