// Parallel chat slots of the built node: with an engine of four slots, two socket sessions on
// conversations pinned to different slots are answered side by side (their token streams
// overlap in time), and each conversation's slot is still saved after its turn and restored when
// it comes back after another conversation used its slot; a socket turn sent while a request to
// the node's completions route streams is answered after it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "chat_socket_node.h"

namespace sivo::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Steady = std::chrono::steady_clock;

class ChatSocketSlots : public ChatSocketNode {
 protected:
  static void SetUpTestSuite() {
    // Four slots, each with room for the chat block (about 3,300 tokens) and a long answer.
    engine_extra_args_ = {"-np", "4", "-c", "32768"};
    ChatSocketNode::SetUpTestSuite();
  }
  static void TearDownTestSuite() {
    ChatSocketNode::TearDownTestSuite();
    engine_extra_args_.clear();
  }
};

// When one turn was sent, when each of its tokens arrived, and whether it ended with "done".
struct TokenTimes {
  Steady::time_point sent;
  std::vector<Steady::time_point> tokens;
  bool done = false;
  std::string seen;
};

// Told each token's arrival; true asks the turn to stop there.
using TokenHook = std::function<bool(Steady::time_point)>;

// Reads one turn's events up to its "done". `quiet` bounds the wait for each next event (a turn
// that stays silent that long has stalled), `deadline` the whole turn. Once `on_token` says so,
// the client stops the conversation's turn as the web UI's stop button does; the turn still ends
// with its "done".
TokenTimes read_turn(WebSocketTestClient& chat, Steady::time_point sent, Steady::duration quiet,
                     Steady::time_point deadline, int64_t cid = 0, const TokenHook& on_token = {}) {
  TokenTimes out;
  out.sent = sent;
  bool stopped = false;
  for (;;) {
    const auto left =
        std::min(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now()),
                 std::chrono::duration_cast<std::chrono::milliseconds>(quiet));
    const auto event = left.count() > 0 ? chat.read_json(left) : std::nullopt;
    if (!event) return out;
    const std::string type = event->is_object() ? event->value("type", "") : "";
    if (out.seen.size() < 300) out.seen += type + " ";
    if (type == "token") {
      out.tokens.push_back(Steady::now());
      if (on_token && !stopped && on_token(out.tokens.back()))
        stopped = chat.send_json(json{{"type", "op_cancel"}, {"cid", cid}});
    }
    if (type == "done") {
      out.done = true;
      return out;
    }
  }
}

// A turn whose first token shows what it is there for: the rest of its answer would only be more
// of the tiny model's text.
bool stop_at_first_token(Steady::time_point) { return true; }

// Sends one message and reads its turn.
TokenTimes one_turn(WebSocketTestClient& chat, const nlohmann::json& frame, Steady::duration quiet,
                    Steady::time_point deadline, const TokenHook& on_token = {}) {
  const Steady::time_point sent = Steady::now();
  if (!chat.send_json(frame)) return TokenTimes{.sent = sent};
  return read_turn(chat, sent, quiet, deadline, frame.value("cid", int64_t{0}), on_token);
}

// A streamed request to the node read on a thread of its own: the test goes on once the answer's
// first piece of content came, and takes what was read when the node closes the stream.
class StreamedRequest {
 public:
  StreamedRequest(uint16_t port, const std::string& path, const std::string& token, const std::string& body,
                  Steady::duration quiet)
      : reader_([this, port, path, token, body, quiet] { read(port, path, token, body, quiet); }) {}
  ~StreamedRequest() {
    if (reader_.joinable()) reader_.join();
  }

  // True once content streamed; false when the stream ended or stayed silent `limit` first.
  bool wait_streaming(Steady::duration limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return streaming_ || ended_; }) && streaming_;
  }
  // Waits for the stream's end; when it ended.
  Steady::time_point finish() {
    if (reader_.joinable()) reader_.join();
    return ended_at_;
  }
  std::string got() {
    std::lock_guard lock(mutex_);
    return got_;
  }
  // When the first piece with text came (the epoch when none did).
  Steady::time_point streaming_at() {
    std::lock_guard lock(mutex_);
    return streaming_at_;
  }
  // How many pieces with text came: one a token, as the engine streams them.
  size_t pieces() {
    std::lock_guard lock(mutex_);
    const size_t head_end = got_.find("\r\n\r\n");
    return head_end == std::string::npos ? 0 : content_pieces(got_, head_end);
  }

 private:
  void read(uint16_t port, const std::string& path, const std::string& token, const std::string& body,
            Steady::duration quiet) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      const std::string request =
          "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
          "\r\nAuthorization: Bearer " + token +
          "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
          std::to_string(body.size()) + "\r\n\r\n" + body;
      (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(quiet).count();
      timeval tv{static_cast<time_t>(std::max<int64_t>(secs, 1)), 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      char buf[4096];
      for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;  // closed, or silent past `quiet`
        std::lock_guard lock(mutex_);
        got_.append(buf, static_cast<size_t>(n));
        const size_t head_end = got_.find("\r\n\r\n");
        if (!streaming_ && head_end != std::string::npos && content_pieces(got_, head_end) > 0) {
          streaming_ = true;
          streaming_at_ = Steady::now();
          changed_.notify_all();
        }
      }
    }
    if (fd >= 0) ::close(fd);
    std::lock_guard lock(mutex_);
    ended_at_ = Steady::now();
    ended_ = true;
    changed_.notify_all();
  }

  // The pieces with some text after the head (a first piece may carry an empty one).
  static size_t content_pieces(const std::string& got, size_t from) {
    constexpr std::string_view kContent = "\"content\":\"";
    size_t n = 0;
    for (size_t at = got.find(kContent, from); at != std::string::npos; at = got.find(kContent, at + 1)) {
      const size_t next = at + kContent.size();
      if (next < got.size() && got[next] != '"') ++n;
    }
    return n;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::string got_;
  bool streaming_ = false;
  bool ended_ = false;
  Steady::time_point ended_at_{};
  Steady::time_point streaming_at_{};
  std::thread reader_;
};

// What two answers merged in time order show: the tokens of each that arrived while both were
// streaming (between the later first token and the earlier last one), and how often the arrivals
// switch from one stream to the other there. Answered one after the other, that stretch is empty
// or holds a last piece of one flushed late; streamed side by side, it holds many tokens of each
// and the arrivals switch back and forth about as often as the fewer of them.
struct Overlap {
  size_t a = 0;
  size_t b = 0;
  size_t switches = 0;
};

Overlap overlap_of(const TokenTimes& a, const TokenTimes& b) {
  Overlap out;
  if (a.tokens.empty() || b.tokens.empty()) return out;
  const auto from = std::max(a.tokens.front(), b.tokens.front());
  const auto to = std::min(a.tokens.back(), b.tokens.back());
  std::vector<std::pair<Steady::time_point, int>> merged;
  for (const auto& t : a.tokens)
    if (t >= from && t <= to) merged.emplace_back(t, 0);
  for (const auto& t : b.tokens)
    if (t >= from && t <= to) merged.emplace_back(t, 1);
  std::sort(merged.begin(), merged.end());
  for (size_t i = 0; i < merged.size(); ++i) {
    (merged[i].second == 0 ? out.a : out.b) += 1;
    if (i > 0 && merged[i].second != merged[i - 1].second) ++out.switches;
  }
  return out;
}

TEST_F(ChatSocketSlots, TwoSessionsOnDifferentSlotsAreAnsweredSideBySide) {
  // Consecutive conversations sit on different slots (the id modulo three conversation slots).
  const int64_t first = new_conversation("side by side one");
  const int64_t second = new_conversation("side by side two");
  ASSERT_GT(first, 0);
  ASSERT_EQ(second, first + 1);
  auto a = open_chat(owner_token_);
  auto b = open_chat(owner_token_);
  ASSERT_TRUE(a && b);

  // A warm-up turn each, so the overlap below is of answers, not of the first prefill; each is
  // stopped at its first token, its prefill done. The slower of the two sets the pace of this
  // machine: a later turn that stays silent several times as long as a warm-up turn took has
  // stalled. They run one after the other: with both at once, a run on a loaded machine answered
  // every round below strictly in turn.
  Steady::duration slowest{};
  for (auto [chat, cid] : {std::pair{a.get(), first}, std::pair{b.get(), second}}) {
    const TokenTimes warm = one_turn(*chat, chat_frame("Say hello.", cid, "warm-" + std::to_string(cid)),
                                     300s, Steady::now() + 300s, stop_at_first_token);
    ASSERT_TRUE(warm.done) << warm.seen << "\n" << node_->output();
    slowest = std::max(slowest, Steady::now() - warm.sent);
  }
  const Steady::duration quiet = std::max<Steady::duration>(10 * slowest, 30s);

  // Each turn's routing reads run on the one decision slot before its answer. A turn that finds
  // the slot free reads for several seconds (the tiny model's first read seldom decides, so it is
  // asked again), one that finds it busy answers at once: sent together, one answer may be over
  // before the other begins, which proves nothing either way. So the second message is sent once
  // the node has the first turn's pre-think read, while that turn's remaining reads still hold the
  // slot: both answers then start about a routing read apart. A round that still shows no overlap
  // is asked again, up to four rounds. A round proves the answers side by side when both streamed
  // at once for a stretch of several tokens each and their arrivals switched about as often as
  // the fewer of them (one engine step gives each busy slot a token). Answered one after the
  // other they never would. Both turns are stopped once their streams so far show it: what comes
  // after would only be more of the same.
  constexpr std::string_view kPrethinkRead = "[Signals] ws turn needed the read ";
  auto prethink_reads = [this, kPrethinkRead] {
    const std::string out = node_->output();
    size_t n = 0;
    for (size_t at = out.find(kPrethinkRead); at != std::string::npos; at = out.find(kPrethinkRead, at + 1))
      ++n;
    return n;
  };
  const std::string ask = "Tell me a long story about a lighthouse keeper and the sea.";
  constexpr size_t kTokensEach = 8;
  const auto shows_side_by_side = [](const Overlap& both) {
    return std::min(both.a, both.b) >= kTokensEach && 2 * both.switches >= std::min(both.a, both.b);
  };
  size_t rounds = 0;
  bool side_by_side = false;
  std::string report;
  while (rounds < 4 && !side_by_side) {
    ++rounds;
    const std::string round = std::to_string(rounds);
    TokenTimes ta, tb;
    const size_t reads_before = prethink_reads();
    // The arrivals so far of both, as the readers see them.
    std::mutex arrived_mutex;
    TokenTimes arrived_a, arrived_b;
    const auto seen_together = [&](TokenTimes& mine) {
      return [&, mine = &mine](Steady::time_point at) {
        std::lock_guard lock(arrived_mutex);
        mine->tokens.push_back(at);
        return shows_side_by_side(overlap_of(arrived_a, arrived_b));
      };
    };
    std::thread reader_a([&] {
      ta = one_turn(*a, chat_frame(ask, first, "long-a" + round), quiet, Steady::now() + 10 * quiet,
                    seen_together(arrived_a));
    });
    std::thread reader_b([&] {
      for (const auto until = Steady::now() + quiet;
           prethink_reads() == reads_before && Steady::now() < until;)
        std::this_thread::sleep_for(10ms);
      tb = one_turn(*b, chat_frame(ask, second, "long-b" + round), quiet, Steady::now() + 10 * quiet,
                    seen_together(arrived_b));
    });
    reader_a.join();
    reader_b.join();
    ASSERT_TRUE(ta.done) << ta.seen << "\n" << node_->output();
    ASSERT_TRUE(tb.done) << tb.seen << "\n" << node_->output();
    if (ta.tokens.empty() || tb.tokens.empty()) continue;
    const Overlap both = overlap_of(ta, tb);
    const auto t0 = std::min(ta.tokens.front(), tb.tokens.front());
    auto ms = [t0](Steady::time_point t) {
      return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(t - t0).count());
    };
    report += "round " + round + ": " + std::to_string(both.switches) + " switches over " +
              std::to_string(both.a) + " + " + std::to_string(both.b) + " tokens streamed at once; a " +
              std::to_string(ta.tokens.size()) + " tokens from " + ms(ta.tokens.front()) + " to " +
              ms(ta.tokens.back()) + " ms, b " + std::to_string(tb.tokens.size()) + " tokens from " +
              ms(tb.tokens.front()) + " to " + ms(tb.tokens.back()) + " ms\n";
    side_by_side = shows_side_by_side(both);
  }
  std::cout << report;
  EXPECT_TRUE(side_by_side) << "the two answers were never streamed side by side:\n"
                            << report << node_->output();
  const size_t saved = 2 + 2 * rounds;
  EXPECT_EQ(messages_of(first, saved).size(), saved);
  EXPECT_EQ(messages_of(second, saved).size(), saved);
}

// The same engine with its replies held short: the slot files are about whose turn came last,
// not about how long it ran.
class ChatSocketSlotFiles : public ChatSocketNode {
 protected:
  static void SetUpTestSuite() {
    engine_extra_args_ = {"-np", "4", "-c", "32768"};
    for (auto& arg : short_replies()) engine_extra_args_.push_back(arg);
    ChatSocketNode::SetUpTestSuite();
  }
  static void TearDownTestSuite() {
    ChatSocketNode::TearDownTestSuite();
    engine_extra_args_.clear();
  }
};

TEST_F(ChatSocketSlotFiles, ASlotIsSavedAfterItsTurnAndRestoredWhenItsConversationComesBack) {
  // Three conversation slots: `back` takes `home`'s slot, so `home` comes back from its file.
  const int64_t home = new_conversation("slot home");
  ASSERT_GT(home, 0);
  int64_t back = 0;
  while (back == 0 || back % 3 != home % 3) back = new_conversation("slot borrower");
  auto chat = open_chat(owner_token_);
  ASSERT_TRUE(chat);
  const std::string saved = "[SlotPersist] saved KV for cid=" + std::to_string(home) + " ";
  const std::string restored = "[SlotPersist] restored KV for cid=" + std::to_string(home) + " ";

  ASSERT_TRUE(chat->send_json(chat_frame("Name a colour.", home, "home-1")));
  ASSERT_TRUE(chat->read_until_type("done", 180s).found) << node_->output();
  ASSERT_TRUE(node_->wait_for_line(saved, 60s)) << node_->output();

  ASSERT_TRUE(chat->send_json(chat_frame("Name a fruit.", back, "back-1")));
  ASSERT_TRUE(chat->read_until_type("done", 180s).found) << node_->output();

  ASSERT_TRUE(chat->send_json(chat_frame("Name a tree.", home, "home-2")));
  ASSERT_TRUE(chat->read_until_type("done", 180s).found) << node_->output();
  ASSERT_TRUE(node_->wait_for_line(restored, 30s)) << node_->output();
  EXPECT_EQ(messages_of(home, 4).size(), 4u);
}

// The node's own completions route sends to the same engine as the socket turns. An outside
// client's streamed request pins no slot, so it holds the whole engine while it streams: a socket
// turn sent meanwhile (its reads and its answer pinned to slots of the four) starts answering only
// after the relay's answer ended, and both complete. Were the relay sent without its turn, the
// socket turn would take a free slot and answer beside it.
TEST_F(ChatSocketSlots, ASocketTurnSentWhileACompletionsRequestStreamsIsAnsweredAfterIt) {
  const int64_t cid = new_conversation("turn after the relay");
  ASSERT_GT(cid, 0);
  auto chat = open_chat(owner_token_);
  ASSERT_TRUE(chat);
  // The warm-up turn measures this machine: how long a socket turn takes to its first token (its
  // routing reads and its prefill), where it is stopped.
  const TokenTimes warm = one_turn(*chat, chat_frame("Say hello.", cid, "relay-warm"), 300s,
                                   Steady::now() + 300s, stop_at_first_token);
  ASSERT_TRUE(warm.done) << warm.seen << "\n" << node_->output();
  ASSERT_FALSE(warm.tokens.empty()) << warm.seen;
  const Steady::duration lead = warm.tokens.front() - warm.sent;
  const Steady::duration quiet = std::max<Steady::duration>(10 * (Steady::now() - warm.sent), 30s);

  const auto relay_body = [](uint32_t max_tokens) {
    return json{
        {"messages",
         json::array({json{{"role", "user"}, {"content", "Write a very long story about the sea."}}})},
        {"stream", true},
        {"max_tokens", max_tokens}}
        .dump();
  };
  // The relay's pace on this machine: a relay alone, its tokens over the time they streamed.
  constexpr uint32_t kPaceTokens = 256;
  double tokens_per_second = 0;
  {
    StreamedRequest pace(port_, "/v1/chat/completions", owner_token_, relay_body(kPaceTokens), quiet);
    ASSERT_TRUE(pace.wait_streaming(quiet)) << pace.got() << "\n" << node_->output();
    const Steady::time_point ended = pace.finish();
    const double secs = std::chrono::duration<double>(ended - pace.streaming_at()).count();
    ASSERT_GT(pace.pieces(), 1u) << pace.got();
    tokens_per_second = static_cast<double>(pace.pieces()) / std::max(secs, 0.001);
  }

  // A round counts only when the relay streamed on after the socket turn was sent for half as long
  // again as the warm-up's lead to its first token (answered beside the relay, the turn's first
  // token would have come by then). The relay asks for the tokens of two such leads at the pace
  // measured; a longer answer streams each token slower than the short one measured, which adds to
  // the margin. The tiny model may stop early, so up to three rounds are tried, each asking for
  // twice as many as the one before.
  const double lead_secs = std::chrono::duration<double>(lead).count();
  const auto wanted = static_cast<uint32_t>(std::ceil(2 * lead_secs * tokens_per_second));
  std::string report;
  bool shown = false;
  for (int round = 1; round <= 3 && !shown; ++round) {
    const uint32_t max_tokens = std::max(wanted, kPaceTokens) << (round - 1);
    const std::string body_sent = relay_body(max_tokens);
    const Steady::time_point asked = Steady::now();
    StreamedRequest relay(port_, "/v1/chat/completions", owner_token_, body_sent, quiet);
    // The turn is sent once the relay's answer streams, so the relay holds the engine by then.
    ASSERT_TRUE(relay.wait_streaming(quiet)) << relay.got() << "\n" << node_->output();
    const Steady::time_point sent = Steady::now();
    // The turn's first token shows whether it waited for the relay: it is stopped there.
    const std::string id = "relay-turn-" + std::to_string(round);
    // Each round asks something new: a request asked again is routed by what was decided of it the
    // first time (the tiny model's desktop-route read may say it needs the computer driven).
    static constexpr const char* kAsks[] = {"Name a colour.", "Name a fruit.", "Name an animal."};
    const TokenTimes turn = one_turn(*chat, chat_frame(kAsks[round - 1], cid, id), quiet,
                                     Steady::now() + 10 * quiet, stop_at_first_token);
    const Steady::time_point relay_done = relay.finish();
    ASSERT_TRUE(turn.done) << turn.seen << "\n" << node_->output();
    const std::string body = relay.got();
    ASSERT_EQ(body.rfind("HTTP/1.1 200", 0), 0u) << body.substr(0, 400) << "\n" << node_->output();
    EXPECT_NE(body.find("\"content\""), std::string::npos) << body;
    EXPECT_NE(body.find("data: [DONE]"), std::string::npos) << body;
    ASSERT_FALSE(turn.tokens.empty()) << turn.seen << "\n" << node_->output();
    auto ms = [asked](Steady::time_point t) {
      return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(t - asked).count());
    };
    report += "round " + std::to_string(round) + " (" + std::to_string(max_tokens) + " tokens asked at " +
              std::to_string(static_cast<int>(tokens_per_second)) + " a second): the turn sent at " +
              ms(sent) + " ms, its first token at " + ms(turn.tokens.front()) + " ms, the relay done at " +
              ms(relay_done) + " ms (a turn's lead to its first token: " +
              std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(lead).count()) + " ms)\n";
    EXPECT_GT(turn.tokens.front(), relay_done) << "the turn was answered beside the relay:\n"
                                               << report << node_->output();
    shown = relay_done - sent > lead + lead / 2;
  }
  EXPECT_TRUE(shown) << "no relay streamed long enough after the turn was sent:\n" << report;
  std::cout << report;
}

}  // namespace
}  // namespace sivo::e2e
