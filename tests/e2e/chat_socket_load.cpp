#include "chat_socket_load.h"

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

namespace sivo::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Steady = std::chrono::steady_clock;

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

// One turn read to its "done": its figures, with every fault seen on the way added to `faults`.
TurnFigures run_turn(WebSocketTestClient& chat, int64_t cid, const std::string& id, const std::string& text,
                     Steady::time_point deadline, std::vector<std::string>& faults) {
  TurnFigures figures;
  const auto sent = Steady::now();
  if (!chat.send_json(chat_frame(text, cid, id))) {
    faults.push_back(id + ": the send failed");
    return figures;
  }
  std::string seen;  // the types of this turn's events, for the report
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now());
    const auto event = left.count() > 0 ? chat.read_json(left) : std::nullopt;
    if (!event) {
      faults.push_back(id + ": no done before the run's time bound; it saw " + seen);
      return figures;
    }
    const std::string type = event->is_object() ? event->value("type", "") : "";
    if (seen.size() < 200) seen += type + " ";
    if (event->is_object() && event->contains("_mirror"))
      faults.push_back(id + ": heard a mirrored event " + event->dump());
    if (type == "user_message_mirror") faults.push_back(id + ": heard another view " + event->dump());
    if (type == "error") faults.push_back(id + ": error " + event->dump());
    if (type == "token" && figures.first_token_ms < 0) figures.first_token_ms = ms_since(sent);
    if (type == "done") {
      figures.done_ms = ms_since(sent);
      if (event->value("duplicate", false)) faults.push_back(id + ": taken for a duplicate");
      return figures;
    }
  }
}

// One session: its turns one after another. Nothing more may come once the last turn is done:
// no second "done", nothing of others.
void run_session(int session, int turns, WebSocketTestClient& chat, SessionOutcome& out,
                 Steady::time_point deadline) {
  for (int turn = 0; turn < turns; ++turn) {
    const std::string id = marker_of(session) + "-" + std::to_string(turn);
    out.turns.push_back(run_turn(chat, out.cid, id, text_of(session, turn), deadline, out.faults));
    if (out.turns.back().done_ms < 0) return;
  }
  if (auto stray = chat.read_text(500ms)) out.faults.push_back("after the last turn: " + *stray);
}

}  // namespace

std::string LoadReport::figures_line() const {
  return "[load] sessions=" + std::to_string(sessions) + " turns=" + std::to_string(turns) +
         " completed=" + std::to_string(completed) +
         " first_token_p50_ms=" + std::to_string(first_token_p50_ms) +
         " first_token_p95_ms=" + std::to_string(first_token_p95_ms) +
         " done_p50_ms=" + std::to_string(done_p50_ms) + " done_p95_ms=" + std::to_string(done_p95_ms) +
         " total_ms=" + std::to_string(total_ms) + " turns_per_minute=" + std::to_string(turns_per_minute) +
         " faults=" + std::to_string(faults.size());
}

LoadReport ChatSocketLoadNode::run_load(const LoadShape& shape) {
  LoadReport report;
  report.sessions = shape.sessions;
  report.turns = shape.sessions * shape.turns_per_session;
  std::vector<SessionOutcome> outcomes(shape.sessions);
  std::vector<std::unique_ptr<WebSocketTestClient>> sockets(shape.sessions);
  for (int s = 0; s < shape.sessions; ++s) {
    outcomes[s].cid = new_conversation("load " + marker_of(s));
    sockets[s] = open_chat(owner_token_);
    if (outcomes[s].cid <= 0 || !sockets[s]) {
      report.faults.push_back("session " + std::to_string(s) + ": no conversation or no socket");
      return report;
    }
  }

  const auto start = Steady::now();
  const auto deadline = start + shape.wall_limit;
  std::vector<std::thread> threads;
  for (int s = 0; s < shape.sessions; ++s)
    threads.emplace_back(
        [&, s] { run_session(s, shape.turns_per_session, *sockets[s], outcomes[s], deadline); });
  for (auto& t : threads) t.join();
  report.total_ms = ms_since(start);

  std::vector<int64_t> first_tokens, dones;
  for (int s = 0; s < shape.sessions; ++s) {
    for (const auto& fault : outcomes[s].faults)
      report.faults.push_back("session " + std::to_string(s) + ": " + fault);
    for (const auto& t : outcomes[s].turns) {
      if (t.first_token_ms >= 0) first_tokens.push_back(t.first_token_ms);
      if (t.done_ms >= 0) {
        dones.push_back(t.done_ms);
        ++report.completed;
      }
    }
  }
  report.first_token_p50_ms = percentile(first_tokens, 50);
  report.first_token_p95_ms = percentile(first_tokens, 95);
  report.done_p50_ms = percentile(dones, 50);
  report.done_p95_ms = percentile(dones, 95);
  if (report.total_ms > 0) report.turns_per_minute = report.completed * int64_t{60000} / report.total_ms;

  // Every conversation holds its own session's words, each once, and a reply to each.
  for (int s = 0; s < shape.sessions; ++s) {
    const json rows = messages_of(outcomes[s].cid, 2 * static_cast<size_t>(shape.turns_per_session));
    std::vector<std::string> users;
    int replies = 0;
    for (const auto& row : rows) {
      if (row["role"] == "user") users.push_back(row["content"]);
      if (row["role"] == "assistant") ++replies;
    }
    std::vector<std::string> expected;
    for (int t = 0; t < shape.turns_per_session; ++t) expected.push_back(text_of(s, t));
    if (users != expected || replies != shape.turns_per_session)
      report.faults.push_back("session " + std::to_string(s) + ": its conversation holds " + rows.dump());
  }
  for (auto& socket : sockets) socket->close();
  return report;
}

std::optional<std::chrono::milliseconds> ChatSocketLoadNode::single_turn(std::chrono::milliseconds limit) {
  const int64_t cid = new_conversation("single turn");
  auto chat = open_chat(owner_token_);
  if (cid <= 0 || !chat) return std::nullopt;
  std::vector<std::string> faults;
  const auto figures =
      run_turn(*chat, cid, "single-0", "Hi there. Reply in one word.", Steady::now() + limit, faults);
  chat->close();
  if (figures.done_ms < 0 || !faults.empty()) return std::nullopt;
  return std::chrono::milliseconds(figures.done_ms);
}

}  // namespace sivo::e2e
