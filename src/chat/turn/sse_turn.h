// SseChatTurn: the server-sent-events adapter of the chat turn (chat_turn_run.h), from the
// opening status event to the saved reply. Its stages are kept in their own files: the admission
// of the message list (turn_fit.cpp: our system text first, the fit into the answering model's
// window, or a refusal), the quick read and web step beside the answer (sse_turn.cpp), the answer
// of a configured provider along its fallback chain (provider_answer.cpp, through the provider
// chain the socket turn runs too) or of a local engine on its loopback ports (engine_answer.cpp),
// and the finish and accounting (turn_finish.cpp). Every event goes out through the request's
// sender as one event's data, the end of the model's text as the "[DONE]" marker; the stages
// shared with the socket turn get the sender as a TurnEventSend.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "chat/reply/failure_explanation.h"
#include "chat/state/turn_arrival_line.h"
#include "chat/turn/chat_turn_run.h"
#include "chat/turn/session_provider_chain.h"
#include "chat/turn/signals_slot.h"
#include "chat/turn/turn_event_send.h"
#include "chat/turn/turn_request.h"
#include "chat/turn/turn_services.h"
#include "chat/turn/turn_usage.h"
#include "context/token_estimate.h"
#include "core/http_client.h"
#include "core/result.h"
#include "lanes/context_window.h"
#include "lanes/engine_client.h"
#include "lanes/engine_turn_gate.h"

namespace sivo::db {
class Database;
}
namespace sivo::http {
class AsyncHttpStream;
}
namespace sivo::providers {
struct ModelProvider;
}
namespace sivo::operator_ {
class ChatReplyHold;
}

namespace sivo::chat {

// How many stored messages a stream turn's history holds at most.
inline constexpr int64_t kStreamHistoryMessages = 400;

// The conversation's stored messages up to and with the turn's own (`user_message_id`), in the
// conversation's order, as role/content messages; empty when none is stored. Blocking.
Result<std::vector<nlohmann::json>> read_stored_turn_history(db::Database& db, int64_t conversation_id,
                                                             int64_t user_message_id);

// What a provider's answer leaves for the finish: the model its usage names, whether it
// streamed, and how much of it went out as token events.
struct ProviderServed {
  std::string usage_model;
  bool streamed = false;
  size_t shown = 0;
};

class SseChatTurn final : public ChatTurnTransport {
 public:
  SseChatTurn(SseTurnRequest request, SseTurnServices services);
  ~SseChatTurn() override;

  // The turn's stages as this transport runs them.
  boost::asio::awaitable<bool> admit() override;
  boost::asio::awaitable<bool> settle_without_model() override;
  boost::asio::awaitable<bool> build_context() override;
  boost::asio::awaitable<void> answer_beside_side_reads(ChatAnswerRoad answer) override;
  boost::asio::awaitable<bool> start_answer() override;
  boost::asio::awaitable<ProviderStep> ask_providers() override;
  boost::asio::awaitable<bool> stream_engine() override;
  boost::asio::awaitable<void> finish() override;

 private:
  // Events. Callers pass named values: g++ 12 may destroy a temporary of a co_await expression
  // twice.
  boost::asio::awaitable<void> send_data(std::string data);
  boost::asio::awaitable<void> send(const nlohmann::json& event);
  boost::asio::awaitable<void> send(const nlohmann::ordered_json& event);
  boost::asio::awaitable<void> send_event(std::string_view type, std::string_view content);
  boost::asio::awaitable<void> send_done_marker();
  boost::asio::awaitable<void> send_token(std::string_view text) {
    note_answer_text_going_out();
    co_await send_event("token", text);
  }
  // Answer text going out is the app at work: a turn queued behind this one meanwhile is not
  // stale.
  void note_answer_text_going_out();
  // The turn's events as the stages every transport shares send them: each event is one event's
  // data; a token event counts as answer text going out.
  TurnEventSend event_send();

  uint64_t turn_ms() const;
  void note_first_token();
  db::Database* database() const;
  std::string base_url(uint16_t port) const;
  TurnWindowFigures figures() const { return TurnWindowFigures{window_, prompt_tokens_}; }

  // Admission (turn_fit.cpp): false after the refusal's events when the prompt cannot fit.
  boost::asio::awaitable<bool> prepare();
  boost::asio::awaitable<void> follow_earlier_turns();
  boost::asio::awaitable<void> build_message_list();
  boost::asio::awaitable<void> plan_window();
  boost::asio::awaitable<bool> fit_message_list();
  // The reads of the admission that need nothing of each other, run side by side by prepare();
  // each gives nothing when its service is absent.
  boost::asio::awaitable<std::optional<std::string>> read_web_block();
  boost::asio::awaitable<std::optional<TurnSystemPrompt>> read_system_prompt();
  boost::asio::awaitable<std::optional<RecallCheck>> read_recall();
  boost::asio::awaitable<void> read_window_ahead();

  // The side reads beside the answer: the answer's first token never waits on a side call.
  //
  // The quick read and its late routes (sse_quick_read.h) run side by side with the answer when
  // they ask different engines or different slots of the chat lane (a provider answers, or the
  // lane lends a slot to decision reads); otherwise the read follows the answer, so that it never
  // holds the slot the answer needs. Either way the routes act (a media or workspace job, a device
  // action); their notes join the answer only when the read finished before the answer showed
  // anything, in which case the answer is asked again with them.
  //
  // The web step (the web-search judge and, on its verdict, the lookup) runs beside the answer
  // too: the judge asks the lane's decision slot or a sibling lane, never the slot the answer
  // streams on. Its lookup block always reaches the answer: before the request goes out it is in
  // it; when it comes while the answer streams, or when the answer's stream ends first (the end
  // waits for the web step), what was shown is taken back and the answer is asked again with it.
  // A provider's answer is asked once, so its turn waits for the web step before asking.
  enum class QuickReadPlace { none, beside, beside_on_decision_slot, after };
  boost::asio::awaitable<QuickReadPlace> quick_read_place();
  boost::asio::awaitable<void> answer_with_side_reads(const ChatAnswerRoad& answer, QuickReadPlace place,
                                                      std::optional<uint32_t> slot);
  boost::asio::awaitable<void> answer_then_late_read(const ChatAnswerRoad& answer, QuickReadPlace place);
  boost::asio::awaitable<void> quick_read_beside(QuickReadPlace place, std::optional<uint32_t> slot);
  boost::asio::awaitable<void> run_quick_read(std::optional<uint32_t> slot);
  // Before a local request goes out and before the answer's first visible piece: true when the
  // read has finished with notes, which the list the answer is asked with now holds.
  bool take_quick_read_notes();
  boost::asio::awaitable<void> run_web_step();
  // Returns once the web step has finished (at once when none runs).
  boost::asio::awaitable<void> wait_for_web_step();
  // True once, when the web step finished with a block: the list the answer is asked with (and
  // the quick read's noted list) now holds it, just before the user's message.
  bool take_web_block();
  void insert_web_block(context::MessageList& list) const;
  // An answer that showed text and must be asked again: the client's text is taken back and the
  // reply starts over.
  boost::asio::awaitable<void> take_back_shown_answer();

  // The turn names a provider ("provider/model"): its chain is asked before a local engine.
  bool names_provider() const;
  boost::asio::awaitable<std::string> fallback_model();
  boost::asio::awaitable<std::string> choose_local_model();
  // The chat lane must serve before a llama-server model or provider is asked; false (after the
  // closing events) when it stays down.
  boost::asio::awaitable<bool> ensure_lane_ready();

  // Providers (provider_answer.cpp), through the provider chain every chat turn shares.
  void write_out_of_credit(const std::string& text);
  ProviderChainServices provider_chain_services();
  // True when a provider answered; what it showed is noted for the finish.
  boost::asio::awaitable<bool> try_providers();
  // A provider's answer finished: its tail shown, the end marker and usage, the saved turn.
  boost::asio::awaitable<void> finish_provider(const ProviderServed& served);

  // Local engines (engine_answer.cpp).
  // The port that answered, or none after the failure's events (or the closing events of a turn
  // that ended while it was asked).
  boost::asio::awaitable<std::optional<uint16_t>> answer_locally(const std::string& local_model);
  nlohmann::json local_body(lanes::EngineDialect style, const context::MessageList& messages);
  // This transport's steps of one request to an engine (engine_attempt.h): the notes and web block
  // taken into the request, the chat lane's line and staleness, the refusal, the stream read.
  class EngineSteps;
  boost::asio::awaitable<std::optional<lanes::EngineTurn>> take_engine_turn(uint16_t port,
                                                                            const HttpRequest& request);
  // A refused request, noted; true when it is asked again on the same port with fewer messages.
  bool refused_attempt(uint16_t port, int http_status, const std::string& body);
  // The answer read to its end: false when it is to be asked again (the web step or the quick
  // read came meanwhile).
  boost::asio::awaitable<bool> read_local_stream(uint16_t port, lanes::EngineDialect style,
                                                 http::AsyncHttpStream& stream);
  // What was read, once the engine is let go: true when it is an answer.
  bool settle_local_answer(uint16_t port);
  // The finished answer (what was shown and `unshown`) is nothing but the node's own texts, and
  // has not been asked again for that yet: the request loses the node's notes, to be asked again.
  bool drop_node_notes_for_retry(const std::vector<std::string>& unshown);
  // This transport's steps on the engine's stream (engine_answer.cpp): visible pieces, progress
  // lines, the end marker, and the take-back when the web step or the quick read comes meanwhile.
  class LocalStreamSteps;
  // One visible piece: appended to the reply; what may be shown goes out as one token event.
  boost::asio::awaitable<void> show_piece(std::string piece);
  // Whether the reply is held back until it has been counted: decided once, at the first visible
  // piece, which waits for the turn's full signals; a turn whose request set a countable limit
  // shows its reply only after the check.
  boost::asio::awaitable<bool> decide_countable_hold();

  // Finish and accounting (turn_finish.cpp).
  boost::asio::awaitable<void> finish_local(uint16_t port);
  // The countable-limit check of the finished reply, and the removal of a tool call nothing
  // executed; each correction goes out as a correction of what the client already saw, after
  // which the whole reply counts as shown.
  class RequestEventSink;
  boost::asio::awaitable<void> check_countable_limits(uint16_t port);
  boost::asio::awaitable<void> remove_leftover_tool_call();
  // The notice of a reply cut at its length limit (the window's room, or the request's own
  // max_tokens), sent once.
  boost::asio::awaitable<void> send_length_notice();
  boost::asio::awaitable<void> send_answer_card();
  boost::asio::awaitable<void> save_turn();
  void spawn_slot_save();

  SseTurnRequest req_;
  SseTurnServices svc_;
  server::AppState* app_;
  // Registered while the turn runs: the turn counted as in flight, and a chat reply going first
  // (running builds pause at their next step until it is answered).
  std::shared_ptr<void> inflight_;
  std::unique_ptr<operator_::ChatReplyHold> reply_hold_;
  // The turn's pre-think read (or the empty record of a turn not read), and the hold it decided.
  SignalsSlot signals_slot_;
  std::optional<bool> hold_;
  context::MessageList list_;
  lanes::ContextWindowResolution window_;
  uint32_t reserve_ = 0;
  uint32_t prompt_tokens_ = 0;
  uint32_t allowance_ = 0;
  // The request's own answer limit is the allowance, not the room its window leaves.
  bool allowance_is_asked_ = false;
  uint32_t slots_ = 0;
  double temperature_ = 0.7;
  std::chrono::steady_clock::time_point turn_start_{};
  std::optional<uint64_t> first_token_ms_;
  // The turn's place among the turns bound for the chat lane, from its start until it takes the
  // engine for its answer (or ends).
  TurnArrivalLine::Place line_place_;
  uint64_t total_ms_ = 0;
  std::string reply_;
  std::string reasoning_;
  size_t sent_ = 0;
  FailureNote failure_;
  std::optional<std::string> out_of_credit_provider_;
  std::string local_model_;
  // Who answered, for the finish: a provider, or the local port.
  std::optional<ProviderServed> provider_served_;
  uint16_t answered_port_ = 0;
  bool context_retry_used_ = false;
  // The answer was nothing but the node's own texts and is asked again without the node's notes.
  bool node_text_retry_used_ = false;
  bool cut_by_length_ = false;
  bool length_notice_sent_ = false;
  std::optional<std::string> cut_short_;
  std::optional<uint64_t> engine_prompt_n_;
  bool lane_down_ = false;
  // The quick read beside the answer: the list it read, and the list with its routes' notes once
  // it finished with any.
  struct QuickRead {
    context::MessageList fitted;
    bool done = false;
    std::optional<context::MessageList> noted;
    bool taken = false;
  };
  QuickRead quick_read_;
  // The web step beside the answer; `finished` fires (and stays fired) when it ends.
  struct WebStep {
    bool wanted = false;
    bool done = false;
    std::optional<std::string> block;
    bool taken = false;
    std::optional<boost::asio::steady_timer> finished;
  };
  WebStep web_;
};

}  // namespace sivo::chat
